// What the action files share: decoding a request's members into a record,
// and the login check.
#pragma once

#include "protocol/manager.h"
#include "protocol/request.h"

namespace kx {

// The request decoded into a fresh record; a member of the wrong JSON type
// raises, which the manager turns into an error reply.
template <typename Record>
Record Decoded(const Request& request) {
  Record record;
  request.Decode(record);
  return record;
}

// Wraps a handler so that it only runs for a logged-in client; any other
// gets the rejected reply.
inline Manager::Handler LoginRequired(Manager::Handler handler) {
  return [handler = std::move(handler)](Request& request) {
    if (!request.Authenticated()) return request.ReplyWithRejection();
    handler(request);
  };
}

}  // namespace kx
