// Archive previews and the archive size through kestrum-command, the real command table,
// with TMPDIR pointed at a folder of the test's own so that leftovers can be seen.

#include "base/tempdir.hpp"
#include "fixtures/command_runner.hpp"
#include "fixtures/ftp_test_support.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/zip_fixtures.hpp"
#include "fixtures/zip_writer.hpp"
#include "prepare/archive_prepare.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace kestrum {
namespace {

    using fixtures::ZipFixtures;
    namespace fs = std::filesystem;

    using fixtures::CommandRun;

    class ArchivePreview : public ::testing::Test {
    protected:
        void SetUp() override
        {
            tmp_ = base_ / "tmp";
            fs::create_directories(tmp_);
        }

        // `limit` wraps the command in prlimit, e.g. "--nofile=1024:1024".
        CommandRun command(std::string const& name, nlohmann::json const& args, std::string const& limit = {})
        {
            auto prefix = limit.empty() ? std::vector<std::string> {} : std::vector<std::string> { "prlimit", limit };
            auto run = fixtures::run_command(name, args.dump(), tmp_, base_, prefix);
            EXPECT_EQ(run.exit_code, 0) << name;
            return run;
        }

        CommandRun preview(fs::path const& zip)
        {
            auto run = command("ftp_zip_release_preview", { { "zipPath", zip.string() } });
            // Whatever the outcome, the temporary folder is gone when the command has answered.
            EXPECT_TRUE(fs::is_empty(tmp_)) << zip;
            return run;
        }

        fixtures::Sandbox sandbox_;
        fs::path base_ = sandbox_.path();
        fs::path tmp_;
    };

    fs::path release(std::string const& name) { return ZipFixtures::dir() / "releases" / name; }

    std::string ok(nlohmann::json const& answer) { return "ok " + answer.dump() + "\n"; }

    TEST_F(ArchivePreview, NamesASingleReleaseFromTheArchiveName)
    {
        struct Case {
            char const* archive;
            nlohmann::json answer;
        } const cases[] = {
            { "Harbour - Low Tide.zip", { { { "artist", "Harbour" }, { "release", "Low Tide" } } } },
            { "Low Tide.zip", { { { "artist", "Unknown" }, { "release", "Low Tide" } } } },
        };
        for (auto const& c : cases) {
            auto run = preview(release(c.archive));
            EXPECT_EQ(run.out, ok(c.answer)) << c.archive;
            EXPECT_NE(
                run.err.find("ZIP chosen for transfer (preview): " + release(c.archive).string()), std::string::npos)
                << run.err;
        }
        auto run = preview(ZipFixtures::dir() / "empty.zip");
        EXPECT_EQ(run.out, ok({ { { "artist", "Unknown" }, { "release", "empty" } } }));
    }

    // The release folders of a two_level archive in the order the file system lists them
    // after an unpacking of our own.
    std::vector<std::string> listing_order(fs::path const& zip, fs::path const& scratch)
    {
        fs::create_directories(scratch);
        EXPECT_TRUE(prepare::extract_zip_ftp(zip, scratch));
        std::vector<std::string> names;
        for (auto const& item : fs::directory_iterator(scratch))
            if (item.is_directory())
                names.push_back(item.path().filename().string());
        return names;
    }

    TEST_F(ArchivePreview, GivesOnePreviewPerReleaseFolderNamedByTheArchive)
    {
        struct Case {
            char const* archive;
            char const* artist;
            std::vector<std::string> releases;
        } const cases[] = {
            { "Harbour.zip", "Harbour", { "High Tide", "Low Tide" } },
            // A Mac archive's __MACOSX folder is a folder like any other.
            { "Mac Release.zip", "Mac Release", { "Low Tide", "__MACOSX" } },
            // Info-ZIP's unflagged UTF-8 name arrives as it was typed, not read as code page 437.
            { "Nordlys.zip", "Nordlys", { "\u00dcn\u00ef Album" } },
        };
        for (auto const& c : cases) {
            auto order = listing_order(release(c.archive), base_ / "scratch" / c.archive);
            auto sorted = order;
            std::sort(sorted.begin(), sorted.end());
            ASSERT_EQ(sorted, c.releases);
            nlohmann::json answer = nlohmann::json::array();
            for (auto const& name : order)
                answer.push_back({ { "artist", c.artist }, { "release", name } });
            EXPECT_EQ(preview(release(c.archive)).out, ok(answer)) << c.archive;
        }
    }

