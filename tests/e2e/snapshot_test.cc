// A tenant's snapshots as clients meet them: the real daemon with the host
// simulator behind it, an operator over the WebSocket and a provisioning
// system over the API. What the tasks do inside is tested with
// tests/tenants; here it is the requests, the replies, the notifications
// and who may ask.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/config.h"
#include "core/util.h"
#include "core/uuid.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/daemon.h"
#include "support/host_simulator.h"
#include "support/operator_session.h"
#include "support/simulated_host.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

// Both resellers share this password. AddReseller stores its hash, while the WebSocket sessions
// and Token send the plain text.
constexpr const char* kPassword = "Snapshot-pass-42";

// Each test begins with a running daemon, two resellers and one container, acme, that alice
// created through her own session. Resellers and settings are written straight into the store,
// while the container goes through a real request, so its owner is whoever the daemon takes
// alice's session to be.
class SnapshotActionsTest : public SimulatedHostTest {
 protected:
  SnapshotActionsTest() {
    // The folder is made below the test's root, while the snapshot_directory setting and the
    // daemon's replies give the path without that root.
    std::filesystem::create_directories(root_ / "var/backups/kx");
    // The alias has to match the image name that Creation asks for.
    sim_.AddImage({{"aliases", {{{"name", "pbx"}}}}, {"sim", {{"family", "centos"}, {"version", "5.2.1"}}}});
    StartDaemon();
    SetSetting(db_, "interface", "eth0");
    SetSetting(db_, "snapshot_directory", "/var/backups/kx");
    alice_ = AddReseller("alice");
    AddReseller("bob");
    alice_session_ = std::make_unique<OperatorSession>(daemon_->Port(), "alice", kPassword);
    // The reply only says that the request was queued. The container's id arrives with the
    // container-created event, so the wait has to come before acme_ is used.
    EXPECT_EQ(alice_session_->Ask(Creation("acme"))["status"], "pending");
    acme_ = alice_session_->WaitFor("container-created").value("uuid", "");
  }

  // Adds the account directly to the users table and returns its new id. The zero for
  // is_system_owner matters: the refusals bob meets in the last test are about an account without
  // that flag.
  std::string AddReseller(const std::string& username) {
    std::string id = CreateUUID();
    db_.begin([&](Tx& tx) {
      tx.exec("insert into users (uuid, username, password, is_system_owner, displayname) values (?,?,?,0,?)",
              {id, username, PasswordHash(kPassword), username});
    });
    return id;
  }

  static Json Creation(const std::string& name) {
    return {{"action", "create-container"},
            {"item", {{"name", name}, {"image", "pbx"}, {"diskspace", 10}, {"memory", 1}, {"cpu", 0.5}}},
            {"services", Json::array()},
            {"whitelist", Json::array()},
            {"apps", {{"extensions", -1}}}};
  }

  // Sends one API request and returns the parsed body. Refusals are expected with HTTP status 200
  // too, so callers tell success from error by the body's "status" field.
  Json Post(const Json& request) {
    HttpResult result = HttpRequestTo(daemon_->Port(), "POST", "/", request.dump());
    EXPECT_EQ(result.status, 200u);
    return Json::parse(result.body);
  }

  // Logs in over the API. A refused login yields an empty token here, which then shows up as a
  // failure in the requests that use it.
  std::string Token(const std::string& username) {
    return Post({{"action", "authenticate"}, {"username", username}, {"password", kPassword}}).value("token", "");
  }

