// The HTTP uploads against the substitute device on loopback: the multipart exchange, the
// folder walk with its events, and the archive upload.

#include "base/runtime.hpp"
#include "device/http_upload.hpp"
#include "fixtures/command_runner.hpp"
#include "fixtures/device_process.hpp"
#include "fixtures/link_dag.hpp"
#include "fixtures/test_context.hpp"
#include "prepare/upload_set.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <random>
#include <set>
#include <sys/resource.h>
#include <tuple>

using namespace kestrum;
using namespace kestrum::fixtures;
namespace fs = std::filesystem;

namespace {

// One device process serves every test in the suite. Each test gets a fresh temporary folder in
// local_, because gtest builds a new fixture object per test. Tests clear the device's recorded
// requests with device_->reset() or script its replies with device_->faults().
class HttpUpload : public SharedDevice {
protected:
    // The device starts once for the whole suite, so HttpZipUpload, which derives from this
    // fixture, talks to the same device and port.
    static void SetUpTestSuite() { start_device(); }

    // The default code "1234" is the one the device accepts; RepliesAndTheirTexts shows a code of
    // spaces refused with 401.
    static Result<std::string> single(fs::path const& file, std::string const& code = "1234",
        std::string const& artist = "Artist X", std::string const& album = "Album Y", bool audio = true)
    {
        // The step takes its context by reference: it must outlive the task.
        auto context = kestrum::fixtures::test_context();
        // The upload coroutine runs on the runtime's threads, while the test thread only waits on
        // the future.
        auto done = asio::co_spawn(context.runtime->io(),
            device::upload_single_file(
                context, "127.0.0.1", device_->http_port(), false, code, file, artist, album, audio),
            asio::use_future);
        // get() hands back the step's Result, or rethrows anything the coroutine threw.
        return done.get();
    }

    static std::string args(std::string const& more)
    {
        return R"({"host":"127.0.0.1","port":)" + std::to_string(device_->http_port())
            + R"(,"useHttps":false,"transferCode":"1234",)" + more + "}";
    }

    // at() throws when the device recorded fewer parts, so a missing part fails the test instead
    // of reading past the array.
    static json::Value const& part(json::Value const& request, std::size_t i)
    {
        return (*request.find("parts")->array()).at(i);
    }

    // These are the requests to /api/upload since the last reset. The folder tests compare them in
    // the order received.
    static std::vector<json::Value> uploads() { return device_->requests_to("/api/upload"); }

