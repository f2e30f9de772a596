// Decoding a request's members into a record, shared by the action files.
#pragma once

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

}  // namespace kx
