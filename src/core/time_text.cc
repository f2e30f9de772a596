/*
 * Splits a moment into calendar fields, then formats those in a stack buffer.
 */
#include "core/time_text.h"

namespace kx {

std::string TimeText(std::time_t when, const char* format, TimeZone zone) {
  std::tm parts{};
  if (zone == TimeZone::utc) {
    gmtime_r(&when, &parts);
  } else {
    localtime_r(&when, &parts);
  }
  char text[64];
  size_t length = std::strftime(text, sizeof text, format, &parts);
  // On overflow strftime returns 0 and leaves the buffer unspecified, hence the explicit length.
  return std::string(text, length);
}

}  // namespace kx
