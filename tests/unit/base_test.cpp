#include "base/ascii.hpp"
#include "base/fd.hpp"
#include "base/folder_walk.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/tempdir.hpp"
#include "base/text.hpp"
#include "http/curl_functions.hpp"

#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <regex>
#include <span>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kestrum;
namespace fs = std::filesystem;

TEST(Text, LowerCasingIsFullUnicode)
{
    EXPECT_EQ(text::to_lower("ΟΔΟΣ"), "οδος");
    EXPECT_EQ(text::to_lower("İ"), "i\xCC\x87");
    EXPECT_EQ(text::to_lower("The BAND"), "the band");
}

TEST(Text, TrimsUnicodeWhiteSpaceOnlyAtTheEnds)
{
    EXPECT_EQ(text::trim_white_space("\u3000\u00A0 The  Band\t\n\u2028"), "The  Band");
    EXPECT_EQ(text::trim_white_space(" \u200B x"), "\u200B x"); // zero width space is not White_Space
    EXPECT_EQ(text::trim_white_space("   "), "");
}

TEST(Text, LossyDecodingReplacesEachInvalidSequence)
{
    EXPECT_EQ(text::from_utf8_lossy("ok\xFF"), "ok\xEF\xBF\xBD");
    // A truncated three-byte sequence is one replacement, as the maximal-subpart rule says.
    EXPECT_EQ(text::from_utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(text::from_utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // surrogate
    EXPECT_EQ(text::from_utf8_lossy("Añ€😀"), "Añ€😀");
    EXPECT_EQ(text::path_text(fs::path("/tmp/\xC3")), "/tmp/\xEF\xBF\xBD");
}

TEST(Log, FilterDirectives)
{
    using log::Level;
    struct Case {
        char const* filter;
        char const* target;
        Level level;
    } const cases[] = {
        { "info", "kestrum_lib::ftp_upload", Level::info },
        { "debug", "kestrum_lib::ftp_upload", Level::debug },
        { "warn,kestrum_lib::ftp_upload=debug", "kestrum_lib::ftp_upload", Level::debug },
        { "warn,kestrum_lib::ftp_upload=debug", "kestrum_lib::audio_metadata", Level::warn },
        { "kestrum_lib=trace", "kestrum_lib::audio_metadata", Level::trace },
        { "kestrum_lib::ftp_upload=debug", "kestrum_lib::audio_metadata", Level::off },
    };
    for (auto const& c : cases)
        EXPECT_EQ(log::level_for(c.filter, c.target), c.level) << c.filter << " " << c.target;
}

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_ = fs::temp_directory_path() / ("kestrum-tempdir-test-" + std::to_string(::getpid()));
        fs::create_directories(base_);
        old_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
        setenv("TMPDIR", base_.c_str(), 1);
    }
    void TearDown() override
    {
        if (old_.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", old_.c_str(), 1);
        fs::remove_all(base_);
    }
    bool base_is_empty() const { return fs::is_empty(base_); }

    fs::path base_;
    std::string old_;
};

TEST_F(TempDirTest, IsPrivateNamedAndRemovedWithItsContents)
{
    fs::path seen;
    {
        auto dir = TempDir::create();
        ASSERT_TRUE(dir) << dir.error();
        seen = dir->path();
        EXPECT_EQ(seen.parent_path(), base_);
        EXPECT_TRUE(std::regex_match(seen.filename().string(), std::regex(R"(kestrum-[A-Za-z0-9]{6})")));
        struct stat st { };
        ASSERT_EQ(::stat(seen.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // The lock file beside it is private too, and held: a second lock on it is refused.
        auto lock = seen;
        lock += ".lock";
        ASSERT_EQ(::stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        UniqueFd other(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
        fs::create_directories(seen / "a" / "b");
        std::ofstream(seen / "a" / "b" / "f.bin") << "data";
    }
    EXPECT_FALSE(fs::exists(seen));
    EXPECT_TRUE(base_is_empty());
}

TEST_F(TempDirTest, SweepRemovesOnlyFoldersWhoseLockNobodyHolds)
{
    auto make = [&](std::string const& name, bool lock_file) {
        fs::create_directories(base_ / name / "inner");
        std::ofstream(base_ / name / "inner" / "f.bin") << "data";
        if (lock_file)
            std::ofstream(base_ / (name + ".lock"));
    };
    // Left by a process that ended: its lock file is there and nobody holds it.
    make("kestrum-Stale1", true);
    // In use by another process: its lock is held (another open of the file is enough).
    make("kestrum-Busy01", true);
    UniqueFd busy(::open((base_ / "kestrum-Busy01.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(busy.get(), LOCK_EX), 0);
    // Not recognisably ours: no lock file, or a name of another shape.
    make("kestrum-NoLock", false);
    make("kestrum-toolong1", true);
    // A link with a free lock leads elsewhere; nothing behind it is touched.
    make("outside", false);
    fs::create_directory_symlink(base_ / "outside", base_ / "kestrum-Link01");
    std::ofstream(base_ / "kestrum-Link01.lock");
    // A lock file whose folder is gone.
    std::ofstream(base_ / "kestrum-Orphan.lock");
    auto live = TempDir::create();
    ASSERT_TRUE(live);
    std::ofstream(live->path() / "mine.txt") << "mine";

    remove_stale_temp_dirs();

    std::vector<std::string> left;
    for (auto const& item : fs::directory_iterator(base_))
        left.push_back(item.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected { "kestrum-Busy01", "kestrum-Busy01.lock", "kestrum-Link01",
        "kestrum-Link01.lock", "kestrum-NoLock", "kestrum-toolong1", "kestrum-toolong1.lock", "outside",
        live->path().filename().string(), live->path().filename().string() + ".lock" };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(fs::exists(base_ / "kestrum-Busy01" / "inner" / "f.bin"));
    EXPECT_TRUE(fs::exists(base_ / "outside" / "inner" / "f.bin"));
    EXPECT_TRUE(fs::exists(live->path() / "mine.txt"));
}

// The removal at the end of the process stops the writers, which never pause of themselves,
// before it removes the folder they fill; a pass taken inside another on the same thread
// counts once. In a child process: the removal is a process's last act.
TEST(TempDirDeathTest, RemovalAtTheEndStopsTheWritersFirst)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            constexpr int kWriters = 4;
            auto dir = TempDir::create();
            if (!dir)
                std::_Exit(2);
            fs::path folder = dir->path();
            std::atomic<int> writing = 0;
            for (int w = 0; w < kWriters; ++w) {
                std::thread([&writing, folder, w] {
                    WritePass pass;
                    for (std::size_t i = 0;; ++i) {
                        WritePass nested;
                        WritePass::stop_if_ending();
                        auto name = folder / (std::to_string(w) + "-" + std::to_string(i));
                        (void)open_writable_file(AT_FDCWD, name.c_str(), WriteOpen::CreateNew);
                        if (i == 1000) {
                            ++writing;
                            writing.notify_one();
                        }
                    }
                }).detach();
            }
            for (int seen = 0; (seen = writing.load()) < kWriters;)
                writing.wait(seen);
            remove_live_temp_dirs();
            fs::path lock = folder;
            lock += ".lock";
            std::_Exit(fs::exists(folder) || fs::exists(lock) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TempDirTest, MovedHandleRemovesOnceAndEarlyReturnsClean)
{
    auto work = [](bool fail_early) -> Result<int> {
        auto dir = TempDir::create();
        if (!dir)
            return fail(dir.error());
        TempDir owner = std::move(*dir);
        if (fail_early)
            return fail("stopped");
        return 1;
    };
    EXPECT_FALSE(work(true));
    EXPECT_TRUE(work(false));
    EXPECT_TRUE(base_is_empty());
}

TEST(Ascii, OnlyAsciiCapitalsChangeCase)
{
    EXPECT_EQ(lower_ascii("MiXeD-ÄÖ.FLAC"), "mixed-ÄÖ.flac");
    EXPECT_TRUE(equals_ignoring_ascii_case("ALBUMARTIST", "AlbumArtist"));
    EXPECT_FALSE(equals_ignoring_ascii_case("ÄLBUM", "älbum"));
    EXPECT_FALSE(equals_ignoring_ascii_case("album", "albums"));
}

TEST(LocalFileRule, OpensRegularFilesOnlyAndNeverWaitsOnAnythingElse)
{
    auto dir = TempDir::create();
    ASSERT_TRUE(dir);
    fs::path root = dir->path();
    std::ofstream(root / "file") << "abcdef";
    fs::create_directory(root / "folder");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    fs::create_symlink(root / "file", root / "link");
    struct Case {
        fs::path path;
        // The error text, or empty when the file opens.
        std::string error;
        bool directory = false;
    } const cases[] = {
        { root / "file", "" },
        { root / "link", "" },
        { root / "folder", "not a regular file", true },
        // A FIFO without a writer and a device that never ends.
        { root / "pipe", "not a regular file" },
        { "/dev/zero", "not a regular file" },
        { root / "missing", "No such file or directory" },
    };
    for (auto const& c : cases) {
        auto opened = open_regular_file(c.path);
        EXPECT_EQ(names_regular_file(c.path), c.error.empty()) << c.path;
        if (c.error.empty()) {
            ASSERT_TRUE(opened) << c.path << ": " << opened.error().text();
            EXPECT_EQ(opened->size, 6u);
            continue;
        }
        ASSERT_FALSE(opened) << c.path;
        EXPECT_EQ(opened.error().text(), c.error) << c.path;
        EXPECT_EQ(opened.error().directory, c.directory) << c.path;
    }
}

TEST(LocalFileRule, WritesRegularFilesOnlyAndEntersNoLink)
{
    auto dir = TempDir::create();
    ASSERT_TRUE(dir);
    fs::path root = dir->path();
    fs::create_directory(root / "folder");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    fs::create_symlink(root / "file", root / "link");
    fs::create_directory_symlink(root / "folder", root / "folder-link");
    UniqueFd at = open_folder(AT_FDCWD, root.c_str());
    ASSERT_TRUE(at.valid());
    auto read = [](fs::path const& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    struct Case {
        fs::path name;
        WriteOpen how;
        // The error text, or empty when the file opens.
        std::string error;
        // What "file" holds afterwards.
        std::string file = "abcdef";
    } const cases[] = {
        { "file", WriteOpen::Replace, "", "" },
        { "file", WriteOpen::Truncate, "", "" },
        { "file", WriteOpen::Existing, "" },
        { "file", WriteOpen::CreateNew, "File exists" },
        { "missing", WriteOpen::Truncate, "No such file or directory" },
        { "missing", WriteOpen::Existing, "No such file or directory" },
        // A link is never written through, not even to empty what it leads to.
        { "link", WriteOpen::Replace, "Too many levels of symbolic links" },
        { "folder", WriteOpen::Existing, "Is a directory" },
        // A FIFO without a reader fails at once; a device opens and is refused.
        { "pipe", WriteOpen::Replace, "No such device or address" },
        { "/dev/null", WriteOpen::Replace, "not a regular file" },
    };
    for (auto const& c : cases) {
        std::ofstream(root / "file") << "abcdef";
        auto opened = open_writable_file(at.get(), c.name, c.how);
        if (c.error.empty())
            EXPECT_TRUE(opened) << c.name << ": " << opened.error().text();
        else
            EXPECT_EQ(opened ? "" : opened.error().text(), c.error) << c.name;
        EXPECT_EQ(read(root / "file"), c.file) << c.name;
    }

    // A new file gets the mode asked for and is written through the descriptor.
    auto made = open_writable_file(at.get(), "new", WriteOpen::CreateNew, 0600);
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_EQ(::write(made->get(), "xy", 2), 2);
    struct stat st;
    ASSERT_EQ(::fstat(made->get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read(root / "new"), "xy");

    EXPECT_TRUE(open_folder(at.get(), "folder").valid());
    EXPECT_FALSE(open_folder(at.get(), "folder-link").valid());
    EXPECT_FALSE(open_folder(at.get(), "file").valid());
}

TEST(LocalFileRule, ReadsTheWholeSpanOrUpToTheEndOfTheFile)
{
    auto dir = TempDir::create();
    ASSERT_TRUE(dir);
    std::ofstream(dir->path() / "file") << "abcdef";
    auto file = open_regular_file(dir->path() / "file");
    ASSERT_TRUE(file);
    struct Case {
        std::size_t size;
        std::uint64_t offset;
        std::string read;
    } const cases[] = { { 3, 1, "bcd" }, { 10, 2, "cdef" }, { 4, 6, "" }, { 4, 100, "" } };
    for (auto const& c : cases) {
        std::string buffer(c.size, '\0');
        auto n = read_fully_at(file->fd.get(), std::as_writable_bytes(std::span(buffer)), c.offset);
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(buffer.substr(0, *n), c.read) << c.offset;
    }
    char byte;
    auto bad = read_fully_at(-1, std::as_writable_bytes(std::span(&byte, 1)), 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Bad file descriptor");
}

// Every walk shares one rule: links are followed, and each folder is entered once.
TEST(FolderWalk, EntersEachFolderOnceWhateverLeadsToIt)
{
    auto temp = TempDir::create();
    ASSERT_TRUE(temp);
    fs::path root = temp->path();
    fs::create_directories(root / "a" / "deep");
    fs::create_directories(root / "b");
    fs::create_directory_symlink("../b", root / "a" / "to_b"); // a second path to b
    fs::create_directory_symlink("..", root / "b" / "up"); // the root: a loop
    fs::create_directory_symlink("../..", root / "a" / "deep" / "top"); // the root again
    fs::create_directory_symlink("../missing", root / "a" / "broken");

    for (auto order : { WalkOrder::BreadthFirst, WalkOrder::DepthFirst }) {
        FolderWalk<std::string> walk(order, root, ".");
        std::vector<std::string> listed;
        std::vector<std::string> refused;
        while (!walk.done()) {
            auto folder = walk.next();
            listed.push_back(folder.remote);
            std::vector<std::string> names;
            for (auto const& entry : fs::directory_iterator(folder.path))
                if (std::error_code ec; fs::is_directory(entry.path(), ec))
                    names.push_back(entry.path().filename().string());
            std::ranges::sort(names);
            for (auto const& name : names)
                if (!walk.enter(folder.path / name, folder.remote + "/" + name))
                    refused.push_back(folder.remote + "/" + name);
        }
        std::ranges::sort(refused);
        EXPECT_EQ(refused, (std::vector<std::string> { "./a/deep/top", "./a/to_b", "./b/up" }));
        if (order == WalkOrder::BreadthFirst)
            EXPECT_EQ(listed, (std::vector<std::string> { ".", "./a", "./b", "./a/deep" }));
        else
            EXPECT_EQ(listed, (std::vector<std::string> { ".", "./b", "./a", "./a/deep" }));
    }
}

TEST(BlockingPool, StartsThreadsOnlyForWaitingJobsAndNeverPastItsCap)
{
    // A runtime of the test's own, so that the count starts from nothing.
    runtime::Runtime rt;
    // Jobs one after the other find a thread idle: the pool starts at most one for them all.
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(rt.io(), rt.blocking([] { return 0; }), asio::use_future).get();
    std::size_t settled = rt.blocking_threads();
    for (int i = 0; i < 20; ++i)
        asio::co_spawn(rt.io(), rt.blocking([] { return 0; }), asio::use_future).get();
    EXPECT_LE(rt.blocking_threads(), settled + 1);

    // Three times the cap of jobs that all wait for one gate: the cap's worth run, the rest
    // wait their turn, and all of them finish once the gate opens.
    constexpr std::size_t kJobs = 3 * runtime::kBlockingThreads;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<std::size_t> running = 0;
    std::vector<std::future<void>> done;
    for (std::size_t i = 0; i < kJobs; ++i) {
        auto finished = std::make_shared<std::promise<void>>();
        done.push_back(finished->get_future());
        rt.post_blocking([&running, opened, finished] {
            ++running;
            opened.wait();
            finished->set_value();
        });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running < runtime::kBlockingThreads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(running.load(), runtime::kBlockingThreads);
    EXPECT_EQ(rt.blocking_threads(), runtime::kBlockingThreads);
    gate.set_value();
    for (auto& d : done)
        EXPECT_EQ(d.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(running.load(), kJobs);
}

// The lazy functions reach the library's own, with C variable argument lists passed on as
// they are; the test program links libcurl too, so both sides can be compared.
TEST(LazyFunction, CallsTheLibrarysFunctionWithAllItsArguments)
{
    EXPECT_EQ(kestrum::curl_version_info(CURLVERSION_NOW), ::curl_version_info(CURLVERSION_NOW));
    CURL* handle = kestrum::curl_easy_init();
    ASSERT_NE(handle, nullptr);
    int marker = 0;
    EXPECT_EQ(kestrum::curl_easy_setopt(handle, CURLOPT_PRIVATE, static_cast<void*>(&marker)), CURLE_OK);
    void* found = nullptr;
    EXPECT_EQ(kestrum::curl_easy_getinfo(handle, CURLINFO_PRIVATE, &found), CURLE_OK);
    EXPECT_EQ(found, &marker);
    kestrum::curl_easy_cleanup(handle);
}

TEST(LazyFunctionDeathTest, MissingLibraryEndsTheProcessAsTheLoaderWould)
{
    static constinit LazyFunction<int()> missing { "libkestrum-missing.so.0", "missing" };
    EXPECT_EXIT(missing(), testing::ExitedWithCode(127), "error while loading shared libraries: .*libkestrum-missing");
}
