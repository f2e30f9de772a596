/*
 * Runs the login, session, user and reseller functions against a real store and checks both what
 * they return and what they leave in the tables. A typical test puts users and sessions in place
 * through the fixture, makes one call, then reads sessions, events or the stored password back
 * with plain SQL. The db_ member and the row-adding helpers come from StoreTest, and time is
 * controlled by setting the clock on db_. Refusals matter as much as successes: many tests make a
 * forbidden or invalid call and then show that rows and counts stayed as they were. The JSON test
 * at the end needs no store.
 */
#include "store/users.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/raised.h"

#include "core/util.h"
#include "store/events.h"
#include "store/store_fixture.h"

namespace kx::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Tests set this as the store's clock so that timestamps can be compared exactly. Ages are written
// as offsets from it, so kNow - 3600 is a session last used an hour ago.
constexpr int64_t kNow = 1'700'000'000;
constexpr char kAddress[] = "192.0.2.7";

// Adds helpers that go straight to the tables, so that a fault in the functions under test cannot
// hide itself in the check.
class UsersTest : public StoreTest {
 protected:
  // One row of the sessions table without its id, which the caller already has.
  struct SessionRow {
    std::string user;
    int64_t created = 0;
    int64_t accessed = 0;
  };
  // Gives an empty optional when no row has this id, which is how the tests tell that a session
  // has ended. The row is copied into a local by the query callback and becomes the result of the
  // transaction.
  std::optional<SessionRow> Session(const std::string& id) {
    return db_.begin([&](Tx& tx) {
      std::optional<SessionRow> row;
      tx.query("select user, created, accessed from sessions where id = ?", {id},
               [&](std::string user, int64_t created, int64_t accessed) {
                 row = SessionRow{user, created, accessed};
               });
      return row;
    });
  }
  // Writes the row without a login, so no event is logged and the test picks the id itself. The
  // one time given fills both created and accessed; a later renewal then shows as the two drifting
  // apart.
  void AddSession(const std::string& id, const std::string& user, int64_t accessed) {
    db_.begin([&](Tx& tx) {
      tx.exec("insert into sessions (id, user, created, accessed) values (?,?,?,?)", {id, user, accessed, accessed});
    });
  }
  // Gives the stored hash, not a password. An unknown id yields empty text, just as a user stored
  // with an empty hash does, so a caller must know that the user exists.
  std::string Password(const std::string& id) {
    return db_.begin([&](Tx& tx) {
      std::string hash;
      tx.query("select password from users where uuid = ?", {id}, [&](std::string found) { hash = found; });
      return hash;
    });
  }
  std::string Owner(const std::string& container) {
    return db_.begin([&](Tx& tx) {
      std::string owner = "<none>";
      tx.query("select owner from containers where uuid = ?", {container}, [&](std::string found) { owner = found; });
      return owner;
    });
  }

  // A reseller as a system owner would fill it in.
  static Reseller Complete(const std::string& name) {
    // The values are positional, in the order id, name, display name, company, contact, phone,
    // address, email, notes. Complete("carol") gives the display name "carol display" and the
    // company "carol Ltd", with the id left empty for Create to fill or the test to set.
    return Reseller{"",       name,       name + " display",     name + " Ltd", "Contact",
                    "+1 555", "Street 1", name + "@example.com", "notes"};
  }
};

// Sessions and logins.

TEST_F(UsersTest, LoginWithTheRightPasswordOpensASessionAndLogsOneEvent) {
  db_.SetClock([] { return kNow; });
  std::string alice = AddUser("alice", false, PasswordHash("secret"), "Alice");

  LoginResult login = LoginUser(db_, "alice", "secret", kAddress);

  EXPECT_TRUE(login.success);
  EXPECT_EQ(login.user_id, alice);
  EXPECT_THAT(login.session_id, MatchesRegex("[0-9a-f]{32}"));
  std::optional<SessionRow> session = Session(login.session_id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user, alice);
  EXPECT_EQ(session->created, kNow);
  EXPECT_EQ(session->accessed, kNow);
  auto events = StoredEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "client-authenticated");
  EXPECT_EQ(events[0].user, alice);
  EXPECT_EQ(events[0].remote_address, kAddress);
  EXPECT_EQ(events[0].timestamp, kNow);
  // An event without details stores the JSON text null, so the comparison is with a four-letter
  // string.
  EXPECT_EQ(events[0].data, "null");
}

