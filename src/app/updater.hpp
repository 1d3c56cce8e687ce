#pragma once

// The self-updater: reads the signed-update manifest over HTTPS, and downloads, verifies
// and installs an update. On Linux an update is the new executable itself; it replaces the
// running one atomically, and only after its minisign signature has verified.
//
// Manifest (JSON, at https://<update host>/builds/manifest.json):
//   { "version": "0.0.9", "notes": "…", "pub_date": "2026-12-01T12:00:00Z",
//     "platforms": { "linux-x86_64": { "url": "https://…", "signature": "<base64 of the .minisig file>" } } }
// `notes` and `pub_date` are optional.

#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::updater {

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
};

// The build's own settings, replacing `executable`.
Settings default_settings(std::filesystem::path executable);

struct Update {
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
[[nodiscard]] Result<std::optional<Update>> check(Settings const& settings);

// Downloads the package, verifies its signature against the configured key and replaces
// the executable. Nothing is written when any step before the replacement fails.
[[nodiscard]] Status download_and_install(Settings const& settings, Update const& update);

// ---- the pieces, exposed for tests ------------------------------------------------------

// Semantic-version order (a leading "v" is allowed): negative, zero or positive.
[[nodiscard]] Result<int> compare_versions(std::string_view a, std::string_view b);

[[nodiscard]] Result<Update> parse_manifest(std::string_view text, std::string_view target);

struct PublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);

// Checks a minisign signature (legacy "Ed" or BLAKE2b-prehashed "ED", and the signature of
// its trusted comment). `signature` is the base64 text of the .minisig file.
[[nodiscard]] Status verify_signature(std::string_view data, std::string_view signature, PublicKey const& key);

// Replaces `target` with `data` atomically: a temporary file in the same folder, written,
// flushed to disk and renamed over the target, keeping the target's permission bits.
[[nodiscard]] Status replace_file(std::filesystem::path const& target, std::string_view data);

}
