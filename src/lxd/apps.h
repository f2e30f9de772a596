// The add-on applications a tenant's PBX may have enabled: a fixed table of
// sixteen, eight of the standard edition and eight of the "ostrel" edition
// (keys beginning with "osl-"). It is built once at start-up and handed to
// whoever needs it; it never changes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

struct App {
  // The operating-system package installed in the container when the
  // application is enabled; empty when none is needed.
  std::string package_name;
  bool no_max = false;      // for clients: the application takes no maximum
  int64_t max_default = -1;  // for clients: the maximum to propose, -1 for none
  bool force_enable = false;  // for clients: the application is always enabled
};

class Apps {
 public:
  Apps();

  // The record of a key, or null for a key outside the table (callers
  // ignore such keys).
  const App* Find(std::string_view key) const;
  // Every key, in no promised order.
  std::vector<std::string> Keys() const;
  // The keys of the edition chosen by the value of the setting "ostrel".
  std::vector<std::string> EditionKeys(std::string_view ostrel) const;

  // Base applications never need the container's packages upgraded before
  // they are enabled; every other key is an add-on that does.
  static bool IsBase(std::string_view key);
  // Whether the key belongs to the edition chosen by the setting "ostrel":
  // "yes" selects the "osl-" keys, anything else (or nothing) the others.
  static bool IsInEdition(std::string_view key, std::string_view ostrel);

 private:
  std::map<std::string, App, std::less<>> apps_;
};

}  // namespace kx