TEST_F(UsersTest, WrongCredentialsWriteNothing) {
  AddUser("alice", false, PasswordHash("secret"), "Alice");
  struct Case {
    std::string username;
    std::string password;
  };
  // In turn: password in the wrong case, user name in the wrong case, unknown user, empty
  // password. The caller gets the same result for each, so it cannot tell an unknown name from a
  // wrong password.
  for (const Case& attempt :
       {Case{"alice", "Secret"}, Case{"Alice", "secret"}, Case{"bob", "secret"}, Case{"alice", ""}}) {
    LoginResult login = LoginUser(db_, attempt.username, attempt.password, kAddress);
    EXPECT_FALSE(login.success) << attempt.username << "/" << attempt.password;
    EXPECT_EQ(login.session_id, "");
    EXPECT_EQ(login.user_id, "");
  }
  // Counted after the loop, so one check covers the four attempts together.
  EXPECT_EQ(Count("sessions"), 0);
  EXPECT_EQ(Count("events"), 0);
}

// Earlier versions stored unsalted SHA-256: such a password still logs in,
// and its first login stores an Argon2id hash in its place.
TEST_F(UsersTest, AnEarlierStoredFormIsReplacedAtTheFirstLogin) {
  std::string alice = AddUser("alice", false, Sha256Hex("secret"), "Alice");
  // A failed attempt must leave the old form alone; replacing it here would store a hash of the
  // wrong password.
  EXPECT_FALSE(LoginUser(db_, "alice", "wrong", kAddress).success);
  EXPECT_EQ(Password(alice), Sha256Hex("secret"));

  ASSERT_TRUE(LoginUser(db_, "alice", "secret", kAddress).success);
  std::string renewed = Password(alice);
  EXPECT_TRUE(renewed.starts_with("$argon2id$")) << renewed;
  EXPECT_TRUE(VerifyPassword("secret", renewed).match);

  // The second login meets a hash already in the new form and must not write it again. Had it
  // hashed afresh with a new salt, the text would differ from the one kept in renewed.
  ASSERT_TRUE(LoginUser(db_, "alice", "secret", kAddress).success);
  EXPECT_EQ(Password(alice), renewed);
  EXPECT_TRUE(UserPasswordMatch(db_, alice, "secret"));
  // The old digest must not work as a password itself, or anyone who had read the old column could
  // log in with it.
  EXPECT_FALSE(UserPasswordMatch(db_, alice, Sha256Hex("secret")));
}

TEST_F(UsersTest, ALoginDeletesSessionsLastUsedADayAgoOrEarlier) {
  db_.SetClock([] { return kNow; });
  std::string alice = AddUser("alice", false, PasswordHash("secret"), "Alice");
  // The three ages straddle the limit of 86400 seconds. With kNow at 1700000000, a last use at
  // 1699913600 is deleted and one at 1699913601 stays, so the limit itself counts as expired.
  AddSession("a-day-and-more", alice, kNow - 86401);
  AddSession("exactly-a-day", alice, kNow - 86400);
  AddSession("a-second-short", alice, kNow - 86399);

  LoginResult login = LoginUser(db_, "alice", "secret", kAddress);

  EXPECT_FALSE(Session("a-day-and-more"));
  EXPECT_FALSE(Session("exactly-a-day"));
  EXPECT_TRUE(Session("a-second-short"));
  EXPECT_TRUE(Session(login.session_id));
  // The two left are the one a second short of a day and the one this login has just opened, which
  // the clean-up must not take.
  EXPECT_EQ(Count("sessions"), 2);
}

