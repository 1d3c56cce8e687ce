// Build-time packer of the page: every file of the page folder, brotli-compressed, into
// one index file and one blob file that the executable links with `.incbin`.
//
//   kestrum-pack-assets PAGE_DIR INDEX_OUT BLOB_OUT
//
// The index starts with the content-security policy the shell serves (it names the
// SHA-256 of every inline script of the page's HTML files, so no other inline script runs),
// then one record per file, sorted by URL path. The layout is read by asset_table.cpp.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Leaves a file that holds these bytes already untouched, so that a page built again from
// the same sources neither reassembles the table nor relinks the program.
bool write_if_changed(fs::path const& path, std::string const& data)
{
    std::error_code ec;
    if (fs::file_size(path, ec) == data.size() && !ec && read_file(path) == data)
        return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    return true;
}

void put_u32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string compress(std::string const& data)
{
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0)
        size = data.size() + 1024;
    std::string out(size, '\0');
    // Quality 9 keeps the build quick; the fonts make up most of the page and are already
    // compressed, so the highest quality would buy little.
    int quality = 9;
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
            reinterpret_cast<std::uint8_t const*>(data.data()), &size, reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

// Collects the bodies of the inline scripts of one HTML document (scripts without src).
void inline_script_hashes(std::string const& html, std::set<std::string>& hashes)
{
    std::size_t pos = 0;
    while ((pos = html.find("<script", pos)) != std::string::npos) {
        std::size_t tag_end = html.find('>', pos);
        if (tag_end == std::string::npos)
            return;
        std::string tag = html.substr(pos, tag_end - pos);
        std::size_t close = html.find("</script>", tag_end);
        if (close == std::string::npos)
            return;
        if (tag.find(" src=") == std::string::npos) {
            std::string body = html.substr(tag_end + 1, close - tag_end - 1);
            unsigned char digest[crypto_hash_sha256_BYTES];
            crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(body.data()), body.size());
            char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
            sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
            hashes.insert(std::string("'sha256-") + b64 + "'");
        }
        pos = close;
    }
}

}

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: kestrum-pack-assets PAGE_DIR INDEX_OUT BLOB_OUT\n";
        return 2;
    }
    try {
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium failed to start");
        fs::path root = argv[1];
        std::vector<std::pair<std::string, fs::path>> files;
        for (auto const& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file())
                continue;
            files.emplace_back("/" + fs::relative(entry.path(), root).generic_string(), entry.path());
        }
        std::sort(files.begin(), files.end());

        std::string blob;
        std::string records;
        std::set<std::string> hashes;
        for (auto const& [url, path] : files) {
            std::string data = read_file(path);
            if (path.extension() == ".html")
                inline_script_hashes(data, hashes);
            std::string packed = compress(data);
            put_u32(records, static_cast<std::uint32_t>(url.size()));
            records += url;
            put_u64(records, blob.size());
            put_u64(records, packed.size());
            put_u64(records, data.size());
            blob += packed;
        }

        // The page needs nothing from outside its own origin. Styles may be inline (the
        // components set style attributes); scripts only from the table or by hash.
        std::string script_src = "script-src 'self'";
        for (auto const& h : hashes)
            script_src += " " + h;
        std::string csp = "default-src 'none'; " + script_src
            + "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
              "connect-src 'self'; media-src 'self'; frame-src 'none'; child-src 'none'; worker-src 'none'; "
              "object-src 'none'; base-uri 'none'; form-action 'none'";

        std::string index = "KSTASSET";
        put_u32(index, static_cast<std::uint32_t>(files.size()));
        put_u32(index, static_cast<std::uint32_t>(csp.size()));
        index += csp;
        index += records;

        bool wrote = write_if_changed(argv[2], index);
        wrote = write_if_changed(argv[3], blob) || wrote;
        std::cout << (wrote ? "packed " : "unchanged: ") << files.size() << " page files into " << blob.size()
                  << " bytes\n";
    } catch (std::exception const& e) {
        std::cerr << "kestrum-pack-assets: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
