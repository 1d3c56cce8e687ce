#pragma once

// The command table between the page and the native side, and the progress event.

#include "base/json.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestrum {

// What a command needs of the window it was called from: sending events to the page and
// restarting the program. The shell implements it; tests replace it with a recorder.
class App {
public:
    virtual ~App() = default;
    // Sends one event with a JSON payload to every listener; failures are silent. Called
    // from any thread.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Cleans up, starts a new instance with the same arguments and exits with code 0.
    [[noreturn]] virtual void restart() = 0;
};

using AppHandle = std::shared_ptr<App>;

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

struct UploadProgress {
    std::string file;
    double progress = 0.0;
    std::uint64_t total_bytes = 0;
    std::uint64_t transferred_bytes = 0;
};

UploadProgress make_progress(std::string_view file, std::uint64_t transferred, std::uint64_t total);

}

namespace kestrum::json {

template<> struct Fields<UploadProgress> {
    static constexpr std::string_view name = "UploadProgress";
    static constexpr auto list = std::make_tuple(field("file", &UploadProgress::file),
        field("progress", &UploadProgress::progress), field("total_bytes", &UploadProgress::total_bytes),
        field("transferred_bytes", &UploadProgress::transferred_bytes));
};

}

namespace kestrum {

// Sends "upload-progress" to the page; never fails towards the caller.
void emit_progress(AppHandle const& app, std::string_view file, std::uint64_t transferred, std::uint64_t total);

}
