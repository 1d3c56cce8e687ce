#pragma once

// The safe unpacking of a ZIP archive into a folder, shared by the transfers that unpack
// an archive before sending its files. Every entry's path is checked against the
// destination before anything is created, folders are opened one step at a time without
// following links, and only regular files are written.

#include "base/result.hpp"
#include "zip/zip.hpp"

#include <cstddef>
#include <filesystem>
#include <span>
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

// Chooses which files get their data. A file it passes over is still created, empty, and its
// entry decoded and checked to the end, so every failure stays what the whole unpacking
// would give; only the disk holds less.
class FileKeeper {
public:
    virtual ~FileKeeper() = default;
    // `parts`: the file's path below the destination, one piece per folder.
    virtual bool wants(std::span<std::string const> parts) = 0;
    // After a wanted file has been written and closed; `parent` is its folder, open.
    virtual void written(std::size_t index, int parent, std::string const& name, std::filesystem::path const& path) = 0;
};

struct UnpackOptions {
    HiddenEntries hidden = HiddenEntries::Keep;
    UnpackTexts texts;
    // None: every file gets its data.
    FileKeeper* keeper = nullptr;
};

// True when a piece of the entry's name (backslashes read as '/') is at least two
// characters long, begins with '.' and is not "..".
bool is_hidden_name(std::string name);

// Unpacks every entry of the archive below `destination`, which must exist. Stops at the
// first failure; what was written until then stays. An archive whose declared sizes do not
// fit in the destination's free space fails as a full disk before anything is written.
[[nodiscard]] Status unpack(
    std::filesystem::path const& archive_path, std::filesystem::path const& destination, UnpackOptions const& options);

// The archive's central directory, read from the file; fails with "Failed to open ZIP: {}"
// or "Invalid ZIP: {}".
[[nodiscard]] Result<Archive> open_archive(std::filesystem::path const& archive_path);

// Writes the entry's data into `fd` from where it stands, failing with the unpacking's
// "Write file: " texts.
[[nodiscard]] Status write_entry(Archive const& archive, std::size_t index, int fd);

}
