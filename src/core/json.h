// JSON for both protocols. Output keeps members in the order they were put in
// (records write their fields in declaration order, envelopes alphabetically).
// Input decodes into plain structs the same way everywhere:
//  - a member is matched to a field by its exact name, failing that by the
//    first member whose name differs only in case;
//  - unknown members are ignored, missing members and null leave the field
//    as it is (empty for a fresh struct);
//  - a member of the wrong JSON type raises, and so does a number with a
//    fraction (or out of range) where an integer is expected.
//
// A record takes part by declaring, next to it,
//   void DecodeJson(JsonReader& json, Record& record) {
//     json("name", record.name)("count", record.count);
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx {

using Json = nlohmann::ordered_json;

// How deeply containers may nest in a parsed document. Copying, comparing
// or walking a value recurses once per level, so text from outside must not
// choose the depth; no request of ours nests more than a few levels.
constexpr int kMaxJsonDepth = 64;

// Parses JSON text; malformed text, or text nesting deeper than
// kMaxJsonDepth, raises "invalid JSON: ...".
Json ParseJson(std::string_view text);

class JsonReader {
 public:
  // `object` must be a JSON object (or null, which decodes nothing).
  JsonReader(const Json& object, std::string_view context = "");

  template <typename T>
  JsonReader& operator()(std::string_view name, T& field) {
    if (const Json* value = Find(name); value && !value->is_null()) Read(*value, field, name);
    return *this;
  }

  // Whether the member is present at all (null counts as present).
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

 private:
  const Json* Find(std::string_view name) const;

  static void Read(const Json& value, std::string& field, std::string_view name);
  static void Read(const Json& value, bool& field, std::string_view name);
  static void Read(const Json& value, int64_t& field, std::string_view name);
  static void Read(const Json& value, int& field, std::string_view name);
  static void Read(const Json& value, double& field, std::string_view name);
  static void Read(const Json& value, Json& field, std::string_view name);

  template <typename T>
  static void Read(const Json& value, std::vector<T>& field, std::string_view name) {
    RequireType(value, value.is_array(), "array", name);
    field.clear();
    for (const Json& element : value) {
      T item{};
      if (!element.is_null()) Read(element, item, name);
      field.push_back(std::move(item));
    }
  }

  template <typename T>
  static void Read(const Json& value, std::optional<T>& field, std::string_view name) {
    T item{};
    Read(value, item, name);
    field = std::move(item);
  }

  // A nested record with its own DecodeJson.
  template <typename T>
    requires requires(JsonReader& reader, T& record) { DecodeJson(reader, record); }
  static void Read(const Json& value, T& field, std::string_view name) {
    RequireType(value, value.is_object(), "object", name);
    JsonReader nested(value, name);
    DecodeJson(nested, field);
  }

  static void RequireType(const Json& value, bool ok, std::string_view expected, std::string_view name);

  const Json& object_;
};

// Decodes JSON text into a record (see JsonReader); raises on malformed text
// or a member of the wrong type.
template <typename T>
void JSONDecode(std::string_view text, T& target) {
  Json document = ParseJson(text);
  JsonReader reader(document);
  DecodeJson(reader, target);
}

// Encodes a value as compact JSON; bytes that are not valid UTF-8 become
// U+FFFD.
std::string JSONEncode(const Json& value);

}  // namespace kx
