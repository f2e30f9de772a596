// DID routing as both protocols use it: the import file's parsers with every
// line they log, the data URL, the exchange formats, who may read and change
// what, and the dial plan each change leaves.
#include "tenants/did_routing.h"

#include <gtest/gtest.h>

#include <set>

#include "core/util.h"
#include "store/did_patterns.h"
#include "store/did_routes.h"
#include "store/settings.h"
#include "support/raised.h"
#include "tenants/tenants_fixture.h"

namespace kx::test {
namespace {

using Lines = std::vector<std::string>;
using RouteRows = std::vector<std::pair<std::string, std::string>>;  // tenant name, pattern

// Two tenants of two resellers, each stored and known to the container host,
// and the store's routes as each case starts: one route of acme's.
class DidRoutingTest : public TenantsTest {
 protected:
  // Both tenants go into the store and into the simulated host. ResetRoutes comes last because it
  // needs the id in acme_.
  DidRoutingTest() {
    acme_ = AddContainer("acme", alice_);
    beta_ = AddContainer("beta", bob_);
    sim_.AddContainer("acme");
    sim_.AddContainer("beta");
    ResetRoutes();
  }

  // No import case uses 9999, so finding it afterwards means the import stored nothing. The name
  // is left empty here and filled in from the tenant when routes are read.
  void ResetRoutes() { SetDIDRoutes(db_, {{acme_, "9999", ""}}); }

  // Reads back name and pattern in the order the store returns them, which need not be the order
  // they were written in.
  RouteRows Stored() {
    RouteRows rows;
    for (const DIDRoute& route : GetDIDRouting(db_)) rows.emplace_back(route.Name, route.Pattern);
    return rows;
  }

  static RouteRows Named(const DIDRoutes& routes) {
    RouteRows rows;
    for (const DIDRoute& route : routes) rows.emplace_back(route.Name, route.Pattern);
    return rows;
  }

  // Calls the parser directly in its own transaction, so neither the user's rights nor the dial
  // plan play a part. The parser also stores the routes, which is why callers check Stored()
  // afterwards.
  ImportLog CSV(std::string_view text) {
    return db_.begin([&](Tx& tx) { return parseCSV(tx, text); });
  }
  ImportLog JSON(std::string_view bytes) {
    return db_.begin([&](Tx& tx) { return parseJSON(tx, bytes); });
  }

  // Starts the proxy's database with a domain row per tenant; its name.
  std::string DialPlanWithDomains() {
    // Without this database a change is still stored, but the rewrite that follows raises an
    // error. The did column of each domain is what ends up in the attrs of that tenant's dial plan
    // rows.
    std::string database = UseDialPlan();
    MariaDB::Get().Sql(database, "INSERT INTO domain (domain, did) VALUES ('acme', 'd-acme'), ('beta', 'd-beta')");
    return database;
  }

  // One dial plan row as tab-separated text, in the column order of the INSERT below: dpid 1, the
  // priority worked out from the pattern, match_op 2, the pattern, match_len 0, two empty
  // expressions and the attrs.
  static std::string Row(const std::string& pattern, const std::string& attrs) {
    return "1\t" + std::to_string(DIDPatternPriority(pattern)) + "\t2\t" + pattern + "\t0\t\t\t" + attrs;
  }

  // Returned as a set, so tests need not know the order in which the database lists the rows.
  std::set<std::string> DialPlanOf(const std::string& database) {
    std::vector<std::string> rows = MariaDB::Get().DialPlan(database);
    return {rows.begin(), rows.end()};
  }

  // A row the proxy's dial plan holds that no rewrite would make, to see
  // whether one ran.
  static void PutStaleRow(const std::string& database) {
    // The priority 0 has to agree with DIDPatternPriority("stale"), because the tests look for
    // this row as Row("stale", "").
    MariaDB::Get().Sql(database,
                       "INSERT INTO dialplan (dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
                       "VALUES (1, 0, 2, 'stale', 0, '', '', '')");
  }

  static std::string CSVFile(const std::string& text) { return "data:text/csv;base64," + Base64Encode(text); }