TEST_F(UsersTest, SessionIdsMadeAtOnceDiffer) {
  std::string first = generate_session_id();
  std::string second = generate_session_id();
  EXPECT_NE(first, second);
  std::set<std::string> many;
  // The set drops duplicates, so a size of 1000 at the end means that no id came twice.
  for (int i = 0; i < 1000; ++i) {
    std::string id = generate_session_id();
    ASSERT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
    many.insert(id);
  }
  EXPECT_EQ(many.size(), 1000u);
}

TEST_F(UsersTest, LoginSessionRenewsTheSessionAndLogsTheUser) {
  std::string alice = AddUser("alice", false, PasswordHash("secret"), "Alice");
  AddSession("s1", alice, kNow - 3600);
  db_.SetClock([] { return kNow; });

  EXPECT_EQ(LoginSession(db_, "s1", kAddress), alice);

  EXPECT_EQ(Session("s1")->accessed, kNow);
  // Renewal moves only the time of last use; the session still shows when it was opened, an hour
  // before.
  EXPECT_EQ(Session("s1")->created, kNow - 3600);
  auto events = StoredEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "client-authenticated");
  EXPECT_EQ(events[0].user, alice);
  EXPECT_EQ(events[0].remote_address, kAddress);
}

TEST_F(UsersTest, LoginSessionOfADeletedUserGivesNobodyButStillRenewsAndLogs) {
  std::string alice = AddReseller("alice");
  AddSession("s1", alice, kNow - 3600);
  // A removal ends the sessions too; a store of an earlier version may
  // still hold such a one.
  db_.begin([&](Tx& tx) { tx.exec("delete from users where uuid = ?", {alice}); });
  db_.SetClock([] { return kNow; });

  EXPECT_EQ(LoginSession(db_, "s1", kAddress), "");

  EXPECT_EQ(Session("s1")->accessed, kNow);
  auto events = StoredEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "client-authenticated");
  // The session row still names alice, but the event carries the empty result that the caller also
  // got.
  EXPECT_EQ(events[0].user, "");
}

TEST_F(UsersTest, LoginSessionWithAnUnknownIdWritesNothing) {
  std::string alice = AddReseller("alice");
  AddSession("s1", alice, kNow);
  EXPECT_EQ(LoginSession(db_, "s2", kAddress), "");
  EXPECT_EQ(Count("events"), 0);
  // An unknown id must not renew some other session either.
  EXPECT_EQ(Session("s1")->accessed, kNow);
}

TEST_F(UsersTest, LogoutEndsExactlyThatSession) {
  std::string alice = AddReseller("alice");
  AddSession("s1", alice, kNow);
  AddSession("s2", alice, kNow);

  // Logging out an unknown id is no error, but it leaves no event, since there is no user to log
  // it for.
  Logout(db_, "unknown", kAddress);
  EXPECT_EQ(Count("sessions"), 2);
  EXPECT_EQ(Count("events"), 0);

  Logout(db_, "s1", kAddress);
  EXPECT_FALSE(Session("s1"));
  EXPECT_TRUE(Session("s2"));
  auto events = StoredEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "client-logged-out");
  EXPECT_EQ(events[0].user, alice);
  EXPECT_EQ(events[0].remote_address, kAddress);
  // The ended id gives nobody from now on, the same answer as an id that never existed.
  EXPECT_EQ(LoginSession(db_, "s1", kAddress), "");
}

TEST_F(UsersTest, TheDebugTraceMasksPasswordHashesAndSessionIds) {
  std::string alice = AddUser("alice", false, PasswordHash("secret"), "Alice");
  Config debug("test", true, true);
  // A second connection to the same database file, so that it sees the user added through db_
  // while its trace is the one being captured.
  DB traced(debug, db_.Path());
  ::testing::internal::CaptureStderr();
  LoginResult login = LoginUser(traced, "alice", "secret", kAddress);
  LoginSession(traced, login.session_id, kAddress);
  Logout(traced, login.session_id, kAddress);
  // Ends the capture before the checks. gtest allows one stderr capture at a time, and a failing
  // ASSERT returns from the test early, which would leave it open.
  std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(login.success);
  // The mask and the plain user name prove that the trace was written. Without them an empty log
  // would pass the two checks for absent secrets below.
  EXPECT_THAT(log, HasSubstr("********"));
  EXPECT_THAT(log, HasSubstr("alice"));
  EXPECT_THAT(log, Not(HasSubstr(Password(alice))));
  EXPECT_THAT(log, Not(HasSubstr(login.session_id)));
}