  // Waits (bounded) until the API's task has ended; its outcome.
  Json Outcome(const std::string& token, int64_t task_id) {
    // 1200 polls with 100 ms between them give a task about two minutes, plus the time of the
    // requests themselves.
    for (int i = 0; i < 1200; ++i) {
      Json task = Post({{"action", "task"}, {"token", token}, {"task_id", task_id}})["task"];
      // A failed task ends the wait as well, so callers have to check the state they get back.
      if (task.value("state", "") == "done" || task.value("state", "") == "failed") return task;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The null value returned after this has no "state", so a caller's comparison with "done"
    // fails too.
    ADD_FAILURE() << "task " << task_id << " did not end";
    return {};
  }

  // Reads the snapshot names from the simulated host rather than asking the daemon, so a removal
  // is checked where it must take effect. A container without snapshots gives an empty list.
  std::vector<std::string> Held() {
    std::vector<std::string> names;
    // The state needs a name of its own: a loop running directly over a part of a temporary would
    // outlive the object it walks.
    Json state = sim_.State();
    for (const Json& snapshot : state["containers"]["acme"]["snapshots"]) names.push_back(snapshot["name"]);
    return names;
  }

  std::string alice_;
  std::unique_ptr<OperatorSession> alice_session_;
  std::string acme_;
};

TEST_F(SnapshotActionsTest, AnOperatorSavesRollsBackExportsAndRemovesASnapshot) {
  OperatorSession& alice = *alice_session_;
  // Returns only the immediate reply. For queued actions the result comes later as an event, which
  // each step awaits before looking at the host.
  auto ask = [&](const std::string& action, const std::string& snapshot) {
    return alice.Ask({{"action", action}, {"uuid", acme_}, {"snapshot", snapshot}});
  };
  EXPECT_EQ(ask("create-snapshot", "clean")["status"], "pending");
  Json created = alice.WaitFor("snapshot-created");
  EXPECT_EQ(created["snapshot"], "clean");
  EXPECT_EQ(created["uuid"], acme_);

  Json listed = ask("snapshots", "")["data"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "clean");
  EXPECT_EQ(listed[0]["size"], 16384);
  EXPECT_TRUE(listed[0]["created_at"].is_string());

  // Written after the snapshot: gone with the restore.
  sim_.SetContainer("acme", "files", {{"/root/later.txt", "later\n"}});
  EXPECT_EQ(ask("restore-snapshot", "clean")["status"], "pending");
  alice.WaitFor("snapshot-restored");
  // Read only after the snapshot-restored event; an earlier look could still find the file.
  Json acme = sim_.State()["containers"]["acme"];
  EXPECT_FALSE(acme["files"].contains("/root/later.txt"));
  EXPECT_EQ(acme["status"], "Running");

  EXPECT_EQ(ask("export-snapshot", "clean")["status"], "pending");
  Json exported = alice.WaitFor("snapshot-exported");
  // The file name joins tenant and snapshot: acme and clean give acme-clean.tar.gz.
  EXPECT_EQ(exported["file"], "/var/backups/kx/acme-clean.tar.gz");
  EXPECT_TRUE(std::filesystem::exists(root_ / "var/backups/kx/acme-clean.tar.gz"));

  EXPECT_EQ(ask("remove-snapshot", "clean")["status"], "pending");
  alice.WaitFor("snapshot-removed");
  EXPECT_TRUE(Held().empty());

  // Refusals reach the client as error replies, with nothing queued.
  Json refused = ask("restore-snapshot", "clean");
  EXPECT_EQ(refused["status"], "error");
  EXPECT_EQ(refused["message"], "No such snapshot clean");
  EXPECT_EQ(ask("create-snapshot", "../../etc")["message"], "Invalid snapshot name ../../etc");

  // An upgrade's snapshot stays when the operator asks to keep it.
  EXPECT_EQ(alice.Ask({{"action", "upgrade-containers"}, {"uuids", {acme_}}, {"keep_snapshot", true}})["status"],
            "pending");
  alice.WaitFor("container-upgraded");
  // "clean" was removed above, so the one entry left must be the upgrade's own snapshot.
  listed = ask("snapshots", "")["data"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0]["name"].get<std::string>().starts_with("upgrade-")) << listed;
}

