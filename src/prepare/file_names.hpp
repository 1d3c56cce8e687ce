#pragma once

// What release preparation reads from the names in a path: the extension rules that pick
// upload, audio and tag files, folder names, and an archive's stem. Names only: nothing
// here touches the file system.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::prepare {

// The lower-cased extension of the path's last component, or none when it has no
// extension (".mp3" and ".." have none; "song.mp3." has an empty one).
std::optional<std::string> lower_extension(std::filesystem::path const& path);

// A file takes part in an upload when its extension is an audio or image one.
bool is_upload_file(std::filesystem::path const& path);

// The same test on one name, for walks that have the name at hand.
bool is_upload_name(std::string_view name);

// An upload file whose extension is an audio one; the device files it as music.
bool is_audio_file(std::filesystem::path const& path);

// A file is read for tags when its extension is one of the six tagged audio formats.
bool is_tag_file(std::filesystem::path const& path);

// The last component of the path as text, or none when the path has no last component or
// it is not valid UTF-8. Trailing separators and "." components are passed over, as in
// "Music/Album/".
std::optional<std::string> folder_name(std::filesystem::path const& path);

// The name of the folder that holds the path's last component, by the same rules.
std::optional<std::string> parent_folder_name(std::filesystem::path const& path);

// The stem of an archive's file name, or none when it is missing or not valid UTF-8.
std::optional<std::string> archive_stem(std::filesystem::path const& zip_path);

}