// Users.

TEST_F(UsersTest, GetUserGivesTheProfileOrNothing) {
  std::string alice = AddReseller("alice");
  db_.begin([&](Tx& tx) { tx.exec("update users set email = 'a@example.com' where uuid = ?", {alice}); });

  std::optional<User> user = GetUser(db_, alice);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->UUID, alice);
  EXPECT_EQ(user->Username, "alice");
  EXPECT_EQ(user->Email, "a@example.com");
  EXPECT_FALSE(GetUser(db_, "no-such-user"));
}

TEST_F(UsersTest, UserUpdateValidatesTheName) {
  std::string alice = AddUser("alice", false, PasswordHash("old"), "Alice");
  AddReseller("bob");
  struct Case {
    std::string username;
    std::string error;
  };
  // Both attempts also carry a new email and a new hash, so that the checks after the loop can
  // show that a refused name keeps the whole update from being stored.
  for (const Case& test : {Case{"", "Username empty"}, Case{"bob", "username must be unique"}}) {
    EXPECT_EQ(ErrorOf([&] {
                User{alice, test.username, "new@example.com"}.Update(db_, PasswordHash("new"));
              }),
              test.error);
  }
  EXPECT_EQ(GetUser(db_, alice)->Username, "alice");
  EXPECT_EQ(GetUser(db_, alice)->Email, "");
  EXPECT_TRUE(VerifyPassword("old", Password(alice)).match);
}

TEST_F(UsersTest, UserUpdateKeepsThePasswordWhenNoHashIsGiven) {
  std::string alice = AddUser("alice", false, PasswordHash("old"), "Alice");

  // An empty hash means keep the password. The unchanged name also has to pass, so the uniqueness
  // check must not count the user's own row.
  User{alice, "alice", "a@example.com"}.Update(db_, "");
  EXPECT_EQ(GetUser(db_, alice)->Email, "a@example.com");
  EXPECT_TRUE(UserPasswordMatch(db_, alice, "old"));

  User{alice, "alicia", "a@example.com"}.Update(db_, PasswordHash("new"));
  EXPECT_EQ(GetUser(db_, alice)->Username, "alicia");
  EXPECT_FALSE(UserPasswordMatch(db_, alice, "old"));
  EXPECT_TRUE(UserPasswordMatch(db_, alice, "new"));
}

TEST_F(UsersTest, SetUserPasswordByName) {
  std::string alice = AddUser("alice", false, PasswordHash("old"), "Alice");
  // An unknown name changes nothing and does not throw; alice's old password still verifies.
  SetUserPassword(db_, "nobody", PasswordHash("new"));
  EXPECT_TRUE(VerifyPassword("old", Password(alice)).match);
  SetUserPassword(db_, "alice", PasswordHash("new"));
  EXPECT_TRUE(VerifyPassword("new", Password(alice)).match);
  EXPECT_TRUE(LoginUser(db_, "alice", "new", kAddress).success);
}

