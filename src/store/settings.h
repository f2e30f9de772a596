// Settings: named values kept as text in the table settings.
#pragma once

#include <string>

#include "store/db.h"

namespace kx {

// The value, or empty text when the setting is missing.
std::string get_setting(Tx& tx, const std::string& name);
std::string GetSetting(DB& db, const std::string& name);

// Stores the value as what it is: text as text, a number in SQLite's text
// form of it (150 becomes "150.0"), a boolean as "1" or "0".
void set_setting(Tx& tx, const std::string& name, const SqlArg& value);
void SetSetting(DB& db, const std::string& name, const SqlArg& value);

}  // namespace kx
