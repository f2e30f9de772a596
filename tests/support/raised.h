// The text of whatever an operation raises, for tests of error messages.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace kx::test {

// The raised error's text, or "nothing raised".
inline std::string ErrorOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "nothing raised";
}

}  // namespace kx::test
