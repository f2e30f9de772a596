// Reading LXD's container and image listings, and the limits a container's
// listing carries.
#include <gtest/gtest.h>

#include "core/error.h"
#include "lxd/inventory.h"

namespace kx::test {
namespace {

// A container as "lxc list --format json" prints it, with an eth0 of the
// given addresses, allowance, memory and root device.
std::string Listing(const std::string& eth0, const std::string& allowance = "200ms/100ms",
                    const std::string& root = R"({"path": "/", "pool": "default", "size": "10GiB", "type": "disk"})") {
  return R"([{"name": "c1", "status": "Running", "architecture": "x86_64",
    "config": {"limits.cpu.allowance": ")" + allowance + R"(", "limits.memory": "2048MiB", "image.os": "Debian"},
    "devices": {"root": )" + root + R"(, "eth0": {"type": "nic", "nictype": "bridged"}},
    "state": {"status": "Running", "network": {"eth0": {"addresses": [)" + eth0 + R"(]},
      "eth1": {"addresses": [{"family": "inet", "address": "192.168.9.9", "netmask": "24", "scope": "global"}]},
      "lo": {"addresses": [{"family": "inet", "address": "127.0.0.1", "netmask": "8", "scope": "local"}]}}}}])";
}

// The three samples differ in family or scope, so a test can fail one condition of the address
// rule at a time.
constexpr char kGlobal4[] = R"({"family": "inet", "address": "10.0.3.17", "netmask": "24", "scope": "global"})";
constexpr char kLink4[] = R"({"family": "inet", "address": "169.254.1.1", "netmask": "16", "scope": "link"})";
constexpr char kGlobal6[] = R"({"family": "inet6", "address": "fd42::17", "netmask": "64", "scope": "global"})";

// For listings of exactly one container. A wrong count is reported with EXPECT because ASSERT
// cannot be used in a function that returns a value; the default container then keeps front() from
// being called on an empty vector.
container Only(const std::string& text) {
  std::vector<container> all = ParseContainers(text);
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? container{} : all.front();
}

TEST(InventoryTest, EmptyListingHasNoContainers) { EXPECT_TRUE(ParseContainers("[]").empty()); }

TEST(InventoryTest, ReadsTheKeysItNeeds) {
  // The inet6 address is put first, so the reader has to pass over it to reach 10.0.3.17.
  container c = Only(Listing(std::string(kGlobal6) + "," + kGlobal4));
  EXPECT_EQ(c.Name, "c1");
  EXPECT_EQ(c.Status, "Running");
  EXPECT_EQ(c.Config.CPUAllowance, "200ms/100ms");
  EXPECT_EQ(c.Config.Memory, "2048MiB");
  EXPECT_EQ(c.Devices.at("root").Path, "/");
  EXPECT_EQ(c.Devices.at("root").Size, "10GiB");
  EXPECT_EQ(c.IP4Address(), "10.0.3.17");
  // 200 ms in each 100 ms period makes 2 cores, and 2048 MiB divided by 1024 makes 2 GiB.
  EXPECT_DOUBLE_EQ(c.CPULimit(), 2.0);
  EXPECT_DOUBLE_EQ(c.MemoryLimit(), 2.0);
  EXPECT_DOUBLE_EQ(c.DiskspaceLimit(), 10.0);
}

TEST(InventoryTest, AddressIsTheFirstGlobalInetOfEth0Only) {
  EXPECT_EQ(Only(Listing(kGlobal6)).IP4Address(), "");
  EXPECT_EQ(Only(Listing(kLink4)).IP4Address(), "");
  // Family and scope have to match on the same entry: here one address is inet and the other is
  // global, and neither counts.
  EXPECT_EQ(Only(Listing(std::string(kLink4) + "," + kGlobal6)).IP4Address(), "");
  EXPECT_EQ(Only(Listing("")).IP4Address(), "");
  std::string two = std::string(kGlobal4) + R"(, {"family": "inet", "address": "10.0.3.99", "scope": "global"})";
  EXPECT_EQ(Only(Listing(two)).IP4Address(), "10.0.3.17");
  EXPECT_EQ(container{}.IP4Address(), "");
}

