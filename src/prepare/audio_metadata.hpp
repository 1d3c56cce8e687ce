#pragma once

// Artist and album names from the tags of the audio files of one release folder.

#include <filesystem>
#include <optional>
#include <string>

namespace kestrum::prepare {

// An artist and an album read from one file, both trimmed and non-empty.
struct TagPair {
    std::string artist;
    std::string album;

    bool operator==(TagPair const&) const = default;
};

// The tag pair of one audio file, or none when it cannot be read or its tags give no
// usable artist or album. Only the tags are read, never the audio data.
std::optional<TagPair> read_file_tags(std::filesystem::path const& file);

// The tag pair on which up to three tagged files of the folder (direct children only)
// agree byte for byte, or none. Blocking; never fails, and logs what it found.
std::optional<TagPair> read_folder_metadata(std::filesystem::path const& folder);

}
