#pragma once

// The command table between the page and the native side.

#include "base/context.hpp"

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
    // What the command runs with; its app is where the command's events go.
    Context context;
    // Called exactly once, from any thread, unless the command never answers.
    std::function<void(Reply)> reply;
};

// Starts the named command. Returns false, without calling reply, for a name that is not
// in the table; the caller then rejects the call with not_found_text().
bool dispatch_command(Invocation invocation);

// The program's one context, built by the process at start: the shared runtime, the FTP
// sessions' I/O thread and the HTTP engine (started by the first call, never stopped) and
// the default limits.
Context program_context(AppHandle app);

std::string not_found_text(std::string_view command);

}
