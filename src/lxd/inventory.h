// What LXD's listings say about containers and images, read from the JSON
// that "lxc list" and "lxc image list" print, and the limits derived from a
// container's listing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kx {

// One address of a network interface ("inet", "10.0.0.5", "global").
struct address_type {
  std::string Family;
  std::string Address;
  std::string Scope;
};

struct interface_type {
  std::vector<address_type> Addresses;
};

struct state_type {
  // Interface name to interface.
  std::map<std::string, interface_type> Network;
};

struct config_type {
  std::string CPUAllowance;  // "limits.cpu.allowance", such as "200ms/100ms"
  std::string Memory;        // "limits.memory", such as "2048MiB"
};

struct device_type {
  std::string Path;
  std::string Size;
};

// One container as "lxc list --format json" lists it. Only the keys below are
// read; the empty record stands for a container LXD does not list.
struct container {
  std::string Name;
  std::string Status;  // LXD's status word, "Running" when running
  state_type State;
  config_type Config;
  std::map<std::string, device_type> Devices;
  // The devices with the profiles' added: a root disk that comes from a
  // profile is listed only here.
  std::map<std::string, device_type> ExpandedDevices;

  // The first global "inet" address of eth0, or empty text. Addresses of
  // other interfaces are never taken: eth0 is the tenant's bridged link.
  std::string IP4Address() const;
  // Cores from an allowance "Ams/Bms" as A/B, as LXD enforces it (A ms of
  // processor time in every B ms); 0 for any other form (a percentage,
  // empty) and for B of 0. Digit runs too long for 64 bits raise.
  double CPULimit() const;
  // Gigabytes of "limits.memory" (see parse_size).
  double MemoryLimit() const;
  // Gigabytes of the "root" device mounted at "/", the container's own or
  // else the one its profile gives it; 0 without one.
  double DiskspaceLimit() const;
};

// One image of LXD's local image store.
struct lxc_image {
  std::string architecture;
  bool auto_update = false;
  bool cached = false;
  std::string created;
  std::string description;
  std::string expires;
  std::string fingerprint;
  std::string last_used;
  bool public_ = false;  // "public"; a trailing underscore because the word is reserved
  std::string kind;      // "type"
  int64_t size = 0;
  std::string uploaded;
  std::string version;
};

// Decoders of the listing's records (see core/json.h).
void DecodeJson(JsonReader& json, address_type& record);
void DecodeJson(JsonReader& json, interface_type& record);
void DecodeJson(JsonReader& json, state_type& record);
void DecodeJson(JsonReader& json, config_type& record);
void DecodeJson(JsonReader& json, device_type& record);
void DecodeJson(JsonReader& json, container& record);

// Decodes the array printed by "lxc list --format json"; text that is not
// such an array raises.
std::vector<container> ParseContainers(std::string_view text);

// Decodes the array printed by "lxc image list --format json" into a map
// from alias to image: an image is filed once under each of its aliases (a
// later image replaces an earlier one with the same alias), and an image
// without aliases is left out.
std::map<std::string, lxc_image> ParseImages(std::string_view text);

// Gigabytes (of 1024 MiB) in a size text such as "2048MiB" or "10GiB": the
// first run of digits, with an optional decimal fraction, followed by a unit
// word. No such run gives 0.
//
// Units: "kB"/"KB" 1000 bytes, "MB"/"mB" 10^6, "GB" 10^9, "TB" 10^12,
// "KiB" 1024, "MiB" 2^20, "GiB" 2^30, "TiB" 2^40; any other word counts
// single bytes. Every unit gives fractional gigabytes except mebibytes,
// which round down to whole gigabytes: the daemon writes memory as MiB and
// reads it back as the whole gigabytes it was set from (2048MiB is 2.0,
// 1536MiB is 1.0).
double parse_size(std::string_view text);

}  // namespace kx
