#include "ftp/ftp_single_file.hpp"

#include "base/runtime.hpp"
#include "ftp/ftp_io_thread.hpp"
#include "ftp/ftp_local_file.hpp"

namespace {

using namespace kestrum;

// Size of one step of the read pass; no event reports it.
constexpr std::size_t kFileChunk = 16u << 20;

}

namespace kestrum {

asio::awaitable<FtpStatus> ftp_upload_file(FtpClient& client, std::string local_path, std::string remote_path)
{
    // The file is read through before anything about it is sent, then read again while it
    // is sent instead of being held whole in memory.
    auto read = co_await runtime::blocking([&]() -> FtpResult<ReadFile> {
        auto opened = LocalFile::open(local_path);
        if (!opened)
            return ftp_fail("Failed to read local file", std::move(opened.error()));
        ReadFile read { std::move(*opened) };
        auto through = read_through(read, kFileChunk, [](std::uint64_t) {});
        if (!through)
            return ftp_fail("Failed to read local file", std::move(through.error().cause));
        return read;
    });
    if (!read)
        co_return std::unexpected(std::move(read.error()));
    auto dirs = co_await ftp_ensure_remote_dirs(client, remote_path);
    if (!dirs)
        co_return dirs;
    co_return co_await store_read_file(client, remote_path, *read);
}

}

namespace {

[[nodiscard]] asio::awaitable<Result<std::string>> upload_file_ftp_task(std::string host, std::uint16_t port,
    std::string username, std::string password, bool ssl, std::string local_path, std::string remote_path)
{
    FtpClient client(std::move(host), port, std::move(username), std::move(password), ssl);
    auto connected = co_await ftp_connect(client);
    if (!connected)
        co_return fail("Connection error: " + connected.error().phrase);
    std::optional<std::string> kept;
    auto uploaded = co_await ftp_upload_file(client, std::move(local_path), std::move(remote_path));
    if (!uploaded)
        kept = upload_error_text(uploaded.error());
    co_await ftp_disconnect(client);
    if (kept)
        co_return fail(std::move(*kept));
    co_return std::string("Upload successful");
}

}

namespace kestrum {

asio::awaitable<Result<std::string>> upload_file_ftp(std::string host, std::uint16_t port, std::string username,
    std::string password, bool ssl, std::string local_path, std::string remote_path)
{
    co_return co_await on_ftp_runtime(upload_file_ftp_task(std::move(host), port, std::move(username),
        std::move(password), ssl, std::move(local_path), std::move(remote_path)));
}

}
