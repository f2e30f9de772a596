// A container's snapshots as LXD lists them, and the names the daemon gives
// them. LXD keeps snapshots beside the container in its storage pool; the
// daemon only reads, makes, restores, removes and exports them (see LXC).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

struct lxc_snapshot {
  std::string Name;       // without the container's name
  std::string CreatedAt;  // as LXD writes it: "2024-01-15T10:00:00.123456789Z"
  std::optional<int64_t> Size;  // bytes; none when the storage driver cannot tell
};

// Decodes the array printed by
// "lxc query /1.0/instances/<name>/snapshots?recursion=1", oldest first as
// LXD lists them. Malformed text raises.
std::vector<lxc_snapshot> ParseSnapshots(std::string_view text);

// Snapshots the schedule takes are named with this prefix and their time;
// the schedule's retention removes only those, never one named by hand.
constexpr std::string_view kScheduledSnapshotPrefix = "auto-";
// The snapshot an upgrade takes first, to go back to when it fails.
constexpr std::string_view kUpgradeSnapshotPrefix = "upgrade-";

// The time as a snapshot's default name, in UTC: "20240115-100000".
std::string SnapshotTimeName(std::time_t when);

}  // namespace kx