  DidRouting routing_{db_, kamailio_};
  std::string acme_;
  std::string beta_;
};

constexpr const char* kHeader = "\"Tenant name\",\"Pattern\"";

TEST_F(DidRoutingTest, CSVImportLogsEveryRowAndStoresOnlyWithoutFaults) {
  struct Case {
    std::string name;
    std::string text;
    Lines log;
    RouteRows stored;  // what a file without faults leaves stored
  };
  const std::string h = std::string(kHeader) + "\n";
  // An "E" line is a fault and an "I" line is not, so an unknown tenant is skipped without
  // spoiling the file. A duplicate or overlapping row logs its fault and still its "added" line,
  // whereas an invalid pattern gets no "added" line. Lines are split at commas before quotes are
  // trimmed: "44,20" in quotes falls into two fields, the first becomes 44 and the second is
  // ignored as a third column.
  const std::vector<Case> cases = {
      {"quoted values", h + "\"acme\",\"4420*\"\n\"beta\",\"4430?\"",
       {"I: line 1: added pattern 4420* for acme", "I: line 2: added pattern 4430? for beta"},
       {{"acme", "4420*"}, {"beta", "4430?"}}},
      {"header in capitals without quotes", "TENANT NAME,PATTERN\nacme,4420",
       {"I: line 1: added pattern 4420 for acme"},
       {{"acme", "4420"}}},
      {"header padded, values padded and quoted twice", " \"\"tenant Name\"\" ,\tpattern \n \"\"acme\"\" , 4420 ",
       {"I: line 1: added pattern 4420 for acme"},
       {{"acme", "4420"}}},
      {"carriage returns and a closing line break", "Tenant name,Pattern\r\nacme,4420\r\nbeta,4430\r\n",
       {"I: line 1: added pattern 4420 for acme", "I: line 2: added pattern 4430 for beta"},
       {{"acme", "4420"}, {"beta", "4430"}}},
      {"blank lines are not numbered", h + "\nacme,4420\n\n\nbeta,4430",
       {"I: line 1: added pattern 4420 for acme", "I: line 2: added pattern 4430 for beta"},
       {{"acme", "4420"}, {"beta", "4430"}}},
      {"fields past the second are ignored", h + "acme,4420,sales,extra",
       {"I: line 1: added pattern 4420 for acme"},
       {{"acme", "4420"}}},
      {"a comma inside quotes splits", h + "\"acme\",\"44,20\"",
       {"I: line 1: added pattern 44 for acme"},
       {{"acme", "44"}}},
      {"unknown tenant skipped, names compared exactly", h + "nobody,4420\nACME,4421\nacme,4422",
       {"I: line 1: no container nobody found. Skipping", "I: line 2: no container ACME found. Skipping",
        "I: line 3: added pattern 4422 for acme"},
       {{"acme", "4422"}}},
      {"header only removes every route", kHeader, {}, {}},
      {"missing column", h + "acme,4420\nbeta\nbeta,4430",
       {"I: line 1: added pattern 4420 for acme", "E: line 2: missing column",
        "I: line 3: added pattern 4430 for beta"},
       {}},
      {"a line of blanks is a row", h + " \nacme,4420",
       {"E: line 1: missing column", "I: line 2: added pattern 4420 for acme"},
       {}},
      {"duplicate named with the second tenant", h + "acme,4420\nbeta,4420",
       {"I: line 1: added pattern 4420 for acme", "E: line 2: Duplicate DID Route pattern 4420 - beta",
        "I: line 2: added pattern 4420 for beta"},
       {}},
      {"invalid pattern", h + "acme,44 20\nbeta,#1\nacme,4420",
       {"E: line 1: DID Route pattern 44 20 is invalid", "E: line 2: DID Route pattern #1 is invalid",
        "I: line 3: added pattern 4420 for acme"},
       {}},
      {"a repeated invalid pattern is both", h + "acme,4 4\nbeta,4 4",
       {"E: line 1: DID Route pattern 4 4 is invalid", "E: line 2: Duplicate DID Route pattern 4 4 - beta",
        "E: line 2: DID Route pattern 4 4 is invalid"},
       {}},
      {"a number in another tenant's wildcard", h + "acme,4420*\nbeta,44201\nacme,44202",
       {"I: line 1: added pattern 4420* for acme",
        "E: line 2: DID Route pattern 44201 overlaps pattern 4420* of another tenant - beta",
        "I: line 2: added pattern 44201 for beta", "I: line 3: added pattern 44202 for acme"},
       {}},
      {"one tenant's patterns may overlap", h + "acme,4420*\nacme,44201\nbeta,4421?",
       {"I: line 1: added pattern 4420* for acme", "I: line 2: added pattern 44201 for acme",
        "I: line 3: added pattern 4421? for beta"},
       {{"acme", "4420*"}, {"acme", "44201"}, {"beta", "4421?"}}},
      {"patterns differing in case are two", h + "acme,sales\nbeta,SALES",
       {"I: line 1: added pattern sales for acme", "I: line 2: added pattern SALES for beta"},
       {{"acme", "sales"}, {"beta", "SALES"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without faults replaces the stored routes, so each one starts again from the 9999
    // route.
    ResetRoutes();
    ImportLog log = CSV(c.text);
    EXPECT_EQ(log.lines, c.log);
    // Counts faults, not faulty rows: the repeated invalid pattern has two bad rows but three
    // faults, as its second row is both a duplicate and invalid.
    int faults = static_cast<int>(std::count_if(c.log.begin(), c.log.end(), [](auto& l) { return l[0] == 'E'; }));
    EXPECT_EQ(log.errors, faults);
    RouteRows expected = c.stored;
    // One fault is enough to keep the whole file out, including the rows that were logged as
    // added.
    if (faults > 0) expected = {{"acme", "9999"}};
    EXPECT_EQ(Stored(), expected);
  }
}

TEST_F(DidRoutingTest, AFileWithoutItsHeaderIsOneFault) {
  // The header must be the very first line, with exactly two columns split by a comma. An empty
  // line ahead of it is a fault, although empty lines further down are passed over.
  const std::vector<std::string> csv = {
      "",
      "acme,4420",
      "Tenant name",
      "Tenant name,Pattern,Notes\nacme,4420",
      "Tenant,Pattern\nacme,4420",
      "\nTenant name,Pattern\nacme,4420",
      "Tenant name;Pattern\nacme;4420",
  };
  for (const std::string& text : csv) {
    SCOPED_TRACE(text);
    ImportLog log = CSV(text);
    EXPECT_EQ(log.lines, Lines{"E: line 0: missing headers"});
    EXPECT_EQ(log.errors, 1);
    // Nothing in this test stores a route, so the one set by the constructor lasts through both
    // loops without a reset.
    EXPECT_EQ(Stored(), (RouteRows{{"acme", "9999"}}));
  }
  const std::vector<std::string> json = {
      "",
      "not json",
      "[]",
      "{}",
      "\"Tenant name,Pattern\"",
      R"([["Tenant name","Pattern","Notes"]])",
      R"([["Tenant name"]])",
      R"([["Tenant name","Pattern"],["acme",4420]])",
      R"([["Tenant name","Pattern"],null])",
      R"([["Tenant name","Pattern"],["acme","4420"])",
      std::string(100000, '[') + std::string(100000, ']'),
  };
  for (const std::string& bytes : json) {
    // The nested case is 200000 characters long, so the trace shows just its beginning.
    SCOPED_TRACE(bytes.substr(0, 60));
    ImportLog log = JSON(bytes);
    EXPECT_EQ(log.lines, Lines{"E: line 0: missing headers"});
    EXPECT_EQ(log.errors, 1);
    EXPECT_EQ(Stored(), (RouteRows{{"acme", "9999"}}));
  }
}

TEST_F(DidRoutingTest, JSONImportNumbersEveryRowAndTrimsOnlyWhiteSpace) {
  struct Case {
    std::string name;
    std::string bytes;
    Lines log;
    RouteRows stored;  // what a file without faults leaves stored
  };
  // Unlike an empty line in CSV, an empty row here takes a number and is a fault. Quotes are
  // trimmed from the header but stay in values, so "acme" with its quotes matches no tenant. That
  // is a skip and not a fault, so the file is stored and leaves no routes at all.
  const std::vector<Case> cases = {
      {"rows", R"([["Tenant name","Pattern"],[" acme ","\t4420*\n"],["beta","4430"]])",
       {"I: line 1: added pattern 4420* for acme", "I: line 2: added pattern 4430 for beta"},
       {{"acme", "4420*"}, {"beta", "4430"}}},
      {"header quoted and in capitals", R"([[" \"TENANT NAME\" ","\"Pattern\""],["acme","4420"]])",
       {"I: line 1: added pattern 4420 for acme"},
       {{"acme", "4420"}}},
      {"quotes in values stay", R"([["Tenant name","Pattern"],["\"acme\"","4420"]])",
       {"I: line 1: no container \"acme\" found. Skipping"},
       {}},
      {"an empty row counts", R"([["Tenant name","Pattern"],[],["acme","4420"]])",
       {"E: line 1: missing column", "I: line 2: added pattern 4420 for acme"},
       {}},
      {"a row with only the name", R"([["Tenant name","Pattern"],["acme"]])", {"E: line 1: missing column"}, {}},
      {"duplicate", R"([["Tenant name","Pattern"],["acme","1"],["beta","1"]])",
       {"I: line 1: added pattern 1 for acme", "E: line 2: Duplicate DID Route pattern 1 - beta",
        "I: line 2: added pattern 1 for beta"},
       {}},
      {"header only", R"([["Tenant name","Pattern"]])", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRoutes();
    ImportLog log = JSON(c.bytes);
    EXPECT_EQ(log.lines, c.log);
    // Whether the 9999 route should have survived is decided by the parser's own fault count,
    // which follows from the log compared just above.
    EXPECT_EQ(Stored(), log.errors > 0 ? RouteRows({{"acme", "9999"}}) : c.stored);
  }
}

