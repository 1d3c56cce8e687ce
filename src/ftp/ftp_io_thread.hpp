#pragma once

// The FTP sessions' own I/O thread, the context's `ftp_io`.

#include "base/context.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace kestrum::ftp {

// Runs a task on the FTP sessions' own I/O thread and resumes the caller with its result.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> on_io_thread(
    Context const& context, boost::asio::awaitable<Result<std::string>> task);

}
