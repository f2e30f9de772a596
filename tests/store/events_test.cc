/*
 * Follows events from being written to being listed, pruned and converted in bulk, and checks
 * their JSON form. CreateEvent stores the data as JSON text with sorted keys, and ListRecentEvents
 * returns the newest first, limited by who asks and by a fixed bound. PruneEvents deletes the
 * oldest, while convert_event_data hands stored events to a callback and writes its edits back.
 * The fixture provides a system owner and two resellers, and tests that compare times set the
 * database clock. Some tests insert with SQL directly, to build large logs or data that could not
 * be listed.
 */
#include "store/events.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util.h"
#include "store/store_fixture.h"
#include "store/users.h"

namespace kx::test {
namespace {

// Fixed so that timestamps can be compared exactly, also inside the encoded JSON text.
constexpr int64_t kNow = 1'700'000'000;

std::vector<std::string> Types(const std::vector<list_event_type>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event.Event);
  return types;
}

class EventsTest : public StoreTest {
 protected:
  // The users are made here in member order, the system owner first; the base class is already
  // constructed by then.
  EventsTest() : owner_(AddSystemOwner("root")), alice_(AddReseller("alice")), bob_(AddReseller("bob")) {}

  // `count` events of the system owner, oldest first.
  void AddEvents(int64_t count) {
    // One recursive statement makes all the rows, with timestamps from 1 up to the count. The
    // recursion yields its first row even for a count of 0, so the outer condition has to drop it;
    // that is why the count is bound twice.
    db_.begin([&](Tx& tx) {
      tx.exec(
          "insert into events (type, timestamp, data, user, remote_address)"
          " with recursive n(i) as (select 1 union all select i + 1 from n where i < ?)"
          " select 'client-authenticated', i, 'null', ?, '' from n where ? > 0",
          {count, owner_, count});
    });
  }

  // Ascending, so the oldest event is at the front and the newest at the back.
  std::vector<int64_t> EventIds() {
    return db_.begin([](Tx& tx) {
      std::vector<int64_t> ids;
      tx.query("select id from events order by id", {}, [&](int64_t id) { ids.push_back(id); });
      return ids;
    });
  }

  std::string owner_;
  std::string alice_;
  std::string bob_;
};

TEST_F(EventsTest, CreateEventStoresEveryColumn) {
  db_.SetClock([] { return kNow; });
  CreateEvent(db_, "container-started", alice_, "192.0.2.7", EventData{{"uuid", "t1"}, {"name", "pbx1"}});

  auto stored = StoredEvents();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].type, "container-started");
  EXPECT_EQ(stored[0].timestamp, kNow);
  EXPECT_EQ(stored[0].data, R"({"name":"pbx1","uuid":"t1"})");
  EXPECT_EQ(stored[0].user, alice_);
  EXPECT_EQ(stored[0].remote_address, "192.0.2.7");
}

TEST_F(EventsTest, StoredDataHasItsMembersSortedAndNoWhiteSpace) {
  CreateEvent(db_, "container-renamed", owner_, "",
              EventData{{"uuid", "t1"}, {"name", "pbx1"}, {"before", "pbx1"}, {"after", "pbx2"}});
  CreateEvent(db_, "app-installed", owner_, "",
              EventData{{"z", Json{{"b", 1}, {"a", Json::array({2, "x"})}}}, {"A", ""}});
  // Without data, the JSON text null is stored, and the listing gives an event whose Data is
  // empty.
  CreateEvent(db_, "client-authenticated", owner_, "");

  auto stored = StoredEvents();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].data, R"({"after":"pbx2","before":"pbx1","name":"pbx1","uuid":"t1"})");
  // Sorting reaches into nested objects, where a comes before b, but the array keeps its order.
  EXPECT_EQ(stored[1].data, R"({"A":"","z":{"a":[2,"x"],"b":1}})");
  EXPECT_EQ(stored[2].data, "null");

  auto listed = ListRecentEvents(db_, owner_, -1);
  ASSERT_EQ(listed.size(), 3u);
  // The listing is newest first: index 0 is the event stored last, and index 2 is the rename
  // stored first.
  EXPECT_FALSE(listed[0].Data);
  ASSERT_TRUE(listed[2].Data);
  EXPECT_EQ(listed[2].Data->at("after"), "pbx2");
  EXPECT_EQ(listed[2].Data->size(), 4u);
}

