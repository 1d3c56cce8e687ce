// The FTP upload commands for a folder and for an archive: one log-in, then release after
// release into artist/release folders through the upload engine.

#include "ftp/ftp_upload.hpp"

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/tempdir.hpp"
#include "base/text.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/ftp_io_thread.hpp"
#include "ftp/ftp_tree_upload.hpp"
#include "prepare/archive_prepare.hpp"
#include "prepare/file_names.hpp"

#include <filesystem>
#include <utility>

namespace {

using namespace kestrum;
using namespace kestrum::ftp;
using namespace kestrum::prepare;
namespace fs = std::filesystem;

log::Logger* logger() { return log::get("kestrum_lib::ftp_upload"); }

// The fallback names of an archive that holds one release in a name of the form
// "Artist - Release": the two halves, or "Unknown" and the whole name.
NameOverride split_or_unknown(std::string const& name)
{
    if (auto halves = split_artist_release(name))
        return { std::move(halves->first), std::move(halves->second) };
    return { "Unknown", name };
}

// Tag reading lists the folder and opens files, so it runs on the blocking pool.
asio::awaitable<ResolvedRelease> resolve(
    Context const& context, fs::path folder, std::string artist, std::string release)
{
    co_return co_await context.runtime->blocking([&] { return resolve_artist_release(folder, artist, release); });
}

// Uploads each sub-folder of a two-level folder as one release of `artist`, passing over
// the releases `skipped` answers true for. The first failed release ends the run with a
// text that names it; the session then ends without QUIT, which closes it.
template<class Skipped>
[[nodiscard]] asio::awaitable<Status> upload_artist_releases(
    FtpClient& client, Context const& context, fs::path root, std::string artist, Skipped skipped)
{
    auto subfolders = co_await list_subdirectories(*context.runtime, root);
    if (!subfolders)
        co_return fail(std::move(subfolders.error()));
    for (auto const& subfolder : *subfolders) {
        auto release = co_await resolve(context, subfolder, artist, folder_name(subfolder).value_or("album"));
        if (skipped(release))
            continue;
        auto uploaded = co_await ftp_upload_tree(client, context, subfolder, release.remote_base, std::nullopt);
        if (!uploaded)
            co_return fail(upload_error_text(release.remote_base, uploaded.error()));
    }
    co_return Status {};
}

// Uploads the releases of `root`, laid out as `structure`, in one session, passing over the
// releases `skipped` answers true for. A one-release folder falls back to `fallback` for its
// names; the releases of a two-level folder belong to `artist`.
template<class Skipped>
[[nodiscard]] asio::awaitable<Result<std::string>> upload_releases(Context const& context, FtpLogin login,
    fs::path root, FolderStructure structure, NameOverride fallback, std::string artist, Skipped skipped)
{
    SessionBody body = [&](FtpClient& client) -> asio::awaitable<SessionStatus> {
        if (structure == FolderStructure::TwoLevel) {
            auto uploaded = co_await upload_artist_releases(client, context, root, std::move(artist), skipped);
            if (!uploaded)
                co_return std::unexpected(SessionFailure { std::move(uploaded.error()), SessionEnd::Abandon });
            co_return SessionStatus {};
        }
        auto release = co_await resolve(context, root, fallback.artist, fallback.release);
        if (skipped(release))
            co_return SessionStatus {};
        auto uploaded = co_await ftp_upload_tree(client, context, root, release.remote_base, release.remote_base);
        if (!uploaded)
            co_return std::unexpected(SessionFailure { upload_error_text(uploaded.error()) });
        co_return SessionStatus {};
    };
    co_return co_await run_session(std::move(login), context.limits.ftp, std::move(body));
}

[[nodiscard]] asio::awaitable<Result<std::string>> upload_directory_task(
    Context context, FtpLogin login, std::string local_dir)
{
    fs::path local(local_dir);
    auto structure = co_await detect_folder_structure(*context.runtime, local);
    if (!structure)
        co_return fail(std::move(structure.error()));
    logger()->info("Upload starting: path={}, structure={}", local_dir, structure_text(*structure));

    // The same fallbacks as the folder's preview, so that the page's entries match.
    bool two_level = *structure == FolderStructure::TwoLevel;
    NameOverride fallback = two_level ? NameOverride {} : release_fallback_names(local, *structure);
    std::string artist = two_level ? folder_name(local).value_or("artist") : std::string();
    auto never = [](ResolvedRelease const&) { return false; };
    co_return co_await upload_releases(
        context, std::move(login), local, *structure, std::move(fallback), std::move(artist), never);
}

// Unpacks the archive into `root` and uploads its releases in one session.
[[nodiscard]] asio::awaitable<Result<std::string>> upload_unpacked_zip(Context const& context, FtpLogin login,
    fs::path archive, fs::path root, std::optional<std::vector<SkipRelease>> skip_releases)
{
    auto unpacked = co_await context.runtime->blocking([&] { return extract_zip_ftp(archive, root); });
    if (!unpacked)
        co_return fail(std::move(unpacked.error()));
    auto structure = co_await detect_folder_structure(*context.runtime, root);
    if (!structure)
        co_return fail(std::move(structure.error()));
    std::string_view structure_name = structure_text(*structure);
    logger()->info("ZIP structure: {}", structure_name);

    SkipSet const skip(skip_releases ? *skip_releases : std::vector<SkipRelease> {});

    auto skipped = [&](ResolvedRelease const& release) {
        if (!skip.contains(release.artist, release.release))
            return false;
        logger()->info("ZIP {} skip: {} / {}", structure_name, release.artist, release.release);
        return true;
    };

    NameOverride fallback;
    std::string artist;
    if (*structure == FolderStructure::TwoLevel) {
        // The same artist fallback as the archive's preview, so that the page's entries, the
        // skip test and the progress labels agree.
        artist = archive_two_level_artist(archive);
    } else {
        // A missing stem stands as "archive" for an album folder and as "album" otherwise.
        fallback = *structure == FolderStructure::AlbumLevel || archive_stem(archive) ? archive_fallback_names(archive)
                                                                                      : split_or_unknown("album");
    }
    co_return co_await upload_releases(
        context, std::move(login), root, *structure, std::move(fallback), std::move(artist), skipped);
}

[[nodiscard]] asio::awaitable<Result<std::string>> upload_zip_task(
    Context context, FtpLogin login, std::string zip_path, std::optional<std::vector<SkipRelease>> skip_releases)
{
    fs::path archive(zip_path);
    if (!names_regular_file(archive))
        co_return fail("ZIP path is not a file");
    logger()->info("ZIP chosen for transfer: {}", zip_path);

    auto temp = co_await context.runtime->blocking([] { return TempDir::create(); });
    if (!temp)
        co_return fail("Temp dir: " + temp.error());
    fs::path root = temp->path();
    Result<std::string> uploaded
        = co_await upload_unpacked_zip(context, std::move(login), archive, root, std::move(skip_releases));
    // The session has ended; the unpacked tree is removed on the blocking pool, since on
    // this FTP I/O thread it would hold up every other session.
    co_await context.runtime->blocking([&] { TempDir removed = std::move(*temp); });
    co_return uploaded;
}

}

namespace kestrum::ftp {

asio::awaitable<Result<std::string>> upload_directory_ftp(Context context, FtpLogin login, std::string local_dir)
{
    co_return co_await on_io_thread(context, upload_directory_task(context, std::move(login), std::move(local_dir)));
}

asio::awaitable<Result<std::string>> upload_zip_ftp(
    Context context, FtpLogin login, std::string zip_path, std::optional<std::vector<SkipRelease>> skip_releases)
{
    co_return co_await on_io_thread(
        context, upload_zip_task(context, std::move(login), std::move(zip_path), std::move(skip_releases)));
}

}
