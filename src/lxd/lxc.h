// The container host backend: everything the daemon does to tenant
// containers goes through LXD's "lxc" command line, the host tool
// "/usr/sbin/vorn-lxc" or commands run inside a container, and this class
// runs all of them. It holds no state; one object is made at start-up and
// shared by every thread.
//
// Three runners are used: the raising runner (Util::Execute), `execute`,
// which returns failures instead of raising them, and the package runner of
// InstallPackage/RemovePackage; the PBX probes run under a time limit. In phony mode the lifecycle commands and the
// PBX probes run nothing; the listings of images and the family tests still
// run (see each operation).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/host.h"
#include "core/util.h"
#include "lxd/inventory.h"
#include "lxd/snapshots.h"

namespace kx {

// What `execute` hands back: the standard output, and on failure an error
// whose text is exactly the standard error (possibly empty) or, for a
// program that could not start, the reason.
struct execution {
  std::string output;
  std::optional<WrappedError> error;
};

class LXC {
 public:
  // Phony mode answers with fixed values.
  static constexpr const char* kPhonyAddress = "10.0.0.123";
  static constexpr const char* kPhonySystemName = "V1234567";
  static constexpr const char* kPhonyVersion = "5.1.x";
  static constexpr int64_t kPhonyDiskspace = 107374182400;  // 100 GiB

  // How long one PBX probe may run. A PBX tool that hangs must not hold up
  // the scan, which probes every container ten times a pass, or the
  // container work queued behind it.
  static constexpr std::chrono::seconds kProbeTimeLimit{30};

  // All three must outlive the LXC. Tests give the probes a shorter limit.
  LXC(const Config& config, const Util& util, const Host& host,
      std::chrono::milliseconds probe_time_limit = kProbeTimeLimit)
      : config_(config), util_(util), host_(host), probe_time_limit_(probe_time_limit) {}

  // Runs the program and returns instead of raising; writes the command
  // line to the debug log first. Never raises.
  execution execute(const std::string& program, const std::vector<std::string>& args) const;

  // Inventory. Failures of "lxc" and malformed output raise.
  // Every container LXD lists; empty in phony mode.
  std::vector<container> Containers() const;
  // The listing of one container; the empty record when LXD lists none
  // (always in phony mode).
  container Container(const std::string& name) const;
  std::string IP4Address(const std::string& name) const;
  // Whether LXD's status word is exactly "Running".
  bool IsRunning(const std::string& name) const;
  // The local image store by alias (see ParseImages). Runs in phony mode too.
  std::map<std::string, lxc_image> Images() const;
  // Whether Images lists the alias. Phony mode creates no container, so
  // there every alias is listed and nothing runs.
  bool HasImage(const std::string& alias) const;

  // Lifecycle through the host tool; each does nothing in phony mode.
  // Limits: disk and memory in gigabytes, CPU in cores (note the order,
  // which differs from the command line's).
  void Create(const std::string& name, const std::string& image, double disk, double memory, double cpu) const;
  void SetResourceLimit(const std::string& name, double disk, double memory, double cpu) const;
  // Starting a running container, stopping a stopped one and removing a
  // missing one succeed.
  void Start(const std::string& name) const;
  void Stop(const std::string& name) const;
  void Remove(const std::string& name) const;
  // Stops the container, then renames it; it is left stopped.
  void Rename(const std::string& old_name, const std::string& new_name) const;
  // Prepares a container for service (starting it) unless it is configured
  // already.
  void Configure(const std::string& name) const;
  // A container counts as configured once its virtual host site is enabled.
  bool is_configured(const std::string& name) const;

  // Snapshots, through "lxc" itself; a failure raises LXD's standard error
  // (a missing container or snapshot included). In phony mode the listing
  // is empty and the others do nothing.
  std::vector<lxc_snapshot> Snapshots(const std::string& name) const;
  void CreateSnapshot(const std::string& name, const std::string& snapshot) const;
  // The container must be stopped: the daemon stops and starts it around a
  // restore itself, so that a failure leaves it in a state it knows.
  void RestoreSnapshot(const std::string& name, const std::string& snapshot) const;
  void RemoveSnapshot(const std::string& name, const std::string& snapshot) const;
  // LXD exports whole containers only: a snapshot is exported by copying it
  // to a new (stopped) container, exporting that without snapshots to the
  // host path `file`, and deleting the copy. A copy that is missing counts
  // as deleted.
  void CopySnapshot(const std::string& name, const std::string& snapshot, const std::string& copy) const;
  void Export(const std::string& name, const std::string& file) const;
  void DeleteCopy(const std::string& copy) const;

  // Operating-system family, looked up inside the container on every call.
  // A container that cannot be examined (stopped, missing) is neither; the
  // failure is logged. Both run in phony mode too.
  bool IsCentOS(const std::string& name) const;
  bool IsDebian(const std::string& name) const;
  // Upgrades all packages with the container's package manager; returns the
  // failing command's error instead of raising. Nothing for a container of
  // neither family, nor in phony mode.
  std::optional<WrappedError> Upgrade(const std::string& name) const;
  // Package work inside the container; nothing for a container of neither
  // family. A failed install raises its standard error, a failed removal
  // only its exit status.
  void InstallPackage(const std::string& name, const std::string& package) const;
  void RemovePackage(const std::string& name, const std::string& package) const;

  // PBX probes: empty text or 0 when anything fails, with nothing logged.
  // A probe still running after the probe time limit is killed, with all it
  // started, and fails.
  std::string SystemName(const std::string& name) const;
  std::string SerialNumber(const std::string& name) const;
  std::string VersionNumber(const std::string& name) const;
  int64_t Extensions(const std::string& name) const;
  int64_t GetMetric(const std::string& name, const std::string& metric) const;
  // Starts the container and sets its PBX's system name; a failure raises
  // the tool's standard error and output with "System" read as "Customer".
  void SetSystemName(const std::string& name, const std::string& system_name) const;
  // Bytes of the host's container storage "default"; 0 when unknown.
  int64_t PhysicalDiskspace() const;
  // Available plus used bytes of the ZFS dataset "default".
  int64_t getZfsDiskspace() const;

 private:
  // Runs the returning runner and raises its error unless its text contains
  // `tolerated`.
  void ExecuteTolerating(const std::vector<std::string>& args, const std::string& tolerated) const;
  // The family test command through "lxc" on PATH.
  bool HasDirectory(const std::string& name, const std::string& test) const;
  // Raises the package runner's failure; installing reports standard error.
  void RunPackageCommand(const std::vector<std::string>& args, bool report_stderr) const;
  // The probe's output, trimmed; nothing when it failed or overran.
  std::optional<std::string> Probe(const std::vector<std::string>& args) const;
  std::string TextProbe(const std::vector<std::string>& args) const;
  int64_t NumberProbe(const std::vector<std::string>& args) const;

  const Config& config_;
  const Util& util_;
  const Host& host_;
  std::chrono::milliseconds probe_time_limit_;
};

// The log text of an argument list: the words joined by single blanks. No
// command of this backend carries a credential, so nothing is masked.
std::string remove_passwords(const std::vector<std::string>& args);

// The three limit option pairs of the host tool, always in the order CPU,
// disk, memory: "--cpu" "1.5" "--hd" "10GiB" "--mem" "2048MiB".
std::vector<std::string> LimitArguments(double disk, double memory, double cpu);

}  // namespace kx
