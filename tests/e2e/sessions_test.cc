// How long a login lasts, seen from real clients of the real daemon: a
// password change or a removal ends the user's sessions, API tokens and
// connections, and one user's logins cannot fill the connection cap.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/host.h"
#include "core/util.h"
#include "core/uuid.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/daemon.h"
#include "support/environment.h"
#include "support/eventually.h"
#include "support/host_simulator.h"
#include "support/operator_client.h"
#include "support/operator_session.h"
#include "support/simulated_host.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

constexpr const char* kOldPassword = "Reseller-pass-42";
constexpr const char* kNewPassword = "Changed-pass-77!";
constexpr const char* kResetToken = "0123456789abcdef012345";

// A reseller's name, password and display name straight into the store.
std::string InsertReseller(DB& db, const std::string& username) {
  std::string id = CreateUUID();
  db.begin([&](Tx& tx) {
    tx.exec("insert into users (uuid, username, password, is_system_owner, displayname, company_name) "
            "values (?,?,?,0,?,'Telecom')",
            {id, username, PasswordHash(kOldPassword), username + " Ltd"});
  });
  return id;
}

// The provisioning API on a fresh connection each call.
class Api {
 public:
  explicit Api(uint16_t port) : port_(port) {}

  Json Call(const Json& request) const {
    return Json::parse(HttpRequestTo(port_, "POST", "/", request.dump()).body);
  }
  std::string Token(const std::string& username, const std::string& password) const {
    return Call({{"action", "authenticate"}, {"username", username}, {"password", password}}).value("token", "");
  }
  // "success", or the error's text.
  std::string Tenants(const std::string& token) const {
    Json reply = Call({{"action", "tenants"}, {"token", token}});
    return reply["status"] == "success" ? "success" : reply.value("error", reply.dump());
  }

 private:
  uint16_t port_;
};

class SessionsTest : public SimulatedHostTest {
 protected:
  SessionsTest() {
    sim_.AddImage({{"aliases", {{{"name", "pbx"}}}},
                   {"sim", {{"family", "centos"}, {"serial", "V7654321"}, {"version", "5.2.1"}, {"extensions", 1}}}});
    StartDaemon({{"KX_SERVER_RESET_TOKEN", kResetToken}});
    SetSetting(db_, "interface", "eth0");
    admin_ = std::make_unique<OperatorSession>(daemon_->Port(), "admin", SeededAdminPassword(root_));
  }

  // A connection logged in as the user; its session id.
  std::string LogIn(OperatorSession& session, const std::string& username, const std::string& password) {
    Json reply = session.Ask({{"action", "authenticate"}, {"username", username}, {"password", password}});
    EXPECT_EQ(reply["status"], "success") << username << ": " << reply.dump();
    return reply["data"].value("session_id", "");
  }

  // The status of a login on a fresh connection, by session id or password.
  std::string ResumeStatus(const std::string& session_id) {
    OperatorClient client(daemon_->Port());
    return client.Ask({{"action", "authenticate"}, {"session_id", session_id}})["status"];
  }
  std::string LoginStatus(const std::string& username, const std::string& password) {
    OperatorClient client(daemon_->Port());
    return client.LogIn(username, password)["status"];
  }

  // A small tenant of the requester's own.
  static Json Creation(const std::string& name) {
    return {{"action", "create-container"},
            {"item", {{"name", name}, {"image", "pbx"}, {"diskspace", 10}, {"memory", 1}, {"cpu", 0.5}}},
            {"services", Json::array()},
            {"whitelist", Json::array()},
            {"apps", Json::object()}};
  }

  // The owner of the stored tenant of that name; "<none>" when there is none.
  std::string OwnerOf(const std::string& name) {
    std::string owner = "<none>";
    db_.begin([&](Tx& tx) {
      tx.query("select owner from containers where name = ?", {name}, [&](std::string found) { owner = found; });
    });
    return owner;
  }

  // The real reset command, as an administrator on the host runs it.
  void RunResetCommand(const std::string& username) {
    std::string listen = "127.0.0.1:" + std::to_string(daemon_->Port());
    ScopedEnvironment address("KX_SERVER_LISTEN", listen.c_str());
    ScopedEnvironment token("KX_SERVER_RESET_TOKEN", kResetToken);
    Config config;
    Host host;
    Util(config, host).Execute(KX_SERVER_BINARY, {"reset-password", username});
  }

  std::unique_ptr<OperatorSession> admin_;
};

TEST_F(SessionsTest, OwnPasswordChangeEndsTheOtherLoginsAndKeepsTheChangersConnection) {
  InsertReseller(db_, "bob");
  Api api(daemon_->Port());
  OperatorSession changer(daemon_->Port());
  OperatorSession elsewhere(daemon_->Port());
  std::string kept = LogIn(changer, "bob", kOldPassword);
  std::string ended = LogIn(elsewhere, "bob", kOldPassword);
  std::string token = api.Token("bob", kOldPassword);
  ASSERT_EQ(api.Tenants(token), "success");

  Json change = changer.Ask(
      {{"action", "update-profile"}, {"item", {{"username", "bob"}, {"email", ""}, {"password", kNewPassword}}}});
  ASSERT_EQ(change["status"], "success") << change.dump();

  EXPECT_TRUE(elsewhere.Socket().WaitForEnd());
  EXPECT_EQ(changer.Ask({{"action", "ping"}})["data"], "pong");
  EXPECT_EQ(api.Tenants(token), "Invalid token");
  EXPECT_EQ(ResumeStatus(ended), "rejected");
  EXPECT_EQ(ResumeStatus(kept), "success");
  EXPECT_EQ(LoginStatus("bob", kOldPassword), "rejected");
  EXPECT_EQ(LoginStatus("bob", kNewPassword), "success");
  // A profile change without a password ends nothing.
  OperatorSession later(daemon_->Port());
  LogIn(later, "bob", kNewPassword);
  EXPECT_EQ(changer.Ask({{"action", "update-profile"}, {"item", {{"username", "bob"}, {"email", "b@example.com"}}}})
                ["status"],
            "success");
  EXPECT_EQ(later.Ask({{"action", "ping"}})["data"], "pong");
}

