#include "core/valid.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include <re2/re2.h>

namespace kx::valid {

namespace {

// A prefix length in plain decimal: no sign, no leading zero.
bool PrefixWithin(std::string_view text, int low, int high) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0')) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= low && value <= high;
}

// inet_pton reads a C string, so it would pass whatever follows an embedded
// NUL (a JSON "\u0000") on into firewall rules and Apache sites unread.
bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool IsIPv4(const std::string& address) {
  in_addr parsed;
  return !HasNul(address) && inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

}  // namespace

bool ContainerName(std::string_view name) {
  static const re2::RE2 kContainerName("(?i)^[a-z](?:[a-z0-9\\-]{0,62}[a-z0-9])?$");
  return re2::RE2::FullMatch(name, kContainerName);
}

bool SnapshotName(std::string_view name) {
  static const re2::RE2 kSnapshotName("^[A-Za-z0-9][A-Za-z0-9._-]{0,62}$");
  return re2::RE2::FullMatch(name, kSnapshotName);
}

bool InterfaceName(std::string_view name) {
  static const re2::RE2 kInterfaceName("^[A-Za-z0-9._-]{1,15}$");
  return re2::RE2::FullMatch(name, kInterfaceName);
}

bool IPAddress(std::string_view text) {
  // Apache takes no prefix of 0, and a network of everyone is written only
  // in the one form its site writer recognises.
  if (text == "0.0.0.0/0") return true;
  size_t slash = text.find('/');
  if (!IsIPv4(std::string(text.substr(0, slash)))) return false;
  return slash == std::string_view::npos || PrefixWithin(text.substr(slash + 1), 1, 32);
}

bool IPv4Address(std::string_view text) { return IsIPv4(std::string(text)); }

}  // namespace kx::valid
