/*
 * Uploads one local file over FTP: a read pass on the runtime's blocking pool proves the file
 * readable and counts its bytes, the remote folders are then ensured, and the counted bytes are
 * stored, read again from the open file. upload_file_ftp runs this inside a session on the FTP I/O
 * thread and turns a failure into the page's upload-error text.
 */
#include "ftp/ftp_single_file.hpp"

#include "base/runtime.hpp"
#include "ftp/ftp_io_thread.hpp"
#include "ftp/ftp_local_file.hpp"

namespace {

using namespace kestrum;
using namespace kestrum::ftp;

// Size of one step of the read pass; no event reports it.
constexpr std::size_t kFileChunk = 16u << 20;

}

namespace kestrum::ftp {

asio::awaitable<FtpStatus> ftp_upload_file(
    FtpClient& client, Context const& context, std::string local_path, std::string remote_path)
{
    // The file is read through before anything about it is sent, then read again while it
    // is sent instead of being held whole in memory.
    auto read = co_await context.runtime->blocking([&]() -> FtpResult<ReadFile> {
        auto opened = LocalFile::open(local_path);
        if (!opened)
            return ftp_fail("Failed to read local file", std::move(opened.error()));
        ReadFile read { std::move(*opened) };
        // The step callback does nothing, since a single-file upload sends no progress events;
        // only the byte count kept in read matters.
        auto through = read_through(read, kFileChunk, [](std::uint64_t) {});
        if (!through)
            return ftp_fail("Failed to read local file", std::move(through.error().cause));
        return read;
    });
    if (!read)
        co_return std::unexpected(std::move(read.error()));
    // This runs only after the read pass succeeded, so a local read failure sends no folder or
    // store request to the server.
    auto dirs = co_await client.ensure_remote_dirs(remote_path);
    if (!dirs)
        co_return dirs;
    co_return co_await store_read_file(client, remote_path, *read);
}

}

namespace {

[[nodiscard]] asio::awaitable<Result<std::string>> upload_file_ftp_task(
    Context context, FtpLogin login, std::string local_path, std::string remote_path)
{
    // The body borrows this coroutine's parameters by reference; they stay alive because
    // run_session is awaited within this same frame.
    SessionBody body = [&](FtpClient& client) -> asio::awaitable<SessionStatus> {
        auto uploaded = co_await ftp_upload_file(client, context, std::move(local_path), std::move(remote_path));
        if (!uploaded)
            co_return std::unexpected(SessionFailure { upload_error_text(uploaded.error()) });
        co_return SessionStatus {};
    };
    co_return co_await run_session(std::move(login), context.limits.ftp, std::move(body));
}

}

namespace kestrum::ftp {

asio::awaitable<Result<std::string>> upload_file_ftp(
    Context context, FtpLogin login, std::string local_path, std::string remote_path)
{
    co_return co_await on_io_thread(
        context, upload_file_ftp_task(context, std::move(login), std::move(local_path), std::move(remote_path)));
}

}
