// Minisign public keys and signatures, checked with libsodium.

#include "app/updater.hpp"

#include "app/sodium_functions.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace kestrum::updater {

namespace {

    void ensure_sodium()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            if (sodium_init() < 0)
                std::abort();
        });
    }

    std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text)
    {
        ensure_sodium();
        std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
        std::size_t size = 0;
        char const* end = nullptr;
        if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &size, &end,
                sodium_base64_VARIANT_ORIGINAL)
                != 0
            || end != text.data() + text.size())
            return std::nullopt;
        out.resize(size);
        return out;
    }

    std::string_view trim(std::string_view s)
    {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
            s.remove_suffix(1);
        return s;
    }

    std::vector<std::string_view> lines_of(std::string_view text)
    {
        std::vector<std::string_view> lines;
        while (!text.empty()) {
            auto nl = text.find('\n');
            auto line = text.substr(0, nl);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            lines.push_back(line);
            text = nl == std::string_view::npos ? std::string_view {} : text.substr(nl + 1);
        }
        return lines;
    }

    constexpr std::string_view kUntrusted = "untrusted comment:";
    constexpr std::string_view kTrusted = "trusted comment: ";

}

Result<PublicKey> parse_public_key(std::string_view text)
{
    text = trim(text);
    if (text.empty())
        return fail("the updater has no public key configured");
    // The setting is the whole public-key file in base64; its second line is the key.
    std::string key_line(text);
    if (auto file = from_base64(text)) {
        std::string_view file_text(reinterpret_cast<char const*>(file->data()), file->size());
        if (file_text.starts_with(kUntrusted)) {
            auto lines = lines_of(file_text);
            if (lines.size() < 2)
                return fail("the updater's public key is not a minisign public key");
            key_line = std::string(trim(lines[1]));
        }
    }
    auto raw = from_base64(key_line);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return fail("the updater's public key is not a minisign public key");
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

Status verify_signature(std::string_view data, std::string_view signature, PublicKey const& key)
{
    ensure_sodium();
    auto file = from_base64(trim(signature));
    if (!file)
        return fail("the update's signature is not valid base64");
    std::string_view file_text(reinterpret_cast<char const*>(file->data()), file->size());
    auto lines = lines_of(file_text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return fail("the update's signature is not a minisign signature");
    auto sig = from_base64(trim(lines[1]));
    auto global = from_base64(trim(lines[3]));
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return fail("the update's signature is not a minisign signature");
    bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !legacy)
        return fail("the update's signature uses an unknown algorithm");
    if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
        return fail("the update is signed with another key");
    std::uint8_t const* signed_bytes = reinterpret_cast<std::uint8_t const*>(data.data());
    std::size_t signed_size = data.size();
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest {};
    if (prehashed) {
        crypto_generichash(digest.data(), digest.size(), signed_bytes, signed_size, nullptr, 0);
        signed_bytes = digest.data();
        signed_size = digest.size();
    }
    std::uint8_t const* sig_bytes = sig->data() + 10;
    if (crypto_sign_verify_detached(sig_bytes, signed_bytes, signed_size, key.key.data()) != 0)
        return fail("the update's signature does not verify");
    // The trusted comment is signed together with the signature itself.
    auto comment = lines[2].substr(kTrusted.size());
    std::vector<std::uint8_t> global_message(sig_bytes, sig_bytes + crypto_sign_BYTES);
    global_message.insert(global_message.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), global_message.data(), global_message.size(), key.key.data()) != 0)
        return fail("the update's trusted comment does not verify");
    return {};
}

}
