#include "core/uuid.h"

#include "core/util.h"

namespace kx {

std::string CreateUUID() {
  std::string hex = HexEncode(RandomBytes(16));
  // Groups of 4, 2, 2, 2 and 6 bytes.
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

}  // namespace kx
