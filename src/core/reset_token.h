// The reset token: the shared secret that lets the reset-password command,
// run by an administrator on the host, set a password through the running
// daemon. It is not built into the executable; each host gets its own,
// written once by the daemon to a file only root can read, where the command
// finds it. The token never appears in a log line or an error text.
#pragma once

#include <string>
#include <string_view>

#include "core/host.h"

namespace kx {

// Where the token lives (a host path, see Host).
inline constexpr std::string_view kResetTokenFile = "/var/lib/kx-server/reset_token";
// When set and not empty, this environment variable is the token instead of
// the file.
inline constexpr const char* kResetTokenVariable = "KX_SERVER_RESET_TOKEN";

// For the daemon's start-up: the token from the environment variable, else
// from the file (white space trimmed). A missing or empty file is replaced by
// a new token of 22 random lower-case hex digits (file mode 0600, its
// directory created with mode 0700 when missing). Raises when the file can
// be neither read nor written.
std::string LoadOrCreateResetToken(const Host& host);

// For the reset command: the token from the environment variable, else from
// the file. Raises when there is none (a daemon that never started here).
std::string ReadResetToken(const Host& host);

// Whether a token offered by a client equals the configured one, in time
// that does not depend on where they differ. Empty text never matches, so a
// token somehow left empty cannot open the door.
bool SameToken(std::string_view a, std::string_view b);

}  // namespace kx
