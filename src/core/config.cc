/*
 * Turns the build's settings and the command line into the daemon's start-up choices. The argument
 * readers are independent passes over the same list, so a new flag must be added to Init,
 * UnknownOption and DatabaseFileArgument alike, or it is refused or taken for a file name.
 */
#include "core/config.h"

#ifndef KX_VERSION_TEXT
#define KX_VERSION_TEXT ""
#endif
#ifndef KX_DEBUG_SWITCH
#define KX_DEBUG_SWITCH ""
#endif

namespace kx {

std::string BuildVersion() { return KX_VERSION_TEXT; }

bool BuildDebugSwitch() { return std::string(KX_DEBUG_SWITCH) == "1"; }

void Config::Init(std::string version, bool debug, const std::vector<std::string>& args) {
  version_ = std::move(version);
  debug_ = debug;
  for (const auto& arg : args) {
    if (arg == "-d") debug_ = true;
    if (arg == "-n") phony_ = true;
  }
}

std::string UsageText() {
  return "usage: kx-server [-d] [-n] [database file]\n"
         "       kx-server reset-password <username>\n"
         "       kx-server --help | --version\n"
         "  -d  debug logging\n"
         "  -n  phony mode: the host is left untouched\n";
}

std::optional<std::string> UnknownOption(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.starts_with("-") && arg != "-d" && arg != "-n") return arg;
  }
  return std::nullopt;
}

// The last name wins: "a.sqlite -n b.sqlite" gives "b.sqlite". Other options would pass as names
// here, so UnknownOption has to run first.
std::string DatabaseFileArgument(const std::vector<std::string>& args) {
  std::string file = "kx-server.sqlite";
  for (const auto& arg : args) {
    if (arg != "-d" && arg != "-n") file = arg;
  }
  return file;
}

}  // namespace kx
