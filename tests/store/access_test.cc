/*
 * Runs the store's access rules against a test database: which addresses may reach which services
 * of a container, which external port each forwarded service gets, and the host's own whitelist.
 * Tests write through the store's setters and read back through its getters, the forwarding views
 * or the port table itself, so a refused write can be shown to leave the former state. An entry's
 * flags are tied to services by position alone, so they must be built from the same list, in the
 * same order, that is passed along with them. External ports come from one range shared by all
 * containers.
 */
#include "store/access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "store/store_fixture.h"
#include "support/raised.h"

namespace kx::test {
namespace {

using Ports = std::map<int64_t, int64_t>;  // internal port -> external port

class AccessTest : public StoreTest {
 protected:
  void SetUp() override {
    owner_ = AddReseller("reseller");
    // Taken before a test adds or removes services, so this map holds the stock services as the
    // store first lists them; the JSON test needs their stored UUIDs.
    for (const WhitelistService& service : GetWhitelistServices(db_)) builtin_[service.Name] = service;
  }

  // The global services with the named ones enabled, as flags parallel to
  // GetWhitelistServices.
  std::vector<bool> Flags(const WhitelistServices& services, const std::set<std::string>& enabled) {
    // With the services AMI, SIP, SSH and Web, the names {SSH, Web} give {false, false, true,
    // true}. A name that no service bears sets no flag and raises no error.
    std::vector<bool> flags;
    for (const WhitelistService& service : services) flags.push_back(enabled.contains(service.Name));
    return flags;
  }

  // Writes a whitelist over the global services: address -> enabled names.
  void Write(const std::string& container, const std::vector<std::pair<std::string, std::set<std::string>>>& rules) {
    // Read afresh on each call, so global services added earlier in a test get a flag too. The
    // entries go in without a UUID, as new ones, and the call hands over the container's whole
    // whitelist, not an addition to it.
    WhitelistServices services = GetWhitelistServices(db_);
    Whitelist whitelist;
    for (const auto& [address, names] : rules) whitelist.push_back({"", "", address, Flags(services, names)});
    SetContainerWhitelist(db_, container, services, whitelist);
  }

  // Reads the table directly, because a mapping row can outlive the service it was made for and
  // the whitelist views would not show it. The result is keyed by internal port, the reverse of
  // the NAT map in ContainerForwardings.
  Ports Mappings(const std::string& container) {
    return db_.begin([&](Tx& tx) {
      Ports ports;
      tx.query("select internal_port, external_port from network_mappings where container = ?", {container},
               [&](int64_t internal, int64_t external) { ports[internal] = external; });
      return ports;
    });
  }

  // Mapping rows of another container at the given external ports.
  void Occupy(const std::vector<int64_t>& ports) {
    // The rows go straight into the table, bypassing the allocator, so a test can place gaps and
    // full ranges exactly. Internal ports just count up from 1 to keep the rows distinct.
    db_.begin([&](Tx& tx) {
      int64_t internal = 1;
      for (int64_t port : ports) {
        tx.exec("insert into network_mappings (container, internal_port, external_port) values ('elsewhere',?,?)",
                {internal++, port});
      }
    });
  }

