/*
 * Provides the folder and archive upload commands; each ignores all of its arguments and completes
 * with a failure text that names the command.
 */
#include "ftp_upload.hpp"

namespace kestrum {

boost::asio::awaitable<Result<std::string>> upload_directory_ftp(
    AppHandle, std::string, std::uint16_t, std::string, std::string, bool, std::string, std::string)
{
    co_return fail("upload_directory_ftp is not available yet");
}

boost::asio::awaitable<Result<std::string>> upload_zip_ftp(AppHandle, std::string, std::uint16_t, std::string,
    std::string, bool, std::string, std::optional<std::vector<SkipRelease>>)
{
    co_return fail("upload_zip_ftp is not available yet");
}

}
