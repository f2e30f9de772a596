// The provisioning API's front: every HTTP request that is not a WebSocket
// upgrade comes here, whatever its method and path. The body is one JSON
// object whose "action" picks the endpoint.
#pragma once

#include <string>
#include <string_view>

#include "core/config.h"
#include "core/json.h"
#include "protocol/ws.h"

namespace kx {

class Api {
 public:
  explicit Api(const Config& config) : config_(config) {}

  // Answers one request; always HTTP 200 with a JSON body.
  HttpResponse Handle(const HttpRequest& request, const std::string& peer) const;

 private:
  const Config& config_;
};

// A reply object as a response: HTTP 200, Content-Type application/json.
HttpResponse api_reply(const Json& value);
// The error object {"status":"error","error":message}, with every "<br/>"
// taken out of the message.
HttpResponse api_reply_with_error(std::string_view message);

}  // namespace kx