    TempDir local_ = *TempDir::create();
};

// The seed is fixed, so equal lengths always give equal bytes and a failing case repeats exactly.
// Each rng() value keeps only its low byte.
std::string random_bytes(std::size_t n)
{
    std::mt19937 rng(42);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(rng());
    return out;
}

TEST_F(HttpUpload, TheFourPartsArriveInOrderWithTheFilesBytes)
{
    // raw_filename is the name as written in the part's header, with each quote and backslash
    // preceded by a backslash. For example, say "hi".mp3 is written as say \"hi\".mp3.
    struct Case {
        std::string name;
        std::string bytes;
        std::string raw_filename;
    } const cases[] = {
        { "empty.flac", "", "empty.flac" },
        { "small.mp3", random_bytes(70000), "small.mp3" },
        { "say \"hi\".mp3", "q", "say \\\"hi\\\".mp3" },
        { "back\\slash.mp3", "b", "back\\\\slash.mp3" },
    };
    for (auto const& c : cases) {
        // Clearing the device first leaves exactly this case's request in uploads().
        device_->reset();
        auto path = local_.path() / c.name;
        write_all(path, c.bytes);
        ASSERT_EQ(single(path, " 1234 "), "File uploaded") << c.name;
        auto seen = uploads();
        ASSERT_EQ(seen.size(), 1u);
        auto const& request = seen[0];
        EXPECT_EQ(DeviceProcess::header(request, "X-Marrowdene-Code"), "1234");
        // A Content-Length header and no Transfer-Encoding header mean the body went out with a
        // known length rather than chunked.
        EXPECT_EQ(DeviceProcess::header(request, "Content-Length").has_value(), true);
        EXPECT_FALSE(DeviceProcess::header(request, "Transfer-Encoding"));
        EXPECT_TRUE(DeviceProcess::header(request, "Content-Type")->starts_with("multipart/form-data; boundary="));
        ASSERT_EQ(request.find("parts")->array()->size(), 4u);
        EXPECT_EQ(*part(request, 0).find("name")->string(), "file");
        EXPECT_EQ(*part(request, 0).find("raw_filename")->string(), c.raw_filename);
        // The file part's second header line gives a generic octet-stream type, whatever the
        // file's extension.
        EXPECT_EQ((*part(request, 0).find("headers")->array())[1].string()->c_str(),
            std::string("Content-Type: application/octet-stream"));
        // "stored" names the file where the device saved the part's bytes. The empty case checks
        // that a zero-length part arrives as zero bytes.
        EXPECT_EQ(read_all(*part(request, 0).find("stored")->string()), c.bytes) << c.name;
        EXPECT_EQ(*part(request, 1).find("name")->string(), "artist");
        EXPECT_EQ(*part(request, 1).find("text")->string(), "Artist X");
        EXPECT_EQ(*part(request, 2).find("name")->string(), "album");
        EXPECT_EQ(*part(request, 2).find("text")->string(), "Album Y");
        // isAudio defaults to true in single() and arrives as the text "true".
        EXPECT_EQ(*part(request, 3).find("name")->string(), "isAudio");
        EXPECT_EQ(*part(request, 3).find("text")->string(), "true");
    }
    // Two requests never share a boundary.
    device_->reset();
    // The boundary is carried in the Content-Type header, so comparing the two headers compares
    // the two boundaries.
    single(local_.path() / "empty.flac");
    single(local_.path() / "empty.flac");
    auto seen = uploads();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(DeviceProcess::header(seen[0], "Content-Type"), DeviceProcess::header(seen[1], "Content-Type"));
}

TEST_F(HttpUpload, RepliesAndTheirTexts)
{
    auto file = local_.path() / "a.mp3";
    write_all(file, "abc");
    // `upload` scripts the device's reply to the next upload. From the cases: a non-string message
    // falls back to "File uploaded", a success value that is the string "true" counts as failure,
    // and a null error or a non-object body gives "Upload rejected".
    struct Case {
        std::string upload;
        Result<std::string> want;
    } const cases[] = {
        { R"({"body":"{\"success\":true}"})", "File uploaded" },
        { R"({"body":"{\"success\":true,\"message\":7}"})", "File uploaded" },
        { R"({"body":"{\"success\":true,\"message\":\"stored\"}"})", "stored" },
        { R"({"body":"{\"success\":\"true\",\"error\":\"quota\"}"})", fail("quota") },
        { R"({"body":"{\"success\":false,\"error\":null}"})", fail("Upload rejected") },
        { R"({"body":"[]"})", fail("Upload rejected") },
        { R"({"body":"<html>ok</html>","content_type":"text/html"})", fail("error decoding response body") },
        // Text after the value, a NUL byte included, is no reply at all; so is a reply without end.
        { R"({"body":"{\"success\":true}\u0000x"})", fail("error decoding response body") },
        { R"({"body":"{\"success\":true} {}"})", fail("error decoding response body") },
        { R"({"body":"{\"success\":true,\"x\":\"","repeat":100000})", fail("error decoding response body") },
        { R"({"status":500,"body":"disk full"})", fail("Upload error 500 Internal Server Error: disk full") },
        { R"({"status":404,"body":""})", fail("Upload error 404 Not Found: ") },
        // A 2xx error text is quoted as a failure reply's body is: its first 4 KiB.
        { R"({"accept":false,"error":")" + std::string(60007, 'e') + R"("})", fail(std::string(4096, 'e')) },
    };
    for (auto const& c : cases) {
        // Each case scripts the reply before its own upload.
        device_->faults(R"({"upload":)" + c.upload + "}");
        EXPECT_EQ(single(file), c.want) << c.upload;
    }
    // The reset drops the scripted replies, so the next upload meets the device's own code check.
    device_->reset();
    // A code of spaces still sends the header, empty, and the device refuses it.
    EXPECT_EQ(single(file, "  "), fail("Upload error 401 Unauthorized: invalid code"));
    // After the reset, the refused request is the only one recorded.
    EXPECT_EQ(DeviceProcess::header(uploads().at(0), "X-Marrowdene-Code"), "");
    // A local file that does not exist fails with the system's text for that error.
    EXPECT_EQ(single(local_.path() / "missing.mp3"), fail("No such file or directory"));
}

TEST_F(HttpUpload, FileCommandChecksThePathAndSyncs)
{
    EXPECT_EQ(shown(call("upload_file_http",
                  args(R"("localPath":")" + local_.path().string() + R"(","artist":"a","album":"b","isAudio":false)"))),
        R"(err Path is not a file)");
    EXPECT_TRUE(uploads().empty());

    auto file = local_.path() / "cover.jpg";
    write_all(file, "jpg");
    EXPECT_EQ(shown(call("upload_file_http",
                  args(R"("localPath":")" + file.string() + R"(","artist":"a","album":"b","isAudio":false)"))),
        R"(ok "Upload successful")");
    EXPECT_EQ(*part(uploads().at(0), 3).find("text")->string(), "false");
    EXPECT_EQ(device_->requests_to("/api/sync").size(), 1u);

    // A failed sync only writes one line to standard error. The command runs with a
    // temporary folder of its own: its start-up sweep logs each earlier run's folder it finds.
    device_->faults(R"({"replies":{"/api/sync":{"status":500,"body":"nope"}}})");
    auto tmp = local_.path() / "tmp";
    fs::create_directory(tmp);
    // The real executable runs with standard error merged into standard output. The sync error
    // line therefore appears before the result line.
    std::string out = shell("TMPDIR='" + tmp.string() + "' " + std::string(KESTRUM_COMMAND) + " upload_file_http '"
        + args(R"("localPath":")" + file.string() + R"(","artist":"a","album":"b","isAudio":false)") + "' 2>&1");
    // A failed sync still leaves the command's result ok.
    EXPECT_EQ(out,
        "catalog sync after file upload: Catalog sync error 500 Internal Server Error: nope\n"
        "ok \"Upload successful\"\n");
}

// directory_iterator gives no fixed order, so the tests build their expected order from this same
// listing.
std::vector<std::string> listed(fs::path const& dir)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

// Holds one recorded upload's album text, file name and isAudio text.
struct Sent {
    std::string album;
    std::string name;
    std::string is_audio;
};

// Reads parts by position: 0 is the file, 2 the album and 3 isAudio. The artist part (1) is not
// read here.
std::vector<Sent> sent_files(std::vector<json::Value> const& requests)
{
    std::vector<Sent> out;
    for (auto const& r : requests) {
        auto const& parts = *r.find("parts")->array();
        out.push_back({ *parts[2].find("text")->string(), *parts[0].find("raw_filename")->string(),
            *parts[3].find("text")->string() });
    }
    return out;
}

// Each event is a name, a space, then a JSON payload; only the text after the first space is
// parsed. std::get throws if transferred_bytes is not held as an unsigned 64-bit number.
std::vector<std::uint64_t> transferred(std::vector<std::string> const& events)
{
    std::vector<std::uint64_t> out;
    for (auto const& e : events) {
        auto payload = json::parse(e.substr(e.find(' ') + 1));
        out.push_back(std::get<std::uint64_t>(payload->find("transferred_bytes")->data));
    }
    return out;
}

TEST_F(HttpUpload, FolderRootFilesFirstThenSubFoldersLastListedFirst)
{
    auto root = local_.path() / "Night";
    fs::create_directories(root / "CD1");
    fs::create_directories(root / "CD2");
    write_all(root / "a.mp3", std::string(100, 'a'));
    write_all(root / "cover.jpg", std::string(200, 'c'));
    // notes.txt and .hidden.flac are left out of the expected names, so the walk must skip them.
    write_all(root / "notes.txt", "not sent");
    write_all(root / ".hidden.flac", "hidden");
    write_all(root / "CD1" / "1.flac", std::string(300, '1'));
    write_all(root / "CD2" / "2.flac", std::string(400, '2'));

    auto app = std::make_shared<RecordingApp>();
    auto r
        = call("upload_directory_http", args(R"("localDir":")" + root.string() + R"(","remoteBase":"Artist X")"), app);
    ASSERT_EQ(shown(r), R"(ok "Upload successful")");

    std::vector<std::string> want_names;
    // Events run: 0 before any byte, then one running total after each file, then the total again.
    // If the listing is a.mp3, cover.jpg, CD1, CD2, the names become a.mp3, cover.jpg, 2.flac,
    // 1.flac and the events 0, 100, 300, 700, 1000, 1000.
    std::vector<std::uint64_t> want_sent { 0 };
    std::map<std::string, std::pair<std::string, std::uint64_t>> info = {
        { "a.mp3", { "Artist X", 100 } },
        { "cover.jpg", { "Artist X", 200 } },
        { "1.flac", { "CD1", 300 } },
        { "2.flac", { "CD2", 400 } },
    };
    // Root files are expected in listing order.
    for (auto const& n : listed(root))
        if (n == "a.mp3" || n == "cover.jpg")
            want_names.push_back(n);
    auto folders = listed(root);
    // Subfolders are expected in reverse listing order.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        if (*it == "CD1" || *it == "CD2")
            want_names.push_back(*it == "CD1" ? "1.flac" : "2.flac");
    std::uint64_t running = 0;
    for (auto const& n : want_names)
        want_sent.push_back(running += info[n].second);
    want_sent.push_back(1000);

    auto sent = sent_files(uploads());
    ASSERT_EQ(sent.size(), want_names.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].name, want_names[i]);
        // Root files take the remote base as their album, and a subfolder's files take the
        // subfolder's name.
        EXPECT_EQ(sent[i].album, info[want_names[i]].first) << want_names[i];
        // Only cover.jpg is sent with isAudio false.
        EXPECT_EQ(sent[i].is_audio, want_names[i] == "cover.jpg" ? "false" : "true");
    }
    auto events = app->events();
    EXPECT_EQ(transferred(events), want_sent);
    // The first event, sent before any file, reports progress 0.0 against the folder's whole 1000
    // bytes.
    EXPECT_EQ(events.front(),
        R"(upload-progress {"file":"Artist X","progress":0.0,"total_bytes":1000,"transferred_bytes":0})");
    EXPECT_EQ(device_->requests_to("/api/sync").size(), 1u);

    // A path that does not exist gets the same refusal as any non-directory.
    EXPECT_EQ(shown(call("upload_directory_http", args(R"("localDir":"/no/such","remoteBase":"x")"))),
        "err Path is not a directory");
}

