// A plain blocking WebSocket and HTTP client for tests, talking to a real
// listening socket on the loopback address.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/json.h"

namespace kx::test {

class WsClient {
 public:
  // Connects and upgrades; raises when either fails. Extra headers go into
  // the upgrade request.
  explicit WsClient(uint16_t port, const std::map<std::string, std::string>& headers = {});
  ~WsClient();

  void Send(const std::string& text);
  void SendJson(const Json& value) { Send(JSONEncode(value)); }
  // The next message as text; raises when none arrives within the time
  // limit or the connection ends.
  std::string ReceiveText(int timeout_seconds = 10);
  Json Receive(int timeout_seconds = 10) { return ParseJson(ReceiveText(timeout_seconds)); }
  // Reads, and drops, messages until the daemon ends the connection; true
  // when it does within the time limit, false when the time runs out.
  bool WaitForEnd(int timeout_seconds = 10);
  // Closes with the given close code.
  void Close(uint16_t code = 1000);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct HttpResult {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// One HTTP request sent on a fresh connection to the port of the address,
// its response read when asked for: for requests that wait.
class PendingHttpRequest {
 public:
  PendingHttpRequest(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                     const std::map<std::string, std::string>& headers = {},
                     const std::string& address = "127.0.0.1");
  ~PendingHttpRequest();
  // Raises when none comes within the time limit or the connection ends.
  HttpResult Response(int timeout_seconds = 10);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One HTTP request on a fresh connection to the port of the address.
HttpResult HttpRequestTo(uint16_t port, const std::string& method, const std::string& target,
                         const std::string& body, const std::map<std::string, std::string>& headers = {},
                         const std::string& address = "127.0.0.1");

// A loopback port that nobody listens on right now.
uint16_t FreePort();

}  // namespace kx::test
