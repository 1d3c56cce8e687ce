// Minisign public keys and signatures, checked with libsodium.

#include "app/updater.hpp"

#include "app/sodium_functions.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrum::updater {

namespace {

    // sodium_init must have run before the other libsodium calls here; call_once runs it a single
    // time across threads, and a failure aborts the process.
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
        // Every four base64 characters give at most three bytes, plus three spare: a 56-character
        // line gets a 45-byte buffer.
        std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
        std::size_t size = 0;
        char const* end = nullptr;
        // Spaces, tabs, CR and LF inside the text are skipped, and the parse must consume the
        // whole text, so trailing characters that are not base64 fail the decode instead of being
        // cut off.
        if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &size, &end,
                sodium_base64_VARIANT_ORIGINAL)
                != 0
            || end != text.data() + text.size())
            return std::nullopt;
        // Shrinks the buffer to the decoded length.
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

    // Splits on LF and drops one CR before it; a final newline gives no empty last line, so
    // "a\r\nb\n" gives the two lines a and b, while blank lines inside are kept.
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
    // The trailing space belongs to the prefix, so the stored comment starts at its own first
    // character.
    constexpr std::string_view kTrusted = "trusted comment: ";

}

// Accepts either the whole public-key file, encoded once more in base64, or the key line itself.
Result<PublicKey> parse_public_key(std::string_view text)
{
    text = trim(text);
    if (text.empty())
        return fail("the updater has no public key configured");
    // The setting is the whole public-key file in base64; its second line is the key.
    std::string key_line(text);
    // A bare key line also decodes, but not to text starting with the prefix, so key_line then
    // stays the given text.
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
    // The 42 bytes are the two algorithm bytes E and d, an 8-byte key id and the 32-byte Ed25519
    // key.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return fail("the updater's public key is not a minisign public key");
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

// Kept behind a pointer, so moving a SignatureCheck moves only the pointer and the hash states
// stay where they were initialised.
struct SignatureCheck::State {
    bool prehashed = false;
    // The decoded 74-byte signature line: algorithm bytes, key id, then the 64-byte signature.
    std::vector<std::uint8_t> sig;
    // The 64-byte signature over the signature bytes followed by the comment.
    std::vector<std::uint8_t> global;
    std::string comment;
    PublicKey key;
    // The prehashed form signs the BLAKE2b-512 digest of the data; the legacy form signs the
    // data itself, whose Ed25519 check hashes R, the key and the data with SHA-512, so that
    // either is checked as the data streams past and neither needs it whole.
    crypto_generichash_state blake {};
    crypto_hash_sha512_state sha {};
};

SignatureCheck::SignatureCheck(std::unique_ptr<State> state)
    : state_(std::move(state))
{
}
SignatureCheck::SignatureCheck(SignatureCheck&&) noexcept = default;
SignatureCheck& SignatureCheck::operator=(SignatureCheck&&) noexcept = default;
SignatureCheck::~SignatureCheck() = default;

// The signature file needs four lines: a comment, the signature in base64, the prefixed comment
// that is signed, and the global signature in base64; any lines after those are ignored.
Result<SignatureCheck> SignatureCheck::start(std::string_view signature, PublicKey const& key)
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
    // The 74 bytes are two algorithm bytes, the 8-byte key id and a 64-byte Ed25519 signature.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return fail("the update's signature is not a minisign signature");
    bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !legacy)
        return fail("the update's signature uses an unknown algorithm");
    // Bytes 2 to 9 of the signature line are the key id and must match the key's.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
        return fail("the update is signed with another key");
    auto state = std::make_unique<State>();
    state->prehashed = prehashed;
    state->sig = std::move(*sig);
    state->global = std::move(*global);
    state->comment = std::string(lines[2].substr(kTrusted.size()));
    state->key = key;
    if (prehashed) {
        // Unkeyed BLAKE2b with a 64-byte output, which is the digest finish() verifies.
        crypto_generichash_init(&state->blake, nullptr, 0, crypto_generichash_BYTES_MAX);
    } else {
        crypto_hash_sha512_init(&state->sha);
        // Ed25519 hashes R, then the public key, then the message; R is the first 32 bytes of the
        // signature at offset 10, so after these two updates update() only has to add the data.
        crypto_hash_sha512_update(&state->sha, state->sig.data() + 10, 32);
        crypto_hash_sha512_update(&state->sha, key.key.data(), key.key.size());
    }
    return SignatureCheck(std::move(state));
}

