// Hosts that are neither an address nor a plain host name, such as a reply on the LAN could
// hand the page: no HTTP or FTP command contacts anything with them, and each answers as it
// does for a host that it cannot reach.

#include "fixtures/command_call.hpp"
#include "fixtures/device_process.hpp"
#include "fixtures/ftp_test_support.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/scripted_ftp_server.hpp"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kestrum;
using namespace kestrum::fixtures;

TEST(DeviceHost, HostsThatCarryMoreThanAHostReachNothing)
{
    // A listener on loopback that accepts nothing: a connection that reaches it stays in its
    // queue, where poll sees it.
    int listener = fixtures::ScriptedFtpServer::make_listener("127.0.0.1", 0);
    ASSERT_GE(listener, 0);
    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
    std::string const port = std::to_string(ntohs(bound.sin_port));

    Sandbox sandbox;
    auto folder = sandbox.path() / "Album";
    fixtures::write_file(folder / "01.flac", "abc");
    auto zip = sandbox.path() / "Album.zip";
    fixtures::make_zip(zip, folder);

    struct HostCase {
        std::string host;
        // How the URL of a request forms: a URL that does not form is a builder error.
        bool url_forms;
    };
    HostCase const hosts[] = {
        // User information, the listener's port and a path, the device's own cut off as a query.
        { "x@127.0.0.1:" + port + "/api/releases/remove?", true },
        // The listener's port, the rest cut off as a fragment.
        { "localhost:" + port + "/#", true },
        // The system's resolver reads an address up to the space, so FTP would reach it.
        { "127.0.0.1 x", false },
        { "[::1]", true },
    };
    struct CommandCase {
        char const* name;
        // The arguments after the host.
        std::string args;
        // The request's path and the port of HTTP commands; empty for FTP commands.
        std::string http_path;
    };
    std::string const http_login = R"("port":8080,"useHttps":false,"transferCode":"1234")";
    std::string const catalog = R"("catalogPort":8080,"useHttps":false,"transferCode":"1234")";
    std::string const ftp_login = R"("port":)" + port + R"(,"username":"marrowdene","password":"1234","ssl":false)";
    std::string const file = json_text((folder / "01.flac").string());
    std::string const dir = json_text(folder.string());
    std::string const archive = json_text(zip.string());
    CommandCase const commands[] = {
        { "list_releases", catalog, ":8080/api/releases" },
        { "get_device_storage", catalog, ":8080/api/storage" },
        { "remove_release", catalog + R"(,"artist":"a","release":"b")", ":8080/api/releases/remove" },
        { "api_disconnect", catalog, ":8080/api/disconnect" },
        { "get_device_info", R"("port":8080,"useHttps":false)", ":8080/api/info" },
        { "upload_file_http", http_login + R"(,"localPath":)" + file + R"(,"artist":"a","album":"b","isAudio":true)",
            ":8080/api/upload" },
        { "upload_directory_http", http_login + R"(,"localDir":)" + dir + R"(,"remoteBase":"a")", ":8080/api/upload" },
        { "upload_zip_http", http_login + R"(,"zipPath":)" + archive, ":8080/api/upload" },
        { "upload_file_ftp", ftp_login + R"(,"localPath":)" + file + R"(,"remotePath":"a.flac")", "" },
        { "upload_directory_ftp", ftp_login + R"(,"localDir":)" + dir + R"(,"remoteBase":"a")", "" },
        { "upload_zip_ftp", ftp_login + R"(,"zipPath":)" + archive, "" },
    };
    for (auto const& h : hosts) {
        for (auto const& c : commands) {
            std::string expected = c.http_path.empty() ? "err Connection error: Failed to connect"
                : h.url_forms ? "err error sending request for url (http://" + h.host + c.http_path + ")"
                              : "err builder error";
            auto reply = call(c.name, "{\"host\":" + json_text(h.host) + "," + c.args + "}");
            EXPECT_EQ(shown(reply), expected) << c.name << " with " << h.host;
            pollfd reached { listener, POLLIN, 0 };
            EXPECT_EQ(::poll(&reached, 1, 0), 0) << c.name << " with " << h.host << " reached the listener";
        }
    }
    ::close(listener);
}

}