    TEST_F(ArchivePreview, FailsWithoutLeavingATemporaryFolder)
    {
        auto run = preview(release("Damaged.zip"));
        EXPECT_EQ(run.out, "err \"Write file: invalid Zip archive: Invalid checksum\"\n");
        run = preview(ZipFixtures::dir() / "traversal.zip");
        EXPECT_EQ(run.out, "err \"ZIP entry path traversal (..) is not allowed\"\n");

        // A folder is refused before anything is logged.
        run = preview(ZipFixtures::dir() / "releases");
        EXPECT_EQ(run.out, "err \"ZIP path is not a file\"\n");
        EXPECT_EQ(run.err.find("ZIP chosen"), std::string::npos) << run.err;
    }

    TEST_F(ArchivePreview, ArchiveDeeperThanTheDescriptorLimitLeavesNoTemporaryFolder)
    {
        auto zip = release("deep.zip").string();
        fixtures::ClosedPort refusing;
        struct Case {
            char const* command;
            nlohmann::json args;
            char const* answer; // empty: not looked at here
        } const cases[] = {
            { "ftp_zip_release_preview", { { "zipPath", zip } }, R"(ok [{"artist":"deep","release":"deepdeep"}])" },
            { "upload_zip_ftp",
                { { "host", "127.0.0.1" }, { "port", refusing.port() }, { "username", "marrowdene" },
                    { "password", "1234" }, { "ssl", false }, { "zipPath", zip } },
                R"(err "Connection error: Failed to connect")" },
            { "upload_zip_http",
                { { "host", "127.0.0.1" }, { "port", refusing.port() }, { "useHttps", false },
                    { "transferCode", "1234" }, { "zipPath", zip } },
                "" },
        };
        for (auto const& c : cases) {
            auto run = command(c.command, c.args, "--nofile=1024:1024");
            if (*c.answer) {
                EXPECT_EQ(run.out, std::string(c.answer) + "\n") << c.command << "\n" << run.err;
            }
            EXPECT_TRUE(fs::is_empty(tmp_)) << c.command;
            EXPECT_EQ(run.err.find("Failed to remove temporary folder"), std::string::npos) << run.err;
            // A leftover this deep is beyond fs::remove_all under the same limit.
            ASSERT_TRUE(remove_tree(tmp_));
            fs::create_directories(tmp_);
        }
    }

    TEST_F(ArchivePreview, SizeCommandAnswersTheUnpackedTotal)
    {
        auto run = command("get_zip_uncompressed_size", { { "zipPath", (ZipFixtures::dir() / "sizes.zip").string() } });
        EXPECT_EQ(run.out, "ok 600\n");
        run = command("get_zip_uncompressed_size", { { "zipPath", (ZipFixtures::dir() / "x.zip").string() } });
        EXPECT_EQ(run.out, "err \"Invalid ZIP: invalid Zip archive: Could not find central directory end\"\n");
    }

    // ---- the disk and the temporary folders ----------------------------------------------

