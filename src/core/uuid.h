#pragma once

#include <string>

namespace kx {

// 16 secure random bytes as lower-case hex in groups of 4-2-2-2-6 bytes
// joined by hyphens. Every bit is random: no version or variant is set.
std::string CreateUUID();

}  // namespace kx
