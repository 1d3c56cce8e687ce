/*
 * Reads a folder's device and inode, links followed, for FolderWalk's entered set.
 */
#include "base/folder_walk.hpp"

#include <sys/stat.h>

namespace kestrum {

std::optional<FolderId> folder_id(std::filesystem::path const& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FolderId { st.st_dev, st.st_ino };
}

}
