// What the fuzz targets share to report a check that failed.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kx::fuzz {

// Prints the reason and aborts, which the fuzzer reports as a crash with the
// input that caused it.
[[noreturn]] void Fail(const std::string& reason);

// Runs a check or a conversion; true when it accepted, false when it raised
// its refusal (any other exception goes on, to the fuzzer).
template <typename Step>
bool Accepts(Step&& step) {
  try {
    step();
    return true;
  } catch (const WrappedError&) {
    return false;
  }
}

// The text holds only characters of `allowed`.
inline bool OnlyOf(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

// What an address or network in any accepted form may be made of.
inline constexpr std::string_view kAddressCharacters = "0123456789abcdefABCDEF.:/";

// Raised at the end of a store transaction to roll back what an input did.
struct RolledBack {};

}  // namespace kx::fuzz
