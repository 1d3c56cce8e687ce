#pragma once

// The application handle that commands receive from the shell, and the "upload-progress"
// event they send through it. It sits below the command table, so that the subsystems
// that emit progress need not know the table.

#include "base/json.hpp"

#include <cstdint>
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
