// Settings: named values kept as text in the table settings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/system.h"
#include "store/db.h"

namespace kx {

// The value, or empty text when the setting is missing.
std::string get_setting(Tx& tx, const std::string& name);
std::string GetSetting(DB& db, const std::string& name);

// Stores the value as what it is: text as text, a number in SQLite's text
// form of it (150 becomes "150.0"), a boolean as "1" or "0".
void set_setting(Tx& tx, const std::string& name, const SqlArg& value);
void SetSetting(DB& db, const std::string& name, const SqlArg& value);

// The value as a number; NaN when it is missing or not a number.
double get_float_setting(Tx& tx, const std::string& name);
double GetFloatSetting(DB& db, const std::string& name);

// Every setting but "version", for any user that exists; nothing for an
// unknown id.
std::map<std::string, std::string> ListSettings(DB& db, const std::string& requester);

struct UpdateSettingsResult {
  bool done = false;
  bool interface_changed = false;
};

// Stores the over-provision percentages, the external interface and the
// default image after checking them against the host and what tenants
// already hold. Nothing changes unless the requester is a system owner; a
// failing check raises and changes nothing.
UpdateSettingsResult UpdateSettings(DB& db, const System& system, const std::string& requester, double cpu,
                                    double memory, const std::string& interface_name, const std::string& image);

// The snapshot settings an operator may change; a member left out stays as
// stored.
struct SnapshotSettings {
  std::optional<std::string> directory;  // "snapshot_directory": absolute, or empty for no exports
  std::optional<std::string> time;       // "snapshot_time": "HH:MM" in UTC, or empty for no schedule
  std::optional<int64_t> keep;           // "snapshot_keep": scheduled snapshots kept per tenant
};

// The most scheduled snapshots a tenant keeps.
constexpr int64_t kMaxSnapshotsKept = 100;

// Raises the first refusal of a given value: "Snapshot directory must be an
// absolute path", "Snapshot time must be HH:MM", "Snapshot keep count must
// be from 1 to 100".
void CheckSnapshotSettings(const SnapshotSettings& settings);
// Checks, then stores the given values for a system owner only (false for
// anybody else); a refusal stores nothing.
bool UpdateSnapshotSettings(DB& db, const std::string& requester, const SnapshotSettings& settings);

// What tenants hold, in cores and gigabytes.
struct AllocatedResources {
  double cpu = 0;
  double memory = 0;
  double diskspace = 0;
};

// The sum over every tenant, whatever its state, but the one named (empty
// text leaves none out).
AllocatedResources get_allocated_resources(Tx& tx, const std::string& exclude);
AllocatedResources GetAllocatedResources(DB& db, const std::string& exclude);

// A system owner should be told that the host whitelist is still empty,
// unless the notice was dismissed.
bool NotifyWhitelistUnconfigured(DB& db, const std::string& user_id);
bool host_whitelist_empty(Tx& tx);

}  // namespace kx
