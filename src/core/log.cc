#include "core/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "core/time_text.h"

namespace kx {

void LogLine(std::string_view text) {
  std::string line = TimeText(std::time(nullptr), "%Y/%m/%d %H:%M:%S ", TimeZone::local);
  line += text;
  if (line.back() != '\n') line += '\n';
  // One write per line keeps lines from different threads whole.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) return;
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace kx
