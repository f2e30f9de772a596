// The store's clock: Unix seconds as sessions and events are stamped.
#pragma once

#include <cstdint>

namespace kx {

// The current time in Unix seconds (UTC).
int64_t UnixNow();

// Holds UnixNow at a fixed second while it lives, for tests that need exact
// ages (a session expires at 24 hours to the second). Only one may live at
// a time, and only while no other thread uses the store.
class StoppedClock {
 public:
  explicit StoppedClock(int64_t now);
  ~StoppedClock();
  StoppedClock(const StoppedClock&) = delete;
  StoppedClock& operator=(const StoppedClock&) = delete;
};

}  // namespace kx
