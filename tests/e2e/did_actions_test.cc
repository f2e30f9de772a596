// The DID routing actions as an operator's browser meets them: the real
// daemon, not in phony mode, with the host simulator behind it and the SIP
// proxy's dial plan in a database of the test MariaDB, over a real
// WebSocket. What the operations do inside is tested with tests/tenants;
// here it is what a client sends, sees and may do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/util.h"
#include "core/uuid.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/daemon.h"
#include "support/host_simulator.h"
#include "support/mariadb.h"
#include "support/operator_client.h"
#include "support/operator_session.h"
#include "support/simulated_host.h"
#include "support/temp_dir.h"

namespace kx::test {
namespace {

// Sends the DID routing actions as different users and checks each outcome in up to three places:
// the reply, the routes read back through the daemon, and the dial plan rows read straight from
// MariaDB. The fixture prepares the database, starts the daemon on it, adds two resellers to the
// store and has the admin create one tenant for each. Most tests then store the same three routes,
// act on them, and compare with kThreeRoutes and kThreeRows. The routes and the dial plan are
// checked apart because they can differ: with routing switched off the routes stay while the plan
// is empty.
constexpr const char* kPassword = "Reseller-pass-42";
// Quoted the way the export writes it. Imports also accept it without quotes and in other letter
// case, as the cases below show.
constexpr const char* kHeader = "\"Tenant name\",\"Pattern\"";

using Lines = std::vector<std::string>;

// Imports take a file as a data URL: the type before the semicolon selects the parser and the
// base64 text after the comma is the content. "acme,5" becomes "data:text/csv;base64,YWNtZSw1".
std::string CSVFile(const std::string& text) { return "data:text/csv;base64," + Base64Encode(text); }

// A route object as the actions take and give it.
Json Route(const std::string& id, const std::string& pattern, const std::string& name) {
  return {{"uuid", id}, {"pattern", pattern}, {"name", name}};
}

// The list replaces the whole stored set when enabled is true. When it is false the list is
// ignored and only the switch changes.
Json Update(const std::vector<Json>& routes, bool enabled) {
  return {{"action", "update-did-routing"}, {"did_routes", Json(routes)}, {"did_routes_enabled", enabled}};
}

Json Import(const std::string& file) { return {{"action", "import-did-routing"}, {"file", file}}; }

Json Export(const std::string& type) { return {{"action", "export-did-routing"}, {"type", type}}; }

// Two tenants, acme of the reseller alice and beta of the reseller bob,
// made through the daemon; the proxy knows both domains.
class DidActionsTest : public SimulatedHostTest {
 protected:
  // The image has to be known under the alias "pbx", which is the name Create asks for.
  DidActionsTest() {
    sim_.AddImage({{"aliases", {{{"name", "pbx"}}}}, {"sim", {{"family", "centos"}, {"serial", "V1"}}}});
  }

  // The order matters: the dial plan database must exist before the daemon starts, because its
  // address is handed over in the environment, and the resellers must exist before the tenants
  // that name them as owners.
  void SetUp() override {
    MariaDB& server = MariaDB::Get();
    ASSERT_EQ(server.Failure(), "") << "the test MariaDB server could not start";
    dialplan_ = server.NewDialPlanDatabase();
    // The did value is what ends up in the attrs column of the dial plan, so a route of acme is
    // recognised there by "d-acme".
    server.Sql(dialplan_, "INSERT INTO domain (domain, did) VALUES ('acme', 'd-acme'), ('beta', 'd-beta')");
    StartDaemon({{"KX_SERVER_MYSQL", server.Source(dialplan_)}});
    SetSetting(db_, "interface", "eth0");
    alice_ = AddReseller(db_, "alice", kPassword);
    bob_ = AddReseller(db_, "bob", kPassword);
    admin_ = std::make_unique<OperatorSession>(daemon_->Port(), "admin", SeededAdminPassword(root_));
    acme_ = Create("acme", alice_);
    beta_ = Create("beta", bob_);
  }

