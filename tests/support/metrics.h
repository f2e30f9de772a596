// Finding a subsystem's figures by name, for tests of what it counts.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/metrics.h"

namespace kx::test {

inline const MetricFamily& FamilyNamed(const MetricFamilies& families, std::string_view name) {
  for (const MetricFamily* family : families) {
    if (family->Name() == name) return *family;
  }
  throw std::runtime_error("no metric " + std::string(name));
}

}  // namespace kx::test
