/*
 * Drives the host's containers by running command-line programs: lxc for listings, snapshots and
 * commands inside a container, and a host tool for creating, limiting, starting, stopping,
 * renaming and deleting. Failures take one of three paths. Calls through util_.Execute raise;
 * execute returns output and error side by side, so that callers such as ExecuteTolerating can
 * forgive one known message; Probe drops the error, and its callers answer with empty text or 0.
 * Listings are not cached here, so IsRunning and IP4Address each ask LXD again.
 */
#include "lxd/lxc.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/printf.h>
#include <fmt/ranges.h>

#include "core/log.h"

namespace kx {

namespace {

constexpr char kLxc[] = "/usr/bin/lxc";
constexpr char kHostTool[] = "/usr/sbin/vorn-lxc";

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched word
  // is not replaced again. The searched word must not be empty, or the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// "lxc" "exec" name "--" followed by the command, with lxc as given.
std::vector<std::string> Exec(const std::string& name, std::vector<std::string> command) {
  // The "--" ends lxc's own options, so flags such as "-y" reach the program inside the container.
  std::vector<std::string> args{"exec", name, "--"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

}  // namespace

std::string remove_passwords(const std::vector<std::string>& args) { return fmt::format("{}", fmt::join(args, " ")); }

std::vector<std::string> LimitArguments(double disk, double memory, double cpu) {
  // Memory comes in gigabytes and is passed as MiB, disk is rounded to whole GiB and cores to one
  // decimal: disk 10, memory 2 and cpu 1.5 give "--cpu 1.5 --hd 10GiB --mem 2048MiB".
  return {"--cpu", fmt::sprintf("%.1f", cpu), "--hd", fmt::sprintf("%.0fGiB", disk),
          "--mem", fmt::sprintf("%.0fMiB", memory * 1024)};
}

execution LXC::execute(const std::string& program, const std::vector<std::string>& args) const {
  Debugf(config_, "{} {}", program, remove_passwords(args));
  ProcessResult result = util_.Run(program, args);
  // A program that never started has no output, only the reason. One that ran and failed keeps its
  // output next to its stderr, which SetSystemName relies on.
  if (!result.started) return {"", NewError("{}", result.start_failure)};
  if (result.exit_status != 0) return {result.out, NewError("{}", result.err)};
  return {result.out, std::nullopt};
}

// Inventory.

std::vector<container> LXC::Containers() const {
  if (config_.Phony()) return {};
  return ParseContainers(util_.Execute(kLxc, {"list", "--format", "json"}));
}

container LXC::Container(const std::string& name) const {
  if (config_.Phony()) return {};
  std::vector<container> listed = ParseContainers(util_.Execute(kLxc, {"list", "--format", "json", name}));
  // A name LXD does not list gives the empty record, so IP4Address then answers empty text and
  // IsRunning false.
  return listed.empty() ? container{} : listed.front();
}

std::string LXC::IP4Address(const std::string& name) const {
  if (config_.Phony()) return kPhonyAddress;
  return Container(name).IP4Address();
}

bool LXC::IsRunning(const std::string& name) const { return Container(name).Status == "Running"; }

std::map<std::string, lxc_image> LXC::Images() const {
  return ParseImages(util_.Execute(kLxc, {"image", "list", "--format", "json"}));
}

// Phony mode is tested first because Images has no such test and would run lxc.
bool LXC::HasImage(const std::string& alias) const { return config_.Phony() || Images().contains(alias); }

// Lifecycle.

void LXC::Create(const std::string& name, const std::string& image, double disk, double memory, double cpu) const {
  if (config_.Phony()) return;
  std::vector<std::string> args{"init", image, name};
  for (std::string& word : LimitArguments(disk, memory, cpu)) args.push_back(std::move(word));
  util_.Execute(kHostTool, args);
}

void LXC::SetResourceLimit(const std::string& name, double disk, double memory, double cpu) const {
  if (config_.Phony()) return;
  std::vector<std::string> args{"res", "cfg", name};
  for (std::string& word : LimitArguments(disk, memory, cpu)) args.push_back(std::move(word));
  util_.Execute(kHostTool, args);
}

void LXC::ExecuteTolerating(const std::vector<std::string>& args, const std::string& tolerated) const {
  execution result = execute(kHostTool, args);
  // The match is on the error text, so the tolerated words must be those the tool prints. This is
  // what makes Start, Stop and Remove repeatable: a container already in the wanted state is no
  // failure.
  if (result.error && !Contains(result.error->Error(), tolerated)) throw *result.error;
}

void LXC::Start(const std::string& name) const {
  if (config_.Phony()) return;
  ExecuteTolerating({"start", name}, "The container is already running");
}

void LXC::Stop(const std::string& name) const {
  if (config_.Phony()) return;
  ExecuteTolerating({"stop", name}, "The container is already stopped");
}

void LXC::Remove(const std::string& name) const {
  if (config_.Phony()) return;
  ExecuteTolerating({"delete", name}, "not found");
}

void LXC::Rename(const std::string& old_name, const std::string& new_name) const {
  if (config_.Phony()) return;
  // An already stopped container passes here, while any other failure to stop raises before the
  // rename is tried.
  Stop(old_name);
  util_.Execute(kHostTool, {"rename", old_name, new_name});
}

bool LXC::is_configured(const std::string& name) const {
  std::string site = host_.Path("/etc/apache2/sites-enabled/container-" + name + ".conf");
  std::error_code error;
  std::filesystem::file_status status = std::filesystem::status(site, error);
  // Tested before the error code, which may be set for a missing file as well. Other failures,
  // such as a denied directory, raise instead of passing for "not configured".
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (error) throw NewError("stat {}: {}", site, ToLower(error.message()));
  return true;
}

void LXC::Configure(const std::string& name) const {
  // The site file decides whether the work was done before, so a second call neither starts the
  // container nor configures it again.
  if (config_.Phony() || is_configured(name)) return;
  Start(name);
  execution result = execute(kHostTool, {"config", name});
  if (result.error) throw *result.error;
}

// Snapshots.

std::vector<lxc_snapshot> LXC::Snapshots(const std::string& name) const {
  if (config_.Phony()) return {};
  // With recursion=1 LXD returns the snapshot records themselves rather than a list of their
  // paths.
  return ParseSnapshots(util_.Execute(kLxc, {"query", "/1.0/instances/" + name + "/snapshots?recursion=1"}));
}

void LXC::CreateSnapshot(const std::string& name, const std::string& snapshot) const {
  if (config_.Phony()) return;
  util_.Execute(kLxc, {"snapshot", name, snapshot});
}

void LXC::RestoreSnapshot(const std::string& name, const std::string& snapshot) const {
  if (config_.Phony()) return;
  util_.Execute(kLxc, {"restore", name, snapshot});
}

void LXC::RemoveSnapshot(const std::string& name, const std::string& snapshot) const {
  if (config_.Phony()) return;
  // lxc addresses a snapshot as container/snapshot; with the bare name this command would be aimed
  // at the container itself.
  util_.Execute(kLxc, {"delete", name + "/" + snapshot});
}

void LXC::CopySnapshot(const std::string& name, const std::string& snapshot, const std::string& copy) const {
  if (config_.Phony()) return;
  // The copy is a container of its own, which DeleteCopy removes again.
  util_.Execute(kLxc, {"copy", name + "/" + snapshot, copy});
}

void LXC::Export(const std::string& name, const std::string& file) const {
  if (config_.Phony()) return;
  // The option leaves the container's snapshots out of the export file.
  util_.Execute(kLxc, {"export", name, host_.Path(file), "--instance-only"});
}

void LXC::DeleteCopy(const std::string& copy) const {
  if (config_.Phony()) return;
  execution result = execute(kLxc, {"delete", copy});
  // A copy that is already gone counts as deleted, so cleaning up twice does no harm.
  if (result.error && !Contains(result.error->Error(), "not found")) throw *result.error;
}

// Packages.

bool LXC::HasDirectory(const std::string& name, const std::string& test) const {
  // The test is shell text run by sh inside the container, so it must be a fixed command and not
  // built from input.
  execution result = execute("lxc", Exec(name, {"sh", "-c", test}));
  if (result.error) {
    // The test itself exits 1 without a word when the directory is missing:
    // that is a plain no. Anything the container said is worth the log.
    std::string said = Trim(result.error->Error());
    if (!said.empty()) Logf("{}: {}", name, said);
    return false;
  }
  return Trim(result.output) == "1";
}

bool LXC::IsCentOS(const std::string& name) const { return HasDirectory(name, "[ -d /etc/yum ] && echo 1"); }

bool LXC::IsDebian(const std::string& name) const { return HasDirectory(name, "[ -d /etc/apt ] && echo 1"); }

std::optional<WrappedError> LXC::Upgrade(const std::string& name) const {
  if (config_.Phony()) return std::nullopt;
  std::vector<std::vector<std::string>> steps;
  // Each question runs a command in the container, and the second is asked only after a no to the
  // first. A container that cannot be reached answers no to both; then steps stays empty and no
  // error is returned.
  if (IsCentOS(name)) {
    steps = {{"yum", "clean", "all"}, {"yum", "upgrade", "-y"}};
  } else if (IsDebian(name)) {
    // The package lists are refreshed first so that the upgrade sees current versions. The two
    // dpkg options settle changed configuration files without a prompt: the default action where
    // there is one, otherwise the installed file is kept.
    steps = {{"apt", "update"},
             {"apt", "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
              "full-upgrade", "-y"}};
  }
  for (const std::vector<std::string>& step : steps) {
    execution result = execute("lxc", Exec(name, step));
    // Returned rather than thrown, and the remaining steps are skipped: a failed "apt update"
    // means no upgrade is tried.
    if (result.error) return result.error;
  }
  return std::nullopt;
}

void LXC::RunPackageCommand(const std::vector<std::string>& args, bool report_stderr) const {
  Debugf(config_, "{} {}", kLxc, remove_passwords(args));
  ProcessResult result = util_.Run(kLxc, args);
  if (!result.Succeeded()) {
    // Installing reports the package manager's own words, removing the plain failure. A program
    // that did not start wrote no stderr, so it takes the plain failure in both cases.
    if (report_stderr && result.started) throw NewError("{}", result.err);
    throw NewError("{}", result.PlainFailure());
  }
  Debugf(config_, "{}", result.out);
}

void LXC::InstallPackage(const std::string& name, const std::string& package) const {
  if (IsCentOS(name)) {
    // Nobody can answer a prompt here, hence "-y".
    RunPackageCommand(Exec(name, {"/usr/bin/yum", "-y", "install", package}), true);
  } else if (IsDebian(name)) {
    RunPackageCommand(Exec(name, {"/usr/bin/apt-get", "-o", "Dpkg::Options::=--force-confold", "-o",
                                  "Dpkg::Options::=--force-confdef", "-y", "install", package}),
                      true);
  }
}

void LXC::RemovePackage(const std::string& name, const std::string& package) const {
  if (IsCentOS(name)) {
    RunPackageCommand(Exec(name, {"/usr/bin/yum", "-y", "remove", package}), false);
  } else if (IsDebian(name)) {
    RunPackageCommand(Exec(name, {"/usr/bin/apt-get", "-y", "remove", package}), false);
  }
}

// PBX probes.

std::optional<std::string> LXC::Probe(const std::vector<std::string>& args) const {
  Debugf(config_, "{} {}", kLxc, remove_passwords(args));
  // Runs under a time limit, so a container that hangs cannot hold the caller for good; running
  // out of time must count as a failure like any other, not as an answer.
  ProcessResult result = util_.RunWithin(kLxc, args, probe_time_limit_);
  if (!result.Succeeded()) return std::nullopt;
  return Trim(result.out);
}

std::string LXC::TextProbe(const std::vector<std::string>& args) const { return Probe(args).value_or(""); }

int64_t LXC::NumberProbe(const std::vector<std::string>& args) const {
  int64_t answer = 0;
  std::optional<std::string> output = Probe(args);
  // The assignment is reached only when ParseInt returns, so output that is not a number leaves
  // the answer at 0, the same as a failed probe. Callers cannot tell either from a true 0.
  if (output) Try([&] { answer = ParseInt(*output); });
  return answer;
}

std::string LXC::SystemName(const std::string& name) const {
  if (config_.Phony()) return kPhonySystemName;
  return TextProbe(Exec(name, {"/usr/bin/orvil", "system-name"}));
}

std::string LXC::SerialNumber(const std::string& name) const {
  if (config_.Phony()) return kPhonySystemName;
  return TextProbe(Exec(name, {"/bin/cat", "/etc/vorn/serial"}));
}

std::string LXC::VersionNumber(const std::string& name) const {
  if (config_.Phony()) return kPhonyVersion;
  return TextProbe(Exec(name, {"/bin/cat", "/etc/vorn/vorn-version"}));
}

int64_t LXC::Extensions(const std::string& name) const {
  if (config_.Phony()) return 0;
  // The flags make mysql print the bare count, without column name or table frame, which ParseInt
  // needs.
  return NumberProbe(Exec(name, {"/usr/bin/mysql", "zarocore", "-BNe", "select count(1) from zaro_extensions"}));
}

int64_t LXC::GetMetric(const std::string& name, const std::string& metric) const {
  if (config_.Phony()) return 0;
  return NumberProbe(Exec(name, {"/usr/bin/orvil", "metric", metric}));
}

void LXC::SetSystemName(const std::string& name, const std::string& system_name) const {
  if (config_.Phony()) return;
  // The command runs inside the container, which must be up for it; Start accepts one that already
  // is.
  Start(name);
  execution result = execute(kLxc, Exec(name, {"/usr/bin/orvil", "set-system-name", system_name}));
  // Error and output are joined, since the tool's explanation may be on either, and "System"
  // becomes "Customer" throughout: "System name taken" reads "Customer name taken".
  if (result.error) throw NewError("{}", ReplaceAll(result.error->Error() + result.output, "System", "Customer"));
}

int64_t LXC::PhysicalDiskspace() const {
  if (config_.Phony()) return kPhonyDiskspace;
  int64_t bytes = 0;
  Try([&] {
    std::string info = Trim(util_.Execute(kLxc, {"storage", "info", "default", "--bytes"}));
    std::vector<std::string> driver = Regex(R"((?im)^\s+driver:\s+([a-zA-Z]+))", info);
    if (!driver.empty() && Trim(driver[1]) == "zfs") {
      bytes = getZfsDiskspace();
      // Leaves only the lambda; bytes was set through the reference and is returned below.
      return;
    }
    // The figure is expected in quotes. Because the pattern itself contains a parenthesis followed
    // by a quote, the raw string needs its own delimiter to avoid ending there.
    std::vector<std::string> total = Regex(R"re((?im)^\s+total space:\s+"([0-9]+)")re", info);
    if (!total.empty()) bytes = ParseInt(total[1]);
  });
  return bytes;
}

int64_t LXC::getZfsDiskspace() const {
  int64_t available = 0;
  int64_t used = 0;
  Try([&] {
    auto dataset = [&](const char* property) {
      // "-H" drops the header and "-p" prints exact bytes instead of rounded sizes such as "1.5T",
      // so ParseInt gets plain digits.
      return ParseInt(Trim(util_.Execute("/sbin/zfs", {"get", "-H", "-p", "-o", "value", property, "default"})));
    };
    available = dataset("available");
    used = dataset("used");
    std::fputs(fmt::format("avail={} used={} \n", available, used).c_str(), stdout);
    std::fflush(stdout);
  });
  // The capacity is taken as the sum of both figures: 700 bytes available and 300 used give 1000.
  return available + used;
}

}  // namespace kx
