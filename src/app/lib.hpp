#pragma once

// The command table between the page and the native side.

#include "base/app_handle.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace kestrum {

struct Reply {
    bool ok = false;
    // The answer as JSON text when ok, otherwise the error text itself.
    std::string body;
};

struct Invocation {
    std::string command;
    // The call's JSON arguments, normally one object.
    std::string args_json;
    AppHandle app;
    // Called exactly once, from any thread, unless the command never answers.
    std::function<void(Reply)> reply;
};

// Starts the named command. Returns false, without calling reply, for a name that is not
// in the table; the caller then rejects the call with not_found_text().
bool dispatch_command(Invocation invocation);

std::string not_found_text(std::string_view command);

}
