#pragma once

namespace kestrum {

// The program: logger, platform services, command table, embedded configuration, window
// and main loop. Never returns; the process ends inside it with the loop's exit code.
[[noreturn]] void run();

}
