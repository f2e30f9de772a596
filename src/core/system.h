// Facts about the host the daemon runs on, and packet captures of its
// traffic. Tests and other parts of the store take the facts through this
// class, so a test can stand in a host of any size.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/host.h"
#include "core/util.h"

namespace kx {

class System {
 public:
  // Captures nobody stops end by themselves after this long.
  static constexpr std::chrono::milliseconds kDumpTimeout = std::chrono::minutes(11);
  // A capture file's size limit, in millions of bytes as tcpdump counts it:
  // its bytes, in Base64, must fit in one reply to the client.
  static constexpr size_t kDumpLimitMillions = 8;
  // The most of a capture file read: the limit and one packet more (tcpdump
  // checks the size before writing a packet of at most 262144 bytes).
  static constexpr size_t kDumpReadLimit = kDumpLimitMillions * 1000000 + 262144;

  // `util` and `host` must outlive the System.
  System(const Util& util, const Host& host, std::chrono::milliseconds dump_timeout = kDumpTimeout);
  // Wakes the capture watchdog early and waits for it, then stops the
  // captures still running, discarding their files. The daemon never gets
  // here; tests do.
  virtual ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // The host's fully qualified name ("hostname -f"), or empty text when it
  // cannot be found.
  virtual std::string FQDN() const;
  // Total memory in kilobytes, from the MemTotal line of /proc/meminfo; 0
  // when it cannot be read.
  virtual int64_t Memory() const;
  // Logical processors the daemon may run on, as found at start-up.
  virtual int Processors() const { return processors_; }

  // Starts capturing all host traffic with "tcpdump" (found through PATH)
  // into /tmp/capture-<id>.pcap (its latest traffic, once it has passed
  // kDumpLimitMillions) and returns the new capture's id. A capture
  // not stopped within the dump time-out is stopped by the watchdog (one
  // thread for every capture, started with the first) and its file thrown
  // away. Raises when the program cannot start; then nothing is recorded.
  std::string StartDump();
  // Stops the capture, waits for the program to end, and returns the
  // capture file's bytes (at most kDumpReadLimit), deleting the file. An unknown (or already
  // stopped) id gives empty bytes. A file that cannot be read raises; the
  // capture is forgotten all the same.
  std::string StopAndGetDump(const std::string& id);

 private:
  struct Capture {
    pid_t pid;
    std::chrono::steady_clock::time_point deadline;
  };

  // The body of the watchdog thread: stops each capture at its deadline.
  void Watch();
  // Called with the lock held: the capture due first, if any.
  const std::pair<const std::string, Capture>* FirstDue() const;

  const Util& util_;
  const Host& host_;
  int processors_;
  const std::chrono::milliseconds dump_timeout_;

  // Guards processes_ and closing_, and is held for every whole start and
  // stop of a capture.
  std::mutex mutex_;
  // Running capture programs by capture id.
  std::map<std::string, Capture> processes_;
  // Set when the System goes away; changed_ tells the watchdog, as does a
  // new capture.
  bool closing_ = false;
  std::condition_variable changed_;
  std::thread watchdog_;
};

}  // namespace kx
