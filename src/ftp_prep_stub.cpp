// TEMPORARY until the preparation branch is merged.
#include "platform/text/text.hpp"

#include <filesystem>

namespace kestrum {

// Compares the extension, dot included and passed through text::to_lower, with a fixed list of
// audio and image extensions; a path without one matches nothing.
bool is_upload_file(std::filesystem::path const& path)
{
    auto ext = text::to_lower(path.extension().native());
    for (char const* e : { ".mp3", ".flac", ".m4a", ".wav", ".aac", ".ogg", ".jpg", ".jpeg", ".png", ".webp" })
        if (ext == e)
            return true;
    return false;
}

}
