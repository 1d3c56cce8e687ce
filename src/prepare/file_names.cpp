/*
 * Classifies paths by their names alone. Each test takes the path's last component, after dropping
 * trailing separators and "." components, then either checks its extension against one of three
 * fixed lists or returns that component, or its parent's, as text. ASCII extensions are compared
 * case-insensitively in place; other valid UTF-8 is fully lower-cased first. The text-returning
 * functions give none for names that are not valid UTF-8.
 */
#include "prepare/file_names.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace fs = std::filesystem;

namespace kestrum::prepare {

namespace {

    // The six audio extensions are the first six upload ones. The tag list adds "opus", which no
    // upload list holds, and leaves out "aac".
    constexpr std::array<std::string_view, 6> kAudioExtensions = { "mp3", "flac", "m4a", "wav", "aac", "ogg" };
    constexpr std::array<std::string_view, 10> kUploadExtensions
        = { "mp3", "flac", "m4a", "wav", "aac", "ogg", "jpg", "jpeg", "png", "webp" };
    constexpr std::array<std::string_view, 6> kTagExtensions = { "flac", "opus", "mp3", "m4a", "wav", "ogg" };

    // Drops trailing separators and "." components, so that "Music/Album/" and
    // "Music/Album/." both end in "Album".
    std::string_view without_trailing(std::string_view path)
    {
        // This loops because removing "." can expose another separator: "a/./" becomes "a/.", then
        // "a/", then "a". A bare "." or "/" ends empty.
        while (true) {
            while (!path.empty() && path.back() == '/')
                path.remove_suffix(1);
            if (path == "." || path.ends_with("/."))
                path.remove_suffix(1);
            else
                return path;
        }
    }

    // The raw bytes of the path's last component, or none when the path is empty, a root or
    // ends in "..". `rest` receives what stands before the component.
    std::optional<std::string_view> last_component(std::string_view path, std::string_view* rest = nullptr)
    {
        path = without_trailing(path);
        if (path.empty())
            return std::nullopt;
        auto slash = path.rfind('/');
        // Without a separator the whole remaining path is the component.
        auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (name == "..")
            return std::nullopt;
        if (rest)
            *rest = path.substr(0, path.size() - name.size());
        return name;
    }

    std::optional<std::string> valid_text(std::optional<std::string_view> bytes)
    {
        if (!bytes || !text::is_valid_utf8(*bytes))
            return std::nullopt;
        return std::string(*bytes);
    }

    // The extension of one component: after its last '.', none without one or when the only
    // '.' is the first character.
    std::optional<std::string_view> extension_of(std::string_view name)
    {
        auto dot = name.rfind('.');
        // A dot at index 0 marks a hidden name, not an extension. A final dot, as in "song.mp3.",
        // gives an empty extension rather than none.
        if (dot == std::string_view::npos || dot == 0)
            return std::nullopt;
        return name.substr(dot + 1);
    }

    bool is_ascii(std::string_view s)
    {
        return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    }

    // Whether a component's lower-cased extension is in the set. Plain ASCII, the usual case,
    // is compared without building the lower-cased text.
    bool name_extension_in(std::string_view name, std::span<std::string_view const> set)
    {
        auto extension = extension_of(name);
        if (!extension)
            return false;
        if (is_ascii(*extension))
            return std::ranges::any_of(
                set, [&](std::string_view e) { return equals_ignoring_ascii_case(*extension, e); });
        // A non-ASCII extension that is not valid UTF-8 matches no list.
        if (!text::is_valid_utf8(*extension))
            return false;
        auto lowered = text::to_lower(*extension);
        return std::ranges::find(set, lowered) != set.end();
    }

    bool extension_in(fs::path const& path, std::span<std::string_view const> set)
    {
        auto name = last_component(path.native());
        return name && name_extension_in(*name, set);
    }

}

std::optional<std::string> lower_extension(fs::path const& path)
{
    auto name = last_component(path.native());
    if (!name)
        return std::nullopt;
    auto extension = extension_of(*name);
    if (!extension)
        return std::nullopt;
    // An extension that is not valid UTF-8 gives an empty string, not none. The caller sees that
    // an extension exists but that it names nothing known.
    if (!text::is_valid_utf8(*extension))
        return std::string();
    return text::to_lower(*extension);
}

bool is_upload_file(fs::path const& path) { return extension_in(path, kUploadExtensions); }

bool is_upload_name(std::string_view name) { return name_extension_in(name, kUploadExtensions); }

bool is_audio_file(fs::path const& path) { return extension_in(path, kAudioExtensions); }

bool is_tag_file(fs::path const& path) { return extension_in(path, kTagExtensions); }

std::optional<std::string> folder_name(fs::path const& path) { return valid_text(last_component(path.native())); }

std::optional<std::string> parent_folder_name(fs::path const& path)
{
    std::string_view rest;
    // "Music/Album/" leaves rest "Music/", giving "Music". A lone "Album" leaves an empty rest,
    // giving none.
    if (!last_component(path.native(), &rest))
        return std::nullopt;
    return valid_text(last_component(rest));
}

std::optional<std::string> archive_stem(fs::path const& zip_path)
{
    // This uses std::filesystem's own split instead of last_component, so a path ending in a
    // separator has an empty file name and gives none. "a.b.zip" gives "a.b".
    auto stem = zip_path.filename().stem().native();
    if (stem.empty() || !text::is_valid_utf8(stem))
        return std::nullopt;
    return stem;
}

}