// A reseller sees the events it caused, not those about it or its containers: alice gets neither
// her own creation nor the stop of her tenant. The system owner gets all four. An unknown or empty
// user gets an empty list, not an error.
TEST_F(EventsTest, EachSeesWhatItMaySee) {
  std::string tenant = AddContainer("pbx1", alice_);
  CreateEvent(db_, "reseller-created", owner_, "", EventData{{"uuid", alice_}, {"name", "alice"}});
  CreateEvent(db_, "container-created", alice_, "", EventData{{"uuid", tenant}, {"name", "pbx1"}});
  // About alice's tenant, but caused by the system owner.
  CreateEvent(db_, "container-stopped", owner_, "", EventData{{"uuid", tenant}, {"name", "pbx1"}});
  CreateEvent(db_, "client-authenticated", bob_, "");

  EXPECT_EQ(
      Types(ListRecentEvents(db_, owner_, -1)),
      (std::vector<std::string>{"client-authenticated", "container-stopped", "container-created", "reseller-created"}));
  EXPECT_EQ(Types(ListRecentEvents(db_, alice_, -1)), (std::vector<std::string>{"container-created"}));
  EXPECT_EQ(Types(ListRecentEvents(db_, bob_, -1)), (std::vector<std::string>{"client-authenticated"}));
  EXPECT_TRUE(ListRecentEvents(db_, "no-such-user", -1).empty());
  EXPECT_TRUE(ListRecentEvents(db_, "", -1).empty());
}

TEST_F(EventsTest, TheAmountLimitsTheNewest) {
  for (const char* type : {"first", "second", "third"}) CreateEvent(db_, type, alice_, "");
  struct Case {
    int64_t amount;
    std::vector<std::string> types;
  };
  // Zero gives nothing, a negative amount sets no limit of its own, and an amount above the number
  // stored gives what there is.
  for (const Case& test : {Case{0, {}}, Case{1, {"third"}}, Case{2, {"third", "second"}},
                           Case{-1, {"third", "second", "first"}}, Case{10, {"third", "second", "first"}}}) {
    auto events = ListRecentEvents(db_, alice_, test.amount);
    EXPECT_EQ(Types(events), test.types) << test.amount;
    // Starting at 1 leaves nothing to compare for lists of none or one. Ids are compared because
    // events made in quick succession can share a timestamp.
    for (size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i - 1].ID, events[i].ID);
  }
}

// A caller's amount never makes a listing read more than the bound, however
// large the log: negative amounts once meant "everything".
TEST_F(EventsTest, AListingGivesAtMostTheBoundWhateverTheAmount) {
  // Five events more than the bound, so a listing without it would come out too long.
  AddEvents(kEventsListedAtMost + 5);
  int64_t newest = EventIds().back();
  struct Case {
    int64_t amount;
    size_t listed;
  };
  // Amounts outside the range are cut to the bound instead of refused, down to INT64_MIN and up to
  // INT64_MAX.
  for (const Case& test : {Case{-1, kEventsListedAtMost}, Case{INT64_MIN, kEventsListedAtMost}, Case{0, 0},
                           Case{7, 7}, Case{kEventsListedAtMost, kEventsListedAtMost},
                           Case{kEventsListedAtMost + 1, kEventsListedAtMost}, Case{INT64_MAX, kEventsListedAtMost}}) {
    auto events = ListRecentEvents(db_, owner_, test.amount);
    EXPECT_EQ(events.size(), test.listed) << test.amount;
    // front() needs an element, and the amount 0 gives an empty list.
    if (!events.empty()) {
      EXPECT_EQ(events.front().ID, newest) << test.amount;
    }
  }
}

