// Facts about the host the daemon runs on. Tests and other parts of the
// store take the facts through this class, so a test can stand in a host of
// any size.
#pragma once

#include <cstdint>
#include <string>

#include "core/host.h"
#include "core/util.h"

namespace kx {

class System {
 public:
  System(const Util& util, const Host& host);
  virtual ~System() = default;

  // The host's fully qualified name ("hostname -f"), or empty text when it
  // cannot be found.
  virtual std::string FQDN() const;
  // Total memory in kilobytes, from the MemTotal line of /proc/meminfo; 0
  // when it cannot be read.
  virtual int64_t Memory() const;
  // Logical processors the daemon may run on, as found at start-up.
  virtual int Processors() const { return processors_; }

 private:
  const Util& util_;
  const Host& host_;
  int processors_;
};

}  // namespace kx
