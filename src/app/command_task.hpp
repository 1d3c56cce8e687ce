#pragma once

// How one command of the table runs: its parameters bound from the call's JSON arguments by
// the rules the page relies on, its operation run as a task on the runtime, and exactly one
// answer sent, whatever the operation does.

#include "app/command_table.hpp"
#include "base/context.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kestrum::command_task {

inline std::string binding_error(std::string_view key, std::string_view command, std::string_view inner)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(inner);
}

// The answer to a call whose operation threw instead of returning; the cause is logged.
inline Reply thrown_reply(std::string_view command, std::string_view cause)
{
    log::get("kestrum_lib")->error("command {} ended by an exception: {}", command, cause);
    return Reply { false, "Command " + std::string(command) + " failed: " + std::string(cause) };
}

template<typename T> std::string answer_json(T const& value) { return json::write(value); }
// A list held as its writing is handed over as it is, not copied.
template<typename T> std::string answer_json(json::WrittenList<T>&& list) { return std::move(list.text); }

// Binds one parameter: a missing key is absent for an optional parameter and an error for a
// required one; everything else must read as the parameter's type.
template<typename T>
[[nodiscard]] Result<T> bind_one(std::vector<json::Member> const& args, std::string_view key, std::string_view command)
{
    // A key given twice binds its last value.
    auto value = std::find_if(args.rbegin(), args.rend(), [&](json::Member const& m) { return m.key == key; });
    if (value == args.rend()) {
        if constexpr (json::is_optional_v<T>)
            return T {};
        else
            return fail(binding_error(
                key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
    }
    auto bound = json::read_text<T>(value->text);
    if (!bound)
        return fail(binding_error(key, command, bound.error()));
    return std::move(*bound);
}

// One key of a command's table entry. A key that names a parameter (or a field of a record
// parameter) is bound to it in order; a key made with ignored<T>() is one the page sends
// that the operation does not use: it must still read as T, in its place among the others,
// and goes no further.
struct Key {
    using Check = std::optional<std::string> (*)(
        std::vector<json::Member> const& args, std::string_view key, std::string_view command);

    constexpr Key(char const* name)
        : name(name)
    {
    }
    constexpr Key(std::string_view name, Check check)
        : name(name)
        , check(check)
    {
    }

    std::string_view name;
    Check check = nullptr;
};

template<typename T>
std::optional<std::string> check_as(
    std::vector<json::Member> const& args, std::string_view key, std::string_view command)
{
    auto bound = bind_one<T>(args, key, command);
    if (!bound)
        return std::move(bound.error());
    return std::nullopt;
}

template<typename T> constexpr Key ignored(std::string_view name) { return Key(name, &check_as<T>); }

// How a parameter is bound from its keys: one key read as the type, unless the type
// specialises this as a record of several keys (see RecordBinding).
template<typename T> struct KeyBinding {
    // The table's entry gives this many keys in a row for the parameter.
    static constexpr std::size_t keys = 1;
    template<typename NextKey>
    static Result<T> bind(std::vector<json::Member> const& args, NextKey& next_key, std::string_view command)
    {
        return bind_one<T>(args, next_key(), command);
    }
};

// A record parameter bound from one key per field, in the order of `Members`; the first
// field that cannot be bound ends the binding.
template<typename T, auto... Members> struct RecordBinding {
    static constexpr std::size_t keys = sizeof...(Members);
    template<typename NextKey>
    static Result<T> bind(std::vector<json::Member> const& args, NextKey& next_key, std::string_view command)
    {
        T record {};
        std::string error;
        auto bind_field = [&]<typename F>(F T::*member) {
            auto bound = bind_one<F>(args, next_key(), command);
            if (!bound) {
                error = std::move(bound.error());
                return false;
            }
            record.*member = std::move(*bound);
            return true;
        };
        if (!(bind_field(Members) && ...))
            return fail(std::move(error));
        return record;
    }
};

template<auto Fn> struct Command;

// A command is its operation's function: parameter types come from its signature, JSON keys
// from `keys`, in declared order; a Context parameter is the invocation's context, which the
// table supplies itself.
template<typename R, typename... A, asio::awaitable<R> (*Fn)(A...)> struct Command<Fn> {
    // How many keys the parameters bind; the table's entry lists them and any ignored keys.
    static constexpr std::size_t key_count = (0 + ... + (std::is_same_v<A, Context> ? 0 : KeyBinding<A>::keys));

    // The keys of one call in order. Ignored keys stand between parameters: those before a
    // parameter, and those after the last, are checked as the binding passes them.
    struct KeyCursor {
        std::vector<Key> const& keys;
        std::vector<json::Member> const& args;
        std::string_view command;
        std::size_t at = 0;
        std::string error;

        // Checks the ignored keys up to the next bound one; false when one fails.
        bool skip_ignored()
        {
            for (; at < keys.size() && keys[at].check; ++at) {
                if (auto failed = keys[at].check(args, keys[at].name, command)) {
                    error = std::move(*failed);
                    return false;
                }
            }
            return true;
        }
        std::string_view operator()() { return keys[at++].name; }
    };

    template<std::size_t I>
    static bool bind_at(std::tuple<std::optional<A>...>& slots, KeyCursor& cursor, Invocation const& inv)
    {
        using T = std::tuple_element_t<I, std::tuple<A...>>;
        if constexpr (std::is_same_v<T, Context>) {
            std::get<I>(slots).emplace(inv.context);
            return true;
        } else {
            if (!cursor.skip_ignored())
                return false;
            auto bound = KeyBinding<T>::bind(cursor.args, cursor, inv.command);
            if (!bound) {
                cursor.error = std::move(bound.error());
                return false;
            }
            std::get<I>(slots).emplace(std::move(*bound));
            return true;
        }
    }

    template<std::size_t... I>
    static asio::awaitable<R> call(std::tuple<std::optional<A>...>& slots, std::index_sequence<I...>)
    {
        return Fn(std::move(*std::get<I>(slots))...);
    }

    static asio::awaitable<Reply> answer(Invocation const& inv, std::vector<Key> const& keys)
    {
        auto parsed = json::object_members(inv.args_json);
        std::vector<json::Member> args = parsed ? std::move(*parsed) : std::vector<json::Member> {};
        std::tuple<std::optional<A>...> slots;
        KeyCursor cursor { keys, args, inv.command };
        bool bound = [&]<std::size_t... I>(std::index_sequence<I...>)
        {
            // Stops at the first parameter that cannot be bound.
            return (bind_at<I>(slots, cursor, inv) && ...) && cursor.skip_ignored();
        }
        (std::index_sequence_for<A...>());
        if (!bound)
            co_return Reply { false, std::move(cursor.error) };
        R result = co_await call(slots, std::index_sequence_for<A...>());
        if (!result)
            co_return Reply { false, std::move(result.error()) };
        if constexpr (std::is_void_v<typename R::value_type>)
            co_return Reply { true, "null" };
        else
            co_return Reply { true, answer_json(std::move(*result)) };
    }

    static asio::awaitable<void> task(Invocation inv, std::vector<Key> const& keys)
    {
        // An operation that throws is a fault of ours, but the page's call still gets its
        // one answer.
        std::optional<Reply> reply;
        try {
            reply = co_await answer(inv, keys);
        } catch (std::exception const& e) {
            reply = thrown_reply(inv.command, e.what());
        } catch (...) {
            reply = thrown_reply(inv.command, "unknown exception");
        }
        inv.reply(std::move(*reply));
    }

    // `keys` lives as long as the table.
    static void start(Invocation inv, std::vector<Key> const& keys)
    {
        auto* runtime = inv.context.runtime;
        runtime->spawn(task(std::move(inv), keys));
    }
};

}
