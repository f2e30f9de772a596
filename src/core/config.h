// Start-up configuration: written once while the daemon starts, read by every
// thread afterwards without locking.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kx {

// The version text and the initial debug switch fixed when the executable was
// built.
std::string BuildVersion();
bool BuildDebugSwitch();

class Config {
 public:
  Config() = default;
  Config(std::string version, bool debug, bool phony)
      : debug_(debug), version_(std::move(version)), phony_(phony) {}

  // Stores the version and the initial debug value, then turns debug and
  // phony mode on for every argument that is exactly "-d" or "-n".
  void Init(std::string version, bool debug, const std::vector<std::string>& args);

  bool Debug() const { return debug_; }
  const std::string& Version() const { return version_; }
  bool Phony() const { return phony_; }

 private:
  bool debug_ = false;
  std::string version_;
  bool phony_ = false;
};

// The command line's usage, for --help and for a refused option.
std::string UsageText();

// The first argument that looks like an option ("-" and anything) but is
// neither "-d" nor "-n", or nothing. The daemon refuses such a command line
// before it opens anything: a mistyped option must not be taken for a
// database file and start a second daemon on the host.
std::optional<std::string> UnknownOption(const std::vector<std::string>& args);

// The database file named on the command line: the last argument that is
// neither "-d" nor "-n", or "kx-server.sqlite" when there is none.
std::string DatabaseFileArgument(const std::vector<std::string>& args);

}  // namespace kx
