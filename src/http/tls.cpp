/*
 * Sets up certificate checks for TLS connections. load_trusted_device gathers SHA-256 fingerprints
 * from a PEM file and a fingerprint file in settings_dir. install_verifier hangs a VerifyContext
 * with the host and those fingerprints on a connection's SSL_CTX. During the handshake,
 * verify_certificate accepts a leaf whose fingerprint is listed. Any other leaf must verify
 * against the roots for the host name or IP.
 */
#include "http/tls.hpp"

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "http/openssl_functions.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace kestrum::http {

namespace {

    auto logger() { return log::get("kestrum_lib::http"); }

    // One file of the setting by the one file rule, so that a FIFO, a device or a huge file
    // in its place costs nothing; nothing when the file is missing, and nothing with a
    // warning when it cannot be read.
    std::optional<std::string> read_setting(std::filesystem::path const& path)
    {
        // A setting that cannot be read is logged and treated as absent, so one bad file never
        // stops the other from loading.
        auto text = read_regular_file(path, kSettingFileLimit);
        if (!text) {
            logger()->warn("cannot read {}: {}", text::path_text(path), text.error());
            return std::nullopt;
        }
        return std::move(*text);
    }

    // What one TLS connection checks the device's certificate against. It belongs to the
    // connection's SSL_CTX and is freed with it.
    struct VerifyContext {
        std::string host;
        std::shared_ptr<TrustedDevice const> trusted;
    };

    // OpenSSL calls this when the SSL_CTX is freed, so each VerifyContext lives exactly as long as
    // its context.
    void free_context(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<VerifyContext*>(ptr); }

    int context_index()
    {
        // The index is allocated once, on first use, and shared by every SSL_CTX; free_context is
        // registered with it.
        static int const index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_context);
        return index;
    }

    bool is_ip_literal(std::string const& host)
    {
        // Sized for an IPv6 address, which also holds an IPv4 one; the parsed bytes are not kept,
        // only whether either form parsed.
        unsigned char buf[sizeof(in6_addr)];
        return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
    }

    // Runs on the HTTP strand, inside the handshake. A certificate the user trusts is taken
    // whatever its chain and names; anything else must verify against the system's roots
    // for the host.
    int verify_certificate(X509_STORE_CTX* store, void* arg)
    {
        auto const* context = static_cast<VerifyContext const*>(arg);
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        // A listed fingerprint skips both the chain check and the name check; with no
        // fingerprints, every leaf goes the root path.
        if (leaf && context->trusted && !context->trusted->fingerprints.empty()) {
            Fingerprint digest {};
            unsigned int length = 0;
            if (X509_digest(leaf, EVP_sha256(), digest.data(), &length) == 1 && length == digest.size()) {
                auto const& trusted = context->trusted->fingerprints;
                if (std::find(trusted.begin(), trusted.end(), digest) != trusted.end()) {
                    X509_STORE_CTX_set_error(store, X509_V_OK);
                    return 1;
                }
            }
        }
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
        // An IP literal is matched against the certificate's IP addresses, anything else as a DNS
        // name; a failure to set either rejects the certificate.
        int named = is_ip_literal(context->host)
            ? X509_VERIFY_PARAM_set1_ip_asc(param, context->host.c_str())
            : X509_VERIFY_PARAM_set1_host(param, context->host.data(), context->host.size());
        if (named != 1)
            return 0;
        return X509_verify_cert(store) == 1 ? 1 : 0;
    }

}

std::filesystem::path settings_dir()
{
    // An empty XDG_CONFIG_HOME counts as unset. Without HOME, the path becomes the relative
    // ".config/kestrum".
    if (char const* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return std::filesystem::path(xdg) / "kestrum";
    char const* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".config" / "kestrum";
}

std::optional<Fingerprint> parse_fingerprint(std::string_view text)
{
    // Only what follows the last '=' counts. For "SHA256 Fingerprint=AB:CD:…", the label is
    // dropped; colons and whitespace are then removed.
    if (auto eq = text.rfind('='); eq != std::string_view::npos)
        text.remove_prefix(eq + 1);
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        digits += c;
    }
    // A "sha256" prefix is dropped only when more follows it. For example, "sha256:" followed by
    // 64 hex digits gives 70 characters, and then 64 are left.
    if (digits.size() > 7 && (digits.starts_with("sha256") || digits.starts_with("SHA256")))
        digits.erase(0, 6);
    if (digits.size() != 64)
        return std::nullopt;
    Fingerprint out {};
    // Each byte is read from two hex digits, high digit first: "0f" gives 15. Any non-hex
    // character rejects the whole line.
    for (std::size_t i = 0; i < 32; ++i) {
        int value = 0;
        for (char c : { digits[2 * i], digits[2 * i + 1] }) {
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return std::nullopt;
            value = value * 16 + d;
        }
        out[i] = static_cast<unsigned char>(value);
    }
    return out;
}

std::vector<Fingerprint> pem_fingerprints(std::string_view pem)
{
    std::vector<Fingerprint> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return out;
    // Reading stops at the first block that is not a certificate, so certificates after it are not
    // counted. A certificate whose digest fails is skipped.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        Fingerprint digest {};
        unsigned int length = 0;
        if (X509_digest(cert, EVP_sha256(), digest.data(), &length) == 1 && length == digest.size())
            out.push_back(digest);
        X509_free(cert);
    }
    BIO_free(bio);
    return out;
}

// Always returns an object. Its list is empty when neither file gives a fingerprint, and then
// every connection is checked against the roots. Fingerprints from both files are kept side by
// side, duplicates included.
std::shared_ptr<TrustedDevice const> load_trusted_device()
{
    auto trusted = std::make_shared<TrustedDevice>();
    auto dir = settings_dir();
    auto pem_path = dir / kDeviceCertFile;
    if (auto pem = read_setting(pem_path)) {
        auto found = pem_fingerprints(*pem);
        if (found.empty())
            logger()->warn("no certificate in {}", text::path_text(pem_path));
        trusted->fingerprints.insert(trusted->fingerprints.end(), found.begin(), found.end());
    }
    auto sha_path = dir / kDeviceFingerprintFile;
    if (auto text = read_setting(sha_path)) {
        std::istringstream lines(*text);
        std::string line;
        while (std::getline(lines, line)) {
            // Lines of only spaces, tabs or carriage returns are skipped. Any other line must be a
            // fingerprint, or a warning names the file.
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            if (auto fp = parse_fingerprint(line))
                trusted->fingerprints.push_back(*fp);
            else
                logger()->warn("not a SHA-256 fingerprint in {}", text::path_text(sha_path));
        }
    }
    return trusted;
}

bool install_verifier(
    void* ssl_ctx, std::string host, std::shared_ptr<TrustedDevice const> trusted, std::string const& roots_file)
{
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // An empty roots_file means the system's default roots; a named file that cannot be loaded
    // fails the setup.
    if (roots_file.empty())
        SSL_CTX_set_default_verify_paths(ctx);
    else if (SSL_CTX_load_verify_locations(ctx, roots_file.c_str(), nullptr) != 1)
        return false;
    auto* context = new VerifyContext { std::move(host), std::move(trusted) };
    // Until OpenSSL owns the context, it is deleted here; afterwards free_context deletes it with
    // the SSL_CTX.
    if (SSL_CTX_set_ex_data(ctx, context_index(), context) != 1) {
        delete context;
        return false;
    }
    // The handshake fails unless verify_certificate accepts the device's certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The callback takes the place of OpenSSL's own chain check, so its result alone decides the
    // handshake.
    SSL_CTX_set_cert_verify_callback(ctx, verify_certificate, context);
    return true;
}

}
