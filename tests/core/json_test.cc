/*
 * Checks decoding of JSON text into structs, the depth limit and error texts of the parser, and
 * encoding back to text. A struct becomes decodable through a DecodeJson overload that chains
 * reader calls, each pairing a member name with a field. JSONDecode parses the text and fills the
 * struct through that overload, which is also how structs inside arrays are filled. Bad text and
 * wrong types both surface as WrappedError.
 */
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/raised.h"

namespace kx {
namespace {

struct Nested {
  std::string id;
  int64_t size = 0;
};

// Stays in the namespace of Nested, where generic decoding code can find it by the type of its
// argument.
void DecodeJson(JsonReader& json, Nested& nested) { json("id", nested.id)("size", nested.size); }

// The text and number defaults differ from zero and empty, so a field left alone can be told from
// one that was reset.
struct Record {
  std::string name = "default";
  int64_t count = -1;
  int small = -1;
  double ratio = -1;
  bool enabled = false;
  std::vector<std::string> tags;
  std::vector<Nested> items;
  std::optional<int64_t> limit;
  Json extra;
};

void DecodeJson(JsonReader& json, Record& record) {
  json("name", record.name)("count", record.count)("small", record.small)("ratio", record.ratio)(
      "enabled", record.enabled)("tags", record.tags)("items", record.items)("limit", record.limit)(
      "extra", record.extra);
}

Record Decode(const std::string& text) {
  Record record;
  JSONDecode(text, record);
  return record;
}

TEST(JSONDecode, FillsEveryKindOfField) {
  // The numbers sit on the edges of int64_t and int, and a whole number fills the double. A null
  // inside an array still takes its place: tags[1] becomes "" and items[1] a default Nested. "ID"
  // fills "id", and a limit of 0 is a present value, not an absent one.
  Record record = Decode(R"({
    "name": "pbx", "count": -9223372036854775808, "small": 2147483647, "ratio": 7,
    "enabled": true, "tags": ["a", null, "c"],
    "items": [{"id": "x", "size": 3}, null, {"ID": "y"}],
    "limit": 0, "extra": {"any": [1, "two"]}
  })");
  EXPECT_EQ(record.name, "pbx");
  EXPECT_EQ(record.count, INT64_MIN);
  EXPECT_EQ(record.small, 2147483647);
  EXPECT_EQ(record.ratio, 7.0);
  EXPECT_TRUE(record.enabled);
  EXPECT_EQ(record.tags, (std::vector<std::string>{"a", "", "c"}));
  ASSERT_EQ(record.items.size(), 3u);
  EXPECT_EQ(record.items[0].id, "x");
  EXPECT_EQ(record.items[0].size, 3);
  EXPECT_EQ(record.items[1].id, "");
  EXPECT_EQ(record.items[2].id, "y");
  EXPECT_EQ(record.limit, std::optional<int64_t>(0));
  EXPECT_EQ(record.extra, Json::parse(R"({"any": [1, "two"]})"));
}

TEST(JSONDecode, MatchesExactNameBeforeOtherCase) {
  struct Case {
    const char* text;
    const char* name;
  };
  // An exact name wins wherever it stands. Failing that, the first member that differs only in
  // case is taken: "NAME" before "Name" gives "a". Longer and shorter names do not match.
  for (const Case& c : {
           Case{R"({"Name": "a", "name": "b"})", "b"},
           Case{R"({"name": "b", "Name": "a"})", "b"},
           Case{R"({"NAME": "a", "Name": "b"})", "a"},
           Case{R"({"nAmE": "a"})", "a"},
           Case{R"({"names": "a", "nam": "b"})", "default"},
       }) {
    EXPECT_EQ(Decode(c.text).name, c.name) << c.text;
  }
}

TEST(JSONDecode, IgnoresUnknownMembersAndLeavesMissingOrNullFieldsAlone) {
  // A null member leaves its field as it was, and a document that is just null behaves like an
  // empty object. The "name" inside "other" must not reach the outer record.
  for (const char* text : {
           R"({})",
           R"({"unknown": 1, "other": {"name": "inner"}})",
           R"({"name": null, "count": null, "small": null, "ratio": null, "enabled": null,
               "tags": null, "items": null, "limit": null, "extra": null})",
           "null",
       }) {
    Record record = Decode(text);
    EXPECT_EQ(record.name, "default") << text;
    EXPECT_EQ(record.count, -1) << text;
    EXPECT_EQ(record.small, -1) << text;
    EXPECT_EQ(record.ratio, -1) << text;
    EXPECT_FALSE(record.enabled) << text;
    EXPECT_TRUE(record.tags.empty()) << text;
    EXPECT_TRUE(record.items.empty()) << text;
    EXPECT_FALSE(record.limit.has_value()) << text;
    EXPECT_TRUE(record.extra.is_null()) << text;
  }
}