TEST(InventoryTest, StoppedContainerWithoutStateHasNoAddress) {
  // A null state, a missing config and an empty device map are all accepted; the address is then
  // empty and the disk limit 0.
  container c = Only(R"([{"name": "c2", "status": "Stopped", "state": null, "devices": {}}])");
  EXPECT_EQ(c.Status, "Stopped");
  EXPECT_EQ(c.IP4Address(), "");
  EXPECT_DOUBLE_EQ(c.DiskspaceLimit(), 0);
}

// LXD gives the first figure of processor time in every period of the
// second: 50ms/100ms is half a core, 200ms/100ms two.
TEST(InventoryTest, CpuLimitComesOnlyFromAMillisecondAllowance) {
  EXPECT_DOUBLE_EQ(Only(Listing(kGlobal4, "200ms/100ms")).CPULimit(), 2.0);
  EXPECT_DOUBLE_EQ(Only(Listing(kGlobal4, "50ms/100ms")).CPULimit(), 0.5);
  EXPECT_DOUBLE_EQ(Only(Listing(kGlobal4, "150ms/100ms")).CPULimit(), 1.5);
  // A percentage or an empty allowance gives 0, which here means that no limit could be read, not
  // a limit of zero cores.
  EXPECT_DOUBLE_EQ(Only(Listing(kGlobal4, "50%")).CPULimit(), 0);
  EXPECT_DOUBLE_EQ(Only(Listing(kGlobal4, "")).CPULimit(), 0);
  // A period of zero gives 0 instead of a division by zero. The twenty-digit period below has the
  // right form but exceeds 64 bits, and that raises.
  EXPECT_DOUBLE_EQ(Only(Listing(kGlobal4, "100ms/0ms")).CPULimit(), 0);
  EXPECT_THROW(Only(Listing(kGlobal4, "100ms/99999999999999999999ms")).CPULimit(), WrappedError);
}

TEST(InventoryTest, DiskLimitNeedsARootDeviceAtSlash) {
  // The path alone decides here: a device called root but mounted at /srv gives 0. The disk0 case
  // below is the reverse, the right path under another name, and gives 0 as well.
  EXPECT_DOUBLE_EQ(Only(Listing(kGlobal4, "", R"({"path": "/srv", "size": "10GiB"})")).DiskspaceLimit(), 0);
  EXPECT_DOUBLE_EQ(Only(Listing(kGlobal4, "", R"({"path": "/", "size": "20GiB"})")).DiskspaceLimit(), 20);
  container other = Only(R"([{"name": "c", "devices": {"disk0": {"path": "/", "size": "10GiB"}}}])");
  EXPECT_DOUBLE_EQ(other.DiskspaceLimit(), 0);
}

// A container launched by hand takes its root disk from the profile: LXD
// lists it only with the expanded devices, and the container's own root
// wins over the profile's.
TEST(InventoryTest, DiskLimitFallsBackToTheProfilesRoot) {
  container profiled = Only(R"([{"name": "c", "devices": {},
    "expanded_devices": {"eth0": {"type": "nic"}, "root": {"path": "/", "pool": "default", "size": "8GiB"}}}])");
  EXPECT_DOUBLE_EQ(profiled.DiskspaceLimit(), 8);
  container own = Only(R"([{"name": "c", "devices": {"root": {"path": "/", "size": "12GiB"}},
    "expanded_devices": {"root": {"path": "/", "size": "8GiB"}}}])");
  EXPECT_DOUBLE_EQ(own.DiskspaceLimit(), 12);
  // Null devices are read like an empty map, so the lookup goes on to the expanded devices. The
  // root found there has no size, which gives 0 and not an error.
  container unsized = Only(R"([{"name": "c", "devices": null,
    "expanded_devices": {"root": {"path": "/", "pool": "default", "type": "disk"}}}])");
  EXPECT_DOUBLE_EQ(unsized.DiskspaceLimit(), 0);
}

TEST(InventoryTest, MalformedOrMistypedListingsRaise) {
  // Four ways to fail: text that is not JSON, an object where the array belongs, a number as the
  // name, and an array as the devices.
  EXPECT_THROW(ParseContainers("not json"), WrappedError);
  EXPECT_THROW(ParseContainers(R"({"name": "c"})"), WrappedError);
  EXPECT_THROW(ParseContainers(R"([{"name": 5}])"), WrappedError);
  EXPECT_THROW(ParseContainers(R"([{"devices": []}])"), WrappedError);
}

