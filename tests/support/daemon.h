// Runs the real kx-server binary for end-to-end tests: in a scratch
// directory that is both its working directory and its host root, listening
// on a free loopback port.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kx::test {

// An unprivileged user for the daemon, with a limit on the processes and
// threads it may have, so that tests see it meet a refused thread.
struct Confinement {
  uid_t uid = 65534;
  gid_t gid = 65534;
  unsigned long max_threads = 0;
};

class Daemon {
 public:
  // Starts `kx-server args...` and waits until it accepts connections;
  // raises if it exits or does not listen within 30 seconds.
  explicit Daemon(std::vector<std::string> args = {"-n"}, std::map<std::string, std::string> env = {});
  // Starts without waiting for it to listen (for daemons expected to fail).
  Daemon(std::vector<std::string> args, std::map<std::string, std::string> env, uint16_t port, bool wait);
  // Starts as the confinement's user, its scratch root handed to that user.
  Daemon(std::vector<std::string> args, Confinement confinement);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Kills the daemon and starts it again, same arguments, root and port.
  void Restart();

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const TempDir& Root() const { return root_; }
  // Waits for the process to end by itself; its exit status (or 128 plus
  // the signal). Raises after the time limit.
  int WaitForExit(int timeout_seconds = 30);
  // Everything it has written to standard error so far.
  std::string Stderr() const;
  // Its threads right now.
  size_t Threads() const;
  // Its soft limit on open files, as /proc shows it ("unlimited" is 0).
  uint64_t OpenFilesLimit() const;

 private:
  void Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  void WaitUntilListening();

  void Kill();

  TempDir root_;
  uint16_t port_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
  std::optional<Confinement> confinement_;
  pid_t pid_ = -1;
};

// The bound on the daemon's threads that the limits in docs/configuration.md give
// with the default settings: the main thread, the task runner, the scan
// loop, the I/O threads and the handler pool.
size_t DocumentedThreadBound();

// The most threads the daemon has had while this object lived, sampled on
// a thread of its own.
class ThreadPeak {
 public:
  explicit ThreadPeak(const Daemon& daemon);
  ~ThreadPeak();
  ThreadPeak(const ThreadPeak&) = delete;
  ThreadPeak& operator=(const ThreadPeak&) = delete;

  // Stops sampling; the most seen.
  size_t Most();

 private:
  std::atomic<size_t> most_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

}  // namespace kx::test
