/*
 * Checks how DID routes are validated, stored, read back and carried in JSON. Validating and
 * storing are separate calls: the validators raise a message for a bad list, while SetDIDRoutes
 * replaces all the routes and SetContainerDIDRoutes those of one container. The fixture gives two
 * containers under one reseller, and routes refer to them by UUID while reads add their names.
 * Validation tests turn the outcome into text and compare it with the expected message.
 */
#include "store/did_routes.h"

#include <gtest/gtest.h>

#include "store/settings.h"
#include "store/store_fixture.h"
#include "support/raised.h"

namespace kx::test {
namespace {

class DIDRoutesTest : public StoreTest {
 protected:
  // The reseller comes first because both containers are created with it as their owner.
  void SetUp() override {
    std::string owner = AddReseller("reseller");
    alpha_ = AddContainer("alpha", owner);
    beta_ = AddContainer("beta", owner);
  }

  // Keeps the order in which GetDIDRouting returns the rows, so comparisons check the sorting too.
  std::vector<std::pair<std::string, std::string>> Stored() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const DIDRoute& route : GetDIDRouting(db_)) rows.emplace_back(route.Name, route.Pattern);
    return rows;
  }

  std::string alpha_;
  std::string beta_;
};

using Rows = std::vector<std::pair<std::string, std::string>>;  // container name, pattern

