/*
 * Reads the system clock in whole seconds, unless a StoppedClock has put a fixed second in
 * stopped_at.
 */
#include "store/clock.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace kx {

namespace {

// The lowest value marks a running clock, so 0 stays usable as a stopped second.
constexpr int64_t kRunning = std::numeric_limits<int64_t>::min();

std::atomic<int64_t> stopped_at{kRunning};

}  // namespace

int64_t UnixNow() {
  if (int64_t now = stopped_at.load(); now != kRunning) return now;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

StoppedClock::StoppedClock(int64_t now) { stopped_at.store(now); }

StoppedClock::~StoppedClock() { stopped_at.store(kRunning); }

}  // namespace kx
