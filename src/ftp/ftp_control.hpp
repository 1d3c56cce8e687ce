#pragma once

// The control connection of a session: its socket, reply reader and the session's one
// deadline, and the exchange of one command line and its reply within a limit. The session
// and the store share it.

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/ftp_deadline.hpp"
#include "ftp/ftp_pasv.hpp"
#include "ftp/ftp_reply.hpp"
#include "ftp/ftp_reply_spin.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::ftp::control {

inline constexpr std::string_view kInvalidSyntax = "Response contains an invalid syntax";

std::string connection_error(boost::system::error_code ec);

// Shuts a connection down and closes it; whatever that meets is ignored.
void close_quietly(asio::ip::tcp::socket& socket);

// The FTP-level error text of an argument that must not go on the wire: a CR or LF would
// end the command line early and let the rest pass as a second command, and a NUL ends the
// line early for a server that reads it as a C string. Nullopt for an argument that may go.
std::optional<std::string_view> refused_argument(std::string_view argument);

// The reply codes a step accepts (one or two; GCC cannot copy an initializer_list into a
// coroutine frame).
struct Accepted {
    int first;
    int second = -1;
    bool has(int code) const { return code == first || code == second; }
};

// A failed exchange: the FTP-level text, and the code of the reply that was not accepted
// (0 when no reply was read: the line was refused or could not be written, the connection
// failed, or the deadline came first).
struct ExchangeError {
    std::string text;
    int reply_code = 0;
};
template<typename T> using ExchangeResult = std::expected<T, ExchangeError>;

}

namespace kestrum::ftp {

class FtpClient::Control {
public:
    // A connection that is not open yet; open() makes it.
    explicit Control(asio::any_io_executor executor);

    // Resolves the login's host and connects to its addresses in the resolver's order, all
    // within `limit`. The socket is then put in non-blocking mode, so that a line or reply
    // that can move at once does so without a wait.
    [[nodiscard]] asio::awaitable<Status> open(FtpLogin const& login, std::chrono::milliseconds limit);

    [[nodiscard]] asio::awaitable<Result<FtpReply>> read_reply(std::chrono::milliseconds limit);

    // One command line: the verb, a space and the argument when there is one, CR LF. An
    // argument that refused_argument() refuses fails before anything is written.
    [[nodiscard]] asio::awaitable<Status> send_line(
        std::string_view verb, std::optional<std::string_view> argument, std::chrono::milliseconds limit);

    // The next reply, failing with "Invalid response: [code] text" unless its code is accepted.
    [[nodiscard]] asio::awaitable<control::ExchangeResult<FtpReply>> expect_reply(
        control::Accepted accepted, std::chrono::milliseconds limit);

    // A command line and its reply.
    [[nodiscard]] asio::awaitable<control::ExchangeResult<FtpReply>> command(std::string_view verb,
        std::optional<std::string_view> argument, control::Accepted accepted, std::chrono::milliseconds limit);

    // Where the data connection of a PASV reply goes: the control connection's peer with the
    // reply's port.
    [[nodiscard]] Result<asio::ip::tcp::endpoint> data_endpoint(PassiveAddress const& named);

    asio::ip::tcp::socket socket;
    // Every wait of the session, the data connection's included, runs against it.
    Deadline deadline;

private:
    // Reads more of a reply into `buffer`: at once, spinning, after a pause or in the reactor.
    [[nodiscard]] asio::awaitable<Result<std::size_t>> read_more(
        SpinningRead& read, bool partial, asio::mutable_buffer buffer);

    // The server's address, where every data connection goes.
    std::optional<asio::ip::tcp::endpoint> peer_;
    FtpReplyReader reader_;
    ReplySpin spin_;
    // Whether the line about a PASV reply naming another host was written in this session.
    bool noted_other_pasv_host_ = false;
};

}
