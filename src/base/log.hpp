#pragma once

// One leveled logger per target (`kestrum_lib::ftp_upload`, ...), all writing to standard
// error. The filter comes from KESTRUM_LOG (a level, or `target=level` directives separated
// by commas; default "info"); KESTRUM_LOG_STYLE chooses colour (auto, always, never).

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace kestrum::log {

// Reads the two environment variables and installs the sink. Returns false when the
// logger was already installed; callers ignore that.
bool install();

// The logger of one target, made on first use with the installed filter.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// The level a filter text gives one target; exposed for tests.
spdlog::level::level_enum level_for(std::string_view filter, std::string_view target);

// A diagnostic line written straight to standard error ("[UDP] ...", "[FTP] ..."), in one write.
void diagnostic(std::string_view line);

}
