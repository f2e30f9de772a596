// `kx-server reset-password <username>`: gives a user a new random password
// through the running daemon, for an administrator on the host who has lost
// access. It speaks just enough WebSocket to send one "reset-password"
// request carrying the reset token, and never reads an answer: the daemon
// sends none.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/host.h"

namespace kx {

// Reads the reset token, connects to the daemon at host.Listen() (trying each
// IPv4 address of its host name), sends the request with a new 14-character
// password, and prints that password and a line end on standard error.
// Returns 0. A missing token, a refused connection or a failed write raises
// before any password is printed. `pause` is the wait after the handshake
// and after the request, which gives the daemon time to handle each before
// the next step.
int RunResetPassword(const Host& host, const std::string& username,
                     std::chrono::milliseconds pause = std::chrono::seconds(1));

// The opening handshake the command writes, as one piece.
std::string Handshake();

// One final, masked text frame carrying the payload. The masking key is all
// zeros, so the payload travels unchanged. Raises for payloads over 65535
// bytes, which the 16-bit length form cannot carry.
std::string EncodeFrame(std::string_view payload);

}  // namespace kx
