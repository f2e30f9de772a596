// A client connection as the manager sees it.
#pragma once

#include <memory>
#include <string>

namespace kx {

// One complete message (JSON text), shared by every client it goes to: a
// notification is encoded once for all its recipients.
using OutgoingMessage = std::shared_ptr<const std::string>;

class Connection {
 public:
  virtual ~Connection() = default;

  // Ends the connection. Called only from the manager's event loop, after
  // the connection has left the client table.
  virtual void Close() = 0;
  // The client's address, as fixed when the connection was accepted.
  virtual std::string RemoteAddress() const = 0;
  // Hands one message to the connection for writing. Called from the
  // manager's event loop, and for a reply from the thread of its handler,
  // one call at a time, in the order the messages are to leave; never
  // blocks.
  virtual void Send(OutgoingMessage message) = 0;
  // Tells the connection whether a user is logged in on it now. Called by
  // handler threads, one login or logout at a time, in the order they
  // happen.
  virtual void LoggedIn(bool /*logged_in*/) {}
};

}  // namespace kx
