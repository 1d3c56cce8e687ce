/*
 * Provides the single-file FTP transfer, which ignores every argument and always completes with a
 * failure text.
 */
#include "ftp_client.hpp"

namespace kestrum {

boost::asio::awaitable<Result<std::string>> upload_file_ftp(
    std::string, std::uint16_t, std::string, std::string, bool, std::string, std::string)
{
    co_return fail("upload_file_ftp is not available yet");
}

}
