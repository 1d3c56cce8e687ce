#include "ftp_upload.hpp"

namespace kestrum {

boost::asio::awaitable<Result<std::vector<ReleasePreview>>> ftp_zip_release_preview(std::string)
{
    co_return fail("ftp_zip_release_preview is not available yet");
}

boost::asio::awaitable<Result<std::uint64_t>> get_zip_uncompressed_size(std::string)
{
    co_return fail("get_zip_uncompressed_size is not available yet");
}

}
