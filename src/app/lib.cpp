/*
 * Maps each command name the page can call to a coroutine operation, and runs each call as one
 * task that answers it. command<Fn> captures a fixed array of key names, table() holds one entry
 * per name, and dispatch_command hands a matching invocation to that entry's starter, which spawns
 * Command<Fn>::task on the runtime. The task reads the arguments as a JSON object and binds each
 * parameter in signature order from the next key name; an AppHandle parameter gets the
 * invocation's app without using a key. It then awaits the operation and replies once: the error
 * text on a failed binding or a failed result, "null" for a void value, JSON otherwise.
 */
#include "app/lib.hpp"

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "discovery/commands.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/ftp_upload.hpp"
#include "http/catalog_api.hpp"
#include "http/http_upload.hpp"
#include "prepare/archive_prepare.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>

namespace kestrum {

namespace {

    // Used for every successful result except a WrittenList moved in, which the overload below
    // takes instead.
    template<typename T> std::string answer_json(T const& value) { return json::write(value); }
    // A list held as its writing is handed over as it is, not copied.
    template<typename T> std::string answer_json(json::WrittenList<T>&& list) { return std::move(list.text); }

    std::string binding_error(std::string_view key, std::string_view command, std::string_view inner)
    {
        // With the key port and the command get_device_info this gives "invalid args `port` for
        // command `get_device_info`: " followed by the inner text.
        return "invalid args `" + std::string(key) + "` for command `" + std::string(command)
            + "`: " + std::string(inner);
    }