// May be called any number of times; the chunks are hashed as if joined in call order.
void SignatureCheck::update(std::string_view bytes)
{
    auto const* data = reinterpret_cast<std::uint8_t const*>(bytes.data());
    if (state_->prehashed)
        crypto_generichash_update(&state_->blake, data, bytes.size());
    else
        crypto_hash_sha512_update(&state_->sha, data, bytes.size());
}

namespace {

    // Ed25519's check of a signature (R, S) over data whose SHA-512 with R and the key in
    // front is `h`: [S]B = R + [h]A, with R, A and S in their canonical forms, as libsodium's
    // own check of a whole message has it.
    bool ed25519_holds(std::uint8_t const* sig, std::uint8_t const* key, std::uint8_t const* h)
    {
        std::uint8_t const* r = sig;
        std::uint8_t const* s = sig + 32;
        // S widened to 64 bytes and reduced modulo the group order changes unless it was already
        // below that order, so a non-canonical S is rejected.
        std::array<std::uint8_t, 64> wide {};
        std::copy_n(s, 32, wide.begin());
        std::array<std::uint8_t, 32> reduced {};
        crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
        if (!std::equal(reduced.begin(), reduced.end(), s))
            return false;
        // R and the public key must both be valid points on the curve, as libsodium's check
        // defines it.
        if (crypto_core_ed25519_is_valid_point(r) != 1 || crypto_core_ed25519_is_valid_point(key) != 1)
            return false;
        std::array<std::uint8_t, 32> k {};
        // The 64-byte hash is reduced to the scalar k.
        crypto_core_ed25519_scalar_reduce(k.data(), h);
        std::array<std::uint8_t, 32> sb {}, ka {}, check {};
        // Without clamping the scalars are used as given; each call returns nonzero on failure,
        // which rejects the signature.
        if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0
            || crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), key) != 0
            || crypto_core_ed25519_sub(check.data(), sb.data(), ka.data()) != 0)
            return false;
        // [S]B minus [k]A must encode to exactly the bytes of R.
        return std::equal(check.begin(), check.end(), r);
    }

}

Status SignatureCheck::finish()
{
    auto& st = *state_;
    // The 64 signature bytes start after the two algorithm bytes and the 8-byte key id.
    std::uint8_t const* sig_bytes = st.sig.data() + 10;
    bool verified = false;
    if (st.prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest {};
        crypto_generichash_final(&st.blake, digest.data(), digest.size());
        // The prehashed form is an ordinary Ed25519 signature over the 64-byte digest.
        verified = crypto_sign_verify_detached(sig_bytes, digest.data(), digest.size(), st.key.key.data()) == 0;
    } else {
        std::array<std::uint8_t, crypto_hash_sha512_BYTES> h {};
        crypto_hash_sha512_final(&st.sha, h.data());
        verified = ed25519_holds(sig_bytes, st.key.key.data(), h.data());
    }
    if (!verified)
        return fail("the update's signature does not verify");
    // The trusted comment is signed together with the signature itself.
    std::vector<std::uint8_t> global_message(sig_bytes, sig_bytes + crypto_sign_BYTES);
    // The message is the 64 signature bytes followed by the comment's bytes, with nothing between
    // them.
    global_message.insert(global_message.end(), st.comment.begin(), st.comment.end());
    if (crypto_sign_verify_detached(st.global.data(), global_message.data(), global_message.size(), st.key.key.data())
        != 0)
        return fail("the update's trusted comment does not verify");
    // Succeeds only when both the data and the comment verify.
    return {};
}

// One-shot form of start, update and finish: the whole data is hashed in a single update.
Status verify_signature(std::string_view data, std::string_view signature, PublicKey const& key)
{
    auto check = SignatureCheck::start(signature, key);
    if (!check)
        return fail(std::move(check.error()));
    check->update(data);
    return check->finish();
}

}