TEST(DataURLTest, OneCommaThenPaddedStandardBase64) {
  DataURL url = DecodeDataURL("data:text/csv;base64,QUJD");
  EXPECT_EQ(url.header, "data:text/csv;base64");
  EXPECT_EQ(url.bytes, "ABC");
  EXPECT_EQ(DecodeDataURL("h,").bytes, "");
  // Lengths 0 to 11 meet each of the three padding forms (none, one or two equals signs) four
  // times.
  for (size_t length = 0; length < 12; ++length) {
    std::string bytes = RandomBytes(length);
    EXPECT_EQ(DecodeDataURL("h," + Base64Encode(bytes)).bytes, bytes) << length;
  }
  struct Case {
    std::string file;
    std::string error;
  };
  // The file needs exactly one comma; none or two make it invalid. Byte positions count from 0
  // after that comma: in "QU!D" the bad character is byte 2. Missing padding is reported at the
  // end of the text, so "QUJDQQ" fails at byte 6, and padding in the middle at its first equals
  // sign, so "QQ==QUJD" fails at byte 2. The characters - and _ belong to the URL alphabet and are
  // refused.
  const std::vector<Case> cases = {
      {"", "Invalid file"},
      {"QUJD", "Invalid file"},
      {"data:text/csv,base64,QUJD", "Invalid file"},
      {"h,QUJ", "illegal base64 data at input byte 3"},
      {"h,QUJDQQ", "illegal base64 data at input byte 6"},
      {"h,QQ=", "illegal base64 data at input byte 3"},
      {"h,QU!D", "illegal base64 data at input byte 2"},
      {"h,QU JD", "illegal base64 data at input byte 2"},
      {"h,Q===", "illegal base64 data at input byte 1"},
      {"h,QQ=A", "illegal base64 data at input byte 3"},
      {"h,QQ==QUJD", "illegal base64 data at input byte 2"},
      {"h,QUJD-_==", "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { DecodeDataURL(c.file); }), c.error) << c.file;
}

TEST(ExchangeFormatTest, HeaderFirstThenOneRowPerRoute) {
  // With no routes the header still stands, without a line break after it. An import of exactly
  // this text is valid and removes every route.
  EXPECT_EQ(ExportCSV({}), "\"Tenant name\",\"Pattern\"");
  EXPECT_EQ(JSONEncode(ExportJSON({})), R"([["Tenant name","Pattern"]])");
  std::vector<DIDRouteName> rows = {{"acme", "4420*"}, {"beta", "a\"b"}};
  // The quote inside a"b goes into the CSV text as it is, while the JSON form escapes it.
  EXPECT_EQ(ExportCSV(rows), "\"Tenant name\",\"Pattern\"\n\"acme\",\"4420*\"\n\"beta\",\"a\"b\"");
  EXPECT_EQ(JSONEncode(ExportJSON(rows)), R"([["Tenant name","Pattern"],["acme","4420*"],["beta","a\"b"]])");
}

