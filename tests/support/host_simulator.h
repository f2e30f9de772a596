// The host programs of the daemon, simulated for tests: lxc, vorn-lxc, zfs,
// systemctl, kamcmd, hostname, tcpdump, and iptables-save and
// iptables-restore behind /usr/bin/env (the kernel's rules are the state's
// "iptables" text), installed under a test root by tests/sim/hostsim.py. The daemon (or an LXC object under test) with that
// root as KX_SERVER_ROOT and PathDir() first on PATH runs them instead of the
// real ones; they answer from one state file and log every call.
//
//   TempDir root;
//   HostSimulator sim(root.Path().string());
//   ScopedEnvironment path("PATH", sim.SearchPath().c_str());
//   sim.AddContainer("c1", {{"status", "Running"}, {"ipv4", "10.0.3.7"}});
//   sim.Fail({"vorn-lxc", "start"}, "c1", "Error: boom", 1);
//   ... run the code under test with Host(root) ...
//   EXPECT_EQ(sim.CommandLines()[0], (Args{"/usr/sbin/vorn-lxc", "start", "c1"}));
//
// Container fields (all optional): status ("Running"/"Stopped"), ipv4, ipv6
// (global addresses of eth0, "" for none), network (a whole map of interface
// name to address records, replacing the default), cpu_allowance, memory,
// disk, disk_path, devices (a whole devices map), root_from_profile (the
// root disk listed only under expanded_devices, as LXD lists a container
// launched by hand), config (extra keys),
// family ("centos", "debian", "both", "none"), dirs, files (path to content),
// packages, missing_packages (installing one fails), serial, version, system_name (null: the file or answer is
// missing), extensions, metrics (name to number), configured, upgrades,
// upgrade_breaks (an upgrade counts, then fails with this text), snapshots
// (kept by "lxc snapshot", "restore", "delete", "copy", "export" and listed
// by "lxc query"), snapshot_size (what a new snapshot's size is).
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace kx::test {

class HostSimulator {
 public:
  // Installs the simulator under root with a fresh state; raises on failure.
  explicit HostSimulator(std::string root);

  // Puts the programs under another root as well, answering from this
  // state and logging to this log: for a daemon that makes its own scratch
  // root. Returns that root's PATH directory.
  std::string InstallInto(const std::string& other_root) const;

  const std::string& Root() const { return root_; }
  // The directory to put first on PATH (it holds "lxc" and "tcpdump").
  std::string PathDir() const;
  // PathDir() followed by the current PATH.
  std::string SearchPath() const;
  std::string StatePath() const;

  void AddContainer(const std::string& name, const Json& fields = Json::object());
  // An image as `lxc image list` prints it; missing keys get defaults. A
  // "sim" member holds container fields that containers made from it get.
  void AddImage(const Json& image);
  // What "hostname -f" prints; empty makes it fail.
  void SetHostname(const std::string& name);
  // Sets any value of the state by its dotted key ("storage.driver",
  // "containers.c1.status").
  void Set(const std::string& dotted_key, const Json& value);
  void SetContainer(const std::string& name, const std::string& field, const Json& value);

  // The next `times` calls (0: every call) whose program is words[0] and
  // whose arguments hold the other words in order and the container name
  // (empty: any) fail with the text on standard error and the exit status.
  // A word matches an argument or the last component of an argument path.
  void Fail(const std::vector<std::string>& program_words, const std::string& container,
            const std::string& stderr_text, int exit_code = 1, int times = 1);
  // The same calls sleep for the seconds first and then run as usual.
  void Hang(const std::vector<std::string>& program_words, const std::string& container, double seconds,
            int times = 1);
  // Any fault as the simulator stores it: {"program", "words", "container",
  // "times" (null: always), "hang" (seconds), "exit" (null: run as usual
  // after the hang), "stderr", "stdout"}.
  void AddFault(Json fault);

  // Every call so far in order: {"program": ..., "argv": [program, args...],
  // "stdin": ...}. The program is the host path for programs run by
  // absolute path ("/usr/bin/lxc") and the bare name for those found
  // through PATH ("lxc").
  std::vector<Json> Calls() const;
  // Just the argv of each call.
  std::vector<std::vector<std::string>> CommandLines() const;
  void ClearCalls();
  Json State() const;
  // A fresh state and an empty call log.
  void Reset();

 private:
  std::string Run(const std::vector<std::string>& args) const;

  std::string root_;
};

// The host folders a daemon writes under its root (the Apache sites and
// includes, the iptables boot copy, /tmp for captures) and a /proc/meminfo
// of 16 GiB, for a daemon run against the simulator.
void PrepareHostRoot(const std::string& root);

}  // namespace kx::test
