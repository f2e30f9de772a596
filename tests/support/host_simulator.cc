/*
 * Drives the simulator script by running it as a separate process, one subcommand per call. The
 * object holds only the root path; the simulated state stays outside it and lasts between calls.
 * Setters pass values as JSON text and readers parse the JSON that comes back, all through Run,
 * while Fail and Hang build a fault and hand it to AddFault. The constructor installs the
 * simulator first, which the other subcommands build on. PrepareHostRoot is separate and writes
 * folders and a file directly.
 */
#include "support/host_simulator.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "core/host.h"
#include "core/util.h"

namespace kx::test {

namespace {

// The simulator module in the source tree; the installer copies it into
// each root.
std::string Installer() { return std::string(KX_SIM_DIR) + "/hostsim.py"; }

// Splits the words into program and arguments: {"vorn-lxc", "start"} with "c1" and 1 becomes
// program "vorn-lxc", words ["start"], container "c1", times 1. A count of zero or less is stored
// as null, which means every call.
Json FaultFor(const std::vector<std::string>& program_words, const std::string& container, int times) {
  Json fault = Json::object();
  fault["program"] = program_words.empty() ? "" : program_words.front();
  Json words = Json::array();
  for (size_t i = 1; i < program_words.size(); ++i) words.push_back(program_words[i]);
  fault["words"] = words;
  fault["container"] = container;
  fault["times"] = times > 0 ? Json(times) : Json(nullptr);
  return fault;
}

}  // namespace

HostSimulator::HostSimulator(std::string root) : root_(std::move(root)) { Run({"install"}); }

// Run puts root_ ahead of other_root, so the script learns both which root holds the state and
// which one receives the programs.
std::string HostSimulator::InstallInto(const std::string& other_root) const {
  return Trim(Run({"install-programs", other_root}));
}

std::string HostSimulator::PathDir() const { return root_ + "/sim-bin"; }

std::string HostSimulator::SearchPath() const {
  const char* path = std::getenv("PATH");
  return PathDir() + ":" + (path ? path : "/usr/bin:/bin");
}

std::string HostSimulator::StatePath() const { return root_ + "/sim/state.json"; }

void HostSimulator::AddContainer(const std::string& name, const Json& fields) {
  Run({"add-container", name, JSONEncode(fields)});
}

void HostSimulator::AddImage(const Json& image) { Run({"add-image", JSONEncode(image)}); }

void HostSimulator::SetHostname(const std::string& name) { Set("hostname", name); }

void HostSimulator::Set(const std::string& dotted_key, const Json& value) {
  // Encoding keeps the type: the string "5" arrives with its quotes, the number 5 without.
  Run({"set", dotted_key, JSONEncode(value)});
}

void HostSimulator::SetContainer(const std::string& name, const std::string& field, const Json& value) {
  // "c1" and "status" give the key "containers.c1.status".
  Set("containers." + name + "." + field, value);
}

void HostSimulator::Fail(const std::vector<std::string>& program_words, const std::string& container,
                         const std::string& stderr_text, int exit_code, int times) {
  Json fault = FaultFor(program_words, container, times);
  fault["stderr"] = stderr_text;
  fault["exit"] = exit_code;
  AddFault(std::move(fault));
}

void HostSimulator::Hang(const std::vector<std::string>& program_words, const std::string& container,
                         double seconds, int times) {
  Json fault = FaultFor(program_words, container, times);
  // No "exit" is set, so the call runs as usual after the sleep.
  fault["hang"] = seconds;
  AddFault(std::move(fault));
}

void HostSimulator::AddFault(Json fault) { Run({"fail", JSONEncode(fault)}); }

std::vector<Json> HostSimulator::Calls() const {
  Json calls = ParseJson(Run({"calls"}));
  return {calls.begin(), calls.end()};
}

std::vector<std::vector<std::string>> HostSimulator::CommandLines() const {
  std::vector<std::vector<std::string>> lines;
  // A logged call without "argv" raises here instead of being skipped.
  for (const Json& call : Calls()) lines.push_back(call.at("argv").get<std::vector<std::string>>());
  return lines;
}

void HostSimulator::ClearCalls() { Run({"clear-calls"}); }

Json HostSimulator::State() const { return ParseJson(Run({"state"})); }

void HostSimulator::Reset() { Run({"reset"}); }

std::string HostSimulator::Run(const std::vector<std::string>& args) const {
  // The root goes between the subcommand and its own arguments: {"set", "hostname", value} runs as
  // hostsim.py set <root> hostname value. args must not be empty, as front() and begin() + 1 rely
  // on a first element.
  std::vector<std::string> command = {Installer(), args.front(), root_};
  command.insert(command.end(), args.begin() + 1, args.end());
  Config config;
  Host host;
  // Debian's interpreter directly: a version manager's shim in front of
  // python3 would cost most of a second per call.
  return Util(config, host).Execute(std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", command);
}

void PrepareHostRoot(const std::string& root) {
  for (const char* directory : {"etc/apache2/sites-available", "etc/apache2/sites-enabled", "etc/apache2/includes",
                                "etc/iptables", "proc", "tmp"}) {
    std::filesystem::create_directories(std::filesystem::path(root) / directory);
  }
  // 16 * 1024 * 1024 = 16777216 kB. The temporary stream closes at the end of the statement, so
  // the text is written out before a daemon started afterwards reads it.
  std::ofstream(std::filesystem::path(root) / "proc/meminfo") << "MemTotal:       16777216 kB\n";
}

}  // namespace kx::test
