/*
 * Tests the updater's pure pieces: version ordering, manifest parsing for one platform key, public
 * key parsing and on-disk file replacement. The fallible functions return values that test false
 * on failure, and manifest failures carry an error string that is checked by substring or by exact
 * text. Valid manifests read only the entry under the requested platform key. The duplicate-key
 * cases check that no repeated key can silently replace an earlier value.
 */
#include "app/updater.hpp"
#include "base/tempdir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace kestrum;
namespace fs = std::filesystem;

TEST(UpdaterVersions, OrderFollowsSemanticVersioning)
{
    struct Case {
        char const* a;
        char const* b;
        int order;
    };
    // The cases follow SemVer precedence. A leading v is accepted and build metadata after + is
    // ignored. A prerelease ranks below its release. Numeric identifiers compare as numbers, so
    // alpha.2 is below alpha.10. An alphanumeric identifier outranks a numeric one, and a shorter
    // identifier list ranks lower when the shared part is equal.
    Case const cases[] = {
        { "0.0.9", "0.0.8", 1 },
        { "0.0.8", "0.0.8", 0 },
        { "v0.0.8", "0.0.8", 0 },
        { "0.0.7", "0.0.8", -1 },
        { "0.1.0", "0.0.8", 1 },
        { "0.0.10", "0.0.9", 1 },
        { "1.0.0", "0.99.99", 1 },
        { "0.0.9-beta.1", "0.0.8", 1 },
        { "0.0.8-rc.1", "0.0.8", -1 },
        { "0.0.8-alpha", "0.0.8-alpha.1", -1 },
        { "0.0.8-alpha.2", "0.0.8-alpha.10", -1 },
        { "0.0.8-alpha.beta", "0.0.8-alpha.1", 1 },
        { "0.0.8+build.7", "0.0.8", 0 },
    };
    for (auto const& c : cases) {
        auto order = updater::compare_versions(c.a, c.b);
        ASSERT_TRUE(order) << c.a << " vs " << c.b;
        // Only the sign of the result is compared: (x > 0) - (x < 0) turns 5 into 1, 0 into 0 and
        // -3 into -1.
        EXPECT_EQ((*order > 0) - (*order < 0), c.order) << c.a << " vs " << c.b;
    }
}

TEST(UpdaterVersions, MalformedVersionsAreErrors)
{
    // Each input is refused: too few or too many parts, letters in a numeric part, a dash with
    // nothing after it, an empty part, or a minus sign.
    for (char const* bad : { "", "0.0", "0.0.8.1", "a.b.c", "0.0.8-", "0..8", "0.0.-1" })
        EXPECT_FALSE(updater::compare_versions(bad, "0.0.8")) << bad;
}

TEST(UpdaterManifest, ReadsThisPlatformsPackage)
{
    auto m = updater::parse_manifest(R"({"version":"0.0.9","notes":"n","pub_date":"2026-01-01T00:00:00Z","platforms":{)"
                                     R"("windows-x86_64":{"url":"https://h/w.exe","signature":"c2ln"},)"
                                     R"("linux-x86_64":{"url":"https://h/kestrum","signature":"c2lnMg=="}}})",
        "linux-x86_64");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "0.0.9");
    EXPECT_EQ(m->notes, "n");
    EXPECT_EQ(m->pub_date, "2026-01-01T00:00:00Z");
    EXPECT_EQ(m->url, "https://h/kestrum");
    EXPECT_EQ(m->signature, "c2lnMg==");

    // notes and pub_date are optional and test false when absent, while version, url and signature
    // are required.
    auto bare = updater::parse_manifest(
        R"({"version":"0.0.9","platforms":{"linux-x86_64":{"url":"https://h/k","signature":"s"}}})", "linux-x86_64");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->notes);
    EXPECT_FALSE(bare->pub_date);
}

