/*
 * Turns each command name the page can call into a starter for one operation, and hands each
 * incoming invocation to the matching starter. table() builds its entries once, each through
 * command<Fn>, which checks the key list against the operation's parameters and keeps the list in
 * one shared vector. dispatch_command finds an entry by name and calls its starter, which spawns
 * the operation as a task on the invocation's runtime. program_context creates the runtime, the
 * FTP I/O thread and the HTTP engine on its first call, and every call returns a Context pointing
 * at those same three objects. The KeyBinding specialisation lets an ftp::FtpLogin parameter take
 * four consecutive keys.
 */
#include "app/command_table.hpp"

#include "app/command_task.hpp"
#include "device/catalog_api.hpp"
#include "device/http_upload.hpp"
#include "discovery/commands.hpp"
#include "ftp/ftp_single_file.hpp"
#include "ftp/ftp_upload.hpp"
#include "http/engine.hpp"
#include "prepare/archive_prepare.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kestrum::command_task {

// The log-in of the FTP commands, from the page's keys "host", "port", "username" and
// "password".
template<>
struct KeyBinding<ftp::FtpLogin> : RecordBinding<ftp::FtpLogin, &ftp::FtpLogin::host, &ftp::FtpLogin::port,
                                       &ftp::FtpLogin::username, &ftp::FtpLogin::password> {
};

}

namespace kestrum {

namespace {

    using command_task::Command;
    using command_task::ignored;
    using command_task::Key;
    using namespace device;

    // Fails at table build time, not at compile time, when an entry's key list does not fit its
    // operation.
    template<auto Fn> std::function<void(Invocation)> command(std::vector<Key> keys)
    {
        // Keys made with ignored<T>() carry a check and bind nothing, so only the others are
        // counted; upload_zip_ftp lists seven keys, one of them ignored, so its parameters must
        // bind exactly six.
        std::size_t bound = std::count_if(keys.begin(), keys.end(), [](Key const& k) { return !k.check; });
        // A table entry that does not match its operation is a fault of the table itself.
        if (bound != Command<Fn>::key_count)
            throw std::logic_error("command table: wrong number of keys");
        // One const vector shared by every copy of the returned function; Command<Fn>::start takes
        // it by reference, and the captured pointer keeps it alive as long as the table holds the
        // entry.
        auto shared = std::make_shared<std::vector<Key> const>(std::move(keys));
        return [shared](Invocation inv) { Command<Fn>::start(std::move(inv), *shared); };
    }

    struct Entry {
        std::string_view name;
        std::function<void(Invocation)> start;
    };

    std::vector<Entry> const& table()
    {
        // Built on the first call only; if a command<> call throws, the static stays uninitialised
        // and the next call tries again.
        static std::vector<Entry> const entries = {
            { "list_releases",
                command<&list_releases>({ "host", "catalogPort", "useHttps", "transferCode", "search" }) },
            { "remove_release",
                command<&remove_release>(
                    { "host", "catalogPort", "useHttps", "transferCode", "id", "artist", "release" }) },
            { "api_disconnect", command<&api_disconnect>({ "host", "catalogPort", "useHttps", "transferCode" }) },
            { "upload_zip_ftp",
                command<&ftp::upload_zip_ftp>(
                    { "host", "port", "username", "password", ignored<bool>("ssl"), "zipPath", "skipReleases" }) },
            { "discover_device", command<&discover_device>({}) },
            { "get_device_info", command<&get_device_info>({ "host", "port", "useHttps" }) },
            { "upload_zip_http", command<&upload_zip_http>({ "host", "port", "useHttps", "transferCode", "zipPath" }) },
            { "upload_file_ftp",
                command<&ftp::upload_file_ftp>(
                    { "host", "port", "username", "password", ignored<bool>("ssl"), "localPath", "remotePath" }) },
            { "upload_file_http",
                command<&upload_file_http>(
                    { "host", "port", "useHttps", "transferCode", "localPath", "artist", "album", "isAudio" }) },
            { "get_device_storage",
                command<&get_device_storage>({ "host", "catalogPort", "useHttps", "transferCode" }) },
            { "upload_directory_ftp",
                command<&ftp::upload_directory_ftp>({ "host", "port", "username", "password", ignored<bool>("ssl"),
                    "localDir", ignored<std::string>("remoteBase") }) },
            { "upload_directory_http",
                command<&upload_directory_http>(
                    { "host", "port", "useHttps", "transferCode", "localDir", "remoteBase" }) },
            { "ftp_zip_release_preview", command<&prepare::ftp_zip_release_preview>({ "zipPath" }) },
            { "get_directory_upload_size", command<&prepare::get_directory_upload_size>({ "localPath" }) },
            { "get_zip_uncompressed_size", command<&prepare::get_zip_uncompressed_size>({ "zipPath" }) },
            { "ftp_upload_release_preview",
                command<&prepare::ftp_upload_release_preview>({ "localDir", "structure" }) },
            { "detect_folder_structure_cmd", command<&prepare::detect_folder_structure_cmd>({ "localDir" }) },
        };
        return entries;
    }

}

Context program_context(AppHandle app)
{
    // Started by the first call and never stopped: tasks and sessions still running at exit
    // are abandoned, not joined.
    static auto* workers = new runtime::Runtime;
    static auto* ftp_io = new runtime::IoThread;
    // Declared after workers, so the runtime it is given already exists when the engine is built.
    static auto* engine = new http::Engine(*workers);
    // Limits are left at their defaults; only the app handle differs from one call to the next.
    return Context { .runtime = workers, .ftp_io = ftp_io, .http = engine, .limits = {}, .app = std::move(app) };
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

bool dispatch_command(Invocation invocation)
{
    // Runs on the main thread and never blocks: everything but the restart becomes a task.
    if (invocation.command == "graceful_restart") {
        // Answered here and reported as handled, so the caller does not also reject the call as
        // not found.
        if (!invocation.context.app) {
            invocation.reply(Reply { false, "no application handle" });
            return true;
        }
        // The restart is asked for on the main thread itself, before the table is searched.
        invocation.context.app->restart();
    }
    // Linear search in table order; the first entry whose name matches takes the invocation.
    for (auto const& entry : table()) {
        if (entry.name == invocation.command) {
            // start only spawns the task and returns, so this call does not wait for the
            // operation.
            entry.start(std::move(invocation));
            return true;
        }
    }
    // reply has not been called; the caller answers with not_found_text().
    return false;
}

}
