// The rules every request to the device follows, and the folder walk of the HTTP uploads.

#include "base/tempdir.hpp"
#include "device/catalog_api.hpp"
#include "device/http_upload.hpp"
#include "http/http.hpp"
#include "http/tls.hpp"
#include "http/url.hpp"
#include "prepare/archive_prepare.hpp"
#include "prepare/file_names.hpp"
#include "prepare/upload_set.hpp"
#include "zip/unpack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

using namespace kestrum;
using namespace kestrum::device;
namespace fs = std::filesystem;

namespace {

// Catalog defaults to plain HTTP on 8080; port 8443 alone implies HTTPS, but an explicit flag
// wins, and port 0 is kept. Sync maps port 0 to 8080 and uses HTTPS on 8443 even when told HTTP.
// The plain endpoint takes both values as they are given.
TEST(DeviceHttpRules, SchemeAndPort)
{
    struct Case {
        char const* name;
        Endpoint got;
        Endpoint want;
    } const cases[] = {
        { "catalog defaults", catalog_endpoint(std::nullopt, std::nullopt), { false, 8080 } },
        { "catalog 8443 alone", catalog_endpoint(8443, std::nullopt), { true, 8443 } },
        { "catalog 8443 told http", catalog_endpoint(8443, false), { false, 8443 } },
        { "catalog told https", catalog_endpoint(8080, true), { true, 8080 } },
        { "catalog port 0 kept", catalog_endpoint(0, std::nullopt), { false, 0 } },
        { "sync port 0", sync_endpoint(0, false), { false, 8080 } },
        { "sync 8443 told http", sync_endpoint(8443, false), { true, 8443 } },
        { "sync told https", sync_endpoint(9000, true), { true, 9000 } },
        { "info 8443 told http", plain_endpoint(8443, false), { false, 8443 } },
        { "info port 0", plain_endpoint(0, true), { true, 0 } },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.got.https, c.want.https) << c.name;
        EXPECT_EQ(c.got.port, c.want.port) << c.name;
    }
}