TEST_F(DidRoutingTest, EachUserReadsTheRoutesOfTheTenantsItMaySee) {
  // The store takes a route for "gone", an id that belongs to no tenant, and reads it back with an
  // empty name. DidRouting refuses such a route when a user supplies it.
  SetDIDRoutes(db_, {{beta_, "4430", ""}, {acme_, "4420", ""}, {"gone", "4400", ""}, {acme_, "4421", ""}});
  // The route without a tenant is visible to the system owner alone. A reseller sees the routes of
  // its own tenants.
  RouteRows all = {{"", "4400"}, {"acme", "4420"}, {"acme", "4421"}, {"beta", "4430"}};
  EXPECT_EQ(Named(routing_.Routes(owner_)), all);
  EXPECT_EQ(Named(routing_.Routes(alice_)), (RouteRows{{"acme", "4420"}, {"acme", "4421"}}));
  EXPECT_EQ(Named(routing_.Routes(bob_)), (RouteRows{{"beta", "4430"}}));
  EXPECT_EQ(Named(routing_.Routes("nobody")), RouteRows{});

  EXPECT_EQ(Named(routing_.ContainerRoutes(owner_, beta_)), (RouteRows{{"beta", "4430"}}));
  EXPECT_EQ(Named(routing_.ContainerRoutes(bob_, beta_)), (RouteRows{{"beta", "4430"}}));
  EXPECT_EQ(Named(routing_.ContainerRoutes(alice_, beta_)), RouteRows{}) << "another reseller's tenant";
  // An unknown id and another reseller's tenant both give an empty list, so the answer does not
  // reveal whether the tenant exists.
  EXPECT_EQ(Named(routing_.ContainerRoutes(alice_, "no-such-id")), RouteRows{});

  EXPECT_EQ(routing_.Export(alice_, "csv"), "\"Tenant name\",\"Pattern\"\n\"acme\",\"4420\"\n\"acme\",\"4421\"");
  EXPECT_EQ(routing_.Export(bob_, "json"), Json::parse(R"([["Tenant name","Pattern"],["beta","4430"]])"));
  // Five entries are the header and the four routes, including the one without a tenant.
  EXPECT_EQ(routing_.Export(owner_, "json").size(), 5u);
  // The type is matched exactly, so capitals or a trailing blank are refused.
  for (const char* type : {"", "CSV", "xml", "json "}) {
    EXPECT_EQ(ErrorOf([&] { routing_.Export(owner_, type); }), "Unsupported file type") << type;
  }
}