TEST_F(SnapshotActionsTest, AProvisioningSystemDoesTheSameThroughTheApi) {
  std::string token = Token("alice");
  auto post = [&](const std::string& action, const std::string& snapshot) {
    // The id goes out with a space on either side, so these requests succeed only if the API
    // ignores surrounding blanks.
    return Post({{"action", action}, {"token", token}, {"id", " " + acme_ + " "}, {"snapshot", snapshot}});
  };
  Json pending = post("create-snapshot", "clean");
  ASSERT_EQ(pending["status"], "pending") << pending.dump();
  // The API client gets a task id instead of an event and polls it until the task ends.
  EXPECT_EQ(Outcome(token, pending["task_id"])["state"], "done");

  Json listed = post("snapshots", "");
  ASSERT_EQ(listed["status"], "success") << listed.dump();
  ASSERT_EQ(listed["snapshots"].size(), 1u);
  EXPECT_EQ(listed["snapshots"][0]["name"], "clean");

  sim_.SetContainer("acme", "files", {{"/root/later.txt", "later\n"}});
  EXPECT_EQ(Outcome(token, post("restore-snapshot", "clean")["task_id"])["state"], "done");
  EXPECT_FALSE(sim_.State()["containers"]["acme"]["files"].contains("/root/later.txt"));

  Json task = Outcome(token, post("export-snapshot", "clean")["task_id"]);
  EXPECT_EQ(task["state"], "done");
  // The size is taken from the file on disk, so the task's result has to agree with what was
  // really written.
  int64_t size = static_cast<int64_t>(std::filesystem::file_size(root_ / "var/backups/kx/acme-clean.tar.gz"));
  EXPECT_EQ(task["result"], (Json{{"file", "/var/backups/kx/acme-clean.tar.gz"}, {"size", size}}));
  // A second export of the same snapshot would overwrite the first.
  EXPECT_EQ(post("export-snapshot", "clean"),
            (Json{{"status", "error"}, {"error", "Export file /var/backups/kx/acme-clean.tar.gz already exists"}}));

  EXPECT_EQ(Outcome(token, post("remove-snapshot", "clean")["task_id"])["state"], "done");
  EXPECT_TRUE(Held().empty());
  // The refusal comes in the immediate reply, without a task, and its text is under "error" where
  // the WebSocket uses "message".
  EXPECT_EQ(post("remove-snapshot", "clean"), (Json{{"status", "error"}, {"error", "No such snapshot clean"}}));
}

// Another reseller's tenant is out of reach: every snapshot action is
// refused (the WebSocket's rejection, the API's "not found"), nothing is
// queued, and the tenant's snapshots are as they were.
TEST_F(SnapshotActionsTest, AResellerCannotTouchAnotherResellersSnapshots) {
  EXPECT_EQ(alice_session_->Ask({{"action", "create-snapshot"}, {"uuid", acme_}, {"snapshot", "mine"}})["status"],
            "pending");
  alice_session_->WaitFor("snapshot-created");
  const Json before = sim_.State()["containers"]["acme"];
  // Forgets the calls made so far. It has to follow the snapshot-created event, or the calls for
  // alice's own snapshot could fail the check at the end.
  sim_.ClearCalls();

  OperatorSession bob(daemon_->Port(), "bob", kPassword);
  std::string token = Token("bob");
  for (const char* action : {"snapshots", "create-snapshot", "restore-snapshot", "remove-snapshot", "export-snapshot"}) {
    SCOPED_TRACE(action);
    Json reply = bob.Ask({{"action", action}, {"uuid", acme_}, {"snapshot", "mine"}});
    EXPECT_EQ(reply["status"], "rejected") << reply.dump();
    EXPECT_EQ(Post({{"action", action}, {"token", token}, {"id", acme_}, {"snapshot", "mine"}}),
              (Json{{"status", "error"}, {"error", "Requested tenant not found."}}));
  }
  // Alice's own start shows every request before it has been dealt with.
  EXPECT_EQ(alice_session_->Ask({{"action", "start-container"}, {"uuid", acme_}})["status"], "pending");
  alice_session_->WaitFor("container-started");
  // Bob's session was open during alice's start, so this also shows that her tenant's events do
  // not reach him.
  EXPECT_TRUE(bob.Events().empty());
  EXPECT_EQ(sim_.State()["containers"]["acme"]["snapshots"], before["snapshots"]);
  // The start may leave calls of its own, so the list need not be empty. Only calls whose second
  // argument is "query" or "snapshot" would show that a refused request got through.
  for (const Json& call : sim_.Calls()) {
    EXPECT_NE(call["argv"][1], "query") << call.dump();
    EXPECT_NE(call["argv"][1], "snapshot") << call.dump();
  }
}

}  // namespace
}  // namespace kx::test
