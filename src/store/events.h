// The event log: the audit trail of logins, logouts and every change made to
// resellers, tenants and their apps. Events are never changed; system owners
// read all of them, anybody else only the events they caused. The log keeps
// the newest events only (PruneEvents), since every provisioning request
// adds one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "store/db.h"

namespace kx {

// What an event says about its change ("uuid", "name", "before", ...). A
// std::map, so that the stored text lists the members in byte order of
// their keys whatever order the caller wrote them in.
using EventData = std::map<std::string, Json>;

struct Event {
  int64_t ID = 0;
  std::string User;       // the acting user's id, or empty
  std::string Event;      // the type, such as "container-renamed"
  int64_t Timestamp = 0;  // Unix seconds
  std::string RemoteAddress;
  std::optional<EventData> Data;  // absent: stored as the text null
};

// One element of ListRecentEvents.
struct list_event_type : Event {
  std::string Username;  // the acting user's name; empty when there is none
};

// Stores one event stamped with the current time. Callers outside the store
// use CreateEvent once their change has succeeded; store operations that log
// their own change use create_event inside the same transaction.
void create_event(Tx& tx, const std::string& type, const std::string& user, const std::string& remote_address,
                  const std::optional<EventData>& data = std::nullopt);
void CreateEvent(DB& db, const std::string& type, const std::string& user, const std::string& remote_address,
                 const std::optional<EventData>& data = std::nullopt);

// The most events one listing gives.
constexpr int64_t kEventsListedAtMost = 1000;

// The newest `amount` events the requester may see, newest first: all of
// them for a system owner, its own for anybody else, none for an unknown id.
// An amount of 0 gives none; a negative amount, or one above
// kEventsListedAtMost, gives kEventsListedAtMost.
std::vector<list_event_type> ListRecentEvents(DB& db, const std::string& requester, int64_t amount);

// How many events the log keeps unless KX_SERVER_EVENTS_KEPT says otherwise,
// and the range that variable may give.
constexpr int64_t kEventsKeptByDefault = 100'000;
constexpr int64_t kEventsKeptAtLeast = 100;
constexpr int64_t kEventsKeptAtMost = 1'000'000'000;
// KX_SERVER_EVENTS_KEPT when it lies in the range, else the default.
int64_t EventsKeptFromEnvironment();

// Deletes every event but the newest `kept`, oldest first, `batch` events
// per transaction, so that requests wait for the store no longer than one
// small batch takes. Events added meanwhile are left for the next call.
// Returns how many went.
int64_t PruneEvents(DB& db, int64_t kept, int64_t batch = 1000);

// Rewrites stored events for an upgrade: every event, or those matching
// `condition` (an SQL condition, a constant of the caller, never client
// input), is handed to `change`, and whatever it edits (all but the id) is
// written back. An event stored without data arrives with an empty table.
// The log is read and written a thousand events at a time, in id order, so
// memory does not grow with it.
void convert_event_data(Tx& tx, const std::string& condition, const std::function<void(Event&)>& change);

// The stored text of event data: compact JSON with members sorted by key at
// every level, or null when there is no data.
std::string encode_event_data(const std::optional<EventData>& data);
// The reverse; the text null gives no data. Text that is neither an object
// nor null raises.
std::optional<EventData> decode_event_data(const std::string& text);

Json ToJson(const Event& event);
Json ToJson(const list_event_type& event);
void DecodeJson(JsonReader& json, Event& event);
void DecodeJson(JsonReader& json, list_event_type& event);

}  // namespace kx