    // Binds one parameter from the call's arguments by the rules the page relies on: a missing
    // key is absent for an optional parameter and an error for a required one; everything
    // else must read as the parameter's type.
    template<typename T>
    Result<T> bind_one(std::vector<json::Member> const& args, std::string_view key, std::string_view command)
    {
        // A key given twice binds its last value.
        auto value = std::find_if(args.rbegin(), args.rend(), [&](json::Member const& m) { return m.key == key; });
        // A missing required key gives, for id in remove_release, "invalid args `id` for command
        // `remove_release`: command remove_release missing required key id".
        if (value == args.rend()) {
            // An absent key gives an empty optional rather than an error.
            if constexpr (json::is_optional_v<T>)
                return T {};
            else
                return fail(binding_error(
                    key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
        }
        // read_text parses the member's raw JSON text as T, and its error is wrapped with the key
        // and the command.
        auto bound = json::read_text<T>(value->text);
        if (!bound)
            return fail(binding_error(key, command, bound.error()));
        return std::move(*bound);
    }

    // Marks AppHandle parameters, which the table does not bind from a key.
    template<typename T> struct IsApp : std::false_type {
    };
    template<> struct IsApp<AppHandle> : std::true_type {
    };

    // Only declared: Fn must be a function pointer returning asio::awaitable<R> to match the
    // specialisation below, and anything else does not compile.
    template<auto Fn> struct Command;

    // A command is its operation's function: parameter types come from its signature, JSON
    // keys from `keys`, in declared order; an AppHandle parameter is supplied by the shell.
    template<typename R, typename... A, asio::awaitable<R> (*Fn)(A...)> struct Command<Fn> {
        // Counts the parameters that consume a key; an operation taking an AppHandle and two other
        // parameters has key_count 2, so its entry names two keys.
        static constexpr std::size_t key_count = (0 + ... + (IsApp<A>::value ? 0 : 1));
        using Keys = std::array<std::string_view, key_count>;

        template<std::size_t I>
        static bool bind_at(std::tuple<std::optional<A>...>& slots, std::vector<json::Member> const& args,
            Keys const& keys, Invocation const& inv, std::size_t& next_key, std::string& error)
        {
            using T = std::tuple_element_t<I, std::tuple<A...>>;
            if constexpr (IsApp<T>::value) {
                // The handle is copied from the invocation and next_key is left alone, so an
                // AppHandle can sit anywhere in the signature without shifting the keys of the
                // other parameters.
                std::get<I>(slots).emplace(inv.app);
                return true;
            } else {
                // next_key advances only here, so the n-th key name goes to the n-th parameter
                // that is not an AppHandle.
                auto bound = bind_one<T>(args, keys[next_key++], inv.command);
                if (!bound) {
                    error = std::move(bound.error());
                    return false;
                }
                std::get<I>(slots).emplace(std::move(*bound));
                return true;
            }
        }

        template<std::size_t... I>
        static asio::awaitable<R> call(std::tuple<std::optional<A>...>& slots, std::index_sequence<I...>)
        {
            // Every slot is engaged by now, since the call is made only after all binding
            // succeeded; each value is moved into the operation.
            return Fn(std::move(*std::get<I>(slots))...);
        }

        static asio::awaitable<void> task(Invocation inv, Keys keys)
        {
            auto parsed = json::object_members(inv.args_json);
            // Arguments that are not a JSON object bind as no keys at all: optional parameters
            // come out empty and the first required one reports that it is missing.
            std::vector<json::Member> args = parsed ? std::move(*parsed) : std::vector<json::Member> {};
            // Optional slots let the parameters be filled one by one without being
            // default-constructed first.
            std::tuple<std::optional<A>...> slots;
            std::string error;
            std::size_t next_key = 0;
            // The && fold runs left to right and short-circuits, so error holds the first failure
            // and later parameters are not read.
            bool bound = [&]<std::size_t... I>(std::index_sequence<I...>)
            {
                // Stops at the first parameter that cannot be bound.
                return (bind_at<I>(slots, args, keys, inv, next_key, error) && ...);
            }
            (std::index_sequence_for<A...>());
            // Each path sends exactly one reply and then ends the coroutine.
            if (!bound) {
                inv.reply(Reply { false, std::move(error) });
                co_return;
            }
            // R is used like an expected: tested as a bool, with error() on failure and value_type
            // naming the success type.
            R result = co_await call(slots, std::index_sequence_for<A...>());
            if (!result) {
                inv.reply(Reply { false, std::move(result.error()) });
                co_return;
            }
            // An operation whose value type is void answers the JSON literal null.
            if constexpr (std::is_void_v<typename R::value_type>)
                inv.reply(Reply { true, "null" });
            else
                inv.reply(Reply { true, answer_json(std::move(*result)) });
        }

        // The keys array is copied into the coroutine, whose frame owns it for the task's whole
        // life.
        static void start(Invocation inv, Keys keys) { runtime::spawn(task(std::move(inv), keys)); }
    };

    // Keys is a std::array of key_count names, so an entry listing more names than the operation
    // binds does not compile.
    template<auto Fn> std::function<void(Invocation)> command(typename Command<Fn>::Keys keys)
    {
        // The array is captured by value and copied again into each call's task.
        return [keys](Invocation inv) { Command<Fn>::start(std::move(inv), keys); };
    }

    struct Entry {
        std::string_view name;
        std::function<void(Invocation)> start;
    };

    // Built once, on the first call, and shared by every later dispatch.
    std::vector<Entry> const& table()
    {
        static std::vector<Entry> const entries = {
            { "list_releases",
                command<&list_releases>({ "host", "catalogPort", "useHttps", "transferCode", "search" }) },
            { "remove_release",
                command<&remove_release>(
                    { "host", "catalogPort", "useHttps", "transferCode", "id", "artist", "release" }) },
            { "api_disconnect", command<&api_disconnect>({ "host", "catalogPort", "useHttps", "transferCode" }) },
            { "upload_zip_ftp",
                command<&upload_zip_ftp>(
                    { "host", "port", "username", "password", "ssl", "zipPath", "skipReleases" }) },
            { "discover_device", command<&discover_device>({}) },
            { "get_device_info", command<&get_device_info>({ "host", "port", "useHttps" }) },
            { "upload_zip_http", command<&upload_zip_http>({ "host", "port", "useHttps", "transferCode", "zipPath" }) },
            { "upload_file_ftp",
                command<&upload_file_ftp>(
                    { "host", "port", "username", "password", "ssl", "localPath", "remotePath" }) },
            { "upload_file_http",
                command<&upload_file_http>(
                    { "host", "port", "useHttps", "transferCode", "localPath", "artist", "album", "isAudio" }) },
            { "get_device_storage",
                command<&get_device_storage>({ "host", "catalogPort", "useHttps", "transferCode" }) },
            { "upload_directory_ftp",
                command<&upload_directory_ftp>(
                    { "host", "port", "username", "password", "ssl", "localDir", "remoteBase" }) },
            { "upload_directory_http",
                command<&upload_directory_http>(
                    { "host", "port", "useHttps", "transferCode", "localDir", "remoteBase" }) },
            { "ftp_zip_release_preview", command<&ftp_zip_release_preview>({ "zipPath" }) },
            { "get_directory_upload_size", command<&get_directory_upload_size>({ "localPath" }) },
            { "get_zip_uncompressed_size", command<&get_zip_uncompressed_size>({ "zipPath" }) },
            { "ftp_upload_release_preview", command<&ftp_upload_release_preview>({ "localDir", "structure" }) },
            { "detect_folder_structure_cmd", command<&detect_folder_structure_cmd>({ "localDir" }) },
        };
        return entries;
    }

}

// For the command foo this gives "Command foo not found".
std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

bool dispatch_command(Invocation invocation)
{
    // Runs on the main thread and never blocks: everything but the restart becomes a task.
    if (invocation.command == "graceful_restart") {
        // Answered here and reported as handled, so the caller does not reject the call a second
        // time.
        if (!invocation.app) {
            invocation.reply(Reply { false, "no application handle" });
            return true;
        }
        // The restart is asked for synchronously on the main thread, before the table is searched.
        invocation.app->restart();
    }
    // Linear search in table order; the first entry with the same name takes the invocation.
    for (auto const& entry : table()) {
        if (entry.name == invocation.command) {
            entry.start(std::move(invocation));
            return true;
        }
    }
    // reply has not been called and the invocation is dropped here.
    return false;
}

}