TEST_F(EventsTest, PruningKeepsTheNewestEventsInBatches) {
  struct Case {
    int64_t stored;
    int64_t kept;
    int64_t batch;
  };
  // With 10 stored and 3 kept, 7 have to go: more than three batches of 2, or exactly one of 7.
  // The last case removes 2400 in batches of 1000, which leaves a batch that is only partly full.
  for (const Case& test : {Case{0, 3, 2}, Case{3, 3, 2}, Case{4, 3, 2}, Case{10, 3, 2}, Case{10, 3, 7},
                           Case{2500, 100, 1000}}) {
    SCOPED_TRACE(testing::Message() << test.stored << " stored, " << test.kept << " kept, batch " << test.batch);
    db_.begin([](Tx& tx) { tx.exec("delete from events"); });
    AddEvents(test.stored);
    // The ids are read back instead of assumed, since they need not start at 1 again after the
    // delete.
    std::vector<int64_t> ids = EventIds();
    // Nothing is removed when fewer are stored than kept: 0 stored and 3 kept would otherwise give
    // -3 and move the iterator below before the beginning.
    int64_t expected_gone = std::max<int64_t>(0, test.stored - test.kept);

    // The result is the total over all batches, and the events left have to be exactly the newest
    // ones.
    EXPECT_EQ(PruneEvents(db_, test.kept, test.batch), expected_gone);
    EXPECT_EQ(EventIds(), std::vector<int64_t>(ids.begin() + expected_gone, ids.end()));
    EXPECT_EQ(PruneEvents(db_, test.kept, test.batch), 0) << "a pruned log has nothing more to give";
  }
}

TEST_F(EventsTest, ALoginAndALogoutAsASystemOwnerSeesThem) {
  // Stores the hash of the password, which LoginUser then has to match against the plain text.
  db_.begin([&](Tx& tx) { tx.exec("update users set password = ? where uuid = ?", {PasswordHash("pw"), alice_}); });
  db_.SetClock([] { return kNow; });
  LoginResult login = LoginUser(db_, "alice", "pw", "192.0.2.7");
  // Logout gets no user, only the session id, yet its event has to name alice.
  Logout(db_, login.session_id, "192.0.2.8");

  // Both events carry the same timestamp, so the time cannot be what puts the logout first.
  auto events = ListRecentEvents(db_, owner_, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Event, "client-logged-out");
  EXPECT_EQ(events[0].RemoteAddress, "192.0.2.8");
  EXPECT_EQ(events[1].Event, "client-authenticated");
  EXPECT_EQ(events[1].RemoteAddress, "192.0.2.7");
  for (const auto& event : events) {
    EXPECT_EQ(event.User, alice_);
    EXPECT_EQ(event.Username, "alice");
    EXPECT_EQ(event.Timestamp, kNow);
    EXPECT_FALSE(event.Data);
  }
}

TEST_F(EventsTest, AnEventOfADeletedUserHasNoUsername) {
  CreateEvent(db_, "client-authenticated", alice_, "");
  // Deleting the user leaves the event in the log: the id stays and only the name can no longer be
  // found.
  ASSERT_TRUE(DeleteReseller(db_, owner_, alice_));

  auto events = ListRecentEvents(db_, owner_, -1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].User, alice_);
  EXPECT_EQ(events[0].Username, "");
}

TEST_F(EventsTest, StoredDataThatIsNotAnObjectFailsTheListing) {
  // The first text is not JSON, the second is valid JSON but an array. Either one fails the whole
  // listing instead of being passed over.
  for (const char* data : {"not json", "[1,2]"}) {
    db_.begin([&](Tx& tx) {
      tx.exec("delete from events");
      tx.exec("insert into events (type, timestamp, data, user, remote_address) values ('x', 0, ?, ?, '')",
              {data, owner_});
    });
    EXPECT_THROW(ListRecentEvents(db_, owner_, -1), WrappedError) << data;
  }
}

