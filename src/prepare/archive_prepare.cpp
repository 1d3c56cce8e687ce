// Archives: the safe unpacking of a ZIP archive into a folder, the archive's unpacked
// size, and the release preview of an archive.

#include "prepare/archive_prepare.hpp"

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/tempdir.hpp"
#include "base/text.hpp"
#include "prepare/audio_metadata.hpp"
#include "prepare/file_names.hpp"
#include "zip/unpack.hpp"
#include "zip/zip.hpp"

#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kestrum::prepare {

namespace fs = std::filesystem;

namespace {

    constexpr zip::UnpackTexts kFtpTexts {
        .traversal = "ZIP entry path traversal (..) is not allowed",
        .escape = "ZIP entry path escapes destination",
        .create_parent = "Create parent dir: ",
    };

    Status extract(fs::path const& zip_path, fs::path const& dest, zip::FileKeeper* keeper)
    {
        zip::UnpackOptions const options { .hidden = zip::HiddenEntries::Keep, .texts = kFtpTexts, .keeper = keeper };
        return zip::unpack(zip_path, dest, options);
    }

    using FileId = std::pair<dev_t, ino_t>;

    // What a preview needs of an unpacked archive: the tags of a few files of each release
    // folder. A file that tags can be read from (a tag file directly in the root or in a
    // folder of the root) is written, its tags read and the file emptied at once; the
    // entries of the files whose tags gave a pair are remembered, so that the few of them
    // that the tag reading will reach can be written again afterwards. Every other file is
    // left empty. An empty file gives no pair, as the files it replaces did.
    class PreviewKeeper final : public zip::FileKeeper {
    public:
        bool wants(std::span<std::string const> parts) override
        {
            return parts.size() <= 2 && is_tag_file(fs::path(parts.back()));
        }
        void written(std::size_t index, int parent, std::string const& name, fs::path const& path) override
        {
            struct stat st;
            if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return;
            FileId id { st.st_dev, st.st_ino };
            // A later entry of the same name replaces an earlier one.
            if (read_file_tags(path))
                tagged_[id] = index;
            else
                tagged_.erase(id);
            // Opened only to be emptied; it is closed again at once.
            (void)open_writable_file(parent, name, WriteOpen::Truncate);
        }

        // Writes again, in each release folder, the tagged files that its tag reading takes:
        // the first three in listing order.
        [[nodiscard]] Status restore(fs::path const& zip_path, fs::path const& root, FolderStructure structure) const
        {
            if (tagged_.empty())
                return {};
            WritePass pass;
            auto archive = zip::open_archive(zip_path);
            if (!archive)
                return fail(archive.error());
            std::vector<fs::path> folders;
            std::error_code ec;
            if (structure == FolderStructure::TwoLevel) {
                for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                    if (it->is_directory(ec) && !it->is_symlink(ec))
                        folders.push_back(it->path());
            } else {
                folders.push_back(root);
            }
            for (auto const& folder : folders) {
                int restored = 0;
                for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator() && restored < 3;
                     it.increment(ec)) {
                    // Only the files that were written as tagged are known by their identity,
                    // so nothing else of that name (a link, a folder) is taken for one.
                    struct stat st;
                    if (!is_tag_file(it->path()) || ::lstat(it->path().c_str(), &st) != 0)
                        continue;
                    auto found = tagged_.find(FileId { st.st_dev, st.st_ino });
                    if (found == tagged_.end())
                        continue;
                    auto file = open_writable_file(AT_FDCWD, it->path(), WriteOpen::Truncate);
                    if (!file)
                        return fail("Create file: " + file.error().text());
                    if (auto written = zip::write_entry(*archive, found->second, file->get()); !written)
                        return written;
                    if (int error = file->close(); error != 0)
                        return fail("Write file: " + errno_text(error));
                    ++restored;
                }
            }
            return {};
        }

    private:
        std::map<FileId, std::size_t> tagged_;
    };

}

Status extract_zip_ftp(fs::path const& zip_path, fs::path const& dest) { return extract(zip_path, dest, nullptr); }

Status extract_zip_http(fs::path const& zip_path, fs::path const& dest)
{
    // Mac resource forks, .DS_Store and every other hidden name never reach the device.
    static constexpr zip::UnpackOptions options {
        .hidden = zip::HiddenEntries::Skip,
        .texts = {
            .traversal = "ZIP path traversal not allowed",
            .escape = "ZIP path escapes destination",
            .create_parent = "Create parent: ",
        },
    };
    return zip::unpack(zip_path, dest, options);
}

std::string zip_label(fs::path const& archive) { return archive_stem(archive).value_or("archive"); }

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
        // Only what the answer reads is kept on disk; the answer, failures included, is the
        // one that the whole unpacked archive would give.
        PreviewKeeper keeper;
        if (auto unpacked = extract(zip_path, temp->path(), &keeper); !unpacked)
            return fail(unpacked.error());
        auto structure = folder_structure(temp->path());
        if (!structure)
            return fail(structure.error());
        if (auto restored = keeper.restore(zip_path, temp->path(), *structure); !restored)
            return fail(restored.error());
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
        auto archive = zip::open_archive(zip_path);
        if (!archive)
            return fail(archive.error());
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

asio::awaitable<Result<std::vector<ReleasePreview>>> ftp_zip_release_preview(Context context, std::string zip_path)
{
    if (!names_regular_file(zip_path))
        co_return fail("ZIP path is not a file");
    log::get("kestrum_lib::ftp_upload")->info("ZIP chosen for transfer (preview): {}", zip_path);
    co_return co_await context.runtime->blocking([&] { return zip_release_preview(zip_path); });
}

asio::awaitable<Result<std::uint64_t>> get_zip_uncompressed_size(Context context, std::string zip_path)
{
    // The central directory is read from the file: blocking work.
    co_return co_await context.runtime->blocking([&] { return zip_uncompressed_size(zip_path); });
}

}
