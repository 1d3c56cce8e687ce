#pragma once

// The self-updater: reads the signed-update manifest over HTTPS, and downloads, verifies
// and installs an update. On Linux an update is the new executable itself; it replaces the
// running one atomically, and only after its minisign signature has verified.
//
// Manifest (JSON, at https://<update host>/builds/manifest.json):
//   { "version": "0.0.9", "notes": "…", "pub_date": "2026-12-01T12:00:00Z",
//     "platforms": { "linux-x86_64": { "url": "https://…", "signature": "<base64 of the .minisig file>" } } }
// `notes` and `pub_date` are optional.

#include "base/context.hpp"
#include "base/result.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::updater {

// The most a package may hold, and how long its download may stall; tests set smaller ones.
inline constexpr std::uint64_t kPackageLimit = std::uint64_t(1) << 30;
inline constexpr std::chrono::seconds kPackageStallLimit { 30 };

// The most of a version text that is logged or shown, and of an error text the updater
// answers: the manifest and its host are not ours, and their texts are only quoted.
inline constexpr std::size_t kShownVersionLength = 100;
inline constexpr std::size_t kErrorTextLength = 4096;

struct Settings {
    std::string manifest_url;
    // The base64 text of a minisign public-key file (or its bare key line).
    std::string public_key;
    std::string current_version;
    // The manifest's platform key of this build ("linux-x86_64").
    std::string target;
    // The executable an update replaces.
    std::filesystem::path executable;
    // A CA bundle trusted instead of the system's roots; empty for the system's.
    std::string ca_file;
    // The most a package may hold.
    std::uint64_t package_limit = kPackageLimit;
    // A package download that receives less than one byte a second for this long ends.
    std::chrono::seconds stall_limit = kPackageStallLimit;
};

// The build's own settings, replacing `executable`.
Settings default_settings(std::filesystem::path executable);

struct Update {
    // As the manifest gives it, cut to kShownVersionLength once it has been compared: it is
    // only logged and shown.
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

// The two steps block their thread while the exchange runs on the runtime: call them on the
// blocking pool.

// Fetches the manifest; an update when its version is newer than the current one.
[[nodiscard]] Result<std::optional<Update>> check(Context const& context, Settings const& settings);

// Downloads the package into a private file beside the executable while its signature is
// checked, and replaces the executable with it once the signature verifies. The file is
// removed on every other path, and the executable is left as it was.
[[nodiscard]] Status download_and_install(Context const& context, Settings const& settings, Update const& update);

// ---- the pieces, exposed for tests ------------------------------------------------------

// Semantic-version order (a leading "v" is allowed): negative, zero or positive.
[[nodiscard]] Result<int> compare_versions(std::string_view a, std::string_view b);

[[nodiscard]] Result<Update> parse_manifest(std::string_view text, std::string_view target);

struct PublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);

// A minisign signature (legacy "Ed" or BLAKE2b-prehashed "ED", and the signature of its
// trusted comment) checked while the signed data streams past, so that the data is never
// held whole. `signature` is the base64 text of the .minisig file.
class SignatureCheck {
public:
    [[nodiscard]] static Result<SignatureCheck> start(std::string_view signature, PublicKey const& key);
    SignatureCheck(SignatureCheck&&) noexcept;
    SignatureCheck& operator=(SignatureCheck&&) noexcept;
    ~SignatureCheck();

    // The next bytes of the signed data.
    void update(std::string_view bytes);
    // After the last bytes: whether the signature holds for all of them.
    [[nodiscard]] Status finish();

private:
    struct State;
    explicit SignatureCheck(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The same check over data held whole.
[[nodiscard]] Status verify_signature(std::string_view data, std::string_view signature, PublicKey const& key);

// Replaces `target` with `data` atomically: a temporary file in the same folder, written,
// flushed to disk and renamed over the target, keeping the target's permission bits.
[[nodiscard]] Status replace_file(std::filesystem::path const& target, std::string_view data);

}
