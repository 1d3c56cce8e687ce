#pragma once

// The completion token of the waits that take their error as a value instead of a throw.

#include "base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum {

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}