// Wildcards, sets and letters pass; empty text, white space, #, !, braces and non-ASCII letters do
// not, and a trailing newline counts as part of the text. Wildcards count toward the length: 63
// digits and a * make 64 and pass, one character more fails.
TEST(DIDPatternTest, PatternRule) {
  struct Case {
    std::string pattern;
    bool valid;
  } cases[] = {
      {"4930123*", true},       {"49301234??", true},  {"4930[0-4]5", true}, {"+4930123456", true},
      {"sip:alice@host", true}, {"a/b;c<d>=e^f_g\\", true},
      {"", false},              {"4930 123", false},   {"#123", false},      {"123!", false},
      {"ä123", false},          {"12{3}", false},      {"123\n", false},
      // The proxy's column holds 64 characters.
      {std::string(63, '1') + "*", true}, {std::string(64, '?') + "*", false}, {std::string(100000, '1'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(DIDPatternVal(c.pattern), c.valid) << c.pattern;
}

TEST_F(DIDRoutesTest, RoutesReadByContainerName) {
  // Given out of order and with a container that does not exist: the setter stores it all the
  // same.
  SetDIDRoutes(db_, {{beta_, "200*"}, {alpha_, "100*"}, {"gone", "900"}, {alpha_, "101"}});
  // The route without a container reads with an empty name and so comes first. The rest go by
  // name, then by pattern.
  EXPECT_EQ(Stored(), (Rows{{"", "900"}, {"alpha", "100*"}, {"alpha", "101"}, {"beta", "200*"}}));

  DIDRoutes own = GetContainerDIDRouting(db_, alpha_);
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].UUID, alpha_);
  EXPECT_EQ(own[0].Name, "alpha");
  EXPECT_EQ(own[1].Pattern, "101");

  std::vector<std::pair<std::string, std::string>> exported;
  for (const DIDRouteName& row : GetDIDRoutingExport(db_)) exported.emplace_back(row.Name, row.Pattern);
  EXPECT_EQ(exported, Stored());
  // The export form has no UUID, only name and pattern.
  EXPECT_EQ(JSONEncode(ToJson(GetDIDRoutingExport(db_)[1])), R"({"name":"alpha","pattern":"100*"})");
}

// No routes are stored here, so the list is judged by itself against the existing containers.
// Overlap matters between containers only: alpha may hold 100*, 1001 and * together, but beta's
// 100 clashes with alpha's 100*. The message names the later route of the list first. The same
// pattern in two containers is reported as a duplicate, not as an overlap.
TEST_F(DIDRoutesTest, CompleteSetIsValidated) {
  struct Case {
    const char* name;
    DIDRoutes routes;
    std::string expected;
  } cases[] = {
      {"distinct", {{alpha_, "100*"}, {beta_, "200*"}, {beta_, "101"}}, "passes"},
      {"one container's patterns may overlap", {{alpha_, "100*"}, {alpha_, "1001"}, {alpha_, "*"}}, "passes"},
      {"a number of another's wildcard", {{alpha_, "100*"}, {beta_, "100"}},
       "DID Route pattern 100 overlaps pattern 100* of another tenant"},
      {"a wildcard over another's number", {{beta_, "15551234"}, {alpha_, "1?5[0-5]*"}},
       "DID Route pattern 1?5[0-5]* overlaps pattern 15551234 of another tenant"},
      {"case differs", {{alpha_, "sales"}, {beta_, "Sales"}}, "passes"},
      {"empty", {}, "passes"},
      {"same pattern, two containers", {{alpha_, "100*"}, {beta_, "100*"}}, "Duplicate DID Route pattern 100*"},
      {"unknown tenant", {{alpha_, "100"}, {"nobody", "300*"}},
       "DID Route pattern 300* is associated with not existing tenant (UUID=nobody)"},
      {"invalid pattern", {{alpha_, "1 00"}}, "DID Route pattern is invalid 1 00"},
  };
  for (const Case& c : cases) {
    // The validator returns true or raises; ErrorOf turns both into text, and "nothing raised"
    // stands for acceptance.
    std::string got = ErrorOf([&] { ASSERT_TRUE(ValidateDIDRoutes(db_, c.routes)); });
    EXPECT_EQ(got == "nothing raised" ? "passes" : got, c.expected) << c.name;
  }
}

TEST_F(DIDRoutesTest, ContainerKeepsItsOwnPatternsOnly) {
  // The background for each case. The new list takes the place of alpha's own 100*, so naming it
  // again is no duplicate, while beta's 200* still counts: [0-2]0? meets it at 200, but 20[1-9]*
  // needs a third character other than 0 and passes.
  SetDIDRoutes(db_, {{alpha_, "100*"}, {beta_, "200*"}});
  struct Case {
    const char* name;
    DIDRoutes routes;
    std::string expected;
  } cases[] = {
      {"own pattern kept", {{alpha_, "100*"}, {alpha_, "101"}}, "passes"},
      {"overlapping its own", {{alpha_, "1*"}, {alpha_, "100"}}, "passes"},
      {"everything", {{alpha_, "*"}}, "DID Route pattern * overlaps pattern 200* of another tenant"},
      {"a number in another's", {{alpha_, "2001"}}, "DID Route pattern 2001 overlaps pattern 200* of another tenant"},
      {"a set over another's", {{alpha_, "[0-2]0?"}}, "DID Route pattern [0-2]0? overlaps pattern 200* of another tenant"},
      {"beside another's", {{alpha_, "20[1-9]*"}, {alpha_, "[3-9]*"}}, "passes"},
      {"other case", {{alpha_, "200*"}}, "Duplicate DID Route pattern 200*"},
      {"twice in the list", {{alpha_, "300"}, {alpha_, "300"}}, "Duplicate DID Route pattern 300"},
      {"invalid", {{alpha_, "#1"}}, "DID Route pattern is invalid #1"},
  };
  for (const Case& c : cases) {
    std::string got = ErrorOf([&] { ASSERT_TRUE(ValidateContainerDIDRoutes(db_, alpha_, c.routes)); });
    EXPECT_EQ(got == "nothing raised" ? "passes" : got, c.expected) << c.name;
  }

  SetContainerDIDRoutes(db_, alpha_, {{alpha_, "100*"}, {alpha_, "101"}});
  EXPECT_EQ(Stored(), (Rows{{"alpha", "100*"}, {"alpha", "101"}, {"beta", "200*"}}));
  // An empty list removes alpha's routes and leaves beta's alone.
  SetContainerDIDRoutes(db_, alpha_, {});
  EXPECT_EQ(Stored(), (Rows{{"beta", "200*"}}));
}

TEST_F(DIDRoutesTest, EmptySetClearsRoutesButNotTheSwitch) {
  // The switch is a setting apart from the routes, so clearing them leaves it on; true reads back
  // as the text 1.
  SetSetting(db_, "did_routes_enabled", true);
  SetDIDRoutes(db_, {{alpha_, "100*"}, {beta_, "200*"}});
  SetDIDRoutes(db_, {});
  EXPECT_EQ(Count("did_routing"), 0);
  EXPECT_EQ(GetSetting(db_, "did_routes_enabled"), "1");
}

TEST(DIDRoutesJsonTest, OptionalMembersTellAbsentFromNull) {
  struct Request {
    JsonBool enabled;
    JsonDIDRoutes routes;
  };
  auto decode = [](const std::string& text) {
    Json document = ParseJson(text);
    JsonReader json(document);
    Request request;
    DecodeJsonMember(json, "enabled", request.enabled);
    DecodeJsonMember(json, "did-routes", request.routes);
    return request;
  };

  Request absent = decode("{}");
  EXPECT_FALSE(absent.enabled.Present);
  EXPECT_FALSE(absent.routes.Present);

  // A null member counts as present but leaves the value false or the list empty, which lets a
  // caller tell "clear it" from "not mentioned".
  Request null = decode(R"({"enabled":null,"did-routes":null})");
  EXPECT_TRUE(null.enabled.Present);
  EXPECT_FALSE(null.enabled.Value);
  EXPECT_TRUE(null.routes.Present);
  EXPECT_TRUE(null.routes.DIDRoutes.empty());

  // Enabled with a capital still fills the member asked for as enabled: key case is ignored.
  Request given = decode(R"({"Enabled":true,"did-routes":[{"uuid":"u1","pattern":"100*","name":"x"}]})");
  EXPECT_TRUE(given.enabled.Present);
  EXPECT_TRUE(given.enabled.Value);
  ASSERT_EQ(given.routes.DIDRoutes.size(), 1u);
  EXPECT_EQ(given.routes.DIDRoutes[0].Pattern, "100*");
  EXPECT_EQ(JSONEncode(ToJson(given.routes.DIDRoutes[0])), R"({"uuid":"u1","pattern":"100*","name":"x"})");

  // A value of the wrong kind raises instead of reading as an empty list or false.
  EXPECT_NE(ErrorOf([&] { decode(R"({"did-routes":{"pattern":"1"}})"); }), "nothing raised");
  EXPECT_NE(ErrorOf([&] { decode(R"({"enabled":"yes"})"); }), "nothing raised");
}

}  // namespace
}  // namespace kx::test
