#pragma once

// The trusted device certificate: the one user setting. HTTPS exchanges with the device
// accept a certificate that chains to the system's roots and is issued for the host, or
// one whose SHA-256 fingerprint the user has given, as a PEM file or as hexadecimal text.

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::http {

using Fingerprint = std::array<unsigned char, 32>;

struct TrustedDevice {
    std::vector<Fingerprint> fingerprints;
};

// $XDG_CONFIG_HOME/kestrum, or ~/.config/kestrum when XDG_CONFIG_HOME is not set.
std::filesystem::path settings_dir();

// File names inside the settings folder.
inline constexpr std::string_view kDeviceCertFile = "device-cert.pem";
inline constexpr std::string_view kDeviceFingerprintFile = "device-cert.sha256";

// The most either file of the setting may hold: a few certificates or fingerprints.
inline constexpr std::size_t kSettingFileLimit = 1 << 20;

// Reads both files of the setting (either may be missing). A file that is present but
// cannot be read (not a regular file, longer than kSettingFileLimit) or understood is left
// out with a warning in the log. Blocking: it runs on the blocking pool.
std::shared_ptr<TrustedDevice const> load_trusted_device();

// Sixty-four hexadecimal digits, optionally separated by colons or spaces, optionally after
// "sha256:" or the "SHA256 Fingerprint=" label that openssl prints.
std::optional<Fingerprint> parse_fingerprint(std::string_view text);

// Fingerprints of every certificate in a PEM text; empty when there is none.
std::vector<Fingerprint> pem_fingerprints(std::string_view pem);

// Installs the certificate check on an OpenSSL SSL_CTX for a connection to `host` (no
// brackets around an IPv6 address). `roots_file`, when not empty, is a CA bundle trusted
// instead of the system's roots. Answers false when it cannot be installed.
bool install_verifier(
    void* ssl_ctx, std::string host, std::shared_ptr<TrustedDevice const> trusted, std::string const& roots_file);

}
