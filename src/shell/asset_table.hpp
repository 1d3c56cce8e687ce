#pragma once

// The page's files as the executable carries them: one index and one blob of
// brotli-compressed files, keyed by URL path, produced at build time by kestrum-pack-assets.
// Nothing here touches GTK, so tests read the same table the window serves.

#include "base/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::assets {

struct Entry {
    std::string_view path;
    std::span<std::uint8_t const> compressed;
    std::uint64_t size = 0;
};

class Table {
public:
    // Reads the index; fails when it is not one the packer wrote or points outside the blob.
    [[nodiscard]] static Result<Table> parse(std::span<std::uint8_t const> index, std::span<std::uint8_t const> blob);

    // Exact lookup by URL path ("/index.html"); null for an unknown path.
    Entry const* find(std::string_view path) const;
    std::vector<Entry> const& entries() const { return entries_; }
    std::string_view content_security_policy() const { return csp_; }

private:
    std::vector<Entry> entries_;
    std::string_view csp_;
};

// The table linked into this executable.
[[nodiscard]] Result<Table> embedded();

// The plain bytes of one entry.
[[nodiscard]] Result<std::string> decompress(Entry const& entry);

// The MIME type the web view is told for a path, by its extension.
std::string_view content_type(std::string_view path);

// The table path a request path asks for: the query and fragment dropped, "/" is the start document.
std::string table_path(std::string_view request_path);

}
