/*
 * Holds the add-on table as a map built in the constructor and answers lookups from it. An edition
 * is not stored with an entry: EditionKeys filters the keys through IsInEdition, which goes by
 * their prefix alone.
 */
#include "lxd/apps.h"

namespace kx {

// Values follow App's field order: package, no_max, max_default, force_enable.
Apps::Apps()
    : apps_{
          {"extensions", {"", false, -1, true}},
          {"webdialer", {"", false, -1, false}},
          {"frontdesk", {"frontdesk", false, -1, false}},
          {"performance", {"performance", true, -1, false}},
          {"callvista", {"callvista", true, -1, false}},
          {"supervision", {"supervision", true, -1, false}},
          {"desktop", {"", false, -1, false}},
          {"teams", {"", false, -1, false}},
          {"osl-basic", {"", false, 0, true}},
          {"osl-advanced", {"", false, 0, true}},
          {"osl-webdialer", {"", false, -1, false}},
          {"osl-desktop", {"", false, -1, false}},
          {"osl-frontdesk", {"frontdesk", false, -1, false}},
          {"osl-performance", {"performance", true, -1, false}},
          {"osl-callvista", {"callvista", true, -1, false}},
          {"osl-supervision", {"supervision", true, -1, false}},
      } {}

// The pointer leads into the map, so it is good only while this Apps lives.
const App* Apps::Find(std::string_view key) const {
  auto found = apps_.find(key);
  return found == apps_.end() ? nullptr : &found->second;
}

std::vector<std::string> Apps::Keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, app] : apps_) keys.push_back(key);
  return keys;
}

std::vector<std::string> Apps::EditionKeys(std::string_view ostrel) const {
  std::vector<std::string> keys;
  for (const auto& [key, app] : apps_) {
    if (IsInEdition(key, ostrel)) keys.push_back(key);
  }
  return keys;
}

bool Apps::IsBase(std::string_view key) {
  return key == "extensions" || key == "osl-basic" || key == "osl-advanced";
}

bool Apps::IsInEdition(std::string_view key, std::string_view ostrel) {
  // Compares two yes-or-no answers: "osl-desktop" with "yes" is true == true, "teams" with "" is
  // false == false, and "teams" with "yes" differs.
  return key.starts_with("osl-") == (ostrel == "yes");
}

}  // namespace kx
