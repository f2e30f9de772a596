#include "core/uuid.h"

#include "core/util.h"

namespace kx {

std::string CreateUUID() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string bytes = RandomBytes(16);
  std::string uuid;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Groups of 4, 2, 2, 2 and 6 bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    auto byte = static_cast<unsigned char>(bytes[i]);
    uuid += kDigits[byte >> 4];
    uuid += kDigits[byte & 0x0F];
  }
  return uuid;
}

}  // namespace kx
