#include "lxd/inventory.h"

#include <charconv>
#include <cmath>

#include "core/error.h"
#include "core/util.h"

namespace kx {

namespace {

// JsonReader has no maps: LXD's interface and device maps are objects whose
// members all decode into the same record.
template <typename T>
std::map<std::string, T> DecodeMap(const Json& object, std::string_view context) {
  std::map<std::string, T> decoded;
  JsonReader check(object, context);  // raises unless an object (or null)
  if (object.is_null()) return decoded;
  for (auto member = object.begin(); member != object.end(); ++member) {
    T record{};
    JsonReader reader(member.value(), member.key());
    DecodeJson(reader, record);
    decoded[member.key()] = std::move(record);
  }
  return decoded;
}

struct alias_type {
  std::string name;
};

void DecodeJson(JsonReader& json, alias_type& record) { json("name", record.name); }

struct image_properties {
  std::string description;
  std::string version;
};

void DecodeJson(JsonReader& json, image_properties& record) {
  json("description", record.description)("version", record.version);
}

// One element of the image listing with the aliases it is filed under.
struct image_element {
  lxc_image image;
  std::vector<alias_type> aliases;
};

void DecodeJson(JsonReader& json, image_element& element) {
  lxc_image& image = element.image;
  image_properties properties;
  json("architecture", image.architecture)("auto_update", image.auto_update)("cached", image.cached)(
      "created_at", image.created)("expires_at", image.expires)("fingerprint", image.fingerprint)(
      "last_used_at", image.last_used)("public", image.public_)("type", image.kind)("size", image.size)(
      "uploaded_at", image.uploaded)("properties", properties)("aliases", element.aliases);
  image.description = properties.description;
  image.version = properties.version;
}

// The elements of a top-level JSON array, each decoded as a record.
template <typename T>
std::vector<T> DecodeArray(std::string_view text) {
  Json document = ParseJson(text);
  if (!document.is_array()) throw NewError("json: cannot decode {} into an array", document.type_name());
  std::vector<T> records;
  for (const Json& element : document) {
    T record{};
    JsonReader reader(element);
    DecodeJson(reader, record);
    records.push_back(std::move(record));
  }
  return records;
}

double UnitBytes(std::string_view unit) {
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"kB", 1e3},          {"KB", 1e3},           {"MB", 1e6},           {"mB", 1e6},
      {"GB", 1e9},          {"TB", 1e12},          {"KiB", 1024.0},       {"MiB", 1048576.0},
      {"GiB", 1073741824.0}, {"TiB", 1099511627776.0}};
  for (const auto& [word, bytes] : kUnits) {
    if (word == unit) return bytes;
  }
  return 1;
}

}  // namespace

void DecodeJson(JsonReader& json, address_type& record) {
  json("family", record.Family)("address", record.Address)("scope", record.Scope);
}

void DecodeJson(JsonReader& json, interface_type& record) { json("addresses", record.Addresses); }

void DecodeJson(JsonReader& json, config_type& record) {
  json("limits.cpu.allowance", record.CPUAllowance)("limits.memory", record.Memory);
}

void DecodeJson(JsonReader& json, device_type& record) { json("path", record.Path)("size", record.Size); }

void DecodeJson(JsonReader& json, state_type& record) {
  Json network;
  json("network", network);
  record.Network = DecodeMap<interface_type>(network, "network");
}

void DecodeJson(JsonReader& json, container& record) {
  Json devices;
  Json expanded_devices;
  json("name", record.Name)("status", record.Status)("state", record.State)("config", record.Config)(
      "devices", devices)("expanded_devices", expanded_devices);
  record.Devices = DecodeMap<device_type>(devices, "devices");
  record.ExpandedDevices = DecodeMap<device_type>(expanded_devices, "expanded_devices");
}

std::string container::IP4Address() const {
  auto eth0 = State.Network.find("eth0");
  if (eth0 == State.Network.end()) return "";
  for (const address_type& address : eth0->second.Addresses) {
    if (address.Family == "inet" && address.Scope == "global") return address.Address;
  }
  return "";
}

double container::CPULimit() const {
  std::vector<std::string> found = Regex(R"((\d+)ms/(\d+)ms)", Config.CPUAllowance);
  if (found.empty()) return 0;
  // LXD gives A ms of processor time in every period of B ms, so the host
  // tool writes cores c as "<100c>ms/100ms".
  int64_t time = ParseInt(found[1]);
  int64_t period = ParseInt(found[2]);
  // Nothing writes a zero period; an infinite core count would only travel
  // on into the store.
  if (period == 0) return 0;
  return static_cast<double>(time) / static_cast<double>(period);
}

double container::MemoryLimit() const { return parse_size(Config.Memory); }

double container::DiskspaceLimit() const {
  auto root = Devices.find("root");
  if (root == Devices.end()) {
    root = ExpandedDevices.find("root");
    if (root == ExpandedDevices.end()) return 0;
  }
  if (root->second.Path != "/") return 0;
  return parse_size(root->second.Size);
}

std::vector<container> ParseContainers(std::string_view text) { return DecodeArray<container>(text); }

std::map<std::string, lxc_image> ParseImages(std::string_view text) {
  std::map<std::string, lxc_image> images;
  for (const image_element& element : DecodeArray<image_element>(text)) {
    for (const alias_type& alias : element.aliases) images[alias.name] = element.image;
  }
  return images;
}

double parse_size(std::string_view text) {
  // Any text with digits directly followed by a letter matches, as with the
  // plain "(\d+)([a-zA-Z])"; the fraction and the whole unit word are read
  // on top of that.
  std::vector<std::string> found = Regex(R"((\d+(?:\.\d+)?)([a-zA-Z]+))", text);
  if (found.empty()) return 0;
  double amount = 0;
  std::from_chars(found[1].data(), found[1].data() + found[1].size(), amount);
  constexpr double kGigabyte = 1073741824.0;
  if (found[2] == "MiB") return std::floor(amount / 1024);
  return amount * UnitBytes(found[2]) / kGigabyte;
}

}  // namespace kx
