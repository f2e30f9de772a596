// A connection that keeps what the manager sends it, for tests of the
// manager without sockets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "protocol/connection.h"

namespace kx::test {

class FakeConnection : public Connection {
 public:
  explicit FakeConnection(std::string address = "127.0.0.1") : address_(std::move(address)) {}

  void Close() override {
    std::lock_guard lock(mutex_);
    ++closes_;
    changed_.notify_all();
  }
  std::string RemoteAddress() const override { return address_; }
  void Send(OutgoingMessage message) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(*message);
    changed_.notify_all();
  }

  // Waits until at least `count` messages were sent; all of them so far.
  std::vector<std::string> WaitForMessages(size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return sent_.size() >= count; });
    return sent_;
  }
  // Message number `index` (counting the version message as 0) as JSON.
  Json Message(size_t index) { return ParseJson(WaitForMessages(index + 1).at(index)); }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  int Closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  const std::string address_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> sent_;
  int closes_ = 0;
};

}  // namespace kx::test