TEST(UpdaterManifest, IncompleteManifestsAreErrors)
{
    struct Case {
        char const* text;
        char const* error;
    };
    // Errors are matched as substrings, so the full message may carry a prefix or extra context
    // around these phrases.
    Case const cases[] = {
        { "not json", "not valid JSON" },
        { "[]", "not a JSON object" },
        { R"({"platforms":{}})", "has no version" },
        { R"({"version":"0.0.9","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
            "no package for linux-x86_64" },
        { R"({"version":"0.0.9","platforms":{"linux-x86_64":{"url":"u"}}})", "lacks its url or signature" },
    };
    for (auto const& c : cases) {
        auto m = updater::parse_manifest(c.text, "linux-x86_64");
        ASSERT_FALSE(m) << c.text;
        EXPECT_NE(m.error().find(c.error), std::string::npos) << m.error();
    }
    // Nesting past the reader's bound, even under an unknown key, and text after the manifest.
    std::string deep = R"({"version":"0.0.9","x":)";
    // 400000 unclosed brackets under an undeclared key must still end in a JSON error, so unknown
    // values are bounded by the reader's nesting limit rather than skipped unchecked.
    deep.append(400000, '[');
    EXPECT_TRUE(
        updater::parse_manifest(deep, "linux-x86_64").error().starts_with("the update manifest is not valid JSON"));
    // Appending '\0' adds a real NUL byte after the object. Any text after the manifest makes the
    // input invalid.
    auto tail = updater::parse_manifest(std::string(R"({"version":"0.0.9"})") + '\0', "linux-x86_64");
    EXPECT_TRUE(tail.error().starts_with("the update manifest is not valid JSON")) << tail.error();
}

TEST(UpdaterManifest, KeysGivenTwiceAreRefusedAtEveryLevel)
{
    // Any of these read by "the last one wins" could swap the package for another.
    std::string const package = R"({"url":"https://h/k","signature":"s"})";
    struct Case {
        char const* name;
        std::string text;
        char const* key;
    };
    // Each case repeats a key at a different level: a top-level string, the platforms object, this
    // platform's entry and a field inside the package. The error must name that key exactly.
    Case const cases[] = {
        { "version", R"({"version":"0.0.9","version":"9.9.9","platforms":{"linux-x86_64":)" + package + "}}",
            "version" },
        { "platforms", R"({"version":"0.0.9","platforms":{"linux-x86_64":)" + package + R"(},"platforms":{}})",
            "platforms" },
        { "this platform",
            R"({"version":"0.0.9","platforms":{"linux-x86_64":)" + package + R"(,"linux-x86_64":)" + package + "}}",
            "linux-x86_64" },
        { "url",
            R"({"version":"0.0.9","platforms":{"linux-x86_64":{"url":"https://h/k","url":"https://e/k",)"
            R"("signature":"s"}}})",
            "url" },
    };
    for (auto const& c : cases) {
        auto m = updater::parse_manifest(c.text, "linux-x86_64");
        ASSERT_FALSE(m) << c.name;
        EXPECT_EQ(m.error(), std::string("the update manifest is not valid JSON: duplicate field `") + c.key + "`")
            << c.name;
    }
    // Another platform's entry is skipped whatever it holds, as any key the manifest does
    // not declare.
    auto other = updater::parse_manifest(R"({"version":"0.0.9","platforms":{"windows-x86_64":[1,{"a":1,"a":2}],)"
                                         R"("windows-x86_64":null,"linux-x86_64":)"
            + package + "}}",
        "linux-x86_64");
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->url, "https://h/k");
}

TEST(UpdaterKey, AcceptsTheKeyFileOrItsKeyLineAndRefusesOthers)
{
    // A minisign public key: "Ed", an 8-byte key id and 32 key bytes.
    std::string line = "RWQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f";
    auto key = updater::parse_public_key(line);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->key_id[0], 1);
    EXPECT_EQ(key->key[31], 0x1f);
    // The same key as the base64 text of the whole file.
    std::string file = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkKUldRQkFnTUVCUVlIQ0FBQkFnTUVCUVlIQ0Fr"
                       "S0N3d05EZzhRRVJJVEZCVVdGeGdaR2hzY0hSNGYK";
    // Both accepted forms of the key must decode to the same key bytes.
    auto from_file = updater::parse_public_key(file);
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(from_file->key, key->key);
    for (char const* bad :
        { "", "RWQ", "not base64 at all!", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" })
        EXPECT_FALSE(updater::parse_public_key(bad)) << bad;
}

TEST(UpdaterInstall, ReplaceFileKeepsPermissionsAndLeavesNothingBehind)
{
    auto dir = TempDir::create();
    ASSERT_TRUE(dir);
    fs::path target = dir->path() / "app";
    std::ofstream(target) << "old";
    fs::permissions(target, fs::perms(0750));
    // The content is built with an explicit length of 9, so the embedded NUL is kept as data
    // instead of ending the string.
    ASSERT_TRUE(updater::replace_file(target, std::string("new\0bytes", 9)));
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("new\0bytes", 9));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0750));
    // A single directory entry shows that no temporary or backup file is left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir->path()), fs::directory_iterator()), 1);

    // A missing parent folder makes replace_file fail instead of creating the path.
    auto missing = updater::replace_file(dir->path() / "no-such-folder" / "app", "x");
    EXPECT_FALSE(missing);
}
