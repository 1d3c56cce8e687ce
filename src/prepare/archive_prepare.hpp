#pragma once

// Archives as release preparation sees them: the safe unpacking of a ZIP archive into a
// folder, the archive's fallback names, its unpacked size and its release preview.

#include "base/context.hpp"
#include "base/result.hpp"
#include "prepare/release_prepare.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrum::prepare {

// Unpacks every entry of the archive below `dest`, an existing folder, as folders and
// regular files only; an entry whose path would lead out of `dest` ends it. Blocking.
// Whatever was written before a failure stays; removing `dest` is the caller's business.
[[nodiscard]] Status extract_zip_ftp(std::filesystem::path const& zip_path, std::filesystem::path const& dest);

// The same for the HTTP upload, which passes over hidden entries (zip::is_hidden_name) and
// words three failures its own way.
[[nodiscard]] Status extract_zip_http(std::filesystem::path const& zip_path, std::filesystem::path const& dest);

// The HTTP upload's label of an archive: its file stem when it is valid UTF-8, else "archive".
std::string zip_label(std::filesystem::path const& archive);

// The archive's file stem split at the first " - " into its two trimmed halves, or
// ("Unknown", the whole stem) when it does not split; "archive" stands for a stem that is
// missing or not valid UTF-8. These are the fallback names of a single-release archive.
[[nodiscard]] NameOverride archive_fallback_names(std::filesystem::path const& zip_path);

// The artist fallback of every release of a "two_level" archive: the artist half of the
// stem when it splits at " - ", otherwise the whole stem ("archive" when it is missing).
// The preview and the upload of one archive unpack into different temporary folders, so
// the name must come from the archive itself for both to agree.
[[nodiscard]] std::string archive_two_level_artist(std::filesystem::path const& zip_path);

// ---- commands ------------------------------------------------------------------------

[[nodiscard]] boost::asio::awaitable<Result<std::vector<ReleasePreview>>> ftp_zip_release_preview(
    Context context, std::string zip_path);

[[nodiscard]] boost::asio::awaitable<Result<std::uint64_t>> get_zip_uncompressed_size(
    Context context, std::string zip_path);

}
