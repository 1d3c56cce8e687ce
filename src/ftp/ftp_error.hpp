#pragma once

// The failure value of every FTP operation and the phrases shared by the session and the store.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kestrum::ftp {

// An operation's failure: the phrase is the whole display text, the cause (the FTP-level
// or system error) is kept beneath it for diagnostics and never shown to the page.
struct FtpError {
    std::string phrase;
    std::string cause;
};

using FtpStatus = std::expected<void, FtpError>;
template<typename T> using FtpResult = std::expected<T, FtpError>;

inline std::unexpected<FtpError> ftp_fail(std::string_view phrase, std::string cause = {})
{
    return std::unexpected(FtpError { std::string(phrase), std::move(cause) });
}

// "Upload error: {}" with the phrase, as the page shows a failed upload. The cause never
// reaches the page, so it is written to standard error as one "[FTP] " line.
std::string upload_error_text(FtpError const& error);
// "Upload error ({}): {}" with the release's remote folder and the phrase, and the same line.
std::string upload_error_text(std::string_view remote_base, FtpError const& error);

// "Connection error: " and what failed: the system's text on the wire, the phrase of a
// failed log-in towards the page.
inline std::string connection_error_text(std::string_view what) { return "Connection error: " + std::string(what); }

inline constexpr std::string_view kNotConnected = "Not connected";
inline constexpr std::string_view kFailedToUpload = "Failed to upload file";

}