TEST(InventoryTest, ImagesAreFiledUnderEachAlias) {
  // Three images give two entries: the first is filed once for each of its two aliases, while an
  // empty or absent alias list leaves an image out altogether.
  std::map<std::string, lxc_image> images = ParseImages(R"([
    {"aliases": [{"name": "pbx-5", "description": ""}, {"name": "pbx-latest"}],
     "architecture": "x86_64", "auto_update": true, "cached": false, "created_at": "2026-01-01T00:00:00Z",
     "expires_at": "2027-01-01T00:00:00Z", "fingerprint": "abc123", "last_used_at": "2026-02-01T00:00:00Z",
     "public": true, "type": "container", "size": 123456789012, "uploaded_at": "2026-01-02T00:00:00Z",
     "properties": {"description": "PBX 5", "version": "5.1", "os": "debian"}},
    {"aliases": [], "fingerprint": "noalias"},
    {"fingerprint": "none-at-all"}])");
  ASSERT_EQ(images.size(), 2u);
  const lxc_image& image = images.at("pbx-5");
  EXPECT_EQ(image.architecture, "x86_64");
  EXPECT_TRUE(image.auto_update);
  EXPECT_FALSE(image.cached);
  EXPECT_EQ(image.created, "2026-01-01T00:00:00Z");
  // The description and version come from the nested properties object, not from the top level of
  // the image.
  EXPECT_EQ(image.description, "PBX 5");
  EXPECT_EQ(image.expires, "2027-01-01T00:00:00Z");
  EXPECT_EQ(image.fingerprint, "abc123");
  EXPECT_EQ(image.last_used, "2026-02-01T00:00:00Z");
  EXPECT_TRUE(image.public_);
  EXPECT_EQ(image.kind, "container");
  // Too large for 32 bits, so the size has to be kept in a 64-bit integer.
  EXPECT_EQ(image.size, 123456789012);
  EXPECT_EQ(image.uploaded, "2026-01-02T00:00:00Z");
  EXPECT_EQ(image.version, "5.1");
  EXPECT_EQ(images.at("pbx-latest").fingerprint, "abc123");
}

TEST(InventoryTest, LaterImageReplacesAnEarlierOneWithTheSameAlias) {
  std::map<std::string, lxc_image> images = ParseImages(R"([
    {"aliases": [{"name": "pbx"}], "fingerprint": "first"},
    {"aliases": [{"name": "pbx"}], "fingerprint": "second"}])");
  // The alias is the map's key, so the first image can no longer be reached once the second has
  // taken its alias.
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images.at("pbx").fingerprint, "second");
}

struct SizeCase {
  const char* text;
  double gigabytes;
};

TEST(ParseSizeTest, EveryUnitInGigabytesOf1024Mebibytes) {
  constexpr double kGiB = 1073741824.0;
  // Only MiB is cut to whole gigabytes: 524288KiB stays 0.5. Units such as GB and kB are powers of
  // 1000, so 1GB is a little under 1. Units are matched by case: 2048mib is unknown and counts
  // 2048 bytes. A figure without a unit, or a unit without a figure, gives 0, and text before the
  // figure is skipped.
  const SizeCase cases[] = {
      {"2048MiB", 2.0},
      {"1536MiB", 1.0},  // mebibytes round down to whole gigabytes
      {"768MiB", 0.0},
      {"10GiB", 10.0},
      {"1TiB", 1024.0},
      {"1048576KiB", 1.0},
      {"524288KiB", 0.5},
      {"1GB", 1e9 / kGiB},
      {"2TB", 2e12 / kGiB},
      {"500MB", 5e8 / kGiB},
      {"500mB", 5e8 / kGiB},
      {"1000kB", 1e6 / kGiB},
      {"1000KB", 1e6 / kGiB},
      {"1.5GiB", 1.5},
      {"1073741824B", 1.0},  // unknown units count bytes
      {"2048mib", 2048 / kGiB},
      {"", 0},
      {"2048", 0},
      {"GiB", 0},
      {"limit: 4GiB", 4.0},
  };
  for (const SizeCase& c : cases) EXPECT_DOUBLE_EQ(parse_size(c.text), c.gigabytes) << c.text;
}

}  // namespace
}  // namespace kx::test