TEST(JSONDecode, AcceptsFractionsAndLargeNumbersForDouble) {
  EXPECT_EQ(Decode(R"({"ratio": 7.5})").ratio, 7.5);
  EXPECT_EQ(Decode(R"({"ratio": 1e2})").ratio, 100.0);
  // This is 2^64 - 1, too large for int64_t, so a double must also accept numbers outside the
  // signed range.
  EXPECT_EQ(Decode(R"({"ratio": 18446744073709551615})").ratio, 18446744073709551615.0);
}

TEST(JSONDecode, RaisesOnWrongType) {
  // Nothing is converted between types. Integer fields refuse 7.0 and 1e2 although their values
  // are whole, and numbers one past the range, such as 2147483648 for the int, raise instead of
  // wrapping.
  for (const char* text : {
           R"({"count": "7"})",
           R"({"count": 7.5})",
           R"({"count": 7.0})",
           R"({"count": 1e2})",
           R"({"count": 9223372036854775808})",
           R"({"count": -9223372036854775809})",
           R"({"count": true})",
           R"({"small": 2147483648})",
           R"({"small": -2147483649})",
           R"({"small": 0.5})",
           R"({"ratio": "1"})",
           R"({"name": true})",
           R"({"name": 1})",
           R"({"name": ["a"]})",
           R"({"enabled": 1})",
           R"({"enabled": "true"})",
           R"({"tags": {"a": 1}})",
           R"({"tags": "a"})",
           R"({"tags": [1]})",
           R"({"items": [1]})",
           R"({"items": {"id": "x"}})",
           R"({"items": [{"size": "3"}]})",
           R"({"limit": "1"})",
           R"({"limit": 1.5})",
       }) {
    EXPECT_THROW(Decode(text), WrappedError) << text;
  }
}

TEST(JSONDecode, RaisesOnDocumentThatIsNotAnObject) {
  for (const char* text : {"[]", R"([{"name": "a"}])", "7", R"("name")", "true"}) {
    EXPECT_THROW(Decode(text), WrappedError) << text;
  }
}

TEST(JSONDecode, RaisesOnMalformedText) {
  // The last text is well formed, but 1e400 exceeds the range of a double and counts as a parse
  // failure.
  for (const char* text : {"", "{", R"({"name": })", R"({"name": "a",})", "{'name': 'a'}",
                           R"({"name": "a"} x)", R"({"count": 1e400})"}) {
    EXPECT_THROW(Decode(text), WrappedError) << text;
  }
}

// `levels` arrays, one inside the other, as the member "values".
std::string NestedArrays(size_t levels) {
  // The surrounding object adds a level: 3 gives {"values":[[[]]]}, which is 4 deep.
  return R"({"values":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// Malformed requests reach the debug log with their parse error; an
// unterminated password must not come along.
TEST(ParseJson, ErrorsSayWhereNotWhat) {
  // The secret stands in an unterminated string, in an unquoted value and before a misplaced
  // number, so that different parser failures come near it.
  for (std::string_view text : {R"({"action":"authenticate","password":"hunter2)", R"({"password":hunter2})",
                                R"({"password":"hunter2", 1e400})"}) {
    try {
      ParseJson(text);
      FAIL() << text;
    } catch (const WrappedError& error) {
      EXPECT_EQ(error.Error().find("hunter"), std::string::npos) << error.Error();
      // Searching backwards from position 0 can only match at the start, so this tests for a
      // prefix.
      EXPECT_EQ(error.Error().rfind("invalid JSON: ", 0), 0u) << error.Error();
    }
  }
  EXPECT_EQ(test::ErrorOf([] { ParseJson("[1e400]"); }), "invalid JSON: number out of range");
  // Bytes count from 1: the second comma of [1,,2] is the fourth byte.
  EXPECT_EQ(test::ErrorOf([] { ParseJson("[1,,2]"); }), "invalid JSON: syntax error at byte 4");
}

