#pragma once

// The upload set of a folder: every entry a transfer of it meets, in the order the transfer
// meets them, with the upload files' lengths and their total. One walk finds it for the
// size command, the FTP upload and the HTTP upload, so that what is counted is what is sent.

#include "base/folder_walk.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::prepare {

// How a transfer walks a folder. FTP and the size total go breadth-first and treat hidden
// names like any other; the HTTP upload goes depth-first (the last listed folder first) and
// passes over hidden names (valid text beginning with '.').
struct UploadWalk {
    WalkOrder order = WalkOrder::BreadthFirst;
    bool skip_hidden = false;
};

struct UploadEntry {
    enum class Kind {
        File, // a regular file (links followed) that passes the upload filter
        Folder, // a folder (links followed) the walk enters
    };
    Kind kind = Kind::File;
    std::filesystem::path path;
    // The path below the walked folder, names joined by '/': the remote name below the
    // release's remote folder.
    std::string relative;
    // A file's length as the file system gives it, 0 for a folder. A file whose length the
    // file system does not know (such as one in /proc) counts 0 here and is measured as it
    // is read.
    std::uint64_t size = 0;
    // The listing the entry comes from: the walk's folders are numbered in listing order.
    std::size_t listing = 0;
};

struct UploadSet {
    std::vector<UploadEntry> entries;
    // The sum of the files' lengths; past 64 bits it stays at the largest value.
    std::uint64_t total = 0;
    // The first name of the walk, in walk order, that is not valid text: a remote name or a
    // form field is text, so a folder holding it cannot be sent whole.
    std::optional<std::filesystem::path> invalid_name;
};

// Which step of a walk failed, and the system's text for it.
struct WalkFailure {
    enum class Step { ListFolder, ReadEntry };
    Step step;
    std::string system_text;
};

// Adds two lengths; past 64 bits the sum stays at the largest value, which no device holds.
std::uint64_t saturating_add(std::uint64_t total, std::uint64_t size);

// One entry of a listing as the upload set sees it: its name and path, and for an upload
// file its length, for a folder its identity.
struct ListedEntry {
    std::string_view name;
    std::filesystem::path path;
    UploadEntry::Kind kind;
    std::uint64_t size = 0;
    FolderId id {};
};

// Lists one folder by the rule: calls `on_name` with every name (before the hidden test),
// `on_entry` with each upload file and folder in listing order. Anything else (another kind
// of file, a link leading nowhere) is passed over. Blocking.
[[nodiscard]] std::expected<void, WalkFailure> list_upload_folder(std::filesystem::path const& folder, UploadWalk rule,
    std::function<void(std::string_view)> const& on_name, std::function<void(ListedEntry&&)> const& on_entry);

// The upload set of `root` walked by the rule; each folder is entered once (folder_walk).
// Blocking: the callers run it on the runtime's pool.
[[nodiscard]] std::expected<UploadSet, WalkFailure> walk_upload_set(
    std::filesystem::path const& root, UploadWalk rule, std::optional<FolderId> root_id = std::nullopt);

// The text of a failed walk in the size command's words: "Failed to read directory: {}".
std::string walk_failure_text(WalkFailure const& failure);

}