  // Creation is asynchronous: the reply only says "pending", and the uuid arrives later in a
  // container-created event. The name is compared so that an event about another container is not
  // taken for this one. Returns an empty string if the event carries no uuid.
  std::string Create(const std::string& name, const std::string& owner) {
    Json request = {{"action", "create-container"},
                    {"item", {{"name", name}, {"owner", owner}, {"image", "pbx"}, {"diskspace", 5}, {"memory", 1},
                              {"cpu", 0.5}}}};
    EXPECT_EQ(admin_->Ask(request)["status"], "pending");
    return admin_->WaitFor("container-created", [&](const Json& data) { return data["name"] == name; })
        .value("uuid", "");
  }

  // Works for alice and bob, who share kPassword. The admin has a seeded password and is logged in
  // by SetUp.
  std::unique_ptr<OperatorSession> LogIn(const std::string& username) {
    return std::make_unique<OperatorSession>(daemon_->Port(), username, kPassword);
  }

  // The admin's request, expected to succeed; its data.
  Json Done(const Json& request) {
    // A failed expectation does not stop the test here. The caller goes on with whatever data the
    // reply has, or with null when it has none.
    Json reply = admin_->Ask(request);
    EXPECT_EQ(reply["status"], "success") << request.dump() << " -> " << reply.dump();
    return reply.value("data", Json());
  }

  // Every stored route as "name pattern", as the admin reads them.
  Lines Routes() {
    // Keeps the order of the reply, so comparing with a Lines value checks the sorting as well as
    // the content.
    Lines routes;
    for (const Json& route : Done({{"action", "did-routing"}})) {
      routes.push_back(route["name"].get<std::string>() + " " + route["pattern"].get<std::string>());
    }
    return routes;
  }

  // The dial plan's rows as "pattern attrs".
  std::set<std::string> DialPlan() const {
    // A set, because the order of the table's rows does not matter. Two rows with equal pattern
    // and attrs would show up as one.
    std::set<std::string> rows;
    for (const std::string& row : MariaDB::Get().DialPlan(dialplan_)) {
      if (row.empty()) continue;
      Lines columns = Explode(row, "\t");
      // Counting from zero, column 3 of the tab-separated row is the pattern and column 7 the
      // attrs, giving for example "4420* d-acme".
      rows.insert(columns[3] + " " + columns[7]);
    }
    return rows;
  }

  // The three routes the tests start from, switched on.
  void StoreThreeRoutes() {
    // Given out of order and partly without names on purpose: the routes read back are sorted by
    // tenant and pattern, and acme's name is filled in although the request left it empty.
    Done(Update({Route(beta_, "4430?", "beta"), Route(acme_, "4420*", ""), Route(acme_, "4421", "")}, true));
  }

