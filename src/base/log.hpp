#pragma once

// One leveled logger per target (`kestrum_lib::ftp_upload`, ...), all writing to standard
// error. The filter comes from KESTRUM_LOG (a level, or `target=level` directives separated
// by commas; default "info"); KESTRUM_LOG_STYLE chooses colour (auto, always, never).
//
// spdlog writes the lines; only the formatting front (fmt's core) is seen here, so that
// the many files that log do not compile spdlog.

#include <fmt/core.h>

#include <memory>
#include <string_view>
#include <utility>

namespace spdlog {
class logger;
}

namespace kestrum::log {

enum class Level { trace, debug, info, warn, error, off };

class Logger {
public:
    explicit Logger(std::shared_ptr<spdlog::logger> backend)
        : backend_(std::move(backend))
    {
    }

    template<typename... A> void trace(fmt::format_string<A...> text, A&&... args)
    {
        log<A...>(Level::trace, text, std::forward<A>(args)...);
    }
    template<typename... A> void debug(fmt::format_string<A...> text, A&&... args)
    {
        log<A...>(Level::debug, text, std::forward<A>(args)...);
    }
    template<typename... A> void info(fmt::format_string<A...> text, A&&... args)
    {
        log<A...>(Level::info, text, std::forward<A>(args)...);
    }
    template<typename... A> void warn(fmt::format_string<A...> text, A&&... args)
    {
        log<A...>(Level::warn, text, std::forward<A>(args)...);
    }
    template<typename... A> void error(fmt::format_string<A...> text, A&&... args)
    {
        log<A...>(Level::error, text, std::forward<A>(args)...);
    }

    bool enabled(Level level) const;
    void flush();

    // The spdlog logger behind this one, for tests that capture its lines.
    std::shared_ptr<spdlog::logger> const& backend() const { return backend_; }

private:
    // The text is formatted only when the level is on, as spdlog itself would.
    template<typename... A> void log(Level level, fmt::format_string<A...> text, A&&... args)
    {
        if (enabled(level))
            write(level, fmt::vformat(text, fmt::make_format_args(args...)));
    }
    void write(Level level, std::string_view message);

    std::shared_ptr<spdlog::logger> backend_;
};

// Reads the two environment variables and installs the sink. Returns false when the
// logger was already installed; callers ignore that.
bool install();

// The logger of one target, made on first use with the installed filter; it lives until
// the process ends.
Logger* get(std::string_view target);

// The level a filter text gives one target; exposed for tests.
Level level_for(std::string_view filter, std::string_view target);

// A diagnostic line written straight to standard error ("[UDP] ...", "[FTP] ..."), in one write.
void diagnostic(std::string_view line);

}
