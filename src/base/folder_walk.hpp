#pragma once

// The one rule of every walk through a folder tree: links to folders are followed, but a
// folder that is already above the one being listed is never entered again, so a link loop
// ends while every path without a loop is walked. Each walk lists its folders in its own
// way; this holds the folders still to be listed and the folders above each of them.

#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace kestrum {

// A folder's identity with links followed.
struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(FolderId const&) const = default;
};

// The identity of what the path leads to, links followed; none when it cannot be read.
std::optional<FolderId> folder_id(std::filesystem::path const& path);

enum class WalkOrder {
    BreadthFirst, // the folder queued first is listed next
    DepthFirst, // the folder queued last is listed next
};

// `Extra` is what a walk keeps with each folder (the FTP walk: its remote path).
template<typename Extra = std::monostate> class FolderWalk {
    struct Above {
        FolderId id;
        std::shared_ptr<Above const> up;
    };

public:
    struct Folder {
        std::filesystem::path path;
        Extra extra;
        // The folder itself and those above it, nearest first; a folder whose identity
        // could not be read is not in it.
        std::shared_ptr<Above const> chain;
    };

    FolderWalk(WalkOrder order, std::filesystem::path root, Extra extra = {}, std::optional<FolderId> id = std::nullopt)
        : order_(order)
    {
        if (!id)
            id = folder_id(root);
        queue_.push_back({ std::move(root), std::move(extra), with(nullptr, id) });
    }

    bool done() const { return queue_.empty(); }

    Folder next()
    {
        auto folder = order_ == WalkOrder::BreadthFirst ? std::move(queue_.front()) : std::move(queue_.back());
        order_ == WalkOrder::BreadthFirst ? queue_.pop_front() : queue_.pop_back();
        return folder;
    }

    // Queues `path`, a folder listed in `parent`, unless it is `parent` itself or one above
    // it; false when it is refused. `id` is its identity when the caller has it already. A
    // folder whose identity cannot be read is entered: it cannot be shown to be a loop.
    bool enter(
        Folder const& parent, std::filesystem::path path, Extra extra = {}, std::optional<FolderId> id = std::nullopt)
    {
        if (!id)
            id = folder_id(path);
        if (id && is_above(parent.chain.get(), *id))
            return false;
        queue_.push_back({ std::move(path), std::move(extra), with(parent.chain, id) });
        return true;
    }

private:
    static bool is_above(Above const* chain, FolderId id)
    {
        for (; chain; chain = chain->up.get())
            if (chain->id == id)
                return true;
        return false;
    }

    static std::shared_ptr<Above const> with(std::shared_ptr<Above const> chain, std::optional<FolderId> id)
    {
        if (!id)
            return chain;
        return std::make_shared<Above const>(Above { *id, std::move(chain) });
    }

    WalkOrder order_;
    std::deque<Folder> queue_;
};

}