TEST_F(DidRoutingTest, OnlySystemOwnersChangeTheHostsRouting) {
  std::string dialplan = DialPlanWithDomains();
  PutStaleRow(dialplan);
  // Routing is on from the start, so a SwitchRouting(false) that got through would show up in
  // Enabled(), and a rewrite would have replaced the stale row.
  SetSetting(db_, "did_routes_enabled", "1");
  DIDRoutes mine = {{acme_, "4420", ""}};
  std::string file = CSVFile("Tenant name,Pattern\nacme,4420");
  for (const std::string& user : {alice_, bob_, std::string("nobody")}) {
    SCOPED_TRACE(user);
    EXPECT_FALSE(routing_.ReplaceRoutes(user, mine));
    EXPECT_FALSE(routing_.SwitchRouting(user, false));
    EXPECT_FALSE(routing_.UpdateRouting(user, true, mine));
    EXPECT_FALSE(routing_.UpdateRouting(user, false, {}));
    // A refusal is an empty result and not an error. For an owner, a text that is no data URL
    // raises "Invalid file" instead.
    EXPECT_EQ(routing_.Import(user, file), std::nullopt);
    EXPECT_EQ(routing_.Import(user, "not a file"), std::nullopt) << "refused before the file is read";
  }
  EXPECT_EQ(Stored(), (RouteRows{{"acme", "9999"}}));
  EXPECT_TRUE(routing_.Enabled());
  EXPECT_EQ(DialPlanOf(dialplan), std::set<std::string>{Row("stale", "")}) << "no rewrite ran";

  // The same change made by the owner goes through and clears the stale row, which proves that the
  // checks above would have noticed a rewrite.
  EXPECT_TRUE(routing_.ReplaceRoutes(owner_, mine));
  EXPECT_EQ(Stored(), (RouteRows{{"acme", "4420"}}));
  EXPECT_EQ(DialPlanOf(dialplan), std::set<std::string>{Row("4420", "d-acme")});
}

