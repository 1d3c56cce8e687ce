/*
 * Unit tests for the command table: exact name lookup, the text of argument-binding errors,
 * optional parameters, the upload-progress payload, and the reply given when an operation throws.
 * Most cases go through table_call, which hands a name and JSON argument text to the fixture
 * dispatcher and gets nullopt back for names the table does not handle. The throwing test skips
 * the table: it starts a Command for a local operation directly and waits on a promise that the
 * reply callback fills.
 */
#include "app/command_table.hpp"
#include "app/command_task.hpp"
#include "fixtures/command_call.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kestrum;

using kestrum::fixtures::RecordingApp;

namespace {

// The answer of one call; nullopt when the name is not handled.
std::optional<Reply> table_call(std::string command, std::string args)
{
    // Every case goes through this one dispatch call, so the cases differ only in the command name
    // and the argument text.
    return kestrum::fixtures::dispatch(command, args, nullptr, std::chrono::seconds(10));
}

// An operation that throws what it is told to: a std::exception with the text, or an int.
asio::awaitable<Result<std::string>> throwing_operation(std::string what)
{
    // An empty text picks the throw that is not a std::exception, so the test can check the
    // generic "unknown exception" answer.
    if (what.empty())
        throw 42;
    throw std::runtime_error(what);
    // The co_return makes the function a coroutine, so the throws above happen only when the
    // awaitable is run, not when it is created.
    co_return what;
}

}

TEST(CommandTable, NamesMatchExactly)
{
    // Each name is one step away from a real one: a missing letter, a different case, a trailing
    // space, or nothing at all. Lookup must neither trim nor fold case, and must answer nullopt
    // for all of them.
    for (char const* name : { "list_release", "List_releases", "list_releases ", "", "graceful_restar" })
        EXPECT_FALSE(table_call(name, "{}")) << name;
    // The message is built from the name exactly as it was asked for.
    EXPECT_EQ(not_found_text("list_release"), "Command list_release not found");
}

// Each expected text has the form "invalid args `key` for command `cmd`: cause". For example,
// 70000 is above the u16 limit of 65535 and -5 is below zero, so both give "invalid value" for
// port. A string or null gives "invalid type" instead.
TEST(CommandTable, BindingErrorsNameKeyCommandAndCause)
{
    struct Case {
        char const* command;
        char const* args;
        char const* error;
    } const cases[] = {
        { "get_device_info", R"({"host":"h","port":80})",
            "invalid args `useHttps` for command `get_device_info`: command get_device_info missing required key "
            "useHttps" },
        { "upload_zip_ftp", R"({"host":"h","port":70000})",
            "invalid args `port` for command `upload_zip_ftp`: invalid value: integer `70000`, expected u16" },
        { "upload_zip_ftp", R"({"host":"h","port":"2121"})",
            "invalid args `port` for command `upload_zip_ftp`: invalid type: string \"2121\", expected u16" },
        { "upload_zip_ftp", R"({"host":null})",
            "invalid args `host` for command `upload_zip_ftp`: invalid type: null, expected a string" },
        { "get_device_info", R"({"host":"h","port":-5,"useHttps":false})",
            "invalid args `port` for command `get_device_info`: invalid value: integer `-5`, expected u16" },
        { "get_device_info", R"({"host":"h","port":80,"useHttps":"yes"})",
            "invalid args `useHttps` for command `get_device_info`: invalid type: string \"yes\", expected a "
            "boolean" },
        // The log-in is one value of four keys, bound key by key; the flag and the remote base
        // that no operation uses are still checked where they stand.
        { "upload_file_ftp", R"({"host":"h","port":21,"username":"u"})",
            "invalid args `password` for command `upload_file_ftp`: command upload_file_ftp missing required key "
            "password" },
        { "upload_file_ftp", R"({"host":"h","port":21,"username":"u","password":"p","ssl":"yes","localPath":3})",
            "invalid args `ssl` for command `upload_file_ftp`: invalid type: string \"yes\", expected a boolean" },
        { "upload_directory_ftp", R"({"host":"h","port":21,"username":"u","password":"p","ssl":false,"localDir":"d"})",
            "invalid args `remoteBase` for command `upload_directory_ftp`: command upload_directory_ftp missing "
            "required key remoteBase" },
        // The first parameter that fails ends the binding; later ones are not read.
        { "upload_file_http", R"({"port":"x"})",
            "invalid args `host` for command `upload_file_http`: command upload_file_http missing required key "
            "host" },
    };
    for (auto const& c : cases) {
        auto reply = table_call(c.command, c.args);
        // A bound failure is still a reply from a known command, so the optional must be set and
        // only ok is false.
        ASSERT_TRUE(reply) << c.command;
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->body, c.error) << c.args;
    }
}

