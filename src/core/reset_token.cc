/*
 * Settles which secret the daemon and the reset command share, and compares an offered one with
 * it. Both loaders ask the environment first and then the same host path, so the two processes
 * agree only if they see the same variable and host root. Only the daemon's loader creates a
 * token; the command's raises instead.
 */
#include "core/reset_token.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <openssl/crypto.h>

#include "core/error.h"
#include "core/util.h"

namespace kx {

namespace {

std::optional<std::string> FromEnvironment() {
  const char* value = std::getenv(kResetTokenVariable);
  if (value && *value) return std::string(value);
  return std::nullopt;
}

std::string NewToken() {
  // HexEncode writes two digits a byte, so 11 bytes give 22 digits, or 88 random bits.
  return HexEncode(RandomBytes(11));
}

// The parents may be shared with other programs and keep the usual mode; the
// token's own directory is root's alone.
void MakePrivateDirectory(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory.parent_path(), error);
  if (error) throw NewError("mkdir {}: {}", directory.parent_path().string(), ToLower(error.message()));
  // EEXIST counts as success, so a directory that is already there keeps its mode.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw NewError("mkdir {}: {}", directory.string(), ToLower(std::generic_category().message(errno)));
  }
}

}  // namespace

std::string LoadOrCreateResetToken(const Host& host) {
  if (auto token = FromEnvironment()) return *token;
  std::string path = host.Path(kResetTokenFile);
  if (std::filesystem::exists(path)) {
    std::string token = ReadFile(path);
    // An empty file falls through and is overwritten below, as if it were missing.
    if (!token.empty()) return token;
  }
  MakePrivateDirectory(std::filesystem::path(path).parent_path());
  std::string token = NewToken();
  WriteFile(path, token + "\n");
  return token;
}

std::string ReadResetToken(const Host& host) {
  if (auto token = FromEnvironment()) return *token;
  std::string path = host.Path(kResetTokenFile);
  std::string token;
  try {
    token = ReadFile(path);
  } catch (const std::exception& error) {
    throw NewError("cannot read the reset token ({}); has the daemon been started?", error.what());
  }
  if (token.empty()) throw NewError("the reset token file {} is empty", path);
  return token;
}

bool SameToken(std::string_view a, std::string_view b) {
  // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both.
  if (a.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kx
