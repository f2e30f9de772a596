// Prometheus's own checker, promtool (Debian's prometheus package), for
// tests of what the daemon writes for Prometheus.
#pragma once

#include <optional>
#include <string>

namespace kx::test {

struct PromtoolResult {
  int status = -1;     // the exit status
  std::string output;  // standard output and error together
};

// Runs `promtool <command>` with `input` on its standard input, `command`
// being checked words such as "check metrics"; nothing when promtool is not
// installed.
std::optional<PromtoolResult> RunPromtool(const std::string& command, const std::string& input = "");

// The test's skip message when promtool is missing.
inline constexpr const char* kNoPromtool =
    "promtool is not installed (Debian package prometheus, which scripts/setup installs)";

}  // namespace kx::test