  // The allocated port as text, or the error.
  std::string NextPort() {
    // The error leaves the transaction before it is caught here, so a table of cases can compare a
    // port and a failure as the same kind of string. The port is only asked for; this helper
    // stores no row for it.
    try {
      return std::to_string(db_.begin([](Tx& tx) { return next_available_port(tx); }));
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  std::string owner_;
  std::map<std::string, WhitelistService> builtin_;
};

TEST_F(AccessTest, FirstForwardedServicesGetTheFirstPorts) {
  std::string tenant = AddContainer("alpha", owner_);
  Write(tenant, {{"192.0.2.1", {"SSH", "SIP", "Web"}}});
  // Services come by name (AMI, SIP, SSH, Web), so SIP is allocated first;
  // Web is reached through the proxy and gets no port.
  EXPECT_EQ(Mappings(tenant), (Ports{{5060, 10000}, {22, 10001}}));
}

// The search begins at the lowest mapped port, not at the start of the range: with only 10005
// mapped the answer is 10006, although 10000 to 10004 are free. An empty table gives 10000.
TEST_F(AccessTest, NextPortStartsAboveTheLowestMappedPort) {
  std::vector<int64_t> full;
  // Both ends belong to the range, which makes 5000 ports.
  for (int64_t port = 10000; port <= 14999; ++port) full.push_back(port);
  struct Case {
    const char* name;
    std::vector<int64_t> mapped;
    std::string expected;  // the port, or the error
  } cases[] = {
      {"nothing mapped", {}, "10000"},
      {"gap is filled", {10000, 10001, 10002, 10003, 10004, 10006}, "10005"},
      {"nothing below the lowest", {10005}, "10006"},
      {"last port", {14998}, "14999"},
      {"range full", full, "No ports available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of the case before would count as well: 10005 added to the gap case would fill 10000 to
    // 10006 and move the answer to 10007.
    db_.begin([](Tx& tx) { tx.exec("delete from network_mappings"); });
    Occupy(c.mapped);
    EXPECT_EQ(NextPort(), c.expected);
  }
}

// The tenant must take 10000 before the rest is occupied. Were 10001 to 14999 filled first, the
// lowest mapped port would be 10001 and even SSH would find none above it.
TEST_F(AccessTest, NoPortLeftStoresNothing) {
  std::string tenant = AddContainer("alpha", owner_);
  Write(tenant, {{"192.0.2.1", {"SSH"}}});
  std::vector<int64_t> rest;
  for (int64_t port = 10001; port <= 14999; ++port) rest.push_back(port);
  Occupy(rest);

  // SSH already holds 10000, but SIP and AMI each need a new port. The failure must undo the whole
  // write, including the second address, which itself needs no port to be stored.
  EXPECT_EQ(ErrorOf([&] { Write(tenant, {{"192.0.2.1", {"SSH", "SIP"}}, {"192.0.2.2", {"AMI"}}}); }),
            "No ports available");
  auto [whitelist, services] = GetContainerWhitelist(db_, tenant);
  ASSERT_EQ(whitelist.size(), 1u);
  EXPECT_EQ(whitelist[0].Enabled, Flags(services, {"SSH"}));
  EXPECT_EQ(Mappings(tenant), (Ports{{22, 10000}}));
}

// Three different services are enabled over the two addresses, but they use only internal ports 22
// and 5060, so two mappings are enough.
TEST_F(AccessTest, ServicesSharingAnInternalPortShareOneMapping) {
  std::string tenant = AddContainer("alpha", owner_);
  WhitelistServices services = GetWhitelistServices(db_);
  services.push_back({"", "Other SSH", 22});
  // Built after the container's own service was appended, so each vector has five flags; the last
  // one belongs to that service and stays false here.
  std::vector<bool> ssh_sip = Flags(services, {"SSH", "SIP"});
  std::vector<bool> ssh_and_own = Flags(services, {"SSH"});
  ssh_and_own.back() = true;
  SetContainerWhitelist(db_, tenant, services,
                        {{"", "office", "192.0.2.1", ssh_sip}, {"", "home", "198.51.100.0/24", ssh_and_own}});

  Ports ports = Mappings(tenant);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_TRUE(ports.contains(22) && ports.contains(5060));

  auto [whitelist, read] = GetContainerWhitelist(db_, tenant);
  // The four global services come first and the container's own last. It reports the same external
  // port as SSH, since the mapping belongs to the internal port and not to the service.
  ASSERT_EQ(read.size(), 5u);
  EXPECT_EQ(read.back().Name, "Other SSH");
  EXPECT_FALSE(read.back().Global);
  EXPECT_EQ(read.back().ExternalPort, ports[22]);
}

TEST_F(AccessTest, ResavingKeepsPortsAndDisablingReleasesThem) {
  std::string alpha = AddContainer("alpha", owner_);
  std::string beta = AddContainer("beta", owner_);
  // Four flags are set, but SIP is enabled for both addresses, so alpha gets three mappings: 22,
  // 5060 and 5038.
  Write(alpha, {{"192.0.2.1", {"SSH", "SIP"}}, {"192.0.2.2", {"SIP", "AMI"}}});
  Write(beta, {{"192.0.2.1", {"SSH"}}});
  Ports before = Mappings(alpha);
  ASSERT_EQ(before.size(), 3u);

  // What is read carries the UUIDs of the entries and services, so saving it unchanged must keep
  // both the entries' identity and the port numbers that clients outside already use.
  auto [whitelist, services] = GetContainerWhitelist(db_, alpha);
  SetContainerWhitelist(db_, alpha, services, whitelist);
  EXPECT_EQ(Mappings(alpha), before);
  auto [again, services_again] = GetContainerWhitelist(db_, alpha);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].UUID, whitelist[0].UUID);
  for (const WhitelistService& service : services_again) {
    // Web has no forwarding and reports 0. The other three are all mapped, so the subscript finds
    // each one; a missing key would add a zero entry to the map that is copied below.
    int64_t expected = service.Forwarding ? before[service.InternalPort] : 0;
    EXPECT_EQ(service.ExternalPort, expected) << service.Name;
  }

  // SIP is now enabled for no address, so 5060 alone is released. SSH and AMI must keep their
  // numbers, not merely have some port.
  for (WhitelistEntry& entry : whitelist) entry.Enabled = Flags(services, {"SSH", "AMI"});
  SetContainerWhitelist(db_, alpha, services, whitelist);
  Ports after = before;
  after.erase(5060);
  EXPECT_EQ(Mappings(alpha), after);
  // Beta's SSH has a row of its own for the same internal port, which a write to alpha must not
  // release.
  EXPECT_EQ(Mappings(beta).size(), 1u);
}

TEST_F(AccessTest, RemovedGlobalServiceLeavesViewsAndForwardings) {
  std::string tenant = AddContainer("alpha", owner_);
  WhitelistServices globals = GetWhitelistServices(db_);
  globals.push_back({"", "Provisioning", 8080});
  SetWhitelistServices(db_, globals);
  Write(tenant, {{"192.0.2.1", {"SSH", "Provisioning"}}});
  ASSERT_EQ(Mappings(tenant).size(), 2u);

  // The list passed to SetWhitelistServices is the complete set, so leaving an added service out
  // removes it. Added services are listed after the builtin ones, which puts this one at the back.
  globals = GetWhitelistServices(db_);
  ASSERT_EQ(globals.back().Name, "Provisioning");
  globals.pop_back();
  SetWhitelistServices(db_, globals);

  auto [whitelist, services] = GetContainerWhitelist(db_, tenant);
  EXPECT_EQ(services.size(), 4u);
  ASSERT_EQ(whitelist.size(), 1u);
  EXPECT_EQ(whitelist[0].Enabled, Flags(services, {"SSH"}));
  auto forwardings = ContainerForwardings(db_);
  ASSERT_EQ(forwardings.size(), 1u);
  std::vector<uint16_t> reachable = forwardings[0].Whitelist["192.0.2.1"];
  std::sort(reachable.begin(), reachable.end());
  EXPECT_EQ(reachable, (std::vector<uint16_t>{0, 22}));
  // The mapping row stays until the whitelist is written again.
  EXPECT_TRUE(Mappings(tenant).contains(8080));
  Write(tenant, {{"192.0.2.1", {"SSH"}}});
  EXPECT_EQ(Mappings(tenant).size(), 1u);
}

// Changes to a builtin service are dropped without an error: AMI comes back with its own name and
// port 5038. The added ones get a UUID from the store and are listed by name after the builtins,
// whatever order they were given in.
TEST_F(AccessTest, GlobalServicesKeepBuiltinsAsStored) {
  WhitelistServices globals = GetWhitelistServices(db_);
  ASSERT_EQ(globals.size(), 4u);
  globals[0].Name = "Renamed";
  globals[0].InternalPort = 1;
  globals.push_back({"", "Zabbix", 10050});
  globals.push_back({"", "Alarm", 9000});
  SetWhitelistServices(db_, globals);

  std::vector<std::pair<std::string, int>> read;
  for (const WhitelistService& service : GetWhitelistServices(db_)) {
    EXPECT_TRUE(service.Global);
    EXPECT_EQ(service.Forwarding, service.InternalPort != 0);
    EXPECT_FALSE(service.UUID.empty());
    read.emplace_back(service.Name, service.InternalPort);
  }
  EXPECT_EQ(read, (std::vector<std::pair<std::string, int>>{
                      {"AMI", 5038}, {"SIP", 5060}, {"SSH", 22}, {"Web", 0}, {"Alarm", 9000}, {"Zabbix", 10050}}));
}

// An unfinished row of a form may have neither address nor flags. With an address, the empty flags
// would be refused for enabling no service; without one, the entry is passed over by the check and
// dropped by the write.
TEST_F(AccessTest, EntryWithoutAddressIsNeitherValidatedNorStored) {
  std::string tenant = AddContainer("alpha", owner_);
  WhitelistServices services = GetWhitelistServices(db_);
  Whitelist whitelist = {{"", "unfinished", "", {}}, {"", "office", "192.0.2.1", Flags(services, {"SSH"})}};
  EXPECT_TRUE(Valid(whitelist));
  SetContainerWhitelist(db_, tenant, services, whitelist);
  auto [stored, read] = GetContainerWhitelist(db_, tenant);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Address, "192.0.2.1");
  EXPECT_EQ(stored[0].Description, "office");
}

// The fifth flag has no service at its position. The write must fail as a whole, so neither the
// new address nor a port for SIP remains and the former entry keeps 10000.
TEST_F(AccessTest, MoreFlagsThanServicesStoresNothing) {
  std::string tenant = AddContainer("alpha", owner_);
  Write(tenant, {{"192.0.2.1", {"SSH"}}});
  WhitelistServices services = GetWhitelistServices(db_);
  std::vector<bool> flags = Flags(services, {"SIP"});
  flags.push_back(true);

  EXPECT_NE(ErrorOf([&] { SetContainerWhitelist(db_, tenant, services, {{"", "", "192.0.2.9", flags}}); }),
            "nothing raised");
  auto [whitelist, read] = GetContainerWhitelist(db_, tenant);
  ASSERT_EQ(whitelist.size(), 1u);
  EXPECT_EQ(whitelist[0].Address, "192.0.2.1");
  EXPECT_EQ(Mappings(tenant), (Ports{{22, 10000}}));
}

// Internal port 0 means reached through the proxy, and it passes only for a service that is both
// builtin and named Web: an added Web and a builtin Portal are both refused. Otherwise the highest
// port accepted is 65535.
TEST_F(AccessTest, ServicePortsAreChecked) {
  struct Case {
    WhitelistService service;
    std::string expected;
  } cases[] = {
      {{"", "Web", 0, 0, true}, "passes"},
      {{"", "SSH", 22, 0, true}, "passes"},
      {{"", "Top", 65535}, "passes"},
      {{"", "Web", 0}, "Invalid internal port number 0"},
      {{"", "Portal", 0, 0, true}, "Invalid internal port number 0"},
      {{"", "Large", 70000}, "Invalid internal port number 70000"},
      {{"", "Negative", -1}, "Invalid internal port number -1"},
  };
  for (const Case& c : cases) {
    // A fatal assertion needs a function returning void, which the lambda is; if it fails, it
    // leaves only the lambda and the loop goes on with the next case.
    std::string got = ErrorOf([&] { ASSERT_TRUE(Valid(WhitelistServices{c.service})); });
    EXPECT_EQ(got == "nothing raised" ? "passes" : got, c.expected) << c.service.Name;
  }
}

TEST_F(AccessTest, WhitelistAddressesAreChecked) {
  // Valid sees no list of services here, so one set flag is enough to count as something enabled.
  std::vector<bool> ssh = {true};
  struct Case {
    Whitelist whitelist;
    std::string expected;
  } cases[] = {
      {{{"", "", "10.0.0.0/8", ssh}}, "passes"},
      {{{"", "", "192.0.2.7", ssh}}, "passes"},
      {{{"", "", "0.0.0.0/0", ssh}}, "passes"},
      {{{"", "", "10.0.0.1/33", ssh}}, "Invalid IP Address 10.0.0.1/33"},
      {{{"", "", "2001:db8::1", ssh}}, "Invalid IP Address 2001:db8::1"},
      {{{"", "", "pbx.example.com", ssh}}, "Invalid IP Address pbx.example.com"},
      {{{"", "", "192.0.2.7", ssh}, {"", "", "192.0.2.7", ssh}}, "Duplicate IP Address 192.0.2.7"},
      {{{"", "", "192.0.2.7", {false, false}}}, "No services enabled for 192.0.2.7"},
      {{{"", "", "192.0.2.7", {}}}, "No services enabled for 192.0.2.7"},
  };
  for (const Case& c : cases) {
    std::string got = ErrorOf([&] { ASSERT_TRUE(Valid(c.whitelist)); });
    EXPECT_EQ(got == "nothing raised" ? "passes" : got, c.expected) << c.whitelist[0].Address;
  }
}

TEST_F(AccessTest, HostWhitelistIsCheckedBeforeAnythingIsWritten) {
  SetHostServices(db_, {{0, "office", "192.0.2.1", true, false}});
  struct Case {
    std::vector<HostService> services;
    std::string expected;
  } cases[] = {
      {{{0, "any", "0.0.0.0/0", true, true}}, "Address 0.0.0.0/0 is not allowed"},
      {{{0, "ok", "192.0.2.9", true, true}, {0, "bad", "300.1.1.1", true, true}}, "Invalid IP Address 300.1.1.1"},
      {{{0, "a", "10.0.0.0/8", true, true}, {0, "b", "10.0.0.0/8", false, true}}, "Duplicate IP Address 10.0.0.0/8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { SetHostServices(db_, c.services); }), c.expected);
    auto stored = ListHostServices(db_);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Address, "192.0.2.1");
  }
  // Without the /0 this is a single address, not the whole network, and it passes.
  EXPECT_EQ(ErrorOf([&] { validate_host_services({{0, "plain", "0.0.0.0", true, false}}); }), "nothing raised");
}

TEST_F(AccessTest, HostWhitelistIsReplacedWhole) {
  SetHostServices(db_, {{0, "old", "192.0.2.1", true, true}});
  // The address of the old row is used again: it is no duplicate, because the old rows are
  // replaced rather than added to.
  SetHostServices(db_, {{7, "office", "192.0.2.1", true, false}, {0, "monitoring", "198.51.100.0/24", false, true}});

  auto stored = ListHostServices(db_);
  ASSERT_EQ(stored.size(), 2u);
  // Ids come from the store; a given one is ignored.
  EXPECT_NE(stored[0].ID, 7);
  EXPECT_NE(stored[0].ID, stored[1].ID);
  EXPECT_EQ(stored[0].Description, "office");
  EXPECT_TRUE(stored[0].SSH);
  EXPECT_FALSE(stored[0].Web);
  EXPECT_EQ(stored[1].Address, "198.51.100.0/24");
  EXPECT_FALSE(stored[1].SSH);
  EXPECT_TRUE(stored[1].Web);
  // Web is stored in both columns and read as true from either.
  db_.begin([](Tx& tx) { tx.exec("update host_services set http = 0, https = 1"); });
  EXPECT_TRUE(ListHostServices(db_).at(0).Web);
}

TEST_F(AccessTest, ForwardingsAndWebAddressesOfEveryContainer) {
  std::string alpha = AddContainer("alpha", owner_);
  std::string beta = AddContainer("beta", owner_);
  // Set by hand because a container from the fixture has no address yet; beta keeps none and must
  // still be listed, with an empty one.
  db_.begin([&](Tx& tx) { tx.exec("update containers set ip4_address = '10.1.0.2' where uuid = ?", {alpha}); });
  Write(alpha, {{"192.0.2.1", {"SSH", "Web"}}, {"198.51.100.0/24", {"SIP"}}, {"203.0.113.5", {"Web"}}});
  Write(beta, {{"192.0.2.1", {"AMI"}}});
  Ports ports = Mappings(alpha);

  std::map<std::string, container_forwarding> by_name;
  for (container_forwarding& forwarding : ContainerForwardings(db_)) by_name[forwarding.Name] = forwarding;
  ASSERT_EQ(by_name.size(), 2u);
  const container_forwarding& a = by_name["alpha"];
  EXPECT_EQ(a.InternalAddress, "10.1.0.2");
  // NAT leads from external to internal port. Web is enabled too but has no entry, as no port is
  // forwarded for it.
  EXPECT_EQ(a.NAT, (std::map<uint16_t, uint16_t>{{static_cast<uint16_t>(ports[22]), 22},
                                                {static_cast<uint16_t>(ports[5060]), 5060}}));
  ASSERT_EQ(a.Whitelist.size(), 3u);
  // Web appears among an address's ports as 0, its internal port. Sorting keeps the check
  // independent of the order in which the store returns them.
  std::vector<uint16_t> office = a.Whitelist.at("192.0.2.1");
  std::sort(office.begin(), office.end());
  EXPECT_EQ(office, (std::vector<uint16_t>{0, 22}));
  EXPECT_EQ(a.Whitelist.at("198.51.100.0/24"), (std::vector<uint16_t>{5060}));
  EXPECT_EQ(a.Whitelist.at("203.0.113.5"), (std::vector<uint16_t>{0}));
  EXPECT_EQ(by_name["beta"].InternalAddress, "");
  EXPECT_EQ(by_name["beta"].Whitelist.at("192.0.2.1"), (std::vector<uint16_t>{5038}));

  std::vector<std::string> web = ContainerWebAddresses(db_, alpha);
  std::sort(web.begin(), web.end());
  EXPECT_EQ(web, (std::vector<std::string>{"192.0.2.1", "203.0.113.5"}));
  EXPECT_TRUE(ContainerWebAddresses(db_, beta).empty());
}

TEST_F(AccessTest, EmptyContainerListsBuiltinsFirst) {
  std::string alpha = AddContainer("alpha", owner_);
  std::string beta = AddContainer("beta", owner_);
  WhitelistServices globals = GetWhitelistServices(db_);
  globals.push_back({"", "Alarm", 9000});
  SetWhitelistServices(db_, globals);
  // A container's own service is stored even though no entry enables it. It must show up for beta
  // and stay out of alpha's list.
  SetContainerWhitelist(db_, beta, {{"", "Beta only", 7000}}, {});

  auto [whitelist, services] = GetContainerWhitelist(db_, alpha);
  EXPECT_TRUE(whitelist.empty());
  std::vector<std::string> names;
  for (const WhitelistService& service : services) {
    names.push_back(service.Name);
    EXPECT_EQ(service.ExternalPort, 0) << service.Name;
    EXPECT_TRUE(service.Global);
    EXPECT_EQ(service.Builtin, service.Name != "Alarm");
  }
  // Builtins come before added services: by name alone, Alarm would stand ahead of SIP.
  EXPECT_EQ(names, (std::vector<std::string>{"AMI", "SIP", "SSH", "Web", "Alarm"}));
  EXPECT_EQ(GetContainerWhitelist(db_, beta).second.back().Name, "Beta only");
}

TEST_F(AccessTest, RecordsTravelAsJson) {
  WhitelistEntry entry;
  // Keys match regardless of case, and a null flag reads as false instead of being skipped, which
  // would shift the later flags onto the wrong services.
  JSONDecode(R"({"UUID":"e1","description":"office","address":"192.0.2.1","enabled":[true,null,false]})", entry);
  EXPECT_EQ(entry.UUID, "e1");
  EXPECT_EQ(entry.Enabled, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(JSONEncode(ToJson(entry)),
            R"({"uuid":"e1","description":"office","address":"192.0.2.1","enabled":[true,false,false]})");

  EXPECT_EQ(JSONEncode(ToJson(builtin_["SSH"])),
            R"({"uuid":")" + builtin_["SSH"].UUID +
                R"(","name":"SSH","internal_port":22,"external_port":0,"builtin":true,"global":true,"forwarding":true})");
  HostService host;
  // The missing description reads as empty and is still written out.
  JSONDecode(R"({"id":3,"address":"192.0.2.1","ssh":true,"web":true})", host);
  EXPECT_EQ(JSONEncode(ToJson(host)), R"({"id":3,"description":"","address":"192.0.2.1","ssh":true,"web":true})");
  WhitelistService service;
  // A port given as text is refused, not converted.
  EXPECT_NE(ErrorOf([&] { JSONDecode(R"({"internal_port":"22"})", service); }), "nothing raised");
}

}  // namespace
}  // namespace kx::test