// Every way a password changes, and a removal, ends the user's sessions
// (and so its API tokens); only the changer's own session may stay, and no
// other user's session goes.
TEST_F(UsersTest, PasswordChangesAndRemovalEndTheUsersSessions) {
  // Made once, outside the loop: root is the requester in several cases, and its session must
  // outlive each of them.
  std::string root = AddSystemOwner("root");
  AddSession("root-session", root, kNow);
  struct Case {
    std::string label;
    std::function<void(const std::string& alice)> change;
    // Which of alice's two sessions, "kept" and "other", must still be there after the change.
    std::set<std::string> alices_left;
  };
  const std::string strong = PasswordHash("new");
  // The last argument of User::Update names the session to spare. The lambdas hold root and strong
  // by reference, so both must live as long as this list.
  std::vector<Case> cases{
      {"own change", [&](auto& alice) { User{alice, "alice", ""}.Update(db_, strong, "kept"); }, {"kept"}},
      {"own change, name only", [&](auto& alice) { User{alice, "alice", ""}.Update(db_, "", "kept"); },
       {"kept", "other"}},
      {"reset by name", [&](auto&) { EXPECT_NE(SetUserPassword(db_, "alice", strong), ""); }, {}},
      {"reset of nobody", [&](auto&) { EXPECT_EQ(SetUserPassword(db_, "nobody", strong), ""); }, {"kept", "other"}},
      {"set by a system owner",
       [&](auto& alice) {
         // Complete gives an empty id, so alice's has to be put in for the update to reach her
         // row. The name stays "alice", as the loop's setup made it.
         Reseller reseller = Complete("alice");
         reseller.UUID = alice;
         EXPECT_TRUE(reseller.Update(db_, root, strong));
       },
       {}},
      {"reseller update without a password",
       [&](auto& alice) {
         Reseller reseller = Complete("alice");
         reseller.UUID = alice;
         EXPECT_TRUE(reseller.Update(db_, root, ""));
       },
       {"kept", "other"}},
      {"removal", [&](auto& alice) { EXPECT_TRUE(DeleteReseller(db_, root, alice)); }, {}},
  };
  // Each round builds alice, bob and their sessions anew, because a case may have removed alice or
  // changed her password.
  for (const Case& test : cases) {
    std::string alice = AddUser("alice", false, PasswordHash("old"), "alice");
    std::string bob = AddReseller("bob");
    for (const char* id : {"kept", "other"}) AddSession(id, alice, kNow);
    AddSession("bobs", bob, kNow);
    db_.SetClock([] { return kNow; });

    test.change(alice);

    std::set<std::string> left;
    for (const char* id : {"kept", "other"}) {
      if (Session(id)) left.insert(id);
      // A token that names an ended session no longer works.
      EXPECT_EQ(LoginSession(db_, id, kAddress) == alice, Session(id).has_value()) << test.label << " " << id;
    }
    EXPECT_EQ(left, test.alices_left) << test.label;
    EXPECT_TRUE(Session("bobs")) << test.label;
    EXPECT_TRUE(Session("root-session")) << test.label;
    // Clears the round so that the names and the session ids can be used again. Root and its
    // session are left for the next case.
    db_.begin([&](Tx& tx) {
      tx.exec("delete from sessions where user != ?", {root});
      tx.exec("delete from users where uuid in (?, ?)", {alice, bob});
    });
  }
}

// A system owner's row never changes through the reseller update, and so
// its sessions stay.
TEST_F(UsersTest, AResellerUpdateAimedAtASystemOwnerEndsNoSession) {
  std::string root = AddSystemOwner("root");
  const std::string old_hash = PasswordHash("old");
  std::string chief = AddUser("chief", true, old_hash, "chief");
  AddSession("chiefs", chief, kNow);
  db_.SetClock([] { return kNow; });
  Reseller aimed = Complete("chief");
  aimed.UUID = chief;
  // True here means that root may make such a call, not that a row changed. The checks that follow
  // show that the password and the session are untouched.
  EXPECT_TRUE(aimed.Update(db_, root, PasswordHash("new")));
  EXPECT_TRUE(Session("chiefs"));
  EXPECT_EQ(Password(chief), old_hash);
}

TEST_F(UsersTest, SystemOwnersAreToldApartFromResellers) {
  std::string owner = AddSystemOwner("root");
  std::string reseller = AddReseller("alice");

  EXPECT_TRUE(IsSystemOwner(db_, owner));
  EXPECT_FALSE(IsSystemOwner(db_, reseller));
  // An unknown id counts as not being a system owner, so a requester that does not exist gets no
  // rights.
  EXPECT_FALSE(IsSystemOwner(db_, "no-such-user"));
  std::vector<std::string> owners = ListSystemOwners(db_);
  EXPECT_THAT(owners, Contains(owner));
  EXPECT_THAT(owners, Not(Contains(reseller)));
}

