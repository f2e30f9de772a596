// Log lines on standard error, each stamped with the local date and time
// ("2026/12/15 11:58:33 ").
#pragma once

#include <string_view>

#include <fmt/core.h>

#include "core/config.h"

namespace kx {

// Writes one stamped line (a line end is added unless the text has one).
void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// A trace line, written only when debug logging is on.
template <typename... Args>
void Debugf(const Config& config, fmt::format_string<Args...> format, Args&&... args) {
  if (config.Debug()) LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kx
