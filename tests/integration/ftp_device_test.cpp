// The substitute device's FTP service: the page's log-in (user "marrowdene", the transfer
// code as password), uploads below its storage folder and into its catalog.

#include "base/tempdir.hpp"
#include "fixtures/command_runner.hpp"
#include "fixtures/device_process.hpp"
#include "fixtures/ftp_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace kestrum;
namespace fs = std::filesystem;
using fixtures::pattern_bytes;
using fixtures::write_file;

bool have_pyftpdlib() { return std::system("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") == 0; }

class DeviceFtpService : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_pyftpdlib())
            GTEST_SKIP() << "python3-pyftpdlib is not installed (scripts/packages/ftp-test.txt)";
        sandbox_.emplace(std::move(*TempDir::create()));
        fs::create_directories(base() / "tmp");
        device_.emplace(
            R"("code":"4821","ftp_auth_failed_delay":0,"seen_log":")" + seen_log().string() + R"(")", "ftp_service");
        port_ = device_->ftp_port();
        ASSERT_NE(port_, 0);
    }

    fs::path base() const { return sandbox_->path(); }
    fs::path storage() const { return device_->dir() / "storage"; }
    fs::path seen_log() const { return base() / "seen.log"; }

    fixtures::CommandRun upload(fs::path const& dir, std::string const& code) const
    {
        return fixtures::run_command("upload_directory_ftp",
            R"({"host":"127.0.0.1","port":)" + std::to_string(port_) + R"(,"username":"marrowdene","password":")" + code
                + R"(","ssl":false,"localDir":")" + dir.string() + R"(","remoteBase":"x"})",
            base() / "tmp", base());
    }

    std::optional<TempDir> sandbox_;
    std::optional<kestrum::fixtures::DeviceProcess> device_;
    std::uint16_t port_ = 0;
};

TEST_F(DeviceFtpService, UploadsLandInStorageAndInTheCatalog)
{
    auto a = pattern_bytes(120000, 21), b = pattern_bytes(4000, 22);
    write_file(base() / "local/Artist/First/01.flac", a);
    write_file(base() / "local/Artist/Second/cover.jpg", b);

    auto r = upload(base() / "local/Artist", "4821");
    EXPECT_EQ(r.answer, R"(ok "Upload successful")") << r.err;
    EXPECT_EQ(fixtures::read_file(storage() / "Artist/First/01.flac"), a);
    EXPECT_EQ(fixtures::read_file(storage() / "Artist/Second/cover.jpg"), b);
    auto seen = fixtures::read_file(seen_log());
    EXPECT_THAT(seen, ::testing::HasSubstr(R"("artist": "Artist", "release": "First")"));
    EXPECT_THAT(seen, ::testing::HasSubstr(R"("artist": "Artist", "release": "Second")"));
    // The code is the password; it must not turn up in what the device recorded.
    EXPECT_THAT(seen, ::testing::Not(::testing::HasSubstr("4821")));

    // Again: every folder exists now, and this server's "550 File exists." draws no line.
    r = upload(base() / "local/Artist", "4821");
    EXPECT_EQ(r.answer, R"(ok "Upload successful")") << r.err;
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("[FTP]")));
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("4821")));
}

TEST_F(DeviceFtpService, WrongCodeFailsTheLogin)
{
    write_file(base() / "local/Album/01.flac", "x");
    auto r = upload(base() / "local/Album", "0000");
    EXPECT_EQ(r.answer, R"(err "Connection error: Failed to login")");
    EXPECT_TRUE(fs::is_empty(storage()));
}

}
