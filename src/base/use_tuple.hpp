#pragma once

// The completion token of the waits that take their error as a value instead of a throw,
// and the rules that every coroutine of the program follows around its waits.
//
// GCC 12 mishandles some expressions in coroutines, so:
// - a value with a destructor that a co_await takes (a braced temporary, a lambda, an
//   argument of a coroutine call, an initiation) is built in a named local first: GCC 12
//   destroys such a temporary inside a co_await expression twice;
// - a co_await never stands in an if condition: its result is taken into a local first;
// - no initializer_list is copied into a coroutine frame (a braced list as the argument of
//   a coroutine or as a local of one): the values are added one by one, or carried in a
//   small struct;
// - no statement expression appears in a coroutine: GCC 12 cannot compile one there.

#include "base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum {

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}
