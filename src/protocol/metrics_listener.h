// The metrics listener: plain HTTP on an address of its own, apart from the
// front door, so that the figures never reach the public front site. It
// answers GET /metrics with the page and every other path with 404.
//
// Its sockets run on the daemon's I/O threads and never block; the page,
// which reads the store, is written on the handler pool. A connection
// carries one request: its head must arrive within the deadline and be
// small, and its answer be taken within the deadline too; a request with a
// body, a larger head or a late one ends the connection. Beyond
// max_connections open at once, a new connection is closed as soon as it is
// accepted, so scrapers that hang cost at most that many sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/handler_pool.h"
#include "core/io_threads.h"

namespace kx {

struct MetricsListenerLimits {
  std::chrono::milliseconds deadline = std::chrono::seconds(30);
  size_t max_request_head = 8 << 10;
  size_t max_connections = 16;
};

class MetricsListener {
 public:
  // Writes the page; called on a handler pool thread.
  using PageWriter = std::function<std::string()>;

  // `threads` and `pool` must outlive the listener.
  MetricsListener(IoThreads& threads, HandlerPool& pool, PageWriter page, MetricsListenerLimits limits = {});
  // Stops accepting, ends every connection and waits until they are gone
  // and no page is being written.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Opens the listening socket on "address:port" (IPv4) and starts
  // accepting; returns the port (useful with port 0). Raises when it cannot.
  uint16_t Listen(const std::string& address);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// KX_SERVER_METRICS: nothing when unset or empty, else the address as
// given. Raises, with the variable's name and what it takes, for anything
// but an IPv4 address and a port from 1 to 65535.
std::optional<std::string> MetricsAddressFromEnvironment();
// The same check of a value.
std::string CheckMetricsAddress(const std::string& value);

}  // namespace kx
