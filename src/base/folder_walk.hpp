#pragma once

// The one rule of every walk through a folder tree: links to folders are followed, but a
// walk enters each folder once, however many paths lead to it. A link loop, or a second
// link to a folder already entered, is passed over, so the work and memory of a walk follow
// the distinct folders it reaches, never the number of paths to them. Each walk lists its
// folders in its own way; this holds the folders still to be listed and those entered.

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>

namespace kestrum {

// A folder's identity with links followed.
struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(FolderId const&) const = default;
};

struct FolderIdHash {
    std::size_t operator()(FolderId const& id) const noexcept
    {
        return std::hash<ino_t> {}(id.inode) * 31 + std::hash<dev_t> {}(id.device);
    }
};

// The identity of what the path leads to, links followed; none when it cannot be read.
std::optional<FolderId> folder_id(std::filesystem::path const& path);

enum class WalkOrder {
    BreadthFirst, // the folder queued first is listed next
    DepthFirst, // the folder queued last is listed next
};

// `Remote` is what a walk keeps with each folder: the upload set's walk keeps the folder's
// remote name below the walked root.
template<typename Remote = std::monostate> class FolderWalk {
public:
    struct Folder {
        std::filesystem::path path;
        Remote remote;
    };

    FolderWalk(
        WalkOrder order, std::filesystem::path root, Remote remote = {}, std::optional<FolderId> id = std::nullopt)
        : order_(order)
    {
        enter(std::move(root), std::move(remote), id);
    }

    bool done() const { return queue_.empty(); }

    Folder next()
    {
        auto folder = order_ == WalkOrder::BreadthFirst ? std::move(queue_.front()) : std::move(queue_.back());
        order_ == WalkOrder::BreadthFirst ? queue_.pop_front() : queue_.pop_back();
        return folder;
    }

    // Queues `path` unless the walk has entered the folder it leads to already, by this path
    // or another; false when it is refused. `id` is its identity when the caller has it
    // already. A folder whose identity cannot be read is entered: it cannot be shown to be
    // one already entered.
    bool enter(std::filesystem::path path, Remote remote = {}, std::optional<FolderId> id = std::nullopt)
    {
        if (!id)
            id = folder_id(path);
        if (id && !entered_.insert(*id).second)
            return false;
        queue_.push_back({ std::move(path), std::move(remote) });
        return true;
    }

private:
    WalkOrder order_;
    std::deque<Folder> queue_;
    std::unordered_set<FolderId, FolderIdHash> entered_;
};

}
