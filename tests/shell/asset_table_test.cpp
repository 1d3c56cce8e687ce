// The asset table linked into the program against the page folder it was built from.

#include "shell/asset_table.hpp"
#include "shell/drop_payload.hpp"
#include "shell/origin.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

using namespace kestrum;
namespace fs = std::filesystem;

namespace {

fs::path const kPage = KESTRUM_PAGE_DIR;

std::string read(fs::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The URL path of a page file: "/" and its path below the page folder. Appended, since
// GCC 12 misreads `"/" + std::string&&` as overlapping copies.
std::string url_path(fs::path const& file)
{
    std::string path = "/";
    path += fs::relative(file, kPage).generic_string();
    return path;
}

assets::Table const& table()
{
    static assets::Table const t = *assets::embedded();
    return t;
}

// Joins a reference found in the file at `from` (a URL path) into a URL path.
std::string resolve(std::string const& from, std::string ref)
{
    ref = ref.substr(0, ref.find_first_of("?#"));
    std::string joined = ref.starts_with("/") ? ref : from.substr(0, from.rfind('/') + 1) + ref;
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= joined.size()) {
        auto end = joined.find('/', start);
        if (end == std::string::npos)
            end = joined.size();
        std::string part = joined.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (part != "." && !part.empty()) {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (auto const& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

bool is_external(std::string const& ref)
{
    static std::regex const scheme("^[a-zA-Z][a-zA-Z0-9+.-]*:|^//|^#");
    return ref.empty() || std::regex_search(ref, scheme);
}

// Every file path the start document, the scripts and the style sheets refer to.
std::set<std::pair<std::string, std::string>> references()
{
    static std::regex const html_attr(R"re((?:src|href)\s*=\s*["']([^"']+)["'])re");
    static std::regex const quoted(
        R"re(["'`]((?:\.{1,2}/|/)[^"'`\s]*\.(?:js|mjs|css|png|jpe?g|svg|webp|ico|woff2?|ttf|otf|json|txt))["'`])re");
    static std::regex const css_url(R"re(url\(\s*["']?([^"')]+)["']?\s*\))re");
    std::set<std::pair<std::string, std::string>> refs;
    for (auto const& entry : fs::recursive_directory_iterator(kPage)) {
        if (!entry.is_regular_file())
            continue;
        auto ext = entry.path().extension();
        std::string from = url_path(entry.path());
        std::string text = read(entry.path());
        std::vector<std::regex const*> patterns;
        if (ext == ".html")
            patterns = { &html_attr, &quoted };
        else if (ext == ".js" || ext == ".mjs")
            patterns = { &quoted };
        else if (ext == ".css")
            patterns = { &css_url };
        for (auto const* pattern : patterns)
            for (std::sregex_iterator it(text.begin(), text.end(), *pattern), end; it != end; ++it) {
                std::string ref = (*it)[1];
                if (!is_external(ref))
                    refs.emplace(from, resolve(from, ref));
            }
    }
    return refs;
}

}

TEST(AssetTable, HoldsEveryPageFileWithItsExactBytes)
{
    std::size_t files = 0;
    for (auto const& entry : fs::recursive_directory_iterator(kPage)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        std::string path = url_path(entry.path());
        auto const* asset = table().find(path);
        ASSERT_NE(asset, nullptr) << path;
        auto bytes = assets::decompress(*asset);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_TRUE(*bytes == read(entry.path())) << path << " differs from the page folder";
    }
    EXPECT_EQ(table().entries().size(), files);
    EXPECT_NE(table().find("/index.html"), nullptr);
}

TEST(AssetTable, EveryPathThePageRefersToIsInTheTable)
{
    auto refs = references();
    EXPECT_FALSE(refs.empty());
    for (auto const& [from, path] : refs)
        EXPECT_NE(table().find(assets::table_path(path)), nullptr) << path << " (referred to by " << from << ")";
}

