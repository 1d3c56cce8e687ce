#include "ftp/ftp_reply.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <string>

namespace {

// The text of one reply line: what follows the code and its separator, line end removed.
std::string line_text(std::string_view line)
{
    line.remove_prefix(std::min<std::size_t>(4, line.size()));
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return std::string(line);
}

}

namespace kestrum::ftp {

void FtpReplyReader::feed(std::string_view bytes)
{
    // Consumed bytes are dropped now and then, so a long session does not grow the buffer.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > kMaxLine) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

FtpReplyReader::State FtpReplyReader::poll(FtpReply& reply)
{
    for (;;) {
        auto lf = buffer_.find('\n', start_);
        if (lf == std::string::npos)
            return buffer_.size() - start_ >= kMaxLine ? State::Invalid : State::NeedMore;
        std::string_view line(buffer_.data() + start_, lf + 1 - start_);
        start_ = lf + 1;
        if (line.size() > kMaxLine)
            return State::Invalid;
        bool coded = line.size() >= 5 && is_ascii_digit(line[0]) && is_ascii_digit(line[1]) && is_ascii_digit(line[2]);
        if (!open_code_) {
            if (!coded)
                return State::Invalid;
            int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
            if (line[3] == ' ') {
                reply = FtpReply { code, line_text(line) };
                return State::Complete;
            }
            // Anything but a space after the code opens a multi-line reply.
            open_code_ = std::string(line.substr(0, 3));
            continue;
        }
        if (coded && line.substr(0, 3) == *open_code_ && line[3] == ' ') {
            int code = std::stoi(*open_code_);
            open_code_.reset();
            reply = FtpReply { code, line_text(line) };
            return State::Complete;
        }
    }
}

}
