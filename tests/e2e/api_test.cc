// The provisioning API as a provisioning system meets it: the real daemon
// with the host simulator behind it, plain HTTP requests, raw replies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>

#include "core/config.h"
#include "core/util.h"
#include "core/uuid.h"
#include "store/containers.h"
#include "store/db.h"
#include "store/did_routes.h"
#include "store/settings.h"
#include "support/daemon.h"
#include "support/host_simulator.h"
#include "support/mariadb.h"
#include "support/simulated_host.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

// AddUser hashes this one password into the users it creates and Token logs in with it, so a test
// names a user and needs no password of its own.
constexpr const char* kPassword = "Provision-pass-42";

// The member names of a JSON object, in the order the text has them.
std::vector<std::string> Members(const Json& object) {
  // Comparing the result with a vector checks the order of the members as well as their presence,
  // and fails on an additional one.
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

// Fixture for the API tests. The simulator, the database handle and the daemon are inherited; this
// class adds an image, the settings and three users, and helpers that turn a JSON request into one
// HTTP exchange. The usual path is Token, then As to put the token into a request, then Post, and
// Outcome when the reply names a task.
class ApiTest : public SimulatedHostTest {
 protected:
  // Runs anew for each test, so tenants, users and settings do not carry over from one test's
  // setup to the next. The checks here are EXPECT because GoogleTest's fatal assertions cannot be
  // used in a constructor.
  ApiTest() {
    // The three braces after "aliases" make an array holding one object. The alias name is what
    // the pbx_image setting below refers to.
    sim_.AddImage({{"aliases", {{{"name", "pbx"}}}},
                   {"sim", {{"family", "centos"}, {"serial", "V7654321"}, {"version", "5.2.1"}, {"extensions", 12}}}});
    EXPECT_EQ(mariadb_.Failure(), "");
    StartDaemon({{"KX_SERVER_MYSQL", mariadb_.Source(mariadb_.NewDialPlanDatabase())}});
    SetSetting(db_, "interface", "eth0");
    SetSetting(db_, "pbx_image", "pbx");
    alice_ = AddUser("alice", false);
    bob_ = AddUser("bob", false);
    AddUser("root", true);
  }

  // Writes the row straight into the database, since the accounts must exist before the first
  // login through the API. The returned id is what a tenant reports as its owner.
  std::string AddUser(const std::string& username, bool system_owner) {
    std::string id = CreateUUID();
    db_.begin([&](Tx& tx) {
      tx.exec("insert into users (uuid, username, password, is_system_owner, displayname) values (?,?,?,?,?)",
              {id, username, PasswordHash(kPassword), system_owner, username});
    });
    return id;
  }

  // The raw answer to a POST of the text; every answer is HTTP 200 JSON.
  std::string PostText(const std::string& body, const std::string& method = "POST",
                       const std::string& target = "/") {
    // Error replies are held to the same status and content type as successes. The body is cut to
    // 200 characters in the failure message because one test sends 16 MiB through here.
    HttpResult result = HttpRequestTo(daemon_->Port(), method, target, body);
    EXPECT_EQ(result.status, 200u) << body.substr(0, 200);
    EXPECT_EQ(result.content_type, "application/json") << body.substr(0, 200);
    return result.body;
  }
  // A body that is not JSON makes parse throw, which fails the test at once.
  Json Post(const Json& request) { return Json::parse(PostText(request.dump())); }

  // Logs in anew on each call, so two calls for one user give two sessions. The member check lets
  // the test go on, and a refused login then yields an empty token.
  std::string Token(const std::string& username) {
    Json reply = Post({{"action", "authenticate"}, {"username", username}, {"password", kPassword}});
    EXPECT_EQ(Members(reply), (std::vector<std::string>{"status", "token"})) << reply.dump();
    return reply.value("token", "");
  }

  // The request with the token added.
  static Json As(const std::string& token, Json request) {
    // The request was taken by value, so the caller's copy stays as it was and can be sent again
    // under another user's token.
    request["token"] = token;
    return request;
  }

  // A complete, valid creation request that tests alter in one place. The spaces around the name
  // and company are deliberate input: the tenant must come back as "acme" and "Acme Ltd". An empty
  // name becomes two spaces, which an update reads as no name given.
  static Json Creation(const std::string& name) {
    return {{"action", "create-tenant"},
            {"name", " " + name + " "},
            {"diskspace", 10},
            {"memory", 0.5},
            {"cpu", 0.1},
            {"contact", {{"company", " Acme Ltd "}, {"email", "it@acme.example"}}},
            {"services", {{{"name", "Admin"}, {"internal_port", 8080}}}},
            {"whitelist", {{{"address", "198.51.100.7"}, {"description", "office"}, {"services", {"SSH", "Admin"}}}}}};
  }

  // Waits (bounded) until the task has ended; its outcome.
  Json Outcome(const std::string& token, int64_t task_id) {
    // 1200 rounds with a pause of 100 ms bound the wait at about two minutes plus the time of the
    // requests. The reply is returned whole, so callers can look at its status as well as its
    // task.
    for (int i = 0; i < 1200; ++i) {
      Json reply = Post(As(token, {{"action", "task"}, {"task_id", task_id}}));
      std::string state = reply["task"].value("state", "");
      if (state == "done" || state == "failed" || reply["status"] == "error") return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "task " << task_id << " did not end";
    // A null value, so a caller's comparison of ["task"]["state"] with "done" fails as well
    // instead of crashing the test.
    return {};
  }

  // Creates the tenant and waits for its task; its id.
  std::string Create(const std::string& token, const std::string& name) {
    // Waiting for "done" matters to the callers: they update, stop or look up the tenant right
    // after this returns.
    Json reply = Post(As(token, Creation(name)));
    EXPECT_EQ(reply["status"], "pending") << reply.dump();
    EXPECT_EQ(Outcome(token, reply.value("task_id", int64_t{0}))["task"]["state"], "done");
    return reply.value("id", "");
  }

  // A reference to a server obtained through Get, not owned by the fixture. Its initialiser runs
  // before the constructor body, which needs it to start the daemon.
  MariaDB& mariadb_ = MariaDB::Get();
  std::string alice_;
  std::string bob_;
};

TEST_F(ApiTest, TheEnvelopeIsTheSameWhateverTheMethodPathOrFault) {
  struct Case {
    std::string method, target, body, reply;
  };
  // Replies are compared as text, so spacing and member order count too. The version request needs
  // no token, and action names are case-sensitive. Two of the bodies are well-formed JSON and
  // still give a parse error: the one with 1e400, which exceeds the range of a double, and the
  // hundred nested arrays.
  const std::vector<Case> cases{
      {"POST", "/", R"({"action":"version"})", R"({"apiversion":2})"},
      {"PUT", "/any/path?x=1", R"({"action":"version"})", R"({"apiversion":2})"},
      {"GET", "/", "", R"({"status":"error","error":"Parse error"})"},
      {"POST", "/", R"({"action":"Version"})", R"({"status":"error","error":"Invalid request"})"},
      {"POST", "/", R"({"token":"x"})", R"({"status":"error","error":"Invalid request"})"},
      {"POST", "/", R"({"action":"tenants","token":7})", R"({"status":"error","error":"Parse error"})"},
      {"POST", "/", R"({"action":"tenants","token":"no such token"})", R"({"status":"error","error":"Invalid token"})"},
      {"POST", "/", R"({"action":"authenticate","username":"alice","password":"wrong"})",
       R"({"status":"error","error":"Invalid username and/or password"})"},
      {"POST", "/", R"({"action":"tenants",)", R"({"status":"error","error":"Parse error"})"},
      {"POST", "/", R"({"action":"tenants","token":"x","memory":1e400})", R"({"status":"error","error":"Parse error"})"},
      {"POST", "/", std::string(100, '[') + std::string(100, ']'), R"({"status":"error","error":"Parse error"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(PostText(c.body, c.method, c.target), c.reply) << c.body;
  // A member of the wrong type in a login carries the reader's own text.
  Json reply = Post({{"action", "authenticate"}, {"username", 5}});
  EXPECT_EQ(reply["status"], "error");
  EXPECT_NE(reply["error"], "Parse error");
}

TEST_F(ApiTest, TokensAreTrimmedEachLoginHasItsOwnAndAStaleOneIsPrunedByTheNextLogin) {
  std::string first = Token("alice");
  std::string second = Token("alice");
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), 32u);
  // The third form pads the token with spaces and a line break. Dumping the request escapes the
  // break, so the body remains valid JSON and it is the token lookup that has to trim.
  for (const std::string& token : {first, second, "  " + first + "\n"}) {
    EXPECT_EQ(Post(As(token, {{"action", "tenants"}})), Json({{"status", "success"}, {"tenants", Json::array()}}));
  }
  // A day without a request, then somebody logs in.
  db_.begin([&](Tx& tx) { tx.exec("update sessions set accessed = accessed - 86401", {}); });
  // The update above aged the existing sessions by 86401 seconds, one more than a day. Bob's login
  // comes after it, so his own session is fresh, and it is this login that removes Alice's old
  // ones.
  Token("bob");
  EXPECT_EQ(Post(As(first, {{"action", "tenants"}}))["error"], "Invalid token");
}

// One tenant goes through creation, update, start, stop and removal. The steps build on each
// other: the start must find it running, and the stop must come before the removal for its status
// to be read.
TEST_F(ApiTest, ATenantsLifeThroughTheApi) {
  std::string token = Token("alice");
  // Posted directly instead of through Create, because the members of the immediate reply are
  // under test as well.
  Json created = Post(As(token, Creation("acme")));
  EXPECT_EQ(Members(created), (std::vector<std::string>{"status", "id", "task_id"}));
  Json outcome = Outcome(token, created["task_id"]);
  EXPECT_EQ(outcome, Json({{"status", "success"},
                           {"task",
                            {{"id", created["task_id"]},
                             {"name", "create-container"},
                             {"state", "done"},
                             {"reason", ""}}}}));
  std::string id = created["id"];

  Json listed = Post(As(token, {{"action", "tenants"}}));
  // Fatal, because the next line indexes the first element.
  ASSERT_EQ(listed["tenants"].size(), 1u);
  Json tenant = listed["tenants"][0];
  EXPECT_EQ(Members(tenant), (std::vector<std::string>{"id", "owner", "resource_plan", "name", "system_name",
                                                       "diskspace", "memory", "cpu", "status", "contact", "services",
                                                       "whitelist", "apps", "did_patterns"}));
  EXPECT_EQ(Members(tenant["contact"]),
            (std::vector<std::string>{"name", "company", "phone", "address", "email", "notes"}));
  EXPECT_EQ(tenant["owner"], alice_);  // a reseller's tenant is its own
  EXPECT_EQ(tenant["name"], "acme");
  EXPECT_EQ(tenant["status"], "running");
  EXPECT_EQ(tenant["contact"]["company"], "Acme Ltd");
  EXPECT_EQ(tenant["apps"], Json({{"extensions", -1}}));  // the standard edition's base
  EXPECT_EQ(tenant["did_patterns"], Json::array());
  Json ssh;
  // Creation asks for the Admin service only, yet SSH has to be there too. If it were missing, ssh
  // would stay null, Members would give an empty list and the check below would fail.
  for (const Json& service : tenant["services"]) {
    if (service["name"] == "SSH") ssh = service;
  }
  EXPECT_EQ(Members(ssh), (std::vector<std::string>{"name", "internal_port", "external_port"}));
  // The request names internal ports only; the external port is assigned by the daemon.
  EXPECT_GE(ssh["external_port"].get<int>(), 10000);
  EXPECT_EQ(tenant["whitelist"], Json::parse(R"([{"address":"198.51.100.7","description":"office",)"
                                             R"("services":["SSH","Admin"]}])"));
  // The id is padded to show that it is trimmed, and the single lookup must give the same object
  // as the entry in the list.
  EXPECT_EQ(Post(As(token, {{"action", "tenant"}, {"id", " " + id + " "}}))["tenant"], tenant);
  EXPECT_EQ(sim_.State()["containers"]["acme"]["image"], "pbx");  // the default image

  // An update states the whole tenant: no name keeps it, routes as given.
  Json update = Creation("");
  // Turns a creation body into an update by changing the action and adding the id. The blank name
  // is sent along and must leave "acme" in place.
  update["action"] = "update-tenant";
  update["id"] = id;
  update["memory"] = 1;
  update["apps"] = {"frontdesk"};
  // Two strings in braces make a JSON array here. They would become a member name and its value
  // only within a further pair of braces.
  update["did_patterns"] = {"1555*", "4930"};
  Json pending = Post(As(token, update));
  EXPECT_EQ(Members(pending), (std::vector<std::string>{"status", "task_id"})) << pending.dump();
  EXPECT_EQ(Members(pending), (std::vector<std::string>{"status", "task_id"}));
  EXPECT_EQ(Outcome(token, pending["task_id"])["task"]["state"], "done");
  tenant = Post(As(token, {{"action", "tenant"}, {"id", id}}))["tenant"];
  EXPECT_EQ(tenant["name"], "acme");
  EXPECT_EQ(tenant["memory"], 1);
  EXPECT_EQ(tenant["apps"], Json({{"extensions", -1}, {"frontdesk", -1}}));
  EXPECT_EQ(tenant["did_patterns"], Json({"1555*", "4930"}));
  // Leaving the member out is not "unchanged": since an update states the whole tenant, the two
  // patterns stored a moment ago must be gone afterwards.
  update.erase("did_patterns");
  EXPECT_EQ(Outcome(token, Post(As(token, update))["task_id"])["task"]["state"], "done");
  EXPECT_EQ(Post(As(token, {{"action", "tenant"}, {"id", id}}))["tenant"]["did_patterns"], Json::array());

  // Start of a running tenant needs nothing; stop queues a task.
  EXPECT_EQ(PostText(As(token, {{"action", "start-tenant"}, {"id", id}}).dump()), R"({"status":"success"})");
  Json stopping = Post(As(token, {{"action", "stop-tenant"}, {"id", id}}));
  EXPECT_EQ(stopping["status"], "pending");
  EXPECT_EQ(Outcome(token, stopping["task_id"])["task"]["state"], "done");
  EXPECT_EQ(Post(As(token, {{"action", "tenant"}, {"id", id}}))["tenant"]["status"], "stopped");

  // Removal is a task as well, so the list is read only after its outcome; before that the tenant
  // could still be in it.
  Json removing = Post(As(token, {{"action", "delete-tenant"}, {"id", id}}));
  EXPECT_EQ(Outcome(token, removing["task_id"])["task"]["state"], "done");
  EXPECT_EQ(Post(As(token, {{"action", "tenants"}}))["tenants"], Json::array());
}

TEST_F(ApiTest, AResellerReachesOnlyItsOwnTenantsAndTasks) {
  std::string alice = Token("alice");
  std::string bob = Token("bob");
  std::string id = Create(alice, "acme");
  // One body serves the four actions, because it carries what an update needs. The name "stolen"
  // would show up in Alice's tenant further down if Bob's update had any effect.
  for (const char* action : {"tenant", "update-tenant", "start-tenant", "stop-tenant"}) {
    Json request = Creation("stolen");
    request["action"] = action;
    request["id"] = id;
    EXPECT_EQ(Post(As(bob, request))["error"], "Requested tenant not found.") << action;
  }
  // Removal differs from the four actions above: Bob's request is accepted and its task ends
  // "done", but Alice's tenant is not touched, as the lookup with her token shows.
  Json removal = Post(As(bob, {{"action", "delete-tenant"}, {"id", id}}));
  EXPECT_EQ(removal["status"], "pending");
  EXPECT_EQ(Outcome(bob, removal["task_id"])["task"]["state"], "done");
  EXPECT_EQ(Post(As(alice, {{"action", "tenant"}, {"id", id}}))["tenant"]["name"], "acme");
  EXPECT_EQ(Post(As(bob, {{"action", "tenants"}}))["tenants"], Json::array());
  // Alice's own tasks are hers; a system owner reads any.
  Json created = Post(As(alice, Creation("beta")));
  // The answer for another reseller's task is the same as for the id 999999 below, so a reply does
  // not reveal whether a task exists.
  EXPECT_EQ(Post(As(bob, {{"action", "task"}, {"task_id", created["task_id"]}}))["error"], "Requested task not found.");
  EXPECT_EQ(Outcome(Token("root"), created["task_id"])["task"]["name"], "create-container");
  EXPECT_EQ(Post(As(alice, {{"action", "task"}, {"task_id", 999999}}))["error"], "Requested task not found.");
}

// A provisioning system may wait, up to a minute, for a task to end within
// one request.
class TaskWaitTest : public ApiTest {
 protected:
  // Each of these tests begins with Alice logged in and her tenant "acme" created and running,
  // ready to be stopped.
  TaskWaitTest() : token_(Token("alice")), tenant_(Create(token_, "acme")) {}

  // Stops the tenant, its stop hanging in the host tool for the seconds;
  // the stop's task id.
  int64_t SlowStop(double seconds) {
    // The hang has to be in place before the stop is requested, or the task could finish at normal
    // speed and leave nothing to wait for. The "acme" here matches the name the constructor gave
    // the tenant.
    sim_.Hang({"vorn-lxc", "stop"}, "acme", seconds);
    Json stopping = Post(As(token_, {{"action", "stop-tenant"}, {"id", tenant_}}));
    EXPECT_EQ(stopping["status"], "pending") << stopping.dump();
    return stopping.value("task_id", int64_t{0});
  }

  // A "task" request that waits, sent now; its answer read later.
  std::unique_ptr<PendingHttpRequest> Wait(int64_t task_id, int seconds) {
    // Returns without reading the answer, so a test can have several requests waiting at the same
    // time and do other work meanwhile.
    Json request = As(token_, {{"action", "task"}, {"task_id", task_id}, {"wait", seconds}});
    return std::make_unique<PendingHttpRequest>(daemon_->Port(), "POST", "/", request.dump());
  }
  // The 90 is above the 60 seconds a request may ask to wait, so the longest wait still fits
  // within it.
  static Json Answer(PendingHttpRequest& request) { return Json::parse(request.Response(90).body); }
  // Whether the task has ended, asked without waiting.
  bool Ended(int64_t task_id) {
    // Sends no "wait", so the reply gives the state of the moment. A failed task counts as ended
    // too.
    std::string state = Post(As(token_, {{"action", "task"}, {"task_id", task_id}}))["task"].value("state", "");
    return state != "queued" && state != "running";
  }

  // Must stay declared before tenant_: members are initialised in declaration order, and creating
  // the tenant needs this token.
  std::string token_;
  std::string tenant_;
};

TEST_F(TaskWaitTest, TheAnswerComesWhenTheTaskEndsOrWithItsStateWhenTheTimeIsUp) {
  // The stop hangs for six seconds. The one-second wait therefore runs out while the task is still
  // going, and the sixty-second wait is answered by the task's end, well before its own limit.
  int64_t stop = SlowStop(6);
  auto outlasted = Wait(stop, 1);
  auto ended = Wait(stop, 60);
  Json early = Answer(*outlasted);
  // Both states are accepted, since either one shows that the task had not ended when the wait ran
  // out.
  EXPECT_TRUE(early["task"]["state"] == "queued" || early["task"]["state"] == "running") << early.dump();
  // About five seconds of the hang remain here, which shows that the early answer came from the
  // time limit and not from the end of the task.
  EXPECT_FALSE(Ended(stop));
  Json answer = Answer(*ended);
  EXPECT_EQ(answer["task"]["state"], "done") << answer.dump();
  EXPECT_EQ(answer["task"]["id"], stop);
  // An ended task is answered with its outcome, whatever the wait.
  EXPECT_EQ(Answer(*Wait(stop, 60)), answer);
  EXPECT_EQ(Post(As(token_, {{"action", "tenant"}, {"id", tenant_}}))["tenant"]["status"], "stopped");
}

TEST_F(TaskWaitTest, AWaitIsAWholeNumberOfSecondsUpToAMinuteOnTheCallersOwnTask) {
  // The task is brought to its end first, so the accepted values in the table are answered at
  // once; even the wait of 60 costs no time.
  Json created = Post(As(token_, Creation("beta")));
  int64_t task_id = created.value("task_id", int64_t{0});
  Outcome(token_, task_id);
  const Json refused = {{"status", "error"},
                        {"error", "Wait value is invalid. Must be a whole number of seconds from 0 to 60"}};
  // A null reply marks a value that is accepted, in which case the finished task's state is
  // checked instead.
  struct Case {
    Json wait;
    Json reply;
  };
  // The JSON type counts, not just the value: 1.0 is refused although it is whole.
  // 18446744073709551616 is 2^64, which no 64-bit integer holds, so it is read as a floating-point
  // number. The uint64_t maximum, one less, is still an integer, but would turn into -1 if
  // narrowed to a signed one. null counts as no wait.
  for (const Case& c : std::vector<Case>{
           {"5", refused},
           {-1, refused},
           {1.5, refused},
           {1.0, refused},
           {61, refused},
           {1e30, refused},
           {Json::parse("18446744073709551616"), refused},
           {std::numeric_limits<uint64_t>::max(), refused},
           {true, refused},
           {Json::array({1}), refused},
           {Json::object({{"seconds", 1}}), refused},
           {0, Json()},
           {nullptr, Json()},
           {60, Json()},
       }) {
    SCOPED_TRACE(c.wait.dump());
    Json reply = Post(As(token_, {{"action", "task"}, {"task_id", task_id}, {"wait", c.wait}}));
    if (c.reply.is_null()) {
      EXPECT_EQ(reply["task"]["state"], "done") << reply.dump();
    } else {
      EXPECT_EQ(reply, c.reply);
    }
  }
  // Nobody waits on a task that is not theirs, or without a login.
  int64_t stop = SlowStop(2);
  Json bobs = As(Token("bob"), {{"action", "task"}, {"task_id", stop}, {"wait", 30}});
  EXPECT_EQ(Post(bobs)["error"], "Requested task not found.");
  EXPECT_EQ(Post({{"action", "task"}, {"token", "nope"}, {"task_id", stop}, {"wait", 30}})["error"], "Invalid token");
  EXPECT_EQ(Answer(*Wait(stop, 60))["task"]["state"], "done");
}

// Two hundred requests wait at once, far more than the handler pool's
// threads: the daemon stays within its thread bound, answers other clients
// while the task still runs, and then answers every waiter.
TEST_F(TaskWaitTest, ManyWaitingRequestsHoldNoThreadAndOthersAreServedMeanwhile) {
  constexpr int kWaiting = 200;
  // Created before the load, so that the peak covers the 200 waiting requests.
  ThreadPeak peak(*daemon_);
  // Fifteen seconds must be enough to send the 200 requests and get the answers below. If that
  // took longer, the Ended checks would fail instead of letting the test pass without proving
  // anything.
  int64_t stop = SlowStop(15);
  std::vector<std::unique_ptr<PendingHttpRequest>> waiting;
  for (int i = 0; i < kWaiting; ++i) waiting.push_back(Wait(stop, 60));

  // The 200 requests have been sent and the task still runs, so what follows is served while they
  // wait.
  EXPECT_FALSE(Ended(stop));
  EXPECT_EQ(Post(As(token_, {{"action", "tenant"}, {"id", tenant_}}))["tenant"]["name"], "acme");
  // A WebSocket client is served too: it receives a message with the version without having sent
  // anything.
  WsClient operator_client(daemon_->Port());
  EXPECT_TRUE(operator_client.Receive().contains("version"));
  EXPECT_FALSE(Ended(stop)) << "the answers above came only after the task";

  // Each wait allows 60 seconds and the stop hangs for 15, so these answers come from the task's
  // end. Reading them one after another is fine, as they were sent long before.
  for (auto& request : waiting) EXPECT_EQ(Answer(*request)["task"]["state"], "done");
  // Read last, so that the answering of the waiters falls within the measured time as well.
  EXPECT_LE(peak.Most(), DocumentedThreadBound());
}

// A reseller's pattern that some number of another reseller's tenant would
// match is refused before anything is queued; the other's route stays.
TEST_F(ApiTest, AResellersPatternCannotReachAnotherResellersNumbers) {
  std::string alice = Token("alice");
  std::string bob = Token("bob");
  std::string aaa = Create(alice, "aaa");
  std::string victim = Create(bob, "victim");
  // The blank name keeps "victim", so this update serves to give Bob's tenant its route.
  Json owned = Creation("");
  owned["action"] = "update-tenant";
  owned["id"] = victim;
  owned["did_patterns"] = {"15551234"};
  EXPECT_EQ(Outcome(bob, Post(As(bob, owned))["task_id"])["task"]["state"], "done");

  // The copy still carries Bob's pattern, which the loop replaces before anything is sent.
  Json update = owned;
  update["id"] = aaa;
  // Each of these matches 15551234 in its own way. In "1?5[0-5]1234" the ? takes the second digit,
  // 5, and [0-5] the fourth, also 5; in "[0-9]*4" the class takes the 1, the star 555123 and the 4
  // the last digit.
  for (const std::string pattern : {"*", "1555*", "1?5[0-5]1234", "[0-9]*4"}) {
    // "4420" overlaps nothing and comes first, so the message has to name the second pattern. The
    // refusal covers the whole request: at the end Alice's tenant has no patterns, not even this
    // one.
    update["did_patterns"] = {"4420", pattern};
    EXPECT_EQ(Post(As(alice, update)),
              Json({{"status", "error"},
                    {"error", "DID Route pattern " + pattern + " overlaps pattern 15551234 of another tenant"}}));
  }
  EXPECT_EQ(Post(As(bob, {{"action", "tenant"}, {"id", victim}}))["tenant"]["did_patterns"], Json({"15551234"}));
  EXPECT_EQ(Post(As(alice, {{"action", "tenant"}, {"id", aaa}}))["tenant"]["did_patterns"], Json::array());
}

TEST_F(ApiTest, AFailedCreationEndsFailedWithTheToolsText) {
  std::string token = Token("alice");
  // Set before the request, so the creation meets the failure in the host tool while its task
  // runs.
  sim_.Fail({"vorn-lxc", "init"}, "", "Error: the storage pool is full\n");
  Json created = Post(As(token, Creation("acme")));
  Json outcome = Outcome(token, created["task_id"]);
  EXPECT_EQ(outcome["task"]["state"], "failed");
  // The tool's text arrives unaltered, including its line break, whereas the refusals of the
  // request checks are given without one.
  EXPECT_EQ(outcome["task"]["reason"], "Error: the storage pool is full\n");
  EXPECT_EQ(Post(As(token, {{"action", "tenants"}}))["tenants"], Json::array());
}

TEST_F(ApiTest, RequestsAreCheckedBeforeAnythingIsQueued) {
  std::string token = Token("root");
  // The plan goes straight into the database. Its 20 for disk space differs from the 10 that
  // Creation asks for, so the result shows which figure was used.
  db_.begin([&](Tx& tx) {
    tx.exec("insert into resource_limits (uuid, name, description, diskspace, memory, cpu) values "
            "('gold', 'Gold', '', 20, 1, 0.1)", {});
  });
  // Each case starts from a valid creation request and changes one thing, so the error can be
  // traced to that change.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string error;  // empty: accepted
  };
  // 1e300 fits a double, so it passes the reader and is refused for lack of memory, unlike 1e400
  // in the envelope test. The double braces for services build an object where an array is
  // expected. The last case sends zeros like the first, but names a plan that supplies the
  // figures.
  const std::vector<Case> cases{
      {"memory 0", [](Json& r) { r["memory"] = 0; }, "Either cpu, diskspace or memory not defined."},
      // The store's message without its line break.
      {"bad name", [](Json& r) { r["name"] = "9lives"; },
       "Tenant hostname is invalid. Hostname can contain only letters and digits and must start with a letter"},
      {"a string for a number", [](Json& r) { r["memory"] = "1"; }, "Parse error"},
      {"a huge number", [](Json& r) { r["memory"] = 1e300; }, "Cannot allocate tenant. Not enough free memory available"},
      {"services an object", [](Json& r) { r["services"] = {{"name", "x"}}; }, "Parse error"},
      {"performance alone", [](Json& r) { r["apps"] = {"performance"}; }, "Performance requires Callvista to be installed."},
      // Last: the tenant it creates takes the name the others ask for.
      {"a plan's figures", [](Json& r) { r.update({{"resource_plan", "gold"}, {"diskspace", 0}, {"memory", 0}, {"cpu", 0}}); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = As(token, Creation("acme"));
    c.change(request);
    Json reply = Json::parse(PostText(request.dump()));
    if (c.error.empty()) {
      EXPECT_EQ(reply["status"], "pending");
      EXPECT_EQ(Outcome(token, reply["task_id"])["task"]["state"], "done");
      Json tenant = Post(As(token, {{"action", "tenant"}, {"id", reply["id"]}}))["tenant"];
      EXPECT_EQ(tenant["diskspace"], 20);
      EXPECT_EQ(tenant["owner"], "");  // a system owner's tenant is nobody's
      continue;
    }
    // Comparing the whole reply also shows that there is no task_id in it, so nothing was queued.
    EXPECT_EQ(reply, Json({{"status", "error"}, {"error", c.error}}));
  }
  // The one tenant is that of the accepted case; the refused requests left none behind.
  EXPECT_EQ(Post(As(token, {{"action", "tenants"}}))["tenants"].size(), 1u);
  // A body of the largest size taken is read and refused; a larger one ends
  // its connection. Either way the daemon serves the next request.
  EXPECT_EQ(PostText(std::string(16 << 20, ' ')), R"({"status":"error","error":"Parse error"})");
  // Two endings are accepted: a status other than 200, or an exception because the connection
  // closed during sending. PostText cannot be used here, since it expects 200.
  try {
    EXPECT_NE(HttpRequestTo(daemon_->Port(), "POST", "/", std::string((16 << 20) + 1, ' ')).status, 200u);
  } catch (const std::exception&) {
    // Closed while the body was still being sent.
  }
  EXPECT_EQ(PostText(R"({"action":"version"})"), R"({"apiversion":2})");
}

TEST_F(ApiTest, TheApplicationListTakesKeysOrMaximaAndAddsTheEditionsBase) {
  std::string token = Token("root");
  struct Case {
    const char* ostrel;
    Json apps;
    Json stored;
  };
  // A list gives its keys the maximum -1, while an object states the maxima itself. The base is
  // added only where it is missing, so {"extensions": 20} stays as given. A plain string is
  // accepted and counts as an empty list. With the setting at "yes" the base is the two osl keys
  // instead; there a 0 for osl-basic is stored as -1, but a 5 is kept.
  const std::vector<Case> cases{
      {"", Json::array({"frontdesk", "webdialer"}), {{"extensions", -1}, {"frontdesk", -1}, {"webdialer", -1}}},
      {"", {{"extensions", 20}}, {{"extensions", 20}}},
      {"", "not a list", {{"extensions", -1}}},
      {"yes", {{"osl-basic", 0}}, {{"osl-advanced", 0}, {"osl-basic", -1}}},
      {"yes", {{"osl-basic", 5}}, {{"osl-advanced", 0}, {"osl-basic", 5}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apps.dump());
    // Changed while the daemon is running, and must take effect for the creation that follows.
    SetSetting(db_, "ostrel", c.ostrel);
    // The tenants of earlier rounds still exist, so each round takes a new name, t1 to t5.
    Json request = As(token, Creation("t" + std::to_string(++n)));
    request["apps"] = c.apps;
    Json reply = Post(request);
    ASSERT_EQ(reply["status"], "pending") << reply.dump();
    // The stored list is read back only once the creation has ended.
    Outcome(token, reply["task_id"]);
    EXPECT_EQ(Post(As(token, {{"action", "tenant"}, {"id", reply["id"]}}))["tenant"]["apps"], c.stored);
  }
}

TEST_F(ApiTest, TheCatalogueAndTheDidRoutingRules) {
  std::string root = Token("root");
  std::string alice = Token("alice");
  std::string acme = Create(alice, "acme");
  // Created by a system owner, so this tenant belongs to no reseller and Alice must not see its
  // route below.
  std::string beta = Create(root, "beta");

  Json plans = Post(As(alice, {{"action", "resource-plans"}}));
  EXPECT_EQ(Members(plans), (std::vector<std::string>{"status", "resource_plans"}));
  EXPECT_EQ(Members(plans["resource_plans"][0]),
            (std::vector<std::string>{"id", "name", "description", "diskspace", "memory", "cpu"}));
  EXPECT_EQ(Post(As(alice, {{"action", "images"}})), Json({{"status", "success"}, {"images", {"pbx"}}, {"default", "pbx"}}));
  Json apps = Post(As(alice, {{"action", "apps"}}))["apps"];
  // "extensions" belongs to the standard edition's base, which is added without being asked for,
  // and so is not offered in the catalogue.
  EXPECT_EQ(std::count(apps.begin(), apps.end(), "extensions"), 0);
  EXPECT_EQ(std::count(apps.begin(), apps.end(), "frontdesk"), 1);

  Json routes = {{{"uuid", acme}, {"pattern", "1555*"}}, {{"uuid", beta}, {"pattern", "4930"}}};
  // Only a system owner changes the host's routing.
  EXPECT_EQ(Post(As(alice, {{"action", "update-did-routes"}, {"did-routes", routes}}))["error"], "Permission denied");
  EXPECT_EQ(Post(As(alice, {{"action", "enable-did-routing"}, {"did-routing", true}}))["error"], "Permission denied");
  // A missing member has its own message, different from that for a wrong type or for a tenant
  // that does not exist, as the next checks show.
  EXPECT_EQ(Post(As(root, {{"action", "update-did-routes"}}))["error"], "The did-routes is not defined in the request");
  EXPECT_EQ(Post(As(root, {{"action", "enable-did-routing"}}))["error"], "The did-routing is not defined in the request");
  EXPECT_EQ(Post(As(root, {{"action", "update-did-routes"}, {"did-routes", "x"}}))["error"], "Parse error");
  EXPECT_EQ(Post(As(root, {{"action", "update-did-routes"}, {"did-routes", {{{"uuid", "gone"}, {"pattern", "1"}}}}}))["error"],
            "DID Route pattern 1 is associated with not existing tenant (UUID=gone)");
  // Success without a task_id: unlike a tenant's update, the routes are in place once the reply
  // arrives.
  EXPECT_EQ(Post(As(root, {{"action", "update-did-routes"}, {"did-routes", routes}})), Json({{"status", "success"}}));
  EXPECT_EQ(Post(As(root, {{"action", "enable-did-routing"}, {"did-routing", true}})), Json({{"status", "success"}}));

  Json everything = Post(As(root, {{"action", "did-routes"}}));
  EXPECT_EQ(Members(everything), (std::vector<std::string>{"status", "did-routing", "did-routes"}));
  EXPECT_EQ(everything["did-routing"], true);
  // The patterns were sent for one reseller's tenant and one without an owner; a system owner gets
  // both.
  EXPECT_EQ(everything["did-routes"].size(), 2u);
  // A reseller sees its own tenants' routes only.
  EXPECT_EQ(Post(As(alice, {{"action", "did-routes"}}))["did-routes"],
            Json({{{"uuid", acme}, {"pattern", "1555*"}, {"name", "acme"}}}));
  // null counts as given, and switches routing off; the routes stay.
  EXPECT_EQ(Post(As(root, {{"action", "enable-did-routing"}, {"did-routing", nullptr}}))["status"], "success");
  everything = Post(As(root, {{"action", "did-routes"}}));
  EXPECT_EQ(everything["did-routing"], false);
  // Switching off clears the flag and not the table, so routing can be enabled again without
  // sending the routes anew.
  EXPECT_EQ(everything["did-routes"].size(), 2u);
}

}  // namespace
}  // namespace kx::test