  std::string dialplan_;
  std::string alice_;
  std::string bob_;
  std::unique_ptr<OperatorSession> admin_;
  std::string acme_;
  std::string beta_;
};

// What StoreThreeRoutes leaves behind, as Routes() and DialPlan() return it. The first is compared
// in order, the second as a set.
const Lines kThreeRoutes = {"acme 4420*", "acme 4421", "beta 4430?"};
const std::set<std::string> kThreeRows = {"4420* d-acme", "4421 d-acme", "4430? d-beta"};

// A task the daemon did not live to finish may have stored routes and not
// written them to the dial plan: the start writes the plan from the store.
TEST_F(DidActionsTest, TheStartWritesTheDialPlanFromTheStore) {
  StoreThreeRoutes();
  // Emptied behind the daemon's back, so the rows can only return if the restart writes them.
  MariaDB::Get().Sql(dialplan_, "DELETE FROM dialplan");
  daemon_->Restart();
  EXPECT_EQ(DialPlan(), kThreeRows);
}

TEST_F(DidActionsTest, ACSVExportImportedAgainReproducesTheRoutes) {
  StoreThreeRoutes();
  EXPECT_EQ(Routes(), kThreeRoutes);
  EXPECT_EQ(DialPlan(), kThreeRows);

  Json csv = Done(Export("csv"));
  // Fields are quoted, rows are joined by a bare newline, and no newline follows the last row.
  EXPECT_EQ(csv, std::string(kHeader) + "\n\"acme\",\"4420*\"\n\"acme\",\"4421\"\n\"beta\",\"4430?\"");
  EXPECT_EQ(Done(Export("json")), Json::parse(R"([["Tenant name","Pattern"],["acme","4420*"],["acme","4421"],
                                                   ["beta","4430?"]])"));

  // Replaces the three routes with a single different one. Otherwise the import could do nothing
  // and the comparison at the end would still hold.
  Done(Update({Route(beta_, "1", "")}, true));
  EXPECT_EQ(DialPlan(), std::set<std::string>{"1 d-beta"});

  Json reply = admin_->Ask(Import(CSVFile(csv)));
  Json routes = Json::array();
  for (const Json& route : {Route(acme_, "4420*", "acme"), Route(acme_, "4421", "acme"), Route(beta_, "4430?", "beta")}) {
    routes.push_back(route);
  }
  // The whole reply is compared, so an extra or missing key fails too. Only message_id is taken
  // from the reply itself, as its value is not the point here.
  EXPECT_EQ(reply, Json({{"data",
                          {{"status", "Success"},
                           {"log",
                            {"I: line 1: added pattern 4420* for acme", "I: line 2: added pattern 4421 for acme",
                             "I: line 3: added pattern 4430? for beta"}},
                           {"didroutes", routes}}},
                         {"message_id", reply["message_id"]},
                         {"status", "success"}}));
  EXPECT_EQ(Routes(), kThreeRoutes);
  EXPECT_EQ(DialPlan(), kThreeRows);
}

// An import is stored completely or not at all. A log line starting with "E:" makes it "Failed"
// and leaves the three routes in place; lines starting with "I:" do not, even when they report a
// skipped tenant. A successful import replaces the stored set, so a file with nothing but a header
// removes the routes.
TEST_F(DidActionsTest, ImportedFilesAreLoggedLineByLineAndStoredOnlyWithoutFaults) {
  struct Case {
    std::string name;
    std::string file;
    std::string status;
    Lines log;
    Lines routes;  // afterwards; a failed import leaves the three
  };
  const std::string h = std::string(kHeader) + "\n";
  const std::vector<Case> cases = {
      {"header in capitals without quotes", CSVFile("TENANT NAME,PATTERN\nacme,5"), "Success",
       {"I: line 1: added pattern 5 for acme"}, {"acme 5"}},
      {"quoted header in another case", CSVFile("\"tenant Name\" , \"PATTERN\"\r\n\"beta\",\"6\"\r\n"), "Success",
       {"I: line 1: added pattern 6 for beta"}, {"beta 6"}},
      {"a blank line is not counted", CSVFile(h + "acme,5\n\nbeta,6"), "Success",
       {"I: line 1: added pattern 5 for acme", "I: line 2: added pattern 6 for beta"}, {"acme 5", "beta 6"}},
      {"missing column", CSVFile(h + "acme,5\nbeta"), "Failed",
       {"I: line 1: added pattern 5 for acme", "E: line 2: missing column"}, kThreeRoutes},
      {"duplicate pattern", CSVFile(h + "acme,5\nbeta,5"), "Failed",
       {"I: line 1: added pattern 5 for acme", "E: line 2: Duplicate DID Route pattern 5 - beta",
        "I: line 2: added pattern 5 for beta"},
       kThreeRoutes},
      {"invalid pattern", CSVFile(h + "acme,5 5"), "Failed", {"E: line 1: DID Route pattern 5 5 is invalid"},
       kThreeRoutes},
      {"a pattern over another tenant's number", CSVFile(h + "acme,55\nbeta,5?"), "Failed",
       {"I: line 1: added pattern 55 for acme", "E: line 2: DID Route pattern 5? overlaps pattern 55 of another tenant - beta",
        "I: line 2: added pattern 5? for beta"},
       kThreeRoutes},
      {"unknown tenant", CSVFile(h + "gamma,7\nbeta,6"), "Success",
       {"I: line 1: no container gamma found. Skipping", "I: line 2: added pattern 6 for beta"}, {"beta 6"}},
      {"no header", CSVFile("acme,5"), "Failed", {"E: line 0: missing headers"}, kThreeRoutes},
      {"header only", CSVFile(kHeader), "Success", {}, {}},
      {"JSON", "data:application/json;base64," + Base64Encode(R"([["Tenant name","Pattern"],[],["acme"," 5 "]])"),
       "Failed", {"E: line 1: missing column", "I: line 2: added pattern 5 for acme"}, kThreeRoutes},
      {"JSON without faults",
       "data:application/json;base64," + Base64Encode(R"([["Tenant name","Pattern"],["acme"," 5 "]])"), "Success",
       {"I: line 1: added pattern 5 for acme"}, {"acme 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored for each case, since a successful import before it has replaced the routes.
    StoreThreeRoutes();
    Json result = Done(Import(c.file));
    EXPECT_EQ(result["status"], c.status);
    EXPECT_EQ(result["log"], Json(c.log));
    EXPECT_EQ(Routes(), c.routes);
    // The reply lists the routes as they are stored afterwards, so a failed import still returns
    // three.
    EXPECT_EQ(result["didroutes"].size(), c.routes.size());
    std::set<std::string> rows;
    for (const std::string& route : c.routes) {
      // Derives the expected dial plan from the expected routes: "acme 5" splits into "acme" and
      // "5" and becomes the row "5 d-acme". No pattern expected here contains a space, so there
      // are exactly two parts.
      Lines parts = Explode(route, " ");
      rows.insert(parts[1] + " d-" + parts[0]);
    }
    EXPECT_EQ(DialPlan(), rows) << "rewritten with the stored routes, or untouched";
  }
}

TEST_F(DidActionsTest, SwitchingRoutingOffKeepsTheRoutesAndEmptiesTheDialPlan) {
  StoreThreeRoutes();
  Done(Update({}, false));
  EXPECT_EQ(Routes(), kThreeRoutes) << "the routes given are ignored";
  EXPECT_EQ(GetSetting(db_, "did_routes_enabled"), "0");
  EXPECT_EQ(DialPlan(), std::set<std::string>{});

  Done(Update({Route(acme_, "4420*", ""), Route(acme_, "4421", ""), Route(beta_, "4430?", "")}, true));
  EXPECT_EQ(DialPlan(), kThreeRows);

  // A set that cannot be stored changes neither the routes nor the switch.
  Json reply = admin_->Ask(Update({Route(acme_, "1", ""), Route("no-such-id", "2", "")}, false));
  // The list names a tenant that does not exist, which is an error when routing is being switched
  // on, as BadRequestsGetAnErrorAndChangeNothing shows.
  EXPECT_EQ(reply["status"], "success") << "switched off, the set is ignored";
  EXPECT_EQ(DialPlan(), std::set<std::string>{});
  reply = admin_->Ask(Update({Route(acme_, "1", ""), Route(beta_, "1", "")}, true));
  EXPECT_EQ(reply["status"], "error");
  EXPECT_EQ(reply["message"], "Duplicate DID Route pattern 1");
  // The refused request asked for routing to be on. The switch stays at "0", so the set is checked
  // before the switch is stored.
  EXPECT_EQ(GetSetting(db_, "did_routes_enabled"), "0");
  EXPECT_EQ(Routes(), kThreeRoutes);
  EXPECT_EQ(DialPlan(), std::set<std::string>{});
}

// Who may do what: the routes a user reads are those of the tenants it may
// see; changing the host's routing is a system owner's alone.
TEST_F(DidActionsTest, EveryActionAnswersEachUserAsItMay) {
  StoreThreeRoutes();
  auto alice = LogIn("alice");
  auto bob = LogIn("bob");
  // Connected but never logged in, so its requests show what the daemon refuses before any
  // question of ownership.
  OperatorSession anonymous(daemon_->Port());
  // Plain pointers. The sessions belong to the variables above and to the fixture, which outlive
  // the map.
  std::map<std::string, OperatorSession*> users = {
      {"anonymous", &anonymous}, {"alice", alice.get()}, {"bob", bob.get()}, {"admin", admin_.get()}};

  Json acme = Json::array({Route(acme_, "4420*", "acme"), Route(acme_, "4421", "acme")});
  Json beta = Json::array({Route(beta_, "4430?", "beta")});
  Json all = acme;
  all.push_back(beta[0]);
  const std::string acme_csv = std::string(kHeader) + "\n\"acme\",\"4420*\"\n\"acme\",\"4421\"";
  const std::string beta_csv = std::string(kHeader) + "\n\"beta\",\"4430?\"";
  const Json rejected = "rejected";
  const Json success = "success";
  struct Case {
    Json request;
    std::map<std::string, Json> answers;  // user -> the data, or the status when not a success with data
  };
  // Reading is filtered, not refused: a reseller asking for the other's tenant gets a success with
  // an empty array, which does not count as "rejected". Only the actions that change the routing
  // reject a reseller.
  const std::vector<Case> cases = {
      {{{"action", "did-routing"}}, {{"anonymous", rejected}, {"alice", acme}, {"bob", beta}, {"admin", all}}},
      {{{"action", "container-did-routing"}, {"uuid", acme_}},
       {{"anonymous", rejected}, {"alice", acme}, {"bob", Json::array()}, {"admin", acme}}},
      {{{"action", "container-did-routing"}, {"uuid", beta_}},
       {{"anonymous", rejected}, {"alice", Json::array()}, {"bob", beta}, {"admin", beta}}},
      {Export("csv"),
       {{"anonymous", rejected},
        {"alice", acme_csv},
        {"bob", beta_csv},
        {"admin", acme_csv + "\n\"beta\",\"4430?\""}}},
      {Update({Route(acme_, "9", "")}, true),
       {{"anonymous", rejected}, {"alice", rejected}, {"bob", rejected}, {"admin", success}}},
      {Update({}, false),
       {{"anonymous", rejected}, {"alice", rejected}, {"bob", rejected}, {"admin", success}}},
      {Import(CSVFile(std::string(kHeader) + "\nbeta,9")),
       {{"anonymous", rejected}, {"alice", rejected}, {"bob", rejected}, {"admin", success}}},
  };
  for (const Case& c : cases) {
    // The admin must come last, because the admin's request is the one that may change the routes.
    // The check before it thus covers the three users who asked earlier.
    for (const std::string user : {"anonymous", "alice", "bob", "admin"}) {
      SCOPED_TRACE(user + ": " + c.request.dump());
      if (user == "admin") {
        EXPECT_EQ(Routes(), kThreeRoutes) << "no one else changed anything";
        EXPECT_EQ(DialPlan(), kThreeRows);
      }
      Json reply = users[user]->Ask(c.request);
      const Json& answer = c.answers.at(user);
      // The two words stand for a bare status, and such a reply must carry no message. Other
      // expected values are compared with the data of a successful reply.
      if (answer == rejected || answer == success) {
        EXPECT_EQ(reply["status"], answer);
        EXPECT_FALSE(reply.contains("message")) << reply.dump();
      } else {
        EXPECT_EQ(reply["status"], "success");
        EXPECT_EQ(reply["data"], answer);
      }
    }
    // Undoes what the admin's request changed, so the next case starts from the three routes
    // again.
    StoreThreeRoutes();
  }
}

// Requests a client got wrong, or sent to harm, are answered with an error;
// nothing changes and the connection goes on.
TEST_F(DidActionsTest, BadRequestsGetAnErrorAndChangeNothing) {
  StoreThreeRoutes();
  struct Case {
    Json request;
    std::string message;  // empty: any decoding error
  };
  // The offsets in the base64 errors count from the first character after the comma. The header is
  // 23 bytes and encodes to 32 characters, of which the last, at offset 31, is already padding;
  // with one more "=" appended the error is reported at 31, not at 32. The oversized file holds 4
  // << 20 = 4194304 bytes before encoding.
  const std::vector<Case> cases = {
      {{{"action", "update-did-routing"}, {"did_routes", "4420"}, {"did_routes_enabled", true}}, ""},
      {{{"action", "update-did-routing"}, {"did_routes", {{{"pattern", 4420}}}}, {"did_routes_enabled", true}}, ""},
      {{{"action", "update-did-routing"}, {"did_routes", {"4420"}}, {"did_routes_enabled", true}}, ""},
      {{{"action", "update-did-routing"}, {"did_routes", Json::array()}, {"did_routes_enabled", "no"}}, ""},
      {{{"action", "container-did-routing"}, {"uuid", 5}}, ""},
      {{{"action", "export-did-routing"}, {"type", Json::array({"csv"})}}, ""},
      {{{"action", "import-did-routing"}, {"file", 5}}, ""},
      {{{"action", "import-did-routing"}, {"file", {{"data", "x"}}}}, ""},
      {Export("xml"), "Unsupported file type"},
      {Export(""), "Unsupported file type"},
      {Import("data:text/plain;base64," + Base64Encode("Tenant name,Pattern")), "Unsupported file type"},
      {Import(""), "Invalid file"},
      {Import("data:text/csv;base64"), "Invalid file"},
      {Import("data:text/csv,base64," + Base64Encode(kHeader)), "Invalid file"},
      {Import("data:text/csv;base64,*QUJD"), "illegal base64 data at input byte 0"},
      {Import(CSVFile(kHeader) + "="), "illegal base64 data at input byte 31"},
      {Import(CSVFile(std::string(4 << 20, 'x'))), "File too large"},
      {Update({Route(acme_, "1", ""), Route("no-such-id", "2", "")}, true),
       "DID Route pattern 2 is associated with not existing tenant (UUID=no-such-id)"},
      {Update({Route(acme_, "1 2", "")}, true), "DID Route pattern is invalid 1 2"},
      {Update({Route(acme_, "1*", ""), Route(beta_, "12", "")}, true), "DID Route pattern 12 overlaps pattern 1* of another tenant"},
  };
  for (const Case& c : cases) {
    // Cut short because the oversized file would put more than five million characters into the
    // trace of a failure.
    SCOPED_TRACE(c.request.dump().substr(0, 200));
    Json reply = admin_->Ask(c.request);
    EXPECT_EQ(reply["status"], "error");
    if (c.message.empty()) {
      // Only the start is compared, as the rest of a decoding error depends on the field and the
      // type that was sent.
      EXPECT_TRUE(reply["message"].get<std::string>().starts_with("json: cannot decode")) << reply.dump();
    } else {
      EXPECT_EQ(reply["message"], c.message);
    }
    // Sent on the same session after each bad request, to show that the connection was neither
    // closed nor left out of step.
    EXPECT_EQ(admin_->Ask({{"action", "ping"}})["data"], "pong");
  }
  // A file nested deeper than any request may is a file without a header.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Unlike the cases above, this request succeeds: faults in a file's content are reported in the
  // data, as status and log, and not as an error reply.
  Json result = Done(Import("data:application/json;base64," + Base64Encode(deep)));
  EXPECT_EQ(result["status"], "Failed");
  EXPECT_EQ(result["log"], Json::array({"E: line 0: missing headers"}));

  // Nothing in the loop restores the routes, so comparing once at the end covers the whole series
  // of requests.
  EXPECT_EQ(Routes(), kThreeRoutes);
  EXPECT_EQ(GetSetting(db_, "did_routes_enabled"), "1");
  EXPECT_EQ(DialPlan(), kThreeRows);
}

}  // namespace
}  // namespace kx::test
