// Protocol messages as the debug log may show them: whole, but without the
// secrets they carry.
#pragma once

#include <string>
#include <string_view>

namespace kx {

// The JSON text re-encoded compactly, with the value of every member named
// "password", "token" or "session_id" (in any letter case, at any depth,
// whatever the value's type) replaced by "***". Text that does not parse
// (malformed, or nested too deep) comes back as "<N bytes, not JSON>", so
// nothing of it reaches the log.
std::string RedactSecrets(std::string_view json_text);

}  // namespace kx
