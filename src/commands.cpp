/*
 * discover_device completes at once with a failure text, sending nothing.
 */
#include "commands.hpp"

namespace kestrum {

boost::asio::awaitable<Result<DiscoverResult>> discover_device()
{
    co_return fail("discover_device is not available yet");
}

}