// Resellers.

TEST_F(UsersTest, ResellerValidationStopsAtTheFirstFailure) {
  std::string owner = AddSystemOwner("root");
  AddReseller("bob");  // display name "bob"
  struct Case {
    std::string what;
    Reseller reseller;
    std::string error;
  };
  // Starts from a record that passes and spoils a few fields, so that an error can come only from
  // what the case changed.
  auto with = [](auto change) {
    Reseller reseller = Complete("carol");
    change(reseller);
    return reseller;
  };
  // Some cases break two rules at once to pin the order of the checks: name, then company, then
  // display name. With both name and company empty, the error is about the name.
  std::vector<Case> cases = {
      {"empty name", with([](Reseller& r) {
         r.Name = "";
         r.CompanyName = "";
       }),
       "Name is empty"},
      {"a system owner's name", with([](Reseller& r) {
         r.Name = "root";
         r.CompanyName = "";
       }),
       "Name must be unique"},
      {"no company, no display name", with([](Reseller& r) {
         r.CompanyName = "";
         r.Displayname = "";
       }),
       "Company Name cannot be empty"},
      {"no display name", with([](Reseller& r) { r.Displayname = ""; }), "Displayname cannot be empty"},
      {"another reseller's display name", with([](Reseller& r) { r.Displayname = "bob"; }),
       "Displayname must be unique"},
      {"a system owner's display name", with([](Reseller& r) { r.Displayname = "root"; }),
       "Displayname must be unique"},
  };
  // Taken after root and bob were added, so an equal count at the end means that no failed Create
  // left a row behind.
  int64_t users = Count("users");
  for (Case& test : cases) {
    // The reference is not const because Create writes to the UUID of the object it is called on.
    EXPECT_EQ(ErrorOf([&] { test.reseller.Create(db_, owner, PasswordHash("pw")); }), test.error) << test.what;
  }
  EXPECT_EQ(Count("users"), users);
}

