#include "store/settings.h"

namespace kx {

std::string get_setting(Tx& tx, const std::string& name) {
  std::string value;
  tx.query("select value from settings where name = ?", {name}, [&](std::string found) { value = std::move(found); });
  return value;
}

std::string GetSetting(DB& db, const std::string& name) {
  return db.begin([&](Tx& tx) { return get_setting(tx, name); });
}

void set_setting(Tx& tx, const std::string& name, const SqlArg& value) {
  tx.exec("replace into settings(name, value) values (?,?)", {name, value});
}

void SetSetting(DB& db, const std::string& name, const SqlArg& value) {
  db.begin([&](Tx& tx) { set_setting(tx, name, value); });
}

}  // namespace kx
