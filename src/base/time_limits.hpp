#pragma once

// The bounds of every network wait, handed to the parts in their context
// (base/context.hpp); tests build a context with shorter ones.

#include <chrono>

namespace kestrum {

// Every network wait of an FTP session has a bound; a wait that runs out fails its step
// with the step's usual phrase.
struct FtpTimeouts {
    // Resolving the host and making the control connection, all addresses together.
    std::chrono::milliseconds connect { std::chrono::seconds(15) };
    // Each reply on the control connection, and each command line written to it.
    std::chrono::milliseconds reply { std::chrono::seconds(60) };
    // Opening one passive data connection.
    std::chrono::milliseconds data_connect { std::chrono::seconds(15) };
    // A data connection that takes no byte of the file for this long.
    std::chrono::milliseconds data_write { std::chrono::seconds(60) };
    // The reply to QUIT, whose outcome is ignored anyway.
    std::chrono::milliseconds quit { std::chrono::seconds(5) };
};

// The time limits of the HTTP client's two device profiles; a client takes them when it is
// built.
struct HttpTimeouts {
    // From the start of a catalog exchange until its reply body has been read, redirects included.
    std::chrono::milliseconds catalog_total { std::chrono::seconds(15) };
    // The same for an upload client, sending the file included.
    std::chrono::milliseconds upload_total { std::chrono::seconds(60) };
    // Establishing one connection.
    std::chrono::milliseconds connect { std::chrono::seconds(10) };
};

struct TimeLimits {
    FtpTimeouts ftp;
    HttpTimeouts http;
};

}