// The names are kept in a multiset, so a file collected twice through different link chains would
// make the sets differ. The byte total is checked against the fixture's total as well.
TEST(HttpFolderWalk, ChainsOfLinksCollectEachFileOnce)
{
    auto dir = *TempDir::create();
    auto dag = make_link_dag(dir.path(), 4, 6);
    auto set = prepare::walk_upload_set(dag.root, device::kHttpUploadWalk);
    ASSERT_TRUE(set) << set.error().system_text;
    std::multiset<std::string> names;
    for (auto const& entry : set->entries)
        if (entry.kind == prepare::UploadEntry::Kind::File)
            names.insert(entry.path.filename().string());
    EXPECT_EQ(names, dag.names);
    EXPECT_EQ(set->total, dag.total);
}

// With fail_after 1, the device accepts one upload and answers the next with 413. The walk stops
// at that failure: the third file is never sent, the events end at the first file's size, and no
// sync follows.
TEST_F(HttpUpload, AFailedFileEndsTheFolderWithoutSync)
{
    auto root = local_.path() / "three";
    fs::create_directories(root);
    for (auto const& [name, size] : { std::pair { "1.mp3", 100 }, { "2.mp3", 200 }, { "3.mp3", 300 } })
        write_all(root / name, std::string(static_cast<std::size_t>(size), 'x'));
    device_->faults(R"({"upload":{"fail_after":1,"status":413,"body":"too big"}})");
    auto app = std::make_shared<RecordingApp>();
    auto r = call("upload_directory_http", args(R"("localDir":")" + root.string() + R"(","remoteBase":"")"), app);
    EXPECT_EQ(shown(r), "err Upload error 413 Payload Too Large: too big");
    // All three files sit in the root, so the first one listed is the first one sent.
    auto first = listed(root).front();
    EXPECT_EQ(transferred(app->events()), (std::vector<std::uint64_t> { 0, fs::file_size(root / first) }));
    EXPECT_EQ(uploads().size(), 2u);
    EXPECT_TRUE(device_->requests_to("/api/sync").empty());
    // The empty remote base is the label, the artist and the album of root files.
    EXPECT_EQ(*part(uploads().at(0), 1).find("text")->string(), "");
    EXPECT_EQ(*part(uploads().at(0), 2).find("text")->string(), "");
}

