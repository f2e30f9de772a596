// Small shared tools: running programs, reading and writing files, text and
// regular expressions, password handling.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/config.h"
#include "core/host.h"

namespace kx {

// What a program did, kept apart for callers that judge its outputs and
// exit status themselves.
struct ProcessResult {
  bool started = false;       // false: the program could not be started at all
  std::string start_failure;  // the system's reason it could not start
  int exit_status = 0;        // the status, or 128 plus the signal that ended it
  std::string out;
  std::string err;
  // The time limit, when the program overran it and was killed.
  std::optional<std::chrono::milliseconds> timed_out;

  bool Succeeded() const { return started && !timed_out && exit_status == 0; }
  // The runner's own failure text: "timed out after 30 s", "exit status N",
  // or the start failure.
  std::string PlainFailure() const;
};

// Runs host programs. Absolute program paths are host paths (see Host);
// a bare name is found through PATH.
class Util {
 public:
  Util(const Config& config, const Host& host) : config_(config), host_(host) {}

  // Runs the program with the arguments (no shell), empty standard input, and
  // returns its standard output. A program that cannot start or ends with a
  // non-zero status raises: its standard-error text exactly when it wrote
  // any, otherwise "exit status N" or the system's reason it could not start.
  std::string Execute(const std::string& program, const std::vector<std::string>& args) const;

  // As Execute, with standard input fed from `input`.
  std::string ExecutePiped(const std::string& program, std::string_view input,
                           const std::vector<std::string>& args) const;

  // As Execute, but never raises and logs nothing: the caller gets both
  // outputs and the exit status.
  ProcessResult Run(const std::string& program, const std::vector<std::string>& args) const;

  // As Run, for a program that must not keep its caller waiting: it runs in
  // a process group of its own, and when it has not ended and closed its
  // outputs within the limit, that whole group (the program and whatever it
  // started) is killed and the result says `timed_out`. Output written
  // until then is kept.
  ProcessResult RunWithin(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit) const;

  // Starts the program (no shell) with empty standard input and its output
  // discarded, and returns its process id without waiting for it. SIGINT
  // reaches it with its default meaning. The caller must reap it with
  // WaitForExit. A program that cannot start raises the system's reason.
  pid_t Start(const std::string& program, const std::vector<std::string>& args) const;

 private:
  const Config& config_;
  const Host& host_;
};

// Waits until the child process has ended and returns its wait status.
int WaitForExit(pid_t pid);

// Files. ReadFile trims white space at both ends; ReadBinFile keeps every
// byte, ReadFileHead the first `limit` bytes. All raise when the file cannot
// be read.
std::string ReadFile(const std::string& path);
std::string ReadBinFile(const std::string& path);
std::string ReadFileHead(const std::string& path, size_t limit);

// Replaces the file's content in one step: the text goes to a new temporary
// file ("kx-server" and random digits) beside the target, which is then
// renamed over it, so the file appears with its mode (0600 unless given) and
// its whole content at once. The file and then its directory are synced,
// so after a power cut the target holds either the old or the new content.
// On failure the target is unchanged, no temporary file is left and the
// failure is raised.
void WriteFile(const std::string& path, std::string_view text, mode_t mode = 0600);

// An exclusive lock on a directory, held until the object is destroyed, so
// that no two processes work on the files in it at once. Taking it creates
// nothing; raises "<directory> is in use by another kx-server" when another
// process holds it, and the system's reason when the directory cannot be
// opened.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& directory);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_ = -1;
};

// Text.
std::string ToLower(std::string_view text);
std::string Trim(std::string_view text);
// Decimal with an optional sign; anything else, or out of range, raises.
int64_t ParseInt(std::string_view text);
// The environment variable's whole number when it lies from `low` to `high`;
// the fallback when it is unset, empty, not a number or out of range.
int64_t EnvironmentNumber(const char* name, int64_t low, int64_t high, int64_t fallback);
bool Contains(std::string_view text, std::string_view part);
// Splits at every occurrence of the separator ("" splits into characters).
std::vector<std::string> Explode(std::string_view text, std::string_view separator);

// The default text forms of the values, one after the other.
template <typename... Values>
std::string Concat(const Values&... values) {
  std::string text;
  ((text += fmt::format("{}", values)), ...);
  return text;
}

// The default text forms of the values joined by the separator.
template <typename... Values>
std::string ConcatWS(std::string_view separator, const Values&... values) {
  std::string text;
  bool first = true;
  ((text += (first ? "" : std::string(separator)) + fmt::format("{}", values), first = false), ...);
  return text;
}

// Regular expressions (RE2 syntax, with inline flags such as (?i) and (?m)).
// Compile raises for an invalid pattern.
std::shared_ptr<const re2::RE2> Compile(std::string_view pattern);
// The first match and its groups, whole match first; empty when none.
std::vector<std::string> Regex(std::string_view pattern, std::string_view text);

// Bytes as lower-case hexadecimal, two digits each.
std::string HexEncode(std::string_view bytes);

// Digests in lower-case hexadecimal.
std::string Sha256Hex(std::string_view bytes);
std::string Md5Hex(std::string_view bytes);

// Passwords.
// The stored form of a new password: an Argon2id hash with its own random
// salt and its cost figures ("$argon2id$v=19$m=19456,t=2,p=1$...").
std::string PasswordHash(std::string_view password);
struct PasswordMatch {
  bool match = false;
  // The password matched a stored form that should be replaced by a fresh
  // PasswordHash: an unsalted SHA-256 (lower-case hex, as earlier versions
  // stored it) or an Argon2id hash of other cost figures.
  bool outdated = false;
};
// Every check of a password against its stored form goes through here.
// Anything that is neither form (an empty text, say) matches no password.
PasswordMatch VerifyPassword(std::string_view password, const std::string& stored);
// ceil(log2(distinct characters)) times the length in bytes.
int64_t CheckStrength(std::string_view text);
// A score of at least 55.
bool IsStrongPassword(std::string_view text);
// n characters of standard Base64 drawn from the secure random source.
std::string GeneratePassword(size_t length);

// Secure random bytes; raises when the random source fails.
std::string RandomBytes(size_t count);
// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);

}  // namespace kx