TEST(CommandTable, SkipReleaseElementsReadAsObjectsOrPairs)
{
    // The prefix holds every key that upload_zip_ftp binds before skipReleases, so any binding
    // error here can only come from the skip list.
    std::string const prefix = R"({"host":"h","port":21,"username":"u","password":"p","ssl":false,"zipPath":"z",)";
    struct Case {
        char const* skip;
        char const* inner; // nullptr: binding succeeds
    } const cases[] = {
        { R"("skipReleases":[{"id":"1","artist":"a","release":"b"},["c","d"]]})", nullptr },
        { R"("skipReleases":null})", nullptr },
        { R"("skipReleases":[{"artist":"a"}]})", "missing field `release`" },
        { R"("skipReleases":[{}]})", "missing field `artist`" },
        { R"("skipReleases":[["a"]]})", "invalid length 1, expected struct SkipRelease with 2 elements" },
        { R"("skipReleases":[["a","b","c"]]})", "invalid length 3, expected fewer elements in array" },
        { R"("skipReleases":[5]})", "invalid type: integer `5`, expected struct SkipRelease" },
        { R"("skipReleases":[{"artist":1,"release":"b"}]})", "invalid type: integer `1`, expected a string" },
    };
    // A case with no inner text may still fail later, for example when it reaches the network. The
    // check is therefore only that the body does not start with the binding prefix.
    for (auto const& c : cases) {
        auto reply = table_call("upload_zip_ftp", prefix + c.skip);
        ASSERT_TRUE(reply);
        std::string const binding = "invalid args `skipReleases` for command `upload_zip_ftp`: ";
        // An element is read either as an object with artist and release, or as an array of
        // exactly two strings. One element or three elements give different length errors.
        if (c.inner)
            EXPECT_EQ(reply->body, binding + c.inner) << c.skip;
        else
            EXPECT_FALSE(reply->body.starts_with(binding)) << c.skip << " -> " << reply->body;
    }
}

TEST(CommandTable, OptionalParametersAcceptMissingAndNull)
{
    // A key that is left out and a key set to null must both bind. Success here only means that
    // the body does not start with "invalid args".
    for (char const* args : { R"({"host":"h"})", R"({"host":"h","catalogPort":null,"useHttps":null,"search":null})" }) {
        auto reply = table_call("list_releases", args);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->body.starts_with("invalid args")) << args << " -> " << reply->body;
    }
}

TEST(UploadProgress, PayloadKeepsKeyOrderAndDoesNotClamp)
{
    // RecordingApp keeps each event as its name, a space, and the JSON payload.
    auto app = std::make_shared<RecordingApp>();
    // Zero of zero must give progress 0.0 rather than a division error.
    emit_progress(app, "Artist/Album", 0, 0);
    // 150 transferred of 100 total gives 1.5 and is not clamped to 1.0. Keys come out in the fixed
    // order file, progress, total_bytes, transferred_bytes.
    emit_progress(app, "Artist/Album", 150, 100);
    auto events = app->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        events[0], R"(upload-progress {"file":"Artist/Album","progress":0.0,"total_bytes":0,"transferred_bytes":0})");
    EXPECT_EQ(events[1],
        R"(upload-progress {"file":"Artist/Album","progress":1.5,"total_bytes":100,"transferred_bytes":150})");
    // With no app to send to, the call must simply do nothing.
    emit_progress(nullptr, "x", 1, 2); // no page: not an error
}

TEST(CommandTable, AnOperationThatThrowsIsStillAnswered)
{
    struct Case {
        char const* args;
        char const* error;
    } const cases[] = {
        { R"({"what":"disk on fire"})", "Command throwing_operation failed: disk on fire" },
        { R"({"what":""})", "Command throwing_operation failed: unknown exception" },
    };
    for (auto const& c : cases) {
        // The promise is shared because the callback is copied into the Invocation. Its set_value
        // is what makes the future ready.
        auto answered = std::make_shared<std::promise<Reply>>();
        auto future = answered->get_future();
        Invocation inv { "throwing_operation", c.args, fixtures::test_context(),
            [answered](Reply reply) { answered->set_value(std::move(reply)); } };
        // The one key names the operation's single parameter, bound from the "what" field of the
        // arguments.
        std::vector<command_task::Key> const keys = { "what" };
        command_task::Command<&throwing_operation>::start(std::move(inv), keys);
        // A bounded wait turns a reply that never comes into a test failure instead of a hang.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.args;
        Reply reply = future.get();
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.body, c.error);
    }
}
