/*
 * Keeps one spdlog logger per target in a process-wide table guarded by one mutex, all sharing a
 * single colour sink on standard error. get() makes a logger on first use with the level that
 * level_for() derives from the current filter text. install() reads KESTRUM_LOG, builds a fresh
 * sink, and re-applies the sink and level to every logger made earlier, so loggers fetched before
 * install() still follow the environment. Until install() runs, the filter is "info" and a sink is
 * made lazily by get().
 */
#include "base/log.hpp"

#include "base/ascii.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

namespace kestrum::log {

namespace {

    struct State {
        std::mutex mutex;
        bool installed = false;
        std::string filter = "info";
        spdlog::sink_ptr sink;
        // Never removed, so the pointers that get() hands out stay valid.
        std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    };

    // Leaked on purpose, so every access goes through this one pointer and no exit-time destructor
    // runs.
    State& state()
    {
        // Never destroyed: loggers stay usable by threads that outlive main.
        static auto* s = new State;
        return *s;
    }

    spdlog::level::level_enum backend_level(Level level)
    {
        switch (level) {
        case Level::trace:
            return spdlog::level::trace;
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::warn:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
        case Level::off:
            return spdlog::level::off;
        }
        // Reached only if the enum holds a value outside its named cases.
        return spdlog::level::off;
    }

    std::optional<Level> parse_level(std::string_view text)
    {
        static constexpr std::pair<std::string_view, Level> levels[] = {
            { "trace", Level::trace },
            { "debug", Level::debug },
            { "info", Level::info },
            { "warn", Level::warn },
            { "error", Level::error },
            { "off", Level::off },
        };
        // Case is ignored, so "WARN" and "warn" give the same level; an unknown word gives no
        // level.
        for (auto [name, level] : levels)
            if (equals_ignoring_ascii_case(text, name))
                return level;
        return std::nullopt;
    }

    spdlog::sink_ptr make_sink()
    {
        auto mode = spdlog::color_mode::automatic;
        // Any value other than "always" or "never" keeps automatic colour.
        if (char const* style = std::getenv("KESTRUM_LOG_STYLE")) {
            std::string_view s(style);
            if (s == "always")
                mode = spdlog::color_mode::always;
            else if (s == "never")
                mode = spdlog::color_mode::never;
        }
        return std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    }

}

Level level_for(std::string_view filter, std::string_view target)
{
    // The most specific matching directive wins; a bare level applies to every target.
    auto result = Level::off;
    // Length of the best matching target name plus one, so zero means no target has matched yet
    // and a bare level may still set the result.
    std::size_t best = 0;
    bool any = false;
    while (!filter.empty()) {
        auto comma = filter.find(',');
        auto directive = filter.substr(0, comma);
        filter = comma == std::string_view::npos ? std::string_view {} : filter.substr(comma + 1);
        while (!directive.empty() && directive.front() == ' ')
            directive.remove_prefix(1);
        while (!directive.empty() && directive.back() == ' ')
            directive.remove_suffix(1);
        if (directive.empty())
            continue;
        auto eq = directive.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(directive)) {
                // A bare level never overrides a target match. For "warn,kestrum_lib=debug", the
                // target "kestrum_lib::tempdir" gets debug, while any other target gets warn.
                if (!any || best == 0) {
                    result = *level;
                    any = true;
                }
            } else if (target.starts_with(directive) && directive.size() + 1 > best) {
                // A bare target name switches on everything of it.
                result = Level::trace;
                best = directive.size() + 1;
                any = true;
            }
            continue;
        }
        auto name = directive.substr(0, eq);
        auto level = parse_level(directive.substr(eq + 1));
        // A directive with an unparsable level is skipped entirely.
        if (level && target.starts_with(name) && name.size() + 1 > best) {
            result = *level;
            best = name.size() + 1;
            any = true;
        }
    }
    // An empty filter, or one with no usable directive, switches logging off.
    return any ? result : Level::off;
}

bool install()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.installed)
        return false;
    if (char const* filter = std::getenv("KESTRUM_LOG"))
        s.filter = filter;
    s.sink = make_sink();
    s.installed = true;
    for (auto& [target, logger] : s.loggers) {
        // Replaces any sink a logger got from get() before install, so all loggers share the new
        // one.
        logger->backend()->sinks().assign(1, s.sink);
        logger->backend()->set_level(backend_level(level_for(s.filter, target)));
    }
    return true;
}

Logger* get(std::string_view target)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (auto it = s.loggers.find(target); it != s.loggers.end())
        return it->second.get();
    // A get() before install() still needs somewhere to write.
    if (!s.sink)
        s.sink = make_sink();
    auto backend = std::make_shared<spdlog::logger>(std::string(target), s.sink);
    backend->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n] %v", spdlog::pattern_time_type::utc);
    backend->set_level(backend_level(level_for(s.filter, target)));
    // Every line is flushed at once, so nothing is lost if the process ends abruptly.
    backend->flush_on(spdlog::level::trace);
    auto& logger = s.loggers[std::string(target)];
    logger = std::make_unique<Logger>(std::move(backend));
    return logger.get();
}

bool Logger::enabled(Level level) const { return backend_->should_log(backend_level(level)); }

void Logger::flush() { backend_->flush(); }

void Logger::write(Level level, std::string_view message) { backend_->log(backend_level(level), message); }

void diagnostic(std::string_view line)
{
    // The newline is appended here so the whole line goes out in a single write() call.
    std::string text(line);
    text += '\n';
    // One write so that lines from several threads do not interleave.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

}
