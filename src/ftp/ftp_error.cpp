/*
 * Builds the upload-error text the page shows from an error's phrase, and writes the hidden cause
 * as one diagnostic line, or nothing when the cause is empty.
 */
#include "ftp/ftp_error.hpp"

#include "base/log.hpp"

namespace {

std::string noted(std::string text, kestrum::ftp::FtpError const& error)
{
    if (!error.cause.empty())
        kestrum::log::diagnostic("[FTP] " + text + ": " + error.cause);
    return text;
}

}

namespace kestrum::ftp {

std::string upload_error_text(FtpError const& error) { return noted("Upload error: " + error.phrase, error); }

std::string upload_error_text(std::string_view remote_base, FtpError const& error)
{
    return noted("Upload error (" + std::string(remote_base) + "): " + error.phrase, error);
}

}
