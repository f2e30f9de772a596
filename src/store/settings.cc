/*
 * Reads and writes the settings table and checks the changes operators make to it. The functions
 * named in lower case work inside the caller's transaction; those that take a DB open one of their
 * own, so a check and the writes that depend on it see the same state. UpdateSettings weighs the
 * new over-provision limits against the host and against the sums get_allocated_resources takes
 * from containers. Both update functions finish their checks before the first write.
 */
#include "store/settings.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <re2/re2.h>

#include "core/error.h"
#include "store/users.h"

namespace kx {

// The name is the table's primary key, so the callback runs at most once. Without a row the value
// stays empty, so callers cannot tell a missing setting from one stored as empty text.
std::string get_setting(Tx& tx, const std::string& name) {
  std::string value;
  tx.query("select value from settings where name = ?", {name}, [&](std::string found) { value = std::move(found); });
  return value;
}

std::string GetSetting(DB& db, const std::string& name) {
  return db.begin([&](Tx& tx) { return get_setting(tx, name); });
}

// Replacing relies on name being the primary key: a row of that name gives way to the new one
// instead of causing a constraint error.
void set_setting(Tx& tx, const std::string& name, const SqlArg& value) {
  tx.exec("replace into settings(name, value) values (?,?)", {name, value});
}

void SetSetting(DB& db, const std::string& name, const SqlArg& value) {
  db.begin([&](Tx& tx) { set_setting(tx, name, value); });
}

double get_float_setting(Tx& tx, const std::string& name) {
  std::string text = get_setting(tx, name);
  std::string_view digits = text;
  // std::from_chars takes a leading minus but no plus, so one plus is dropped first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be a number: "150.0" gives 150, while "150%" stops at the percent sign and
  // gives NaN, as does a number too large for a double. NaN compares false with everything, so
  // callers have to test for it explicitly.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return value;
}

double GetFloatSetting(DB& db, const std::string& name) {
  return db.begin([&](Tx& tx) { return get_float_setting(tx, name); });
}

std::map<std::string, std::string> ListSettings(DB& db, const std::string& requester) {
  return db.begin([&](Tx& tx) {
    std::map<std::string, std::string> settings;
    bool known = false;
    tx.query("select 1 from users where uuid = ?", {requester}, [&](int64_t) { known = true; });
    if (!known) return settings;
    tx.query("select name, value from settings where name != 'version'", {},
             [&](std::string name, std::string value) { settings[std::move(name)] = std::move(value); });
    return settings;
  });
}

namespace {

// The host's memory in gigabytes, to two decimals.
double HostGigabytes(const System& system) {
  // Two divisions by 1024 reach gigabytes, so Memory() counts in kilobytes: 8150000 becomes 7.7724
  // and is rounded to 7.77.
  return std::round(static_cast<double>(system.Memory()) / 1024 / 1024 * 100) / 100;
}

}  // namespace

UpdateSettingsResult UpdateSettings(DB& db, const System& system, const std::string& requester, double cpu,
                                    double memory, const std::string& interface_name, const std::string& image) {
  return db.begin([&](Tx& tx) -> UpdateSettingsResult {
    if (!is_system_owner(tx, requester)) return {};
    double processors = system.Processors();
    double host_memory = HostGigabytes(system);
    AllocatedResources allocated = get_allocated_resources(tx, "");

    if (interface_name.empty()) throw NewError("Interface is not defined");
    if (cpu < 0) throw NewError("CPU over-provision value is invalid. Must be a positive number");
    if (memory < 0) throw NewError("Memory over-provision value is invalid. Must be a positive number");
    // The percentage scales the real host: 8 processors at 150 allow 12 cores, so tenants holding
    // 12 pass and 12.5 are refused. A limit therefore cannot be lowered below what is already
    // allocated.
    if (allocated.cpu > processors * cpu / 100) throw NewError("CPU over-provision exceeds allocated");
    if (allocated.memory > host_memory * memory / 100) throw NewError("Memory over-provision exceeds allocated");

    // Read before the writes below replace it; afterwards the comparison in the result would find
    // no change.
    std::string old_interface = get_setting(tx, "interface");
    set_setting(tx, "cpu_overprovision", cpu);
    set_setting(tx, "memory_overprovision", memory);
    set_setting(tx, "interface", interface_name);
    set_setting(tx, "pbx_image", image);
    return {true, interface_name != old_interface};
  });
}

namespace {

// A path that cannot climb out of itself or need quoting in a log line.
bool PlainAbsolutePath(const std::string& path) {
  // A slash must be followed by a name, so "/srv/backups/" matches but "/" and "/srv//backups" do
  // not. Dots are allowed in names, which is why ".." needs the separate test below; "/srv/..data"
  // still passes.
  static const re2::RE2 kPath("^(/[A-Za-z0-9._-]+)+/?$");
  if (!re2::RE2::FullMatch(path, kPath)) return false;
  return path.find("/../") == std::string::npos && !path.ends_with("/..") && path.find("/./") == std::string::npos;
}

bool TimeOfDay(const std::string& text) {
  // Both parts need two digits: "07:30" and "23:59" match, "7:30" and "24:00" do not.
  static const re2::RE2 kTime("^([01][0-9]|2[0-3]):[0-5][0-9]$");
  return re2::RE2::FullMatch(text, kTime);
}

}  // namespace

void CheckSnapshotSettings(const SnapshotSettings& settings) {
  if (settings.directory && !settings.directory->empty() && !PlainAbsolutePath(*settings.directory)) {
    throw NewError("Snapshot directory must be an absolute path");
  }
  if (settings.time && !settings.time->empty() && !TimeOfDay(*settings.time)) {
    throw NewError("Snapshot time must be HH:MM");
  }
  // Unlike the two texts, the count has no empty form that switches it off: 0 is refused.
  if (settings.keep && (*settings.keep < 1 || *settings.keep > kMaxSnapshotsKept)) {
    throw NewError("Snapshot keep count must be from 1 to {}", kMaxSnapshotsKept);
  }
}

bool UpdateSnapshotSettings(DB& db, const std::string& requester, const SnapshotSettings& settings) {
  // Runs before the owner check, so a bad value raises for any requester, not just for a system
  // owner.
  CheckSnapshotSettings(settings);
  return db.begin([&](Tx& tx) {
    if (!is_system_owner(tx, requester)) return false;
    if (settings.directory) set_setting(tx, "snapshot_directory", *settings.directory);
    if (settings.time) set_setting(tx, "snapshot_time", *settings.time);
    // Stored as plain digits ("7"), not in the "7.0" form a floating-point argument would take.
    if (settings.keep) set_setting(tx, "snapshot_keep", std::to_string(*settings.keep));
    return true;
  });
}

AllocatedResources get_allocated_resources(Tx& tx, const std::string& exclude) {
  AllocatedResources sums;
  // A sum without GROUP BY yields exactly one row, even when no tenant matches. The three columns
  // exist only once upgrade_containers has added them.
  tx.query("select\n\t\t\tsum(cpu),\n\t\t\tsum(memory),\n\t\t\tsum(diskspace)\n\t\tfrom containers\n\t\twhere uuid != ?",
           {exclude}, [&](double cpu, double memory, double diskspace) { sums = {cpu, memory, diskspace}; });
  return sums;
}

AllocatedResources GetAllocatedResources(DB& db, const std::string& exclude) {
  return db.begin([&](Tx& tx) { return get_allocated_resources(tx, exclude); });
}

bool host_whitelist_empty(Tx& tx) {
  int64_t count = 0;
  tx.query("select count(1) from host_services", {}, [&](int64_t rows) { count = rows; });
  return count == 0;
}

bool NotifyWhitelistUnconfigured(DB& db, const std::string& user_id) {
  return db.begin([&](Tx& tx) {
    // Only the exact text "yes" dismisses the notice; a missing setting reads as empty and leaves
    // it on.
    return is_system_owner(tx, user_id) && host_whitelist_empty(tx) &&
           get_setting(tx, "system_whitelist_notification_dismissed") != "yes";
  });
}

}  // namespace kx
