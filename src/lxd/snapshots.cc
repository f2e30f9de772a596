/*
 * Turns LXD's JSON snapshot listing into lxc_snapshot records, keeping its order, and makes
 * time-based snapshot names. Each array element is decoded into a raw record first, so that its
 * size can be checked before it is taken over.
 */
#include "lxd/snapshots.h"

#include "core/error.h"
#include "core/json.h"
#include "core/time_text.h"

namespace kx {

namespace {

struct snapshot_element {
  std::string name;
  std::string created_at;
  Json size;  // -1 or absent where LXD cannot measure it
};

void DecodeJson(JsonReader& json, snapshot_element& record) {
  json("name", record.name)("created_at", record.created_at)("size", record.size);
}

}  // namespace

std::vector<lxc_snapshot> ParseSnapshots(std::string_view text) {
  Json document = ParseJson(text);
  if (!document.is_array()) throw NewError("invalid snapshot listing: not an array");
  std::vector<lxc_snapshot> snapshots;
  for (const Json& element : document) {
    snapshot_element record;
    JsonReader reader(element, "snapshots");
    DecodeJson(reader, record);
    lxc_snapshot snapshot{record.name, record.created_at, std::nullopt};
    // A size of 0 is kept as known; -1, a missing value or a non-integer leaves it empty.
    if (record.size.is_number_integer() && record.size.get<int64_t>() >= 0) snapshot.Size = record.size.get<int64_t>();
    snapshots.push_back(std::move(snapshot));
  }
  return snapshots;
}

// Names sort by time, but two within one second are equal.
std::string SnapshotTimeName(std::time_t when) { return TimeText(when, "%Y%m%d-%H%M%S", TimeZone::utc); }

}  // namespace kx