TEST_F(HttpUpload, AnEmptyFolderSendsTwoEventsAndSyncs)
{
    auto root = local_.path() / "empty";
    fs::create_directories(root);
    // readme.txt is not an uploadable file, so the folder has nothing to send.
    write_all(root / "readme.txt", "x");
    auto app = std::make_shared<RecordingApp>();
    EXPECT_EQ(
        shown(call("upload_directory_http", args(R"("localDir":")" + root.string() + R"(","remoteBase":"E")"), app)),
        R"(ok "Upload successful")");
    // Only the start event and the closing event appear, both at 0 bytes, and the sync still runs.
    EXPECT_EQ(transferred(app->events()), (std::vector<std::uint64_t> { 0, 0 }));
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(device_->requests_to("/api/sync").size(), 1u);
}

// A folder holding a name that is not text is refused before its first file goes out, so
// that the device holds all of it or none.
TEST_F(HttpUpload, ANameThatIsNotTextSendsNothing)
{
    auto root = local_.path() / "latin";
    fs::create_directories(root / "CD2");
    write_all(root / "01 Intro.mp3", "first");
    // The bad name sits in a subfolder, behind a good root file that would otherwise be sent
    // first. The refusal must therefore come before any upload.
    write_all(root / "CD2" / "02 Caf\xe9.mp3", "second");
    auto app = std::make_shared<RecordingApp>();
    EXPECT_EQ(
        shown(call("upload_directory_http", args(R"("localDir":")" + root.string() + R"(","remoteBase":"L")"), app)),
        "err Invalid file name");
    // Not even the starting progress event is sent.
    EXPECT_TRUE(app->events().empty());
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(device_->requests_to("/api/sync").empty());
}

