#pragma once

// The safe unpacking of a ZIP archive into a folder, shared by the transfers that unpack
// an archive before sending its files. Every entry's path is checked against the
// destination before anything is created, folders are opened one step at a time without
// following links, and only regular files are written.

#include "base/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrum::zip {

// Whether entries with a hidden name (see `is_hidden_name`) are unpacked or passed over.
enum class HiddenEntries { Keep, Skip };

// The failure texts in which the callers differ; every other text is the same for all.
struct UnpackTexts {
    // An entry's path holds a ".." piece.
    std::string_view traversal;
    // An entry's path leads outside the destination.
    std::string_view escape;
    // Put before the system's text when a file's parent folders cannot be made.
    std::string_view create_parent;
};

struct UnpackOptions {
    HiddenEntries hidden = HiddenEntries::Keep;
    UnpackTexts texts;
};

// True when a piece of the entry's name (backslashes read as '/') is at least two
// characters long, begins with '.' and is not "..".
bool is_hidden_name(std::string name);

// Unpacks every entry of the archive below `destination`, which must exist. Stops at the
// first failure; what was written until then stays.
[[nodiscard]] Status unpack(
    std::filesystem::path const& archive_path, std::filesystem::path const& destination, UnpackOptions const& options);

}