// A password set by somebody else, or a removal, ends every login of the
// user; the one who did it stays.
TEST_F(SessionsTest, ChangesByOthersAndRemovalEndEveryLoginOfTheUser) {
  Api api(daemon_->Port());
  struct Case {
    std::string label;
    std::function<void(const std::string& id, const std::string& name)> change;
    std::string password_after;  // the new password, when the test knows one
  };
  const std::vector<Case> cases{
      {"update-reseller",
       [&](const std::string& id, const std::string& name) {
         Json item{{"uuid", id},         {"name", name},    {"displayname", name + " Ltd"},
                   {"company_name", "T"}, {"password", kNewPassword}};
         EXPECT_EQ(admin_->Ask({{"action", "update-reseller"}, {"item", item}})["status"], "success");
       },
       kNewPassword},
      {"reset command", [&](const std::string&, const std::string& name) { RunResetCommand(name); }, ""},
      {"remove-reseller",
       [&](const std::string& id, const std::string&) {
         EXPECT_EQ(admin_->Ask({{"action", "remove-reseller"}, {"uuid", id}})["status"], "success");
       },
       ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& test = cases[i];
    std::string name = "bob" + std::to_string(i);
    std::string id = InsertReseller(db_, name);
    OperatorSession bob(daemon_->Port());
    std::string session = LogIn(bob, name, kOldPassword);
    std::string token = api.Token(name, kOldPassword);
    ASSERT_EQ(api.Tenants(token), "success") << test.label;

    test.change(id, name);

    EXPECT_TRUE(bob.Socket().WaitForEnd()) << test.label;
    EXPECT_EQ(ResumeStatus(session), "rejected") << test.label;
    EXPECT_EQ(api.Tenants(token), "Invalid token") << test.label;
    EXPECT_EQ(LoginStatus(name, kOldPassword), "rejected") << test.label;
    if (!test.password_after.empty()) EXPECT_EQ(LoginStatus(name, test.password_after), "success") << test.label;
    EXPECT_EQ(admin_->Ask({{"action", "ping"}})["data"], "pong") << test.label;
  }
}

// The removed reseller's open connection could create tenants right up to
// its removal, and is closed by it, so nothing it sends later is stored.
TEST_F(SessionsTest, ARemovedResellersConnectionCannotCreateATenant) {
  std::string id = InsertReseller(db_, "bob");
  OperatorSession bob(daemon_->Port());
  LogIn(bob, "bob", kOldPassword);
  ASSERT_EQ(bob.Ask(Creation("before"))["status"], "pending");
  ASSERT_EQ(OwnerOf("before"), id);

  ASSERT_EQ(admin_->Ask({{"action", "remove-reseller"}, {"uuid", id}})["status"], "success");
  EXPECT_TRUE(bob.Socket().WaitForEnd());
  Json after = Creation("after");
  after["message_id"] = 99;
  try {
    bob.Socket().SendJson(after);
    // A connection still open would answer, with the record stored.
    bob.Socket().Receive();
  } catch (const std::exception&) {
    // Closed.
  }
  EXPECT_EQ(OwnerOf("after"), "<none>");
}

// At a small cap, one user logging in again and again keeps only its own
// bounded share: a new connection of another user and an API call still
// find room, and the user's newest logins are the ones that stay.
TEST(ConnectionsPerUser, OneUsersLoginsCannotLockOthersOut) {
  Daemon daemon({"store.sqlite"}, {{"KX_SERVER_MAX_CONNECTIONS", "8"}});
  Config config;
  DB db(config, daemon.Root() / "store.sqlite");
  InsertReseller(db, "alice");
  const std::string admin_password = SeededAdminPassword(daemon.Root());

  std::vector<std::unique_ptr<OperatorSession>> alice;
  for (int i = 0; i < 8; ++i) {
    alice.push_back(std::make_unique<OperatorSession>(daemon.Port()));
    Json reply = alice.back()->Ask({{"action", "authenticate"}, {"username", "alice"}, {"password", kOldPassword}});
    ASSERT_EQ(reply["status"], "success") << i;
  }
  // A quarter of the cap each: the two newest stay, the older ones end.
  for (size_t i = 0; i + 2 < alice.size(); ++i) EXPECT_TRUE(alice[i]->Socket().WaitForEnd()) << i;
  for (size_t i = alice.size() - 2; i < alice.size(); ++i) {
    EXPECT_EQ(alice[i]->Ask({{"action", "ping"}})["data"], "pong") << i;
  }

  // A closed socket's place comes back a moment after the client sees it
  // end; without the bound it would never come back.
  std::unique_ptr<OperatorClient> admin;
  EXPECT_TRUE(Eventually(
      [&] {
        try {
          admin = std::make_unique<OperatorClient>(daemon.Port());
          return admin->LogIn("admin", admin_password)["status"] == "success";
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100)));
  Api api(daemon.Port());
  EXPECT_EQ(api.Tenants(api.Token("admin", admin_password)), "success");
}

}  // namespace
}  // namespace kx::test