TEST_F(HttpUpload, AGibibyteFileArrivesWholeWithoutBeingHeldInMemory)
{
    // A sparse file with data at a few places: cheap to make, and a wrong offset shows.
    auto big = local_.path() / "big.flac";
    {
        std::ofstream out(big, std::ios::binary);
        for (std::uint64_t offset : { 0ull, 123456789ull, 536870912ull, (1ull << 30) - 5 }) {
            out.seekp(static_cast<std::streamoff>(offset));
            out << "mark" << offset % 10;
        }
    }
    ASSERT_EQ(fs::file_size(big), 1ull << 30);
    auto scratch = TempDir::create();
    ASSERT_TRUE(scratch);
    auto peak_kib = [&](std::string const& name, std::string const& args_json) {
        // Returns the peak memory, in KiB, that the child command process reached.
        return fixtures::run_command(name, args_json, fs::temp_directory_path(), scratch->path()).peak_kib;
    };
    // A command that uploads nothing, measured the same way, gives the baseline, so the difference
    // is the upload's own memory.
    long idle = peak_kib("get_device_info",
        R"({"host":"127.0.0.1","port":)" + std::to_string(device_->http_port()) + R"(,"useHttps":false})");
    long uploading = peak_kib(
        "upload_file_http", args(R"("localPath":")" + big.string() + R"(","artist":"a","album":"b","isAudio":true)"));
    // Less than 64 MiB above the baseline means the 1 GiB file cannot have been held whole in
    // memory.
    EXPECT_LT(uploading - idle, 64 * 1024) << "idle " << idle << " KiB, uploading " << uploading << " KiB";

    auto seen = uploads();
    ASSERT_EQ(seen.size(), 1u);
    auto const& file = part(seen[0], 0);
    EXPECT_EQ(std::get<std::uint64_t>(file.find("size")->data), 1ull << 30);
    // sha256sum prints the 64-digit hex hash first. That hash is compared with the device's hash
    // of the bytes it stored.
    std::string local_sum = shell("sha256sum '" + big.string() + "'").substr(0, 64);
    EXPECT_EQ(*file.find("sha256")->string(), local_sum);
}

// Writes an archive with Python's zipfile: each entry a name and its data, a name ending
// in '/' a folder entry.
void make_zip_of_entries(fs::path const& zip, std::vector<std::vector<std::string>> const& entries)
{
    // Names and data reach Python through a JSON file beside the archive, read as sys.argv[2].
    // Only the two paths are quoted into the shell line.
    auto spec = zip.string() + ".json";
    write_all(spec, json::write(entries));
    shell("/usr/bin/python3 -c 'import sys,json,zipfile\n"
          "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
          "    [z.writestr(n, d) for n, d in json.load(open(sys.argv[2]))]' '"
        + zip.string() + "' '" + spec + "'");
}

