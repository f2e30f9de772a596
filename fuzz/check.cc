/*
 * Prints a failed check's reason and aborts, so no catch block can swallow it.
 */
#include "check.h"

#include <cstdio>
#include <cstdlib>

namespace kx::fuzz {

void Fail(const std::string& reason) {
  std::fprintf(stderr, "fuzz check failed: %s\n", reason.c_str());
  std::abort();
}

}  // namespace kx::fuzz