TEST_F(EventsTest, ConversionWritesBackWhatTheChangeEdits) {
  db_.SetClock([] { return kNow; });
  CreateEvent(db_, "user-assigned-changed", alice_, "192.0.2.7", EventData{{"before", "x"}, {"uuid", "t1"}});
  CreateEvent(db_, "container-started", alice_, "192.0.2.7", EventData{{"before", "x"}});
  CreateEvent(db_, "client-authenticated", alice_, "192.0.2.7");
  // Kept to show that the columns the change does not edit come through unaltered.
  auto before = StoredEvents();

  db_.begin([&](Tx& tx) {
    // The condition is SQL text that selects the events. The callback edits in place, here
    // replacing one member and adding another, while uuid stays.
    convert_event_data(tx, "type = 'user-assigned-changed'", [](Event& event) {
      (*event.Data)["before"] = "Alice Display";
      (*event.Data)["after"] = "Bob Display";
    });
  });
  auto after = StoredEvents();
  EXPECT_EQ(after[0].data, R"({"after":"Bob Display","before":"Alice Display","uuid":"t1"})");
  EXPECT_EQ(after[0].type, before[0].type);
  EXPECT_EQ(after[0].user, before[0].user);
  EXPECT_EQ(after[0].timestamp, before[0].timestamp);
  EXPECT_EQ(after[0].remote_address, before[0].remote_address);
  // This event has a before member too, but its type is outside the condition.
  EXPECT_EQ(after[1].data, before[1].data);
  EXPECT_EQ(after[2].data, "null");

  // Without a condition every event is handed over; one stored without data
  // arrives as an empty table.
  std::vector<int64_t> seen;
  db_.begin([&](Tx& tx) {
    convert_event_data(tx, "", [&](Event& event) {
      seen.push_back(event.ID);
      ASSERT_TRUE(event.Data);
      // The type and the address are written back as well as the data.
      if (event.Event == "user-assigned-changed") event.Event = "container-owner-changed";
      event.RemoteAddress = "";
    });
  });
  EXPECT_EQ(seen.size(), 3u);
  after = StoredEvents();
  EXPECT_EQ(after[0].type, "container-owner-changed");
  EXPECT_EQ(after[1].type, "container-started");
  // Was null before: the empty table handed to the callback is written back as an object, although
  // the callback did not touch it.
  EXPECT_EQ(after[2].data, "{}");
  for (const auto& event : after) EXPECT_EQ(event.remote_address, "");
}

// A large log is converted a part at a time: every matching event exactly
// once, also when the change takes it out of the condition and the matches
// lie scattered among events that do not match.
TEST_F(EventsTest, ConversionMeetsEveryMatchingEventOnceAcrossALargeLog) {
  // Of the numbers 1 to 5000, 1666 are divisible by 3 and become other, which leaves 3334 of type
  // old.
  db_.begin([&](Tx& tx) {
    tx.exec(
        "insert into events (type, timestamp, data, user, remote_address)"
        " with recursive n(i) as (select 1 union all select i + 1 from n where i < 5000)"
        " select case when i % 3 = 0 then 'other' else 'old' end, i, '{}', '', '' from n");
  });
  std::map<int64_t, int> seen;
  db_.begin([&](Tx& tx) {
    convert_event_data(tx, "type = 'old'", [&](Event& event) {
      ++seen[event.ID];
      // Takes the event out of the condition while the conversion is still going on. Stepping
      // through the matches by offset would then skip some of them.
      event.Event = "new";
      (*event.Data)["converted"] = true;
    });
  });
  EXPECT_EQ(seen.size(), 3334u);
  // Together with the size, this shows that no event was skipped and none was handed over twice.
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& entry) { return entry.second == 1; }));
  EXPECT_EQ(Count("events where type = 'old'"), 0);
  EXPECT_EQ(Count("events where type = 'new' and data = '{\"converted\":true}'"), 3334);
  // The events outside the condition keep both their type and their data.
  EXPECT_EQ(Count("events where type = 'other' and data = '{}'"), 1666);
}

TEST(EventRecords, EncodeInFieldOrderAndDecodeBack) {
  list_event_type event;
  event.ID = 7;
  event.User = "u1";
  event.Event = "container-renamed";
  event.Timestamp = kNow;
  event.RemoteAddress = "192.0.2.7";
  event.Data = EventData{{"uuid", "t1"}, {"after", "b"}};
  event.Username = "alice";

  Json json = ToJson(event);
  // The record's fields have a fixed order, while data is sorted: after comes before uuid although
  // it was given second.
  EXPECT_EQ(JSONEncode(json),
            R"({"id":7,"user":"u1","event":"container-renamed","timestamp":1700000000,"remote_address":"192.0.2.7",)"
            R"("data":{"after":"b","uuid":"t1"},"username":"alice"})");
  list_event_type decoded;
  JSONDecode(JSONEncode(json), decoded);
  EXPECT_EQ(ToJson(decoded), json);

  event.Data.reset();
  // Missing data is encoded as null, not left out, and null decodes to no data again; an array
  // raises.
  EXPECT_EQ(ToJson(event)["data"], nullptr);
  list_event_type without_data;
  JSONDecode(R"({"id":1,"data":null})", without_data);
  EXPECT_FALSE(without_data.Data);
  EXPECT_THROW(JSONDecode(R"({"data":[1]})", without_data), WrappedError);
}

}  // namespace
}  // namespace kx::test
