/*
 * Each of these coroutines ignores its arguments and completes at once with a failure text that
 * names the function, without any network exchange.
 */
#include "catalog_api.hpp"

namespace kestrum {

// The parameters are unnamed because none of them is read; the Result holds only the failure text.
boost::asio::awaitable<Result<std::vector<CatalogRelease>>> list_releases(std::string, std::optional<std::uint16_t>,
    std::optional<bool>, std::optional<std::string>, std::optional<std::string>)
{
    co_return fail("list_releases is not available yet");
}

boost::asio::awaitable<Status> remove_release(std::string, std::optional<std::uint16_t>, std::optional<bool>,
    std::optional<std::string>, std::optional<std::string>, std::string, std::string)
{
    co_return fail("remove_release is not available yet");
}

boost::asio::awaitable<Status> api_disconnect(
    std::string, std::optional<std::uint16_t>, std::optional<bool>, std::string)
{
    co_return fail("api_disconnect is not available yet");
}

boost::asio::awaitable<Result<StorageResponse>> get_device_storage(
    std::string, std::optional<std::uint16_t>, std::optional<bool>, std::optional<std::string>)
{
    co_return fail("get_device_storage is not available yet");
}

}
