// The benchmark programs that hold a socket per simulated client raise their
// soft limit on open files to the hard limit, so that a thousand clients do
// not run into the usual 1024.
#pragma once

#include <sys/resource.h>

namespace kx::bench {

// Returns the soft limit now in force.
inline rlim_t RaiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

}  // namespace kx::bench