// Each test points TMPDIR at a folder inside local_, so temp_is_empty() can show whether an
// archive upload left its extraction folder behind.
class HttpZipUpload : public HttpUpload {
protected:
    void SetUp() override
    {
        HttpUpload::SetUp();
        // If the base setup already failed, local_ cannot be relied on, so no TMPDIR is set.
        if (HasFatalFailure())
            return;
        fs::create_directories(temp_root());
        setenv("TMPDIR", temp_root().c_str(), 1);
    }
    void TearDown() override { unsetenv("TMPDIR"); }
    fs::path temp_root() const { return local_.path() / "system-tmp"; }
    bool temp_is_empty() const { return fs::is_empty(temp_root()); }
};

// The label is the archive's name without ".zip". The __MACOSX entries, .DS_Store and the "..."
// path send nothing, "\cover.jpg" arrives as a root file, and folder entries send nothing.
TEST_F(HttpZipUpload, LabelAlbumsAndHiddenEntries)
{
    auto zip = local_.path() / "Night Songs.zip";
    make_zip_of_entries(zip,
        {
            { "01.flac", "one" },
            { "Disc 1/", "" },
            { "Disc 1/02.flac", "two" },
            { "__MACOSX/", "" },
            { "__MACOSX/Album/._01.mp3", "fork" },
            { "Album/.DS_Store", "junk" },
            { "a/.../b.mp3", "dots" },
            { "\\cover.jpg", "img" },
        });
    auto app = std::make_shared<RecordingApp>();
    EXPECT_EQ(shown(call("upload_zip_http", args(R"("zipPath":")" + zip.string() + R"(")"), app)),
        R"(ok "Upload successful")");
    std::set<std::tuple<std::string, std::string, std::string>> got;
    for (auto const& r : uploads())
        got.insert({ *part(r, 0).find("raw_filename")->string(), *part(r, 1).find("text")->string(),
            *part(r, 2).find("text")->string() });
    std::set<std::tuple<std::string, std::string, std::string>> want = {
        { "01.flac", "Night Songs", "Night Songs" },
        { "02.flac", "Night Songs", "Disc 1" },
        { "cover.jpg", "Night Songs", "Night Songs" },
    };
    EXPECT_EQ(got, want);
    // The last event totals the three sent files: 3 bytes each for "one", "two" and "img", giving
    // 9.
    EXPECT_EQ(transferred(app->events()).back(), 9u);
    EXPECT_EQ(device_->requests_to("/api/sync").size(), 1u);
    // After success, the extraction folder is gone.
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(HttpZipUpload, FailuresLeaveNoTemporaryFolder)
{
    auto traversal = local_.path() / "bad.zip";
    // The traversal entry refuses the whole archive before ok.mp3, listed first, is uploaded.
    make_zip_of_entries(traversal, { { "ok.mp3", "fine" }, { "a/../b.mp3", "escape" } });
    EXPECT_EQ(shown(call("upload_zip_http", args(R"("zipPath":")" + traversal.string() + R"(")"))),
        "err ZIP path traversal not allowed");
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(temp_is_empty());

    auto junk = local_.path() / "junk.zip";
    write_all(junk, "not an archive at all");
    auto r = call("upload_zip_http", args(R"("zipPath":")" + junk.string() + R"(")"));
    EXPECT_TRUE(shown(r).starts_with("err Invalid ZIP: ")) << shown(r);
    EXPECT_TRUE(temp_is_empty());

    // The temporary folder is removed on an upload failure too, not only on archive errors.
    device_->faults(R"({"upload":{"status":500,"body":"disk full"}})");
    auto good = local_.path() / "good.zip";
    make_zip_of_entries(good, { { "x.mp3", "x" } });
    EXPECT_EQ(shown(call("upload_zip_http", args(R"("zipPath":")" + good.string() + R"(")"))),
        "err Upload error 500 Internal Server Error: disk full");
    EXPECT_TRUE(temp_is_empty());

    // A folder given as zipPath is refused as not a file.
    EXPECT_EQ(shown(call("upload_zip_http", args(R"("zipPath":")" + local_.path().string() + R"(")"))),
        "err ZIP path is not a file");
}
}