TEST(AssetTable, PolicyAllowsOnlyThePagesOwnScripts)
{
    std::string csp(table().content_security_policy());
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(csp.find("frame-src 'none'"), std::string::npos);
    auto script_src = csp.substr(csp.find("script-src"));
    script_src = script_src.substr(0, script_src.find(';'));
    EXPECT_EQ(script_src.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(script_src.find("unsafe-eval"), std::string::npos);
    // Each inline script of the start document is allowed by its hash.
    std::string index = read(kPage / "index.html");
    std::size_t inline_scripts = 0;
    for (std::size_t pos = 0; (pos = index.find("<script", pos)) != std::string::npos; ++pos) {
        auto tag_end = index.find('>', pos);
        if (index.substr(pos, tag_end - pos).find(" src=") == std::string::npos)
            ++inline_scripts;
    }
    std::size_t hashes = 0;
    for (std::size_t pos = 0; (pos = script_src.find("'sha256-", pos)) != std::string::npos; ++pos)
        ++hashes;
    EXPECT_EQ(hashes, inline_scripts);
}

TEST(AssetTable, UnknownPathsAreNotFound)
{
    for (char const* path : { "/nope.js", "/index.htm", "/INDEX.HTML", "index.html", "", "/_app" })
        EXPECT_EQ(table().find(path), nullptr) << path;
}

TEST(AssetTable, RequestPathsMapToTablePaths)
{
    struct Case {
        char const* request;
        char const* path;
    };
    Case const cases[] = {
        { "/", "/index.html" },
        { "", "/index.html" },
        { "/index.html?x=1", "/index.html" },
        { "/_app/a.js#frag", "/_app/a.js" },
        { "/fonts/Inter.ttf", "/fonts/Inter.ttf" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(assets::table_path(c.request), c.path) << c.request;
}

TEST(AssetTable, ContentTypesFollowTheExtension)
{
    struct Case {
        char const* path;
        char const* type;
    };
    Case const cases[] = {
        { "/index.html", "text/html; charset=utf-8" },
        { "/_app/immutable/entry/start.Bx1.js", "text/javascript; charset=utf-8" },
        { "/_app/immutable/assets/0.C2.css", "text/css; charset=utf-8" },
        { "/_app/version.json", "application/json" },
        { "/favicon.png", "image/png" },
        { "/fonts/Inter/Inter-VariableFont_opsz,wght.ttf", "font/ttf" },
        { "/fonts/x.WOFF2", "font/woff2" },
        { "/fonts/Inter/OFL.txt", "text/plain; charset=utf-8" },
        { "/some.dir/file", "application/octet-stream" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(assets::content_type(c.path), c.type) << c.path;
}

TEST(AssetTable, DamagedIndexIsRefused)
{
    std::vector<std::uint8_t> blob(16, 0);
    auto index = [](std::uint32_t count, std::uint64_t offset, std::uint64_t size) {
        std::vector<std::uint8_t> out = { 'K', 'S', 'T', 'A', 'S', 'S', 'E', 'T' };
        auto put = [&out](std::uint64_t v, int n) {
            for (int i = 0; i < n; ++i)
                out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        put(count, 4);
        put(0, 4);
        put(2, 4);
        out.push_back('/');
        out.push_back('a');
        put(offset, 8);
        put(size, 8);
        put(size, 8);
        return out;
    };
    EXPECT_TRUE(assets::Table::parse(index(1, 0, 16), blob));
    EXPECT_FALSE(assets::Table::parse(index(1, 8, 16), blob)) << "entry past the blob";
    EXPECT_FALSE(assets::Table::parse(index(2, 0, 16), blob)) << "index cut short";
    auto extra = index(1, 0, 16);
    extra.push_back(0);
    EXPECT_FALSE(assets::Table::parse(extra, blob)) << "trailing bytes";
    std::vector<std::uint8_t> wrong = index(1, 0, 16);
    wrong[0] = 'X';
    EXPECT_FALSE(assets::Table::parse(wrong, blob)) << "wrong magic";
}

TEST(ShellOrigin, OnlyThePagesOwnOriginCounts)
{
    struct Case {
        std::string_view origin;
        char const* uri;
        bool inside;
    };
    auto const embedded = shell::kEmbeddedOrigin;
    auto const dev = shell::kDevServerOrigin;
    Case const cases[] = {
        { embedded, "kestrum://app/index.html", true },
        { embedded, "kestrum://app/", true },
        { embedded, "kestrum://app", false },
        { embedded, "kestrum://app.evil/index.html", false },
        { embedded, "kestrum://app@evil/index.html", false },
        { embedded, "kestrum://other/index.html", false },
        { embedded, "KESTRUM://app/index.html", false },
        { embedded, "http://app/index.html", false },
        { embedded, "http://127.0.0.1:1420/", false },
        { embedded, "about:blank", false },
        { embedded, "about:srcdoc", false },
        { dev, "http://127.0.0.1:1420/", true },
        { dev, "http://127.0.0.1:1420/index.html#/x", true },
        { dev, "http://127.0.0.1:14200/", false },
        { dev, "http://127.0.0.1:142/", false },
        { dev, "http://127.0.0.1:1420@evil/", false },
        { dev, "http://localhost:1420/", false },
        { dev, "https://127.0.0.1:1420/", false },
        { dev, "http://127.0.0.1/", false },
        { dev, "kestrum://app/index.html", false },
        { dev, "about:blank", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(shell::in_origin(c.origin, c.uri), c.inside) << c.origin << " " << c.uri;
    EXPECT_TRUE(shell::is_external_link("https://example.org/"));
    EXPECT_TRUE(shell::is_external_link("mailto:a@b.c"));
    EXPECT_TRUE(shell::is_external_link("tel:+123"));
    EXPECT_FALSE(shell::is_external_link("file:///etc/passwd"));
    EXPECT_FALSE(shell::is_external_link("javascript:alert(1)"));
    EXPECT_FALSE(shell::is_external_link("http:"));
}

TEST(ShellDrop, PayloadCarriesPathsAndFolderMarks)
{
    EXPECT_EQ(shell::drop_payload(10, 20, { { "/music/Artist - Album", true }, { "/tmp/a \"b\".zip", false } }),
        R"({"x":10,"y":20,"paths":[{"path":"/music/Artist - Album","isDir":true},)"
        R"({"path":"/tmp/a \"b\".zip","isDir":false}]})");
    EXPECT_EQ(shell::drop_payload(0, 0, {}), R"({"x":0,"y":0,"paths":[]})");
}
