/*
 * Defines the four coroutines declared in http_upload.hpp. Each leaves its parameters unnamed and
 * completes as soon as it runs, with a failed Result whose text names the function.
 */
#include "http_upload.hpp"

namespace kestrum {

boost::asio::awaitable<Result<DeviceInfoResponse>> get_device_info(std::string, std::uint16_t, bool)
{
    co_return fail("get_device_info is not available yet");
}

boost::asio::awaitable<Result<std::string>> upload_file_http(
    std::string, std::uint16_t, bool, std::string, std::string, std::string, std::string, bool)
{
    co_return fail("upload_file_http is not available yet");
}

boost::asio::awaitable<Result<std::string>> upload_directory_http(
    AppHandle, std::string, std::uint16_t, bool, std::string, std::string, std::string)
{
    co_return fail("upload_directory_http is not available yet");
}

boost::asio::awaitable<Result<std::string>> upload_zip_http(
    AppHandle, std::string, std::uint16_t, bool, std::string, std::string)
{
    co_return fail("upload_zip_http is not available yet");
}

}