TEST_F(UsersTest, CreateStoresEveryFieldAndTheResellerCanLogIn) {
  std::string owner = AddSystemOwner("root");
  Reseller reseller = Complete("carol");

  std::string id = reseller.Create(db_, owner, PasswordHash("pw"));

  EXPECT_THAT(id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
  // Create both returns the new id and stores it in the object, so the caller can go on to Update
  // or delete with the same object.
  EXPECT_EQ(reseller.UUID, id);
  std::optional<Reseller> stored = GetReseller(db_, owner, id);
  ASSERT_TRUE(stored);
  // Comparing the JSON covers the nine fields in one go, the new id included, and shows the
  // differing one when it fails.
  EXPECT_EQ(ToJson(*stored), ToJson(reseller));
  EXPECT_FALSE(IsSystemOwner(db_, id));
  EXPECT_TRUE(LoginUser(db_, "carol", "pw", kAddress).success);
}

TEST_F(UsersTest, OnlySystemOwnersCreateResellers) {
  std::string reseller = AddReseller("alice");
  int64_t users = Count("users");
  for (const std::string& requester : {reseller, std::string("no-such-user")}) {
    Reseller carol = Complete("carol");
    // A refused Create must also clear an id that was there before, or the caller could take it
    // for that of a new user.
    carol.UUID = "left-over";
    EXPECT_EQ(carol.Create(db_, requester, PasswordHash("pw")), "");
    EXPECT_EQ(carol.UUID, "");
  }
  EXPECT_EQ(Count("users"), users);
}

TEST_F(UsersTest, ACreatedResellerWithoutPasswordCannotLogIn) {
  std::string owner = AddSystemOwner("root");
  Reseller carol = Complete("carol");
  ASSERT_NE(carol.Create(db_, owner, ""), "");
  EXPECT_EQ(Password(carol.UUID), "");
  // The stored hash is empty, and so is the password tried. The two must not count as a match, or
  // an account made without a password would be open to anyone who knows its name.
  EXPECT_FALSE(LoginUser(db_, "carol", "", kAddress).success);
}

TEST_F(UsersTest, UpdatingAResellerWithoutRenamingItPasses) {
  std::string owner = AddSystemOwner("root");
  Reseller carol = Complete("carol");
  carol.Create(db_, owner, PasswordHash("old"));

  carol.Phone = "+1 999";
  // The name and display name are already in the table, but on this same row, so they are no
  // duplicates. The empty hash keeps the old password.
  EXPECT_TRUE(carol.Update(db_, owner, ""));

  EXPECT_EQ(GetReseller(db_, owner, carol.UUID)->Phone, "+1 999");
  EXPECT_TRUE(VerifyPassword("old", Password(carol.UUID)).match);
  EXPECT_TRUE(carol.Update(db_, owner, PasswordHash("new")));
  EXPECT_TRUE(VerifyPassword("new", Password(carol.UUID)).match);
}

TEST_F(UsersTest, UpdateChangesNothingForAResellerNorOnASystemOwnersRow) {
  std::string owner = AddSystemOwner("root");
  std::string other_owner = AddSystemOwner("chief");
  Reseller carol = Complete("carol");
  carol.Create(db_, owner, PasswordHash("pw"));

  Reseller changed = carol;
  changed.Notes = "changed";
  // A reseller may not update even its own record: the requester has to be a system owner.
  EXPECT_FALSE(changed.Update(db_, carol.UUID, PasswordHash("new")));
  EXPECT_EQ(GetReseller(db_, owner, carol.UUID)->Notes, "notes");
  EXPECT_TRUE(VerifyPassword("pw", Password(carol.UUID)).match);

  Reseller chief = Complete("chief-renamed");
  chief.UUID = other_owner;
  // The requester has the right, so the result is true, but the row belongs to a system owner and
  // keeps its name and its empty password.
  EXPECT_TRUE(chief.Update(db_, owner, PasswordHash("new")));
  EXPECT_EQ(GetResellerName(db_, other_owner), "chief");
  EXPECT_EQ(Password(other_owner), "");
}

TEST_F(UsersTest, GetResellerOnlyForSystemOwnersAndOnlyOfResellers) {
  std::string owner = AddSystemOwner("root");
  std::string alice = AddReseller("alice");

  EXPECT_TRUE(GetReseller(db_, owner, alice));
  // Even its own record is closed to a reseller through this function.
  EXPECT_FALSE(GetReseller(db_, alice, alice));
  // A system owner's row is not a reseller, so the lookup finds nothing although the requester is
  // allowed to ask.
  EXPECT_FALSE(GetReseller(db_, owner, owner));
  EXPECT_FALSE(GetReseller(db_, owner, "no-such-user"));
}

TEST_F(UsersTest, ListResellersFoldsTenantsIntoTheirReseller) {
  std::string owner = AddSystemOwner("root");
  // Bob is added before alice on purpose: the list below has alice first, so the order is not that
  // of insertion.
  std::string bob = AddReseller("bob");
  std::string alice = AddReseller("alice");
  std::string pbx1 = AddContainer("pbx1", bob);
  std::string pbx2 = AddContainer("pbx2", bob);
  // A tenant without an owner must not show up under either reseller.
  AddContainer("orphan", "");

  std::vector<list_reseller_type> resellers = ListResellers(db_, owner);

  ASSERT_EQ(resellers.size(), 2u);
  EXPECT_EQ(resellers[0].UUID, alice);
  EXPECT_EQ(resellers[0].Name, "alice");
  // A reseller without tenants still has one entry, with empty id and name, rather than an empty
  // list. Code that walks Containers has to expect it.
  ASSERT_EQ(resellers[0].Containers.size(), 1u);
  EXPECT_EQ(resellers[0].Containers[0].UUID, "");
  EXPECT_EQ(resellers[0].Containers[0].Name, "");
  EXPECT_EQ(resellers[1].UUID, bob);
  // The order of tenants within a reseller is not fixed by this test, so they are compared as a
  // set.
  std::set<std::pair<std::string, std::string>> tenants;
  for (const auto& tenant : resellers[1].Containers) tenants.insert({tenant.UUID, tenant.Name});
  EXPECT_EQ(tenants, (std::set<std::pair<std::string, std::string>>{{pbx1, "pbx1"}, {pbx2, "pbx2"}}));
  // The set above would hide a tenant listed twice; the count catches it.
  EXPECT_EQ(resellers[1].Containers.size(), 2u);

  EXPECT_TRUE(ListResellers(db_, bob).empty());
  EXPECT_TRUE(ListResellers(db_, "no-such-user").empty());
}

TEST_F(UsersTest, DeleteResellerLeavesItsTenantsWithoutOwner) {
  std::string owner = AddSystemOwner("root");
  std::string alice = AddReseller("alice");
  std::string bob = AddReseller("bob");
  std::string pbx1 = AddContainer("pbx1", alice);
  std::string pbx2 = AddContainer("pbx2", bob);

  // A reseller cannot remove another one, and the refusal leaves both the user and the ownership
  // of pbx1 as they were.
  EXPECT_FALSE(DeleteReseller(db_, bob, alice));
  EXPECT_EQ(GetResellerName(db_, alice), "alice");
  EXPECT_EQ(Owner(pbx1), alice);

  EXPECT_TRUE(DeleteReseller(db_, owner, alice));
  EXPECT_EQ(GetResellerName(db_, alice), "");
  EXPECT_EQ(Owner(pbx1), "");
  EXPECT_EQ(Owner(pbx2), bob);
  EXPECT_EQ(Count("containers"), 2);
}

TEST_F(UsersTest, NamesOfUsersOrEmptyText) {
  std::string alice = AddReseller("alice");
  // Stored without a display name, which must read back as empty text rather than fail.
  std::string nameless = AddUser("nameless", false, "", std::nullopt);
  struct Case {
    std::string id;
    std::string name;
    std::string displayname;
  };
  // Empty text can thus mean either an unknown user or a missing display name; for nameless only
  // the display name is empty.
  for (const Case& test : {Case{alice, "alice", "alice"}, Case{nameless, "nameless", ""}, Case{"nobody", "", ""}}) {
    EXPECT_EQ(GetResellerName(db_, test.id), test.name);
    EXPECT_EQ(GetResellerDisplayname(db_, test.id), test.displayname);
  }
}

// JSON.

TEST(UserRecords, EncodeInFieldOrderAndDecodeBack) {
  list_reseller_type reseller;
  // The cast assigns just the Reseller part from the braced list; Containers belongs to the
  // derived type and is filled separately.
  static_cast<Reseller&>(reseller) = {"id", "carol", "Carol", "Carol Ltd", "C", "1", "Street", "c@x", "n"};
  reseller.Containers = {{"t1", "pbx1"}, {"", ""}};

  Json json = ToJson(reseller);
  // Text is compared here, not values, so the order of the keys counts: the reseller's own fields
  // first, the containers last. The blank tenant is written out like the other one.
  EXPECT_EQ(JSONEncode(json),
            R"({"uuid":"id","name":"carol","displayname":"Carol","company_name":"Carol Ltd","contact_name":"C",)"
            R"("phone":"1","address":"Street","email":"c@x","notes":"n",)"
            R"("containers":[{"uuid":"t1","name":"pbx1"},{"uuid":"","name":""}]})");
  list_reseller_type decoded;
  JSONDecode(JSONEncode(json), decoded);
  EXPECT_EQ(ToJson(decoded), json);

  User user{"id", "alice", "a@x"};
  EXPECT_EQ(JSONEncode(ToJson(user)), R"({"uuid":"id","username":"alice","email":"a@x"})");
  User decoded_user;
  // The keys differ in case from those ToJson writes, and the email is absent; decoding has to
  // cope with both.
  JSONDecode(R"({"UUID":"id","Username":"alice"})", decoded_user);
  EXPECT_EQ(decoded_user.UUID, "id");
  EXPECT_EQ(decoded_user.Username, "alice");
}

}  // namespace
}  // namespace kx::test
