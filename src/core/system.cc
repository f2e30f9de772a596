#include "core/system.h"

#include <sched.h>

namespace kx {

namespace {

int AffinityProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

}  // namespace

System::System(const Util& util, const Host& host) : util_(util), host_(host), processors_(AffinityProcessors()) {}

std::string System::FQDN() const {
  try {
    return Trim(util_.Execute("/bin/hostname", {"-f"}));
  } catch (const std::exception&) {
    return "";
  }
}

int64_t System::Memory() const {
  try {
    auto match = Regex(R"((?im)^MemTotal:\s+([0-9]+))", ReadFile(host_.Path("/proc/meminfo")));
    return match.size() == 2 ? ParseInt(match[1]) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace kx