TEST_F(DidRoutingTest, AnInvalidUpdateChangesNeitherRoutesNorTheSwitch) {
  std::string dialplan = DialPlanWithDomains();
  PutStaleRow(dialplan);
  // Starts switched off, because UpdateRouting is called with true: a switch saved before the
  // routes were checked would read "1" afterwards.
  SetSetting(db_, "did_routes_enabled", "0");
  struct Case {
    DIDRoutes routes;
    std::string error;
  };
  // The first route is valid in each case with two routes, yet it is not stored either. The ? in
  // 44?0 stands for any one digit, so that pattern also covers 4420, which belongs to the other
  // tenant.
  const std::vector<Case> cases = {
      {{{acme_, "4420", ""}, {"nobody", "4421", ""}},
       "DID Route pattern 4421 is associated with not existing tenant (UUID=nobody)"},
      {{{acme_, "44 20", ""}}, "DID Route pattern is invalid 44 20"},
      {{{acme_, "4420", ""}, {beta_, "4420", ""}}, "Duplicate DID Route pattern 4420"},
      {{{acme_, "4420", ""}, {beta_, "44?0", ""}}, "DID Route pattern 44?0 overlaps pattern 4420 of another tenant"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { routing_.UpdateRouting(owner_, true, c.routes); }), c.error);
    // ReplaceRoutes has to give the same message as UpdateRouting for the same set of routes.
    EXPECT_EQ(ErrorOf([&] { routing_.ReplaceRoutes(owner_, c.routes); }), c.error);
    EXPECT_EQ(GetSetting(db_, "did_routes_enabled"), "0");
    EXPECT_EQ(Stored(), (RouteRows{{"acme", "9999"}}));
  }
  EXPECT_EQ(DialPlanOf(dialplan), std::set<std::string>{Row("stale", "")});
}

TEST_F(DidRoutingTest, SwitchingOffKeepsTheRoutesAndEmptiesTheDialPlan) {
  std::string dialplan = DialPlanWithDomains();
  // The name in the third field has no effect: the routes read back below carry the tenant's name
  // "acme".
  DIDRoutes routes = {{acme_, "4420*", "ignored"}, {beta_, "4430", ""}, {acme_, "4421", ""}};
  std::set<std::string> planned = {Row("4420*", "d-acme"), Row("4421", "d-acme"), Row("4430", "d-beta")};

  EXPECT_TRUE(routing_.UpdateRouting(owner_, true, routes));
  EXPECT_TRUE(routing_.Enabled());
  EXPECT_EQ(DialPlanOf(dialplan), planned);

  // Switched off, the routes given are ignored.
  EXPECT_TRUE(routing_.UpdateRouting(owner_, false, {{"nobody", "4 4", ""}}));
  EXPECT_EQ(GetSetting(db_, "did_routes_enabled"), "0");
  // The set passed with the switch off has an unknown tenant and an invalid pattern. Either would
  // raise an error with routing on; here the earlier routes simply stay.
  EXPECT_EQ(Stored(), (RouteRows{{"acme", "4420*"}, {"acme", "4421"}, {"beta", "4430"}}));
  // An empty dial plan reads as a single empty line, hence a set holding one empty string.
  EXPECT_EQ(DialPlanOf(dialplan), std::set<std::string>{""});

  // No routes are passed this time. The full plan comes back because it is built from what the
  // store kept.
  EXPECT_TRUE(routing_.SwitchRouting(owner_, true));
  EXPECT_EQ(DialPlanOf(dialplan), planned);
  EXPECT_TRUE(routing_.SwitchRouting(owner_, false));
  EXPECT_FALSE(routing_.Enabled());
  EXPECT_EQ(DialPlanOf(dialplan), std::set<std::string>{""});

  // With routing off a new set is stored and waits for routing to be on.
  EXPECT_TRUE(routing_.ReplaceRoutes(owner_, {{beta_, "5", ""}}));
  EXPECT_EQ(DialPlanOf(dialplan), std::set<std::string>{""});
  EXPECT_TRUE(routing_.SwitchRouting(owner_, true));
  EXPECT_EQ(DialPlanOf(dialplan), std::set<std::string>{Row("5", "d-beta")});
}