    // A listening socket on loopback that is never accepted from: a command that connected
    // would leave a connection in its queue.
    class Listener {
    public:
        Listener()
        {
            fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            sockaddr_in addr {};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof addr;
            if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_.get(), 8) != 0
                || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
                throw std::runtime_error("no listener");
            port_ = ntohs(addr.sin_port);
        }
        std::uint16_t port() const { return port_; }
        bool reached() const { return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)).valid(); }

    private:
        UniqueFd fd_;
        std::uint16_t port_ = 0;
    };

    // A file system of `mib` MiB mounted at `at` while it lives (root only).
    class SmallDisk {
    public:
        SmallDisk(fs::path at, int mib)
            : at_(std::move(at))
        {
            fs::create_directories(at_);
            auto options = "size=" + std::to_string(mib) + "m,mode=0700";
            mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        }
        ~SmallDisk()
        {
            if (mounted_)
                ::umount2(at_.c_str(), MNT_DETACH);
        }
        bool mounted() const { return mounted_; }
        std::uint64_t size() const { return stat().f_blocks * stat().f_frsize; }
        std::uint64_t used() const { return (stat().f_blocks - stat().f_bfree) * stat().f_frsize; }

    private:
        struct statvfs stat() const
        {
            struct statvfs st { };
            ::statvfs(at_.c_str(), &st);
            return st;
        }
        fs::path at_;
        bool mounted_ = false;
    };

    // The most space in use on `disk`, sampled for as long as `work` runs. The sampler yields
    // between samples, so that on a loaded machine it does not starve the command it watches.
    std::uint64_t peak_use(SmallDisk const& disk, std::function<void()> const& work)
    {
        std::atomic<bool> done = false;
        std::uint64_t peak = 0;
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak, disk.used());
                std::this_thread::yield();
            }
        });
        work();
        done = true;
        sampler.join();
        return peak;
    }

    // 1,000 entries of 1 GiB each, all sharing one record of 1 MiB of deflate data.
    void write_bomb(fs::path const& path)
    {
        auto zeros = fixtures::deflated_zeros(1024);
        fixtures::ZipWriter zip;
        auto record = zip.record("bomb/0000.bin", 8, zeros.data, zeros.crc, 1u << 30);
        for (int i = 0; i < 1000; ++i)
            zip.entry("bomb/" + std::to_string(i) + ".bin", record);
        zip.write(path);
    }

    TEST_F(ArchivePreview, ArchiveLargerThanTheDiskFailsBeforeFillingIt)
    {
        SmallDisk disk(base_ / "small", 8);
        if (!disk.mounted())
            GTEST_SKIP() << "mounting a tmpfs needs root";
        auto zip = base_ / "bomb.zip";
        write_bomb(zip);
        Listener device;
        struct Case {
            char const* command;
            nlohmann::json args;
        } const cases[] = {
            { "ftp_zip_release_preview", { { "zipPath", zip.string() } } },
            { "upload_zip_ftp",
                { { "host", "127.0.0.1" }, { "port", device.port() }, { "username", "marrowdene" },
                    { "password", "1234" }, { "ssl", false }, { "zipPath", zip.string() } } },
            { "upload_zip_http",
                { { "host", "127.0.0.1" }, { "port", device.port() }, { "useHttps", false }, { "transferCode", "1234" },
                    { "zipPath", zip.string() } } },
        };
        for (auto const& c : cases) {
            fixtures::CommandRun run;
            auto peak = peak_use(
                disk, [&] { run = fixtures::run_command(c.command, c.args.dump(), base_ / "small", base_); });
            EXPECT_EQ(run.out, "err \"Write file: No space left on device\"\n") << c.command << "\n" << run.err;
            EXPECT_LE(peak, disk.size() / 4) << c.command;
            EXPECT_TRUE(fs::is_empty(base_ / "small")) << c.command;
            EXPECT_FALSE(device.reached()) << c.command;
        }
    }

    TEST_F(ArchivePreview, PreviewKeepsOnlyWhatItsAnswerReads)
    {
        SmallDisk disk(base_ / "small", 64);
        if (!disk.mounted())
            GTEST_SKIP() << "mounting a tmpfs needs root";
        // 48 MiB of scans and of untagged audio, which the whole unpacking would write.
        auto zeros = fixtures::deflated_zeros(24);
        fixtures::ZipWriter writer;
        writer.file("Album/scan.tif", 8, zeros.data, zeros.crc, 24u << 20);
        writer.file("Album/01.mp3", 8, zeros.data, zeros.crc, 24u << 20);
        auto zip = base_ / "Harbour - Low Tide.zip";
        writer.write(zip);
        fixtures::CommandRun run;
        auto peak = peak_use(disk, [&] {
            run = fixtures::run_command("ftp_zip_release_preview",
                nlohmann::json { { "zipPath", zip.string() } }.dump(), base_ / "small", base_);
        });
        EXPECT_EQ(run.out, ok({ { { "artist", "Harbour" }, { "release", "Album" } } })) << run.err;
        // The untagged file is written once to read its tags and emptied at once.
        EXPECT_LE(peak, (24u << 20) + (4u << 20));
        EXPECT_TRUE(fs::is_empty(base_ / "small"));
    }

    // A started kestrum-command that is not waited for.
    struct Running {
        pid_t pid = -1;
        // The signal that ended it, or -1.
        int wait_signal()
        {
            int status = 0;
            ::waitpid(pid, &status, 0);
            return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        }
    };

    // Waits for the next temporary folder to appear in `tmpdir`.
    class FolderWatch {
    public:
        explicit FolderWatch(fs::path tmpdir)
            : tmpdir_(std::move(tmpdir))
            , fd_(::inotify_init1(IN_CLOEXEC))
        {
            ::inotify_add_watch(fd_.get(), tmpdir_.c_str(), IN_CREATE);
        }
        fs::path next()
        {
            auto name = next_event([](inotify_event const& event) {
                return (event.mask & IN_ISDIR) && std::string_view(event.name).starts_with("kestrum-");
            });
            return name.empty() ? fs::path() : tmpdir_ / name;
        }
        // Waits until `count` entries have been made inside `folder`; false when they do not
        // come. What was made before the watch is counted by looking, so an entry made
        // meanwhile may count twice: the count is a sign of progress, not a measure.
        bool made_in(fs::path const& folder, std::size_t count)
        {
            int watch = ::inotify_add_watch(fd_.get(), folder.c_str(), IN_CREATE);
            std::error_code ec;
            std::size_t made = 0;
            for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                ++made;
            while (made < count) {
                if (next_event([&](inotify_event const& event) { return event.wd == watch; }).empty())
                    return false;
                ++made;
            }
            return true;
        }

    private:
        // The name in the first event that `wanted` takes; empty when none comes.
        template<typename Wanted> std::string next_event(Wanted wanted)
        {
            alignas(inotify_event) char buffer[4096];
            for (;;) {
                // A minute is no measure of anything: it only keeps a broken run from hanging.
                pollfd p { fd_.get(), POLLIN, 0 };
                if (::poll(&p, 1, 60'000) != 1)
                    return {};
                ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
                for (ssize_t at = 0; at < n;) {
                    auto* event = reinterpret_cast<inotify_event*>(buffer + at);
                    at += sizeof(inotify_event) + event->len;
                    if (event->len > 0 && wanted(*event))
                        return event->name;
                }
            }
        }

        fs::path tmpdir_;
        UniqueFd fd_;
    };

    // An archive whose preview takes a while: many entries, all sharing one empty record.
    fs::path slow_archive(fs::path const& base)
    {
        auto zip = base / "slow.zip";
        fixtures::ZipWriter writer;
        auto record = writer.record("slow/0", 0, "", 0, 0);
        for (int i = 0; i < 65000; ++i)
            writer.entry("slow/" + std::to_string(i), record);
        writer.write(zip);
        return zip;
    }

    fs::path lock_of(fs::path folder)
    {
        folder += ".lock";
        return folder;
    }

    // A preview of the archive, started once its temporary folder is there.
    struct StartedPreview {
        Running running;
        fs::path folder;
    };
    StartedPreview start_preview(fs::path const& zip, FolderWatch& watch, fs::path const& tmpdir)
    {
        StartedPreview preview;
        preview.running.pid = fixtures::start_command("ftp_zip_release_preview",
            nlohmann::json { { "zipPath", zip.string() } }.dump(), tmpdir, "/dev/null", "/dev/null");
        EXPECT_GT(preview.running.pid, 0);
        preview.folder = watch.next();
        EXPECT_FALSE(preview.folder.empty());
        return preview;
    }

    // SIGTERM while the unpacking writes: the removal stops the writer first, so that nothing
    // it adds afterwards keeps the folder or its lock in place.
    TEST_F(ArchivePreview, SigtermDuringAnUnpackingRemovesItsFolderAndLock)
    {
        fixtures::ZipWriter writer;
        for (int i = 0; i < 40000; ++i)
            writer.stored("many/" + std::to_string(i) + ".txt", "x");
        auto zip = base_ / "many.zip";
        writer.write(zip);
        FolderWatch watch(tmp_);
        auto preview = start_preview(zip, watch, tmp_);
        // The unpacking has begun: its first folder is there, and files follow at once.
        ASSERT_TRUE(watch.made_in(preview.folder, 1));
        ::kill(preview.running.pid, SIGTERM);
        EXPECT_EQ(preview.running.wait_signal(), SIGTERM);
        EXPECT_FALSE(fs::exists(preview.folder));
        EXPECT_FALSE(fs::exists(lock_of(preview.folder)));
        EXPECT_TRUE(fs::is_empty(tmp_));
    }

    TEST_F(ArchivePreview, NextStartRemovesWhatAnEndedRunLeftAndNothingInUse)
    {
        auto zip = slow_archive(base_);
        FolderWatch watch(tmp_);
        // A run that crashed: killed without a chance to clean up.
        auto crashed = start_preview(zip, watch, tmp_);
        ::kill(crashed.running.pid, SIGKILL);
        crashed.running.wait_signal();
        ASSERT_TRUE(fs::exists(crashed.folder));
        // A second instance still at work, held still so that it cannot finish before the
        // sweep has looked at its folder; its lock stays held meanwhile.
        auto busy = start_preview(zip, watch, tmp_);
        ::kill(busy.running.pid, SIGSTOP);

        // Any run of the program starts with the sweep.
        auto run = command("get_zip_uncompressed_size", { { "zipPath", (ZipFixtures::dir() / "sizes.zip").string() } });
        EXPECT_EQ(run.out, "ok 600\n");
        EXPECT_FALSE(fs::exists(crashed.folder));
        EXPECT_FALSE(fs::exists(lock_of(crashed.folder)));
        EXPECT_TRUE(fs::exists(busy.folder));
        EXPECT_TRUE(fs::exists(lock_of(busy.folder)));

        ::kill(busy.running.pid, SIGTERM);
        ::kill(busy.running.pid, SIGCONT);
        EXPECT_EQ(busy.running.wait_signal(), SIGTERM);
        EXPECT_TRUE(fs::is_empty(tmp_));
    }

}
}
