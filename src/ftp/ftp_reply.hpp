#pragma once

// The reader of control-connection replies (RFC 959's reply format).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::ftp {

struct FtpReply {
    int code = 0;
    // The text of the reply's last line after the code and its separator, line end removed.
    std::string text;
};

// Reads control-connection replies by RFC 959's rules from bytes handed to it; it owns no
// socket, so the rules are tested without a network. Bytes after a complete reply stay
// buffered for the next one.
class FtpReplyReader {
public:
    enum class State { NeedMore, Complete, Invalid };

    // A longer line (line end included) cannot be a reply of a sane server.
    static constexpr std::size_t kMaxLine = 8192;

    void feed(std::string_view bytes);
    // Complete fills `reply`; Invalid is final for the connection.
    State poll(FtpReply& reply);

private:
    std::string buffer_;
    std::size_t start_ = 0;
    // Set while the lines of a multi-line reply are being skipped.
    std::optional<std::string> open_code_;
};

}
