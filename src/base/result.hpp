#pragma once

#include <expected>
#include <string>

namespace kestrum {

// Failures are values: the error is the text the page shows.
template<typename T> using Result = std::expected<T, std::string>;

using Status = Result<void>;

[[nodiscard]] inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}