TEST_F(DidRoutingTest, AnImportRewritesTheDialPlanOnlyWhenItStores) {
  std::string dialplan = DialPlanWithDomains();
  // Set straight in the store, which triggers no rewrite, so the stale row put in next is still
  // there when the import runs.
  SetSetting(db_, "did_routes_enabled", "1");
  PutStaleRow(dialplan);

  // Faults in the rows are reported through the result's status and log. Only a file that cannot
  // be read at all raises an error.
  std::optional<ImportResult> failed = routing_.Import(owner_, CSVFile("Tenant name,Pattern\nacme"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "Failed");
  EXPECT_EQ(failed->log, Lines{"E: line 1: missing column"});
  // A failed import returns the routes still in force, so the caller can show the current state in
  // both outcomes.
  EXPECT_EQ(Named(failed->didroutes), (RouteRows{{"acme", "9999"}}));
  EXPECT_EQ(DialPlanOf(dialplan), std::set<std::string>{Row("stale", "")});

  std::string json = R"([["Tenant name","Pattern"],["beta","4430"],["nobody","1"]])";
  // The parser is chosen by the media type in the data URL, here JSON. The row for the unknown
  // tenant is skipped and the import still counts as a success.
  std::optional<ImportResult> done = routing_.Import(owner_, "data:application/json;base64," + Base64Encode(json));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "Success");
  EXPECT_EQ(done->log, (Lines{"I: line 1: added pattern 4430 for beta", "I: line 2: no container nobody found. Skipping"}));
  EXPECT_EQ(Named(done->didroutes), (RouteRows{{"beta", "4430"}}));
  EXPECT_EQ(ToJson(*done), Json({{"status", "Success"},
                                 {"log", done->log},
                                 {"didroutes", {{{"uuid", beta_}, {"pattern", "4430"}, {"name", "beta"}}}}}));
  // The stale row is gone, so the plan was rewritten as a whole and not just added to.
  EXPECT_EQ(DialPlanOf(dialplan), std::set<std::string>{Row("4430", "d-beta")});
}

TEST_F(DidRoutingTest, AnImportThatCannotBeReadChangesNothing) {
  struct Case {
    std::string file;
    std::string error;
  };
  // In "not base64" the blank is byte 3, counted from 0. The last file would decode to about three
  // quarters of kMaxImportFile, so the limit applies to the encoded text and not to the decoded
  // bytes.
  const std::vector<Case> cases = {
      {"data:text/csv;base64;QUJD", "Invalid file"},
      {"data:text/csv;base64,QUJD,", "Invalid file"},
      {"data:text/csv;base64,not base64", "illegal base64 data at input byte 3"},
      {"data:text/plain;base64," + Base64Encode("Tenant name,Pattern\n"), "Unsupported file type"},
      {"data:text/csv;base64," + std::string(kMaxImportFile, 'A'), "File too large"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { routing_.Import(owner_, c.file); }), c.error) << c.file.substr(0, 60);
    EXPECT_EQ(Stored(), (RouteRows{{"acme", "9999"}}));
  }
}

// Without the proxy's database the change is stored and its rewrite fails.
TEST_F(DidRoutingTest, AFailingDialPlanRewriteIsRaisedAfterTheChangeIsStored) {
  // UseDialPlan is not called in this test, so the rewrite has no database to reach. The test asks
  // only that some error is raised and leaves its wording open.
  EXPECT_NE(ErrorOf([&] { routing_.ReplaceRoutes(owner_, {{beta_, "4430", ""}}); }), "nothing raised");
  EXPECT_EQ(Stored(), (RouteRows{{"beta", "4430"}}));
  EXPECT_NE(ErrorOf([&] { routing_.Import(owner_, CSVFile("Tenant name,Pattern\nacme,1")); }), "nothing raised");
  // The second change is kept like the first: an earlier failed rewrite does not stop later
  // changes from being stored.
  EXPECT_EQ(Stored(), (RouteRows{{"acme", "1"}}));
  EXPECT_NE(ErrorOf([&] { routing_.SwitchRouting(owner_, true); }), "nothing raised");
  // The switch is saved before the rewrite as well, so it reads as on although the call raised an
  // error.
  EXPECT_TRUE(routing_.Enabled());
}

}  // namespace
}  // namespace kx::test
