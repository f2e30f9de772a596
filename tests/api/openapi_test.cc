// The published description of the provisioning API (docs/api.json) against
// the action table the dispatcher serves: every action is described, with a
// request schema of its own, and nothing is described that is not served.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "api/dispatcher.h"
#include "core/json.h"
#include "core/util.h"

namespace kx {
namespace {

constexpr std::string_view kSchemaRef = "#/components/schemas/";

class OpenApiTest : public ::testing::Test {
 protected:
  static const Json& Document() {
    static const Json document = Json::parse(ReadBinFile(KX_API_DOC));
    return document;
  }

  // What the request body may be: its schema and its examples.
  static const Json& RequestBody() {
    return Document().at("paths").at("/").at("post").at("requestBody").at("content").at("application/json");
  }
  // oneOf the per-action schemas.
  static const Json& RequestSchema() { return RequestBody().at("schema"); }

  static const Json& Mapping() { return RequestSchema().at("discriminator").at("mapping"); }

  // The component schema a "$ref" names; null for any other reference.
  static const Json* Resolve(const std::string& ref) {
    if (!ref.starts_with(kSchemaRef)) return nullptr;
    const Json& schemas = Document().at("components").at("schemas");
    auto found = schemas.find(ref.substr(kSchemaRef.size()));
    return found == schemas.end() ? nullptr : &*found;
  }

  // The values the schema allows for its member "action"; empty when it
  // has no such enumeration.
  static Json ActionEnum(const Json& schema) {
    if (!schema.contains("properties") || !schema["properties"].contains("action")) return Json::array();
    return schema["properties"]["action"].value("enum", Json::array());
  }

  static std::set<std::string> Served() {
    std::vector<std::string> actions = Api::Actions();
    return {actions.begin(), actions.end()};
  }
};

TEST_F(OpenApiTest, TheDocumentIsOpenApi3) {
  ASSERT_TRUE(Document().contains("openapi"));
  EXPECT_TRUE(Document()["openapi"].get<std::string>().starts_with("3.")) << Document()["openapi"];
  EXPECT_EQ(RequestSchema().at("discriminator").at("propertyName"), "action");
}

TEST_F(OpenApiTest, EveryServedActionHasARequestSchemaForItAlone) {
  const Json& one_of = RequestSchema().at("oneOf");
  for (const std::string& action : Api::Actions()) {
    SCOPED_TRACE(action);
    ASSERT_TRUE(Mapping().contains(action));
    std::string ref = Mapping()[action];
    const Json* schema = Resolve(ref);
    ASSERT_NE(schema, nullptr) << ref;
    EXPECT_EQ(ActionEnum(*schema), Json::array({action}));
    EXPECT_EQ(std::count(one_of.begin(), one_of.end(), Json{{"$ref", ref}}), 1) << ref;
  }
}

TEST_F(OpenApiTest, TheDocumentNamesNoActionTheTableLacks) {
  std::set<std::string> served = Served();
  for (const auto& [action, ref] : Mapping().items()) EXPECT_TRUE(served.contains(action)) << action;
  // Every request schema the body may be, and every component schema that
  // names an action, names a served one.
  for (const Json& choice : RequestSchema().at("oneOf")) {
    const Json* schema = Resolve(choice.value("$ref", ""));
    ASSERT_NE(schema, nullptr) << choice;
    EXPECT_EQ(ActionEnum(*schema).size(), 1u) << choice;
  }
  for (const auto& [name, schema] : Document().at("components").at("schemas").items()) {
    for (const Json& action : ActionEnum(schema)) EXPECT_TRUE(served.contains(action)) << name << ": " << action;
  }
  // The request examples too.
  for (const auto& [name, example] : RequestBody().at("examples").items()) {
    EXPECT_TRUE(served.contains(example.at("value").value("action", ""))) << name;
  }
}

}  // namespace
}  // namespace kx