// IPv6 literals, including IPv4-mapped ones, are wrapped in brackets; IPv4 addresses and names are
// inserted unchanged.
TEST(DeviceHttpRules, BaseUrl)
{
    struct Case {
        Endpoint endpoint;
        char const* host;
        char const* want;
    } const cases[] = {
        { { false, 8080 }, "192.168.1.20", "http://192.168.1.20:8080" },
        { { true, 8443 }, "fe80::1", "https://[fe80::1]:8443" },
        { { false, 80 }, "::ffff:10.0.0.1", "http://[::ffff:10.0.0.1]:80" },
        { { false, 8080 }, "marrowdene.local", "http://marrowdene.local:8080" },
        // Not an address: inserted as it is, and the request then fails to build.
        { { false, 8080 }, " 10.0.0.1", "http:// 10.0.0.1:8080" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(base_url(c.endpoint, c.host), c.want);
}

// The one rule for the host of every HTTP and FTP exchange: an address, or a plain DNS name.
TEST(DeviceHttpRules, DeviceHost)
{
    std::string const label63(63, 'a');
    // Three 63-character labels, three dots and 61 more characters give 3*63 + 3 + 61 = 253, the
    // longest accepted name. Adding one more "b" makes 254 characters, which is rejected.
    std::string const name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // The rejected cases cover ports, brackets, zone ids, path or user-info characters, empty
    // labels, labels over 63 characters, non-ASCII bytes, underscores and an embedded NUL.
    struct Case {
        std::string host;
        bool accepted;
    } const cases[] = {
        { "192.168.1.20", true },
        { "fe80::1", true },
        { "::ffff:10.0.0.1", true },
        { "marrowdene", true },
        { "Kitchen-Player.local", true },
        { label63 + ".example", true },
        { name253, true },
        { "", false },
        { "a b", false },
        { "evil.example/#", false },
        { "x@127.0.0.1:18602/api/releases/remove?", false },
        { "10.0.0.5:80", false },
        { "[fe80::1]", false },
        { "fe80::1%eth0", false },
        { "a..b", false },
        { ".a", false },
        { "a.", false },
        { std::string(64, 'a') + ".example", false },
        { name253 + "b", false },
        { "caf\xc3\xa9.example", false },
        { "under_score", false },
        { std::string("127.0.0.1\0x", 11), false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_device_host(c.host), c.accepted) << c.host;
}

// WhenGiven trims whitespace, including Unicode spaces such as NBSP and em space, and yields
// nullopt when nothing is left. Always also trims, but still yields a value even when it is empty,
// and keeps inner spaces.
TEST(DeviceHttpRules, CodeHeader)
{
    struct Case {
        std::optional<std::string> code;
        CodeRule rule;
        std::optional<std::string> want;
    } const cases[] = {
        { " 1234 ", CodeRule::WhenGiven, "1234" },
        { "\u00a01234\u2003", CodeRule::WhenGiven, "1234" },
        { "   ", CodeRule::WhenGiven, std::nullopt },
        { std::nullopt, CodeRule::WhenGiven, std::nullopt },
        { "", CodeRule::WhenGiven, std::nullopt },
        { "  ", CodeRule::Always, "" },
        { "12 34", CodeRule::Always, "12 34" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(code_header_value(c.code, c.rule), c.want) << c.code.value_or("(none)");
}

// The search text is trimmed, Unicode ideographic spaces included, and a blank search adds no
// query at all. Spaces become '+', and other characters are percent-encoded as UTF-8 bytes. Only *
// - . _ are kept as they are, so ~ and ' are encoded.
TEST(DeviceHttpRules, ReleaseQuery)
{
    struct Case {
        std::optional<std::string> search;
        char const* want;
    } const cases[] = {
        { std::nullopt, "B/api/releases" },
        { "   ", "B/api/releases" },
        { "", "B/api/releases" },
        { " a b ", "B/api/releases?q=a+b" },
        { "AC/DC & co.", "B/api/releases?q=AC%2FDC+%26+co." },
        { "*-._~'", "B/api/releases?q=*-._%7E%27" },
        { "Björk", "B/api/releases?q=Bj%C3%B6rk" },
        { "\u3000x\u3000", "B/api/releases?q=x" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(releases_url("B", c.search), c.want);
}

// Any non-empty id wins, even a single space, and is the only key sent. An empty or missing id
// falls back to artist and release, with quotes JSON-escaped.
TEST(DeviceHttpRules, RemoveBody)
{
    EXPECT_EQ(remove_release_body("7", "a", "b"), R"({"id":"7"})");
    EXPECT_EQ(remove_release_body(" ", "a", "b"), R"({"id":" "})");
    EXPECT_EQ(remove_release_body("", "A \"x\"", "b"), R"({"artist":"A \"x\"","release":"b"})");
    EXPECT_EQ(remove_release_body(std::nullopt, "", ""), R"({"artist":"","release":""})");
}

// Codes without a reason phrase get "<unknown status code>", including 306. status_failure joins
// the prefix, the status text and the message.
TEST(DeviceHttpRules, StatusTexts)
{
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(418), "418 I'm a teapot");
    EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
    EXPECT_EQ(http::status_text(306), "306 <unknown status code>");
    EXPECT_EQ(status_failure("Catalog API error", 401, "wrong code"), "Catalog API error 401 Unauthorized: wrong code");
}

TEST(DeviceHttpRules, WhatwgSerialisation)
{
    struct Case {
        char const* input;
        char const* want;
    } const cases[] = {
        { "http://192.168.1.20:8080/api/releases", "http://192.168.1.20:8080/api/releases" },
        { "http://Device.LOCAL:8080/api/info", "http://device.local:8080/api/info" },
        { "http://10.0.0.1:80/api/info", "http://10.0.0.1/api/info" },
        { "https://10.0.0.1:443/api/info", "https://10.0.0.1/api/info" },
        { "https://[FE80:0:0:0:0:0:0:1]:8443/api/info", "https://[fe80::1]:8443/api/info" },
        { "http://[::ffff:10.0.0.1]:1/x", "http://[::ffff:a00:1]:1/x" },
        { "http://0x7f.1:8080/api/info", "http://127.0.0.1:8080/api/info" },
        { "http://h:8080/a/./b/../c", "http://h:8080/a/c" },
        { "http://h:8080/api/releases?q=a+b%C3%A9", "http://h:8080/api/releases?q=a+b%C3%A9" },
        { "http://bücher.example:1/", "http://xn--bcher-kva.example:1/" },
        { "http://h:0/api/releases", "http://h:0/api/releases" },
    };
    for (auto const& c : cases) {
        auto got = http::serialize_url(c.input);
        ASSERT_TRUE(got) << c.input;
        EXPECT_EQ(*got, c.want);
    }
    // These are rejected: an empty host, a space, an extra colon, a port above 65535, an unclosed
    // bracket, an octet above 255, and a scheme other than http or https.
    for (char const* bad : { "http://:8080/api", "http://a b:8080/", "http://1.2.3.4:99:8080/", "http://h:65536/",
             "http://[fe80::1/", "http://256.0.0.1:1/", "ftp://h/" })
        EXPECT_FALSE(http::serialize_url(bad)) << bad;
}

// The charset comes from the content type, and UTF-8 is used when none is given or the name is
// unknown. Invalid bytes become U+FFFD (EF BF BD). A byte order mark overrides the declared
// charset, so FF FE decodes as UTF-16LE to "hi", and a UTF-8 BOM is dropped.
TEST(DeviceHttpRules, BodyTextByCharset)
{
    struct Case {
        std::string bytes;
        char const* content_type;
        std::string want;
    } const cases[] = {
        { "gone", "", "gone" },
        { "caf\xC3\xA9", "text/plain", "caf\xC3\xA9" },
        { "caf\xE9", "text/plain; charset=iso-8859-1", "caf\xC3\xA9" },
        { "\x80", "text/plain;charset=\"windows-1252\"", "\xE2\x82\xAC" },
        { "a\xFF"
          "b",
            "text/plain; charset=utf-8",
            "a\xEF\xBF\xBD"
            "b" },
        { "a\xFF"
          "b",
            "text/plain; charset=no-such-thing",
            "a\xEF\xBF\xBD"
            "b" },
        { std::string("\xFF\xFE"
                      "h\0i\0",
              6),
            "text/plain; charset=iso-8859-1", "hi" },
        { "\xEF\xBB\xBFok", "", "ok" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(http::decode_text(c.bytes, c.content_type), c.want) << c.content_type;
}

// Tab, space and bytes above 0x7F are allowed. CR, LF, NUL and DEL are rejected, so a code cannot
// add its own header line.
TEST(DeviceHttpRules, HeaderValues)
{
    EXPECT_TRUE(http::valid_header_value("1234"));
    EXPECT_TRUE(http::valid_header_value("a\tb \xC3\xA9"));
    EXPECT_FALSE(http::valid_header_value("12\r\nX-Evil: 1"));
    EXPECT_FALSE(http::valid_header_value(std::string("1\0", 2)));
    EXPECT_FALSE(http::valid_header_value("\x7F"));
}

TEST(DeviceHttpRules, Fingerprints)
{
    // 64 hex digits give 32 bytes; the first and last are checked.
    std::string hex = "62B3DB192234285EAF0245658B957D9E84C6A6EE25E3A96A6822FFA289A545DA";
    auto plain = http::parse_fingerprint(hex);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)[0], 0x62);
    EXPECT_EQ((*plain)[31], 0xDA);
    std::string colons;
    // This builds the colon-separated form, with a colon before every pair of hex digits after the
    // first.
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i)
            colons += ':';
        colons.append(hex, i, 2);
    }
    // A "sha256 Fingerprint=" label with colons and a trailing newline, or a "sha256:" prefix,
    // must parse to the same bytes. 62 digits or a non-hex pair are rejected.
    EXPECT_EQ(http::parse_fingerprint("sha256 Fingerprint=" + colons + "\n"), plain);
    EXPECT_EQ(http::parse_fingerprint("sha256:" + hex), plain);
    EXPECT_FALSE(http::parse_fingerprint(hex.substr(2)));
    EXPECT_FALSE(http::parse_fingerprint("zz" + hex.substr(2)));
    EXPECT_TRUE(http::pem_fingerprints("not a certificate").empty());
}

TEST(DeviceHttpRules, SettingsFolder)
{
    // XDG_CONFIG_HOME wins when it is set; otherwise HOME/.config is used. The test changes the
    // process environment and leaves HOME set.
    setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
    EXPECT_EQ(http::settings_dir(), fs::path("/x/cfg/kestrum"));
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(http::settings_dir(), fs::path("/home/u/.config/kestrum"));
}

TEST(DeviceHttpRules, CatalogRecordsWrittenInDeclaredOrder)
{
    // Records are written in declared field order, and a null id stays distinct from an empty one.
    std::vector<CatalogRelease> list = { { std::nullopt, "A", "B" }, { "", "C", "D" } };
    EXPECT_EQ(json::write(list), R"([{"id":null,"artist":"A","release":"B"},{"id":"","artist":"C","release":"D"}])");
    // Reading accepts both the object form and the three-element array form, and ignores extra
    // keys such as size.
    auto read = json::read_text<ListReleasesResponse>(
        R"({"total":3,"releases":[{"id":null,"artist":"A","release":"B","size":1},[null,"C","D"]]})");
    ASSERT_TRUE(read);
    EXPECT_EQ(json::write(read->releases),
        R"([{"id":null,"artist":"A","release":"B"},{"id":null,"artist":"C","release":"D"}])");
    // Integer fields reject a float such as 1.5e9, and a port given as a string.
    EXPECT_FALSE(json::read_text<StorageResponse>(R"({"availableBytes":1.5e9,"totalBytes":0,"usedBytes":0})"));
    EXPECT_FALSE(
        json::read_text<DeviceInfoResponse>(R"({"deviceName":"d","version":"v","ipAddress":"i","port":"8080"})"));
}

// ---- upload names and the folder walk ------------------------------------------------------

TEST(HttpUploadRules, FileNames)
{
    using device::upload_file_name;
    // The upload name escapes quotes and backslashes and percent-encodes CR and LF. A name that is
    // not UTF-8 falls back to "file".
    EXPECT_EQ(upload_file_name("/m/01 Intro.flac"), "01 Intro.flac");
    EXPECT_EQ(upload_file_name("/m/say \"hi\".mp3"), "say \\\"hi\\\".mp3");
    EXPECT_EQ(upload_file_name("/m/a\\b.mp3"), "a\\\\b.mp3");
    EXPECT_EQ(upload_file_name("/m/a\r\nContent-Type: x.mp3"), "a%0D%0AContent-Type: x.mp3");
    EXPECT_EQ(upload_file_name("/m/bad\xFF.mp3"), "file");
    // zip_label strips a trailing ".zip" only when something is left before it, and falls back to
    // "archive" for a name that is not text.
    EXPECT_EQ(prepare::zip_label("/x/Night Songs.zip"), "Night Songs");
    EXPECT_EQ(prepare::zip_label("/x/live.set.zip"), "live.set");
    EXPECT_EQ(prepare::zip_label("/x/.zip"), ".zip");
    EXPECT_EQ(prepare::zip_label("/x/plain"), "plain");
    EXPECT_EQ(prepare::zip_label("/x/\xFF.zip"), "archive");
}

TEST(HttpUploadRules, HiddenArchiveEntries)
{
    // A component that starts with a dot, other than "." and "..", marks the name as hidden, even
    // "..."; a backslash also splits components. The names on the next list must not be hidden,
    // including the empty name.
    for (char const* name : { "__MACOSX/Album/._01.mp3", "Album/.DS_Store", "a/.../b.mp3", ".x", "A\\.hidden\\b" })
        EXPECT_TRUE(zip::is_hidden_name(name)) << name;
    for (char const* name : { "__MACOSX/", "a/../b.mp3", "./a/b.mp3", "a/./b", "a//b", "a.b/c", "" })
        EXPECT_FALSE(zip::is_hidden_name(name)) << name;
}

TEST(HttpUploadRules, FilterAndAlbums)
{
    // Upload files are audio and image types, matched without regard to case. ".flac" with no
    // stem, .txt and .opus are dropped.
    std::vector<fs::path> in = { "/f/a.MP3", "/f/notes.txt", "/f/cover.jpg", "/f/x.Webp", "/f/.flac", "/f/b.opus" };
    std::vector<fs::path> kept;
    std::ranges::copy_if(in, std::back_inserter(kept), [](fs::path const& p) { return prepare::is_upload_file(p); });
    EXPECT_EQ(kept, (std::vector<fs::path> { "/f/a.MP3", "/f/cover.jpg", "/f/x.Webp" }));
    EXPECT_TRUE(prepare::is_audio_file("/f/a.FLAC"));
    EXPECT_FALSE(prepare::is_audio_file("/f/cover.jpg"));

    struct Case {
        char const* file;
        char const* album;
    } const cases[] = {
        { "/up/01.flac", "Night Songs" },
        { "/up/CD1/Side A/01.flac", "CD1" },
        // A name that is not text is dropped before counting, so X is not the album.
        { "/up/X/bad\xFF.flac", "Night Songs" },
        { "/up/bad\xFF/01.flac", "Night Songs" },
        { "/up/\xFF", "Unknown" },
    };
    // The album is the first folder below the root. Files that sit directly in the root use the
    // fallback label, and the artist is always the fallback label. A file whose own name is not
    // text gives "Unknown".
    for (auto const& c : cases) {
        auto [artist, album] = device::artist_album_for_file("/up", c.file, "Night Songs");
        EXPECT_EQ(artist, "Night Songs");
        EXPECT_EQ(album, c.album) << c.file;
    }
    // Empty and "." parts are dropped.
    EXPECT_EQ(device::path_parts("./a//b/./c.mp3"), (std::vector<std::string> { "a", "b", "c.mp3" }));
}

// Creates parent folders and writes size bytes of 'x', so the sizes sum to a known total.
void touch(fs::path const& path, std::size_t size = 0)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(size, 'x');
}

// Returns names in directory_iterator order, which the filesystem decides. The walk test uses it
// to predict the visiting order.
std::vector<std::string> listing(fs::path const& dir)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

std::vector<fs::path> upload_files(prepare::UploadSet const& set)
{
    std::vector<fs::path> files;
    for (auto const& entry : set.entries)
        if (entry.kind == prepare::UploadEntry::Kind::File)
            files.push_back(entry.path);
    return files;
}

// The tree mixes kept files with hidden files, a hidden folder, a directory link back to the root
// and a broken file link. None of these may appear in the result.
TEST(HttpUploadRules, WalkOrderHiddenNamesAndLinkLoops)
{
    auto temp = *TempDir::create();
    auto root = temp.path() / "up";
    touch(root / "a.mp3", 100);
    touch(root / ".DS_Store");
    touch(root / ".hidden.flac");
    touch(root / ".git" / "x.mp3");
    touch(root / "CD1" / "1.mp3", 200);
    touch(root / "CD2" / "2.mp3", 300);
    touch(root / "CD2" / "deep" / "3.mp3");
    // If this link were followed, the walk would recurse forever.
    fs::create_directory_symlink(root, root / "CD1" / "loop");
    fs::create_symlink(root / "missing", root / "broken.mp3");

    auto set = prepare::walk_upload_set(root, device::kHttpUploadWalk);
    ASSERT_TRUE(set);
    auto files = upload_files(*set);
    // The root's own files first, then the sub-folders, the last listed first.
    std::vector<fs::path> want = { root / "a.mp3" };
    // The folder order depends on the filesystem, so the expected list is built from the same
    // listing, visited in reverse.
    auto names = listing(root);
    std::vector<std::string> folders;
    for (auto const& n : names)
        if (n == "CD1" || n == "CD2")
            folders.push_back(n);
    ASSERT_EQ(folders.size(), 2u);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (*it == "CD1") {
            want.push_back(root / "CD1" / "1.mp3");
        } else {
            want.push_back(root / "CD2" / "2.mp3");
            want.push_back(root / "CD2" / "deep" / "3.mp3");
        }
    }
    EXPECT_EQ(files, want);
    // Only the kept files count: 100 + 200 + 300 + 0 = 600.
    EXPECT_EQ(set->total, 600u);

    // A root that does not exist gives an error carrying the system's text rather than an empty
    // set.
    auto missing = prepare::walk_upload_set(temp.path() / "absent", device::kHttpUploadWalk);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().system_text, "No such file or directory");
}

}
