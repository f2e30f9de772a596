#include "store/events.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/util.h"

namespace kx {

namespace {

// How many events a conversion holds in memory at once.
constexpr int64_t kEventsConvertedAtOnce = 1000;

std::optional<EventData> event_data_from(const Json& object) {
  if (object.is_null()) return std::nullopt;
  if (!object.is_object()) throw NewError("json: cannot decode {} into the event data", object.type_name());
  EventData data;
  for (const auto& [key, value] : object.items()) data[key] = value;
  return data;
}

}  // namespace

std::string encode_event_data(const std::optional<EventData>& data) {
  if (!data) return "null";
  // nlohmann::json keeps its objects in std::maps, so converting to it sorts
  // nested objects as well as the top level.
  nlohmann::json sorted = nlohmann::json::object();
  for (const auto& [key, value] : *data) sorted[key] = nlohmann::json(value);
  // Text from outside (a command's error output in "reason") need not be
  // valid UTF-8; like the daemon's messages, such bytes become U+FFFD so the
  // event is still stored.
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<EventData> decode_event_data(const std::string& text) { return event_data_from(ParseJson(text)); }

void create_event(Tx& tx, const std::string& type, const std::string& user, const std::string& remote_address,
                  const std::optional<EventData>& data) {
  tx.exec("insert into events(type, timestamp, data, user, remote_address) values (?,?,?,?,?)",
          {type, tx.Now(), encode_event_data(data), user, remote_address});
}

void CreateEvent(DB& db, const std::string& type, const std::string& user, const std::string& remote_address,
                 const std::optional<EventData>& data) {
  db.begin([&](Tx& tx) { create_event(tx, type, user, remote_address, data); });
}

std::vector<list_event_type> ListRecentEvents(DB& db, const std::string& requester, int64_t amount) {
  return db.begin([&](Tx& tx) {
    std::vector<list_event_type> events;
    tx.query(
        "select\n\t\t\t\te.id,\n\t\t\t\te.timestamp,\n\t\t\t\te.user,\n\t\t\t\tcoalesce(author.username, ''),\n"
        "\t\t\t\te.type,\n\t\t\t\te.remote_address,\n\t\t\t\te.data\n\t\t\tfrom events e\n"
        "\t\t\tleft join users requester on (requester.uuid = ?)\n"
        "\t\t\tleft join users author on (author.uuid = e.user)\n"
        "\t\t\twhere requester.is_system_owner or e.user = requester.uuid\n"
        "\t\t\torder by e.id desc limit ?",
        {requester, amount < 0 ? kEventsListedAtMost : std::min(amount, kEventsListedAtMost)},
        [&](int64_t id, int64_t timestamp, std::string user, std::string username, std::string type,
            std::string remote_address, std::string data) {
          list_event_type event;
          event.ID = id;
          event.User = std::move(user);
          event.Event = std::move(type);
          event.Timestamp = timestamp;
          event.RemoteAddress = std::move(remote_address);
          event.Data = decode_event_data(data);
          event.Username = std::move(username);
          events.push_back(std::move(event));
        });
    return events;
  });
}

int64_t EventsKeptFromEnvironment() {
  return EnvironmentNumber("KX_SERVER_EVENTS_KEPT", kEventsKeptAtLeast, kEventsKeptAtMost, kEventsKeptByDefault);
}

int64_t PruneEvents(DB& db, int64_t kept, int64_t batch) {
  // Ids rise with every event added, so the oldest go first.
  std::optional<int64_t> newest_beyond;
  db.begin([&](Tx& tx) {
    tx.query("select id from events order by id desc limit 1 offset ?", {kept},
             [&](int64_t id) { newest_beyond = id; });
  });
  int64_t pruned = 0;
  while (newest_beyond) {
    int64_t deleted = db.begin([&](Tx& tx) {
      int64_t count = 0, last = 0;
      tx.query("select id from events where id <= ? order by id limit ?", {*newest_beyond, batch},
               [&](int64_t id) {
                 ++count;
                 last = id;
               });
      if (count > 0) tx.exec("delete from events where id <= ?", {last});
      return count;
    });
    if (deleted == 0) break;
    pruned += deleted;
  }
  return pruned;
}

void convert_event_data(Tx& tx, const std::string& condition, const std::function<void(Event&)>& change) {
  // A batch is read whole before it is written, because rows changed under a
  // running query may be met again or skipped; and one batch at a time,
  // because the whole log at once would take memory in proportion to it.
  // Batches follow the ids, which no change alters, through the table itself
  // (not indexed), so that each starts where the last ended whatever the
  // condition matches.
  std::string sql = "select id, user, timestamp, type, remote_address, data from events not indexed where id > ?";
  if (!condition.empty()) sql += " and (" + condition + ")";
  sql += " order by id limit ?";
  for (int64_t last = std::numeric_limits<int64_t>::min();;) {
    std::vector<Event> events;
    tx.query(sql, {last, kEventsConvertedAtOnce},
             [&](int64_t id, std::string user, int64_t timestamp, std::string type, std::string remote_address,
                 std::string data) {
               Event event;
               event.ID = id;
               event.User = std::move(user);
               event.Timestamp = timestamp;
               event.Event = std::move(type);
               event.RemoteAddress = std::move(remote_address);
               event.Data = decode_event_data(data).value_or(EventData{});
               events.push_back(std::move(event));
             });
    if (events.empty()) return;
    last = events.back().ID;
    // Most changes keep the user and the type, and then their indexes need
    // no new entries.
    std::vector<SqlArgs> updates, updates_keeping_indexed;
    for (Event& event : events) {
      int64_t id = event.ID;
      std::string user = event.User, type = event.Event;
      change(event);
      std::string data = encode_event_data(event.Data);
      if (event.User == user && event.Event == type) {
        updates_keeping_indexed.push_back({event.Timestamp, event.RemoteAddress, data, id});
      } else {
        updates.push_back({event.User, event.Timestamp, event.Event, event.RemoteAddress, data, id});
      }
    }
    tx.exec_each("update events set user = ?, timestamp = ?, type = ?, remote_address = ?, data = ? where id = ?",
                 updates);
    tx.exec_each("update events set timestamp = ?, remote_address = ?, data = ? where id = ?",
                 updates_keeping_indexed);
  }
}

Json ToJson(const Event& event) {
  Json data = nullptr;
  if (event.Data) {
    data = Json::object();
    for (const auto& [key, value] : *event.Data) data[key] = value;
  }
  return Json{{"id", event.ID},
              {"user", event.User},
              {"event", event.Event},
              {"timestamp", event.Timestamp},
              {"remote_address", event.RemoteAddress},
              {"data", std::move(data)}};
}

Json ToJson(const list_event_type& event) {
  Json json = ToJson(static_cast<const Event&>(event));
  json["username"] = event.Username;
  return json;
}

void DecodeJson(JsonReader& json, Event& event) {
  Json data;
  json("id", event.ID)("user", event.User)("event", event.Event)("timestamp", event.Timestamp)(
      "remote_address", event.RemoteAddress)("data", data);
  if (!data.is_null()) event.Data = event_data_from(data);
}

void DecodeJson(JsonReader& json, list_event_type& event) {
  DecodeJson(json, static_cast<Event&>(event));
  json("username", event.Username);
}

}  // namespace kx
