#pragma once

// The FTP sessions' own I/O thread.

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace kestrum {

// Runs a task on the FTP sessions' own I/O thread and resumes the caller with its result.
// A session makes many short exchanges in a row; on one thread their completions follow
// each other directly instead of waking another worker of the shared runtime each time,
// which costs more than the exchange itself on a fast network.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> on_ftp_runtime(
    boost::asio::awaitable<Result<std::string>> task);

}
