// Archives: the safe unpacking of a ZIP archive into a folder, the archive's unpacked
// size, and the release preview of an archive.

#include "prepare/archive_prepare.hpp"

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/tempdir.hpp"
#include "base/text.hpp"
#include "prepare/file_names.hpp"
#include "zip/unpack.hpp"
#include "zip/zip.hpp"

namespace kestrum {

namespace fs = std::filesystem;

Status extract_zip_ftp(fs::path const& zip_path, fs::path const& dest)
{
    static constexpr zip::UnpackOptions options {
        .hidden = zip::HiddenEntries::Keep,
        .texts = {
            .traversal = "ZIP entry path traversal (..) is not allowed",
            .escape = "ZIP entry path escapes destination",
            .create_parent = "Create parent dir: ",
        },
    };
    return zip::unpack(zip_path, dest, options);
}

NameOverride archive_fallback_names(fs::path const& zip_path)
{
    std::string stem = archive_stem(zip_path).value_or("archive");
    if (auto halves = split_artist_release(stem))
        return { std::move(halves->first), std::move(halves->second) };
    return { "Unknown", std::move(stem) };
}

std::string archive_two_level_artist(fs::path const& zip_path)
{
    std::string stem = archive_stem(zip_path).value_or("archive");
    if (auto halves = split_artist_release(stem))
        return std::move(halves->first);
    return stem;
}

namespace {

    // The whole preview is blocking work: unpacking, listing, tag reading and the removal of
    // the unpacked tree.
    [[nodiscard]] Result<std::vector<ReleasePreview>> zip_release_preview(fs::path const& zip_path)
    {
        // The temporary folder goes with `temp` on every path out of this function.
        auto temp = TempDir::create();
        if (!temp)
            return fail("Temp dir: " + temp.error());
        if (auto unpacked = extract_zip_ftp(zip_path, temp->path()); !unpacked)
            return fail(unpacked.error());
        auto structure = folder_structure(temp->path());
        if (!structure)
            return fail(structure.error());
        auto previews = release_previews(
            temp->path(), *structure, archive_fallback_names(zip_path), archive_two_level_artist(zip_path));
        if (!previews)
            return fail(previews.error());
        // The sub-folders a path would name are gone with the temporary folder before the
        // page sees the answer, so an archive's previews carry no path.
        for (auto& preview : *previews)
            preview.localPath.reset();
        return previews;
    }

    [[nodiscard]] Result<std::uint64_t> zip_uncompressed_size(std::string const& zip_path)
    {
        if (!names_regular_file(zip_path))
            return fail("ZIP path is not a file");
        auto source = zip::FileSource::open(zip_path);
        if (!source)
            return fail("Failed to open ZIP: " + source.error());
        auto archive = zip::Archive::open(*source);
        if (!archive)
            return fail("Invalid ZIP: " + archive.error());
        std::uint64_t total = 0;
        for (std::size_t index = 0; index < archive->size(); ++index) {
            if (auto record = archive->open_record(index); !record)
                return fail("ZIP entry: " + record.error());
            // Declared sizes are the archive's word and may add up past 64 bits; the total
            // then stays at the largest value, which no device's free space can hold.
            std::uint64_t size = archive->entry(index).uncompressed_size;
            total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
        }
        return total;
    }

}

asio::awaitable<Result<std::vector<ReleasePreview>>> ftp_zip_release_preview(std::string zip_path)
{
    if (!names_regular_file(zip_path))
        co_return fail("ZIP path is not a file");
    log::get("kestrum_lib::ftp_upload")->info("ZIP chosen for transfer (preview): {}", zip_path);
    co_return co_await runtime::blocking([&] { return zip_release_preview(zip_path); });
}

asio::awaitable<Result<std::uint64_t>> get_zip_uncompressed_size(std::string zip_path)
{
    // The central directory is read from the file: blocking work.
    co_return co_await runtime::blocking([&] { return zip_uncompressed_size(zip_path); });
}

}
