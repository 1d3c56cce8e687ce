/*
 * Gathers the upload set of a folder tree. walk_upload_set takes folders from a FolderWalk in the
 * rule's order and lists each with list_upload_folder. For each reported entry it builds the
 * remote name below the root, enters subfolders through the walk, and adds file lengths to a
 * saturating total. A per-listing counter tags every entry with the folder it came from. The first
 * name that is not valid UTF-8 is remembered. Any listing failure ends the whole walk with that
 * failure, and walk_failure_text words it.
 */
#include "prepare/upload_set.hpp"

#include "base/fd.hpp"
#include "base/text.hpp"
#include "prepare/file_names.hpp"

#include <cerrno>
#include <dirent.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <utility>

namespace fs = std::filesystem;

namespace kestrum::prepare {

namespace {

    struct DirCloser {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };

    bool is_hidden(std::string_view name) { return name.starts_with('.'); }

}

// Comparing against the room left avoids the wrap of total + size: total = max - 5 and size = 10
// gives 10 > 5, so the result is max.
std::uint64_t saturating_add(std::uint64_t total, std::uint64_t size)
{
    return size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                    : total + size;
}

std::expected<void, WalkFailure> list_upload_folder(fs::path const& folder, UploadWalk rule,
    std::function<void(std::string_view)> const& on_name, std::function<void(ListedEntry&&)> const& on_entry)
{
    // The unique_ptr closes the directory on every return, the error returns included.
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir)
        return std::unexpected(WalkFailure { WalkFailure::Step::ListFolder, errno_text(errno) });
    // Entries are stat'ed relative to the open directory, so no path is rebuilt for the look-up.
    int const dir_fd = ::dirfd(dir.get());
    while (true) {
        // readdir returns null both at the end and on an error, so only an errno set by the call
        // itself tells the two apart.
        errno = 0;
        dirent const* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                return std::unexpected(WalkFailure { WalkFailure::Step::ReadEntry, errno_text(errno) });
            return {};
        }
        // The view points into readdir's buffer, which the next readdir may reuse, so the
        // callbacks copy the name before they return.
        std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // Runs before the hidden test, so a hidden name that is not valid text is still noted.
        if (on_name)
            on_name(name);
        if (rule.skip_hidden && is_hidden(name))
            continue;
        // A plain file that is no upload file needs no look-up at all; everything else is
        // examined with links followed.
        if (entry->d_type == DT_REG && !is_upload_name(name))
            continue;
        struct stat st;
        // A link that leads nowhere, or an entry whose type cannot be read, is passed over.
        if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0)
            continue;
        // Flags 0 made fstatat follow links, so a link to a folder yields the target's device and
        // inode. A linked file is filtered by the link's own name. Sockets, devices and the like
        // are dropped.
        if (S_ISREG(st.st_mode) && is_upload_name(name))
            on_entry({ name, folder / name, UploadEntry::Kind::File, static_cast<std::uint64_t>(st.st_size), {} });
        else if (S_ISDIR(st.st_mode))
            on_entry({ name, folder / name, UploadEntry::Kind::Folder, 0, FolderId { st.st_dev, st.st_ino } });
    }
}

std::expected<UploadSet, WalkFailure> walk_upload_set(
    fs::path const& root, UploadWalk rule, std::optional<FolderId> root_id)
{
    UploadSet set;
    // Each folder keeps its remote name below the root with it.
    FolderWalk<std::string> walk(rule.order, root, {}, root_id);
    // Counts successful listings; it rises after each folder, so every entry of one folder shares
    // the same number.
    std::size_t listing = 0;
    while (!walk.done()) {
        auto folder = walk.next();
        auto note_name = [&](std::string_view name) {
            // Only the first invalid name is kept; later ones leave the field as it is.
            if (!set.invalid_name && !text::is_valid_utf8(name))
                set.invalid_name = folder.path / name;
        };
        auto add = [&](ListedEntry&& found) {
            // The root's remote name is empty, so its entries get no leading slash: remote "a" and
            // name "b.flac" give "a/b.flac".
            std::string relative
                = folder.remote.empty() ? std::string(found.name) : folder.remote + "/" + std::string(found.name);
            if (found.kind == UploadEntry::Kind::Folder) {
                // A folder the walk refuses is neither queued nor added to the set.
                if (!walk.enter(found.path, relative, found.id))
                    return;
            } else {
                set.total = saturating_add(set.total, found.size);
            }
            set.entries.push_back({ found.kind, std::move(found.path), std::move(relative), found.size, listing });
        };
        auto listed = list_upload_folder(folder.path, rule, note_name, add);
        // The entries gathered so far are discarded with the failure.
        if (!listed)
            return std::unexpected(std::move(listed.error()));
        ++listing;
    }
    return set;
}

std::string walk_failure_text(WalkFailure const& failure)
{
    return (failure.step == WalkFailure::Step::ListFolder ? "Failed to read directory: "
                                                          : "Failed to read directory entry: ")
        + failure.system_text;
}

}
