#pragma once

// What a command runs with: the runtime (its executor and the pool for blocking work), the
// FTP sessions' own I/O thread, the HTTP client's engine, the time limits and the event sink. The program builds one
// at start (the shell, kestrum-command) and the command table hands it to each command that
// names it among its parameters; each test builds its own.

#include "base/app_handle.hpp"
#include "base/time_limits.hpp"

namespace kestrum {

namespace runtime {
    class Runtime;
    class IoThread;
}

namespace http {
    class Engine;
}

struct Context {
    runtime::Runtime* runtime = nullptr;
    // A session makes many short exchanges in a row; on one thread their completions follow
    // each other directly instead of waking another worker of the runtime each time, which
    // costs more than the exchange itself on a fast network.
    runtime::IoThread* ftp_io = nullptr;
    // The curl multi engine every HTTP exchange runs on, on this context's runtime.
    http::Engine* http = nullptr;
    TimeLimits limits;
    // Where "upload-progress" goes, and the restart.
    AppHandle app;
};

}
