/*
 * Each of the three coroutines here ignores its argument and completes at once with a failure
 * whose text names the function, so callers always receive an error result.
 */
#include "ftp_upload.hpp"

namespace kestrum {

boost::asio::awaitable<Result<std::string>> detect_folder_structure_cmd(std::string)
{
    co_return fail("detect_folder_structure_cmd is not available yet");
}

boost::asio::awaitable<Result<std::vector<ReleasePreview>>> ftp_upload_release_preview(std::string, std::string)
{
    co_return fail("ftp_upload_release_preview is not available yet");
}

boost::asio::awaitable<Result<std::uint64_t>> get_directory_upload_size(std::string)
{
    co_return fail("get_directory_upload_size is not available yet");
}

}
