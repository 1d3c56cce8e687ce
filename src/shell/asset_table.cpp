/*
 * Reads the asset table linked into the program: a little-endian index and a blob of
 * Brotli-compressed bodies. Table::parse checks the index and keeps views into both spans, so
 * those spans must outlive the table; embedded() passes linker symbols that last for the whole
 * run. find relies on the sorted order that parse demands. decompress expands one entry to its
 * recorded size. content_type and table_path turn a request path into a table key and a media
 * type.
 */
#include "shell/asset_table.hpp"

#include "base/ascii.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

// The packer's output, linked by assets.S.
extern "C" {
extern std::uint8_t const kestrum_asset_index[];
extern std::uint8_t const kestrum_asset_index_end[];
extern std::uint8_t const kestrum_asset_blob[];
extern std::uint8_t const kestrum_asset_blob_end[];
}

namespace kestrum::assets {

namespace {

    class Reader {
    public:
        explicit Reader(std::span<std::uint8_t const> data)
            : data_(data)
        {
        }
        bool take(std::size_t n, std::span<std::uint8_t const>& out)
        {
            // pos_ never passes the end, so this subtraction cannot wrap the way pos_ + n could.
            if (data_.size() - pos_ < n)
                return false;
            out = data_.subspan(pos_, n);
            pos_ += n;
            return true;
        }
        // Little-endian: byte i is shifted by 8*i, so bytes 01 02 00 00 read as 0x0201, which is
        // 513.
        template<typename T> bool number(T& out)
        {
            std::span<std::uint8_t const> bytes;
            if (!take(sizeof(T), bytes))
                return false;
            out = 0;
            for (std::size_t i = 0; i < sizeof(T); ++i)
                out |= static_cast<T>(bytes[i]) << (8 * i);
            return true;
        }
        // Lets parse reject bytes left after the last entry.
        bool done() const { return pos_ == data_.size(); }

    private:
        std::span<std::uint8_t const> data_;
        std::size_t pos_ = 0;
    };

    std::string_view as_text(std::span<std::uint8_t const> bytes)
    {
        return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
    }

}

Result<Table> Table::parse(std::span<std::uint8_t const> index, std::span<std::uint8_t const> blob)
{
    Reader in(index);
    std::span<std::uint8_t const> magic;
    std::uint32_t count = 0;
    std::uint32_t csp_size = 0;
    std::span<std::uint8_t const> csp;
    // Index layout: the 8-byte magic, a u32 entry count, a u32 length, and that many bytes of csp
    // text.
    if (!in.take(8, magic) || as_text(magic) != "KSTASSET" || !in.number(count) || !in.number(csp_size)
        || !in.take(csp_size, csp))
        return fail("the asset index is damaged");
    Table table;
    table.csp_ = as_text(csp);
    table.entries_.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t path_size = 0;
        std::span<std::uint8_t const> path;
        std::uint64_t offset = 0, packed = 0, size = 0;
        // offset is checked first so that blob.size() - offset cannot wrap: with a blob of 100
        // bytes, offset 90 and packed 20, 20 > 10 rejects the index.
        if (!in.number(path_size) || !in.take(path_size, path) || !in.number(offset) || !in.number(packed)
            || !in.number(size) || offset > blob.size() || packed > blob.size() - offset)
            return fail("the asset index is damaged");
        // size is the unpacked length; decompress checks it, not parse.
        table.entries_.push_back(Entry { as_text(path), blob.subspan(offset, packed), size });
    }
    if (!in.done())
        return fail("the asset index is damaged");
    // Equal neighbours pass the check; find then returns the first of them.
    if (!std::is_sorted(table.entries_.begin(), table.entries_.end(),
            [](Entry const& a, Entry const& b) { return a.path < b.path; }))
        return fail("the asset index is not sorted");
    return table;
}

Entry const* Table::find(std::string_view path) const
{
    // lower_bound gives the first path not less than the one asked for, and only an exact match is
    // a hit.
    auto it = std::lower_bound(
        entries_.begin(), entries_.end(), path, [](Entry const& e, std::string_view p) { return e.path < p; });
    return it != entries_.end() && it->path == path ? &*it : nullptr;
}

Result<Table> embedded()
{
    return Table::parse({ kestrum_asset_index, kestrum_asset_index_end },
        { kestrum_asset_blob, static_cast<std::size_t>(kestrum_asset_blob_end - kestrum_asset_blob) });
}

Result<std::string> decompress(Entry const& entry)
{
    // The output buffer is exactly the recorded size, so a body that decodes longer fails, and one
    // that decodes shorter is caught by the size comparison.
    std::string out(entry.size, '\0');
    std::size_t size = out.size();
    auto status = BrotliDecoderDecompress(
        entry.compressed.size(), entry.compressed.data(), &size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || size != entry.size)
        return fail("the asset " + std::string(entry.path) + " does not decompress");
    return out;
}

std::string_view content_type(std::string_view path)
{
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        { ".html", "text/html; charset=utf-8" },
        { ".js", "text/javascript; charset=utf-8" },
        { ".mjs", "text/javascript; charset=utf-8" },
        { ".css", "text/css; charset=utf-8" },
        { ".json", "application/json" },
        { ".png", "image/png" },
        { ".jpg", "image/jpeg" },
        { ".jpeg", "image/jpeg" },
        { ".svg", "image/svg+xml" },
        { ".webp", "image/webp" },
        { ".ico", "image/x-icon" },
        { ".ttf", "font/ttf" },
        { ".otf", "font/otf" },
        { ".woff", "font/woff" },
        { ".woff2", "font/woff2" },
        { ".txt", "text/plain; charset=utf-8" },
        { ".wasm", "application/wasm" },
    };
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot counts only after the last slash: "/v1.2/readme" gets octet-stream, and "/app.JS"
    // matches ".js" regardless of case.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    auto ext = path.substr(dot);
    for (auto [e, type] : types)
        if (equals_ignoring_ascii_case(ext, e))
            return type;
    return "application/octet-stream";
}

std::string table_path(std::string_view request_path)
{
    // The query and fragment are cut; with neither, npos keeps the whole path. "/?a=1" becomes "/"
    // and so "/index.html", while "/docs/" stays as it is.
    auto end = request_path.find_first_of("?#");
    std::string path(request_path.substr(0, end));
    if (path.empty() || path == "/")
        return "/index.html";
    return path;
}

}
