#pragma once

// How one command of the table runs: its parameters bound from the call's JSON arguments by
// the rules the page relies on, its operation run as a task on the runtime, and exactly one
// answer sent, whatever the operation does.

#include "app/lib.hpp"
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

template<typename T> struct IsApp : std::false_type {
};
template<> struct IsApp<AppHandle> : std::true_type {
};

template<auto Fn> struct Command;

// A command is its operation's function: parameter types come from its signature, JSON keys
// from `keys`, in declared order; an AppHandle parameter is supplied by the shell.
template<typename R, typename... A, asio::awaitable<R> (*Fn)(A...)> struct Command<Fn> {
    static constexpr std::size_t key_count = (0 + ... + (IsApp<A>::value ? 0 : 1));
    using Keys = std::array<std::string_view, key_count>;

    template<std::size_t I>
    static bool bind_at(std::tuple<std::optional<A>...>& slots, std::vector<json::Member> const& args, Keys const& keys,
        Invocation const& inv, std::size_t& next_key, std::string& error)
    {
        using T = std::tuple_element_t<I, std::tuple<A...>>;
        if constexpr (IsApp<T>::value) {
            std::get<I>(slots).emplace(inv.app);
            return true;
        } else {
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
        return Fn(std::move(*std::get<I>(slots))...);
    }

    static asio::awaitable<Reply> answer(Invocation const& inv, Keys const& keys)
    {
        auto parsed = json::object_members(inv.args_json);
        std::vector<json::Member> args = parsed ? std::move(*parsed) : std::vector<json::Member> {};
        std::tuple<std::optional<A>...> slots;
        std::string error;
        std::size_t next_key = 0;
        bool bound = [&]<std::size_t... I>(std::index_sequence<I...>)
        {
            // Stops at the first parameter that cannot be bound.
            return (bind_at<I>(slots, args, keys, inv, next_key, error) && ...);
        }
        (std::index_sequence_for<A...>());
        if (!bound)
            co_return Reply { false, std::move(error) };
        R result = co_await call(slots, std::index_sequence_for<A...>());
        if (!result)
            co_return Reply { false, std::move(result.error()) };
        if constexpr (std::is_void_v<typename R::value_type>)
            co_return Reply { true, "null" };
        else
            co_return Reply { true, answer_json(std::move(*result)) };
    }

    static asio::awaitable<void> task(Invocation inv, Keys keys)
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

    static void start(Invocation inv, Keys keys) { runtime::spawn(task(std::move(inv), keys)); }
};

}
