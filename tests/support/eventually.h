// Waiting, bounded, for something another thread or process does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kx::test {

// Looks at the condition every `step` until it holds or `limit` has passed;
// whether it held.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

}  // namespace kx::test
