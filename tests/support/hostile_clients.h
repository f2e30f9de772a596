// Clients that misbehave on purpose, all at once, against a daemon on a
// loopback port: for the end-to-end test of slow and hostile clients and for
// the soak bench, which measures what they cost everybody else. Each kind is
// persistent: when the daemon drops one of its connections it opens another.
//
// It needs no test framework, so that bench programs can build it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kx::test {

class HostileClients {
 public:
  struct Options {
    uint16_t port = 0;
    // The never-reading and byte-at-a-time clients log in as admin with it,
    // so that their requests get full answers and they keep their places at
    // the connection cap; empty: they stay logged out.
    std::string admin_password;
    // WebSocket clients that send requests as fast as the daemon takes them
    // and never read an answer.
    int never_reading = 2;
    // WebSocket clients that send a frame one byte at a time, a byte every
    // 20 ms, and begin the next when one is complete.
    int byte_at_a_time = 10;
    // TCP connections that never send a byte.
    int idle_connections = 2000;
    // WebSockets that finish the handshake and then never send a byte, so
    // never log in.
    int idle_websockets = 0;
    // HTTP requests whose chunked body never ends: one byte every 100 ms.
    int endless_bodies = 10;
  };

  // What the clients did so far.
  struct Counts {
    std::atomic<uint64_t> connections{0};  // opened, every kind
    std::atomic<uint64_t> refused{0};      // connect, handshake or login failed
    std::atomic<uint64_t> dropped{0};      // found closed by the daemon
    std::atomic<uint64_t> requests{0};     // messages the never-reading clients sent
    std::atomic<uint64_t> frames{0};       // frames completed byte by byte
    std::atomic<int> idle_open{0};         // idle TCP connections open now (our side)
    std::atomic<uint64_t> idle_websockets{0};  // idle WebSockets opened
  };

  // Starts every client on threads of its own.
  explicit HostileClients(Options options);
  // Stops them and closes every connection.
  ~HostileClients();
  HostileClients(const HostileClients&) = delete;
  HostileClients& operator=(const HostileClients&) = delete;

  const Counts& Done() const { return counts_; }

 private:
  void NeverRead();
  void SendFramesByteByByte();
  // Keeps `count` connections that `open` makes open, opening new ones in
  // the place of those the daemon closes; `opened` counts every one.
  void HoldIdle(int count, int (*open)(uint16_t port), std::atomic<uint64_t>* opened);
  void SendEndlessBodies();
  bool Stopping() const { return stopping_; }

  class BlockedSockets;

  const Options options_;
  Counts counts_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<BlockedSockets> blocked_;
  std::vector<std::thread> threads_;
};

}  // namespace kx::test