TEST(ParseJson, BoundsTheNestingDepth) {
  // The outer object counts as one level.
  Json document = ParseJson(NestedArrays(kMaxJsonDepth - 1));
  const Json* innermost = &document["values"];
  // The outer object is level 1 and "values" level 2, so kMaxJsonDepth - 2 steps down reach the
  // empty array on the last permitted level.
  for (int level = 2; level < kMaxJsonDepth; ++level) innermost = &innermost->at(0);
  EXPECT_EQ(*innermost, Json::array());

  // The first size is one level too deep once the object is counted. The second is deep enough to
  // exhaust the stack of code that recurses once per level.
  for (size_t levels : {size_t(kMaxJsonDepth), size_t(200000)}) {
    try {
      ParseJson(NestedArrays(levels));
      FAIL() << levels << " levels parsed";
    } catch (const WrappedError& error) {
      EXPECT_EQ(error.Error().rfind("invalid JSON: ", 0), 0u) << error.Error();
    }
  }
  std::string deep_objects;
  // Opens kMaxJsonDepth + 1 objects, as many as are closed below, so the text is well formed and
  // only its depth can be refused.
  for (int level = 0; level <= kMaxJsonDepth; ++level) deep_objects += R"({"a":)";
  deep_objects += "1" + std::string(kMaxJsonDepth + 1, '}');
  EXPECT_THROW(ParseJson(deep_objects), WrappedError);
}

TEST(JSONDecode, RaisesOnADocumentTooDeepToCopy) {
  Record record;
  // Two objects and kMaxJsonDepth - 2 arrays come to exactly the limit, so this document must
  // still decode.
  EXPECT_NO_THROW(JSONDecode(R"({"extra":)" + NestedArrays(kMaxJsonDepth - 2) + "}", record));
  EXPECT_THROW(JSONDecode(R"({"extra":)" + NestedArrays(200000) + "}", record), WrappedError);
}

TEST(JSONDecode, NamesTheMemberAndTypesInTheError) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The error uses the name the reader asked for, "count", not the spelling in the text. A bad
  // array element is reported under the array's name, a bad member of an element under its own.
  for (const Case& c : {
           Case{R"({"Count": "7"})", R"(json: cannot decode string into member "count" of type integer)"},
           Case{R"({"items": [1]})", R"(json: cannot decode number into member "items" of type object)"},
           Case{R"({"items": ["x"]})", R"(json: cannot decode string into member "items" of type object)"},
           Case{R"({"items": [{"size": "3"}]})", R"(json: cannot decode string into member "size" of type integer)"},
       }) {
    try {
      Decode(c.text);
      // Goes on with the remaining cases, where FAIL would leave the test.
      ADD_FAILURE() << c.text << ": nothing raised";
    } catch (const WrappedError& error) {
      EXPECT_EQ(error.Error(), c.error) << c.text;
    }
  }
}

TEST(JsonReader, HasCountsNullAndOtherCaseAsPresent) {
  Json object = Json::parse(R"({"present": 1, "empty": null, "Mixed": "x"})");
  JsonReader reader(object);
  EXPECT_TRUE(reader.Has("present"));
  EXPECT_TRUE(reader.Has("empty"));
  EXPECT_TRUE(reader.Has("mixed"));
  EXPECT_FALSE(reader.Has("missing"));
  EXPECT_FALSE(reader.Has("presen"));

  // A reader over null has no members and does not raise, in line with decoding a null document.
  Json null;
  EXPECT_FALSE(JsonReader(null).Has("present"));
}

TEST(JSONEncode, WritesCompactJsonInInsertionOrder) {
  // Assigning a member turns the null value into an object. The names are out of alphabetical
  // order, so sorted output would fail.
  Json value;
  value["zeta"] = 1;
  value["alpha"] = Json::array({true, nullptr, "x"});
  value["mid"] = Json::object({{"b", 2.5}, {"a", "é"}});
  EXPECT_EQ(JSONEncode(value), R"({"zeta":1,"alpha":[true,null,"x"],"mid":{"b":2.5,"a":"é"}})");
}

TEST(JSONEncode, ReplacesInvalidUtf8) {
  // The literals are split because b is a hex digit and would be read as part of the escape. The
  // bytes EF BF BD are U+FFFD, the replacement character.
  EXPECT_EQ(JSONEncode(Json("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"");
  // C3 opens a two-byte sequence that never continues; it too becomes a single replacement
  // character.
  EXPECT_EQ(JSONEncode(Json::object({{"text", "\xC3"}})), "{\"text\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace kx
