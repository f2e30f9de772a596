// The conversions of a request's services and whitelist into the store's
// access rules.
#include "tenants/params.h"

#include <gtest/gtest.h>

#include "store/access.h"
#include "store/store_fixture.h"
#include "support/raised.h"

namespace kx::test {
namespace {

// Checks the conversions between a request's services and whitelist and the form the store keeps.
// Services are converted first, with the store's global ones at the front, and each whitelist
// entry then holds one flag per service, matched by position in that list. The order of the
// services must therefore stay the same between the two steps. The last test goes the other way,
// from flags back to names, and needs no database.
class ConversionsTest : public StoreTest {
 protected:
  // Name and internal port of each service, in order, with "*" after the
  // name of a service already stored.
  static std::vector<std::string> Shown(const WhitelistServices& services) {
    std::vector<std::string> shown;
    for (const WhitelistService& service : services) {
      shown.push_back(service.Name + (service.UUID.empty() ? "" : "*") + ":" + std::to_string(service.InternalPort));
    }
    return shown;
  }
};

TEST_F(ConversionsTest, GlobalServicesComeFirstAndRequestsMatchByNameThenPort) {
  SetWhitelistServices(db_, {{.Name = "Provisioning", .InternalPort = 8443}});
  // The id belongs to no stored container, so the services can match global ones only.
  WhitelistServices converted = convertServices(db_, CreateUUID(),
                                                {{"SSH", 2222},    // global: its stored port stays
                                                 {"Admin", 8080},  // new
                                                 {"Phone", 5060},  // SIP's port: SIP itself
                                                 {"Web", 0}});
  // The five global services come first. SSH and Web match by name and add nothing, Admin is new
  // and has no id yet, and Phone, matched by its port 5060, is appended as SIP with SIP's id.
  EXPECT_EQ(Shown(converted), (std::vector<std::string>{"AMI*:5038", "SIP*:5060", "SSH*:22", "Web*:0",
                                                        "Provisioning*:8443", "Admin:8080", "SIP*:5060"}));
}

TEST_F(ConversionsTest, AContainersOwnServiceKeepsItsIdAndTakesTheRequestedPort) {
  std::string container = AddContainer("acme", "");
  SetContainerWhitelist(db_, container,
                        {{.Name = "Admin", .InternalPort = 8080}, {.Name = "Spare", .InternalPort = 9000}}, {});
  WhitelistServices stored = GetContainerWhitelist(db_, container).second;
  WhitelistServices converted = convertServices(db_, container, {{"Admin", 9090}, {"Spare", 0}});
  // Four global services and the container's own two make six, so Admin is at index 4 and Spare at
  // index 5.
  ASSERT_EQ(converted.size(), 6u);
  EXPECT_EQ(converted[4].UUID, stored[4].UUID);
  EXPECT_EQ(converted[4].InternalPort, 9090);
  EXPECT_EQ(converted[5].UUID, stored[5].UUID);
  // A requested port of 0 keeps the stored one: Spare stays at 9000, while Admin goes from 8080 to
  // 9090.
  EXPECT_EQ(converted[5].InternalPort, 9000);
}

TEST_F(ConversionsTest, BadServicesAreRefused) {
  // Port 0 is refused only for a name that matches no stored service. Web and Spare above pass
  // with 0 because they have a stored entry to fall back on.
  EXPECT_EQ(ErrorOf([&] {
              convertServices(db_, CreateUUID(), {{"Nothing", 0}});
            }),
            "Whitelist service Nothing is defined with port=0");
  EXPECT_EQ(ErrorOf([&] {
              // 70000 is above 65535, the highest port there is.
              convertServices(db_, CreateUUID(), {{"Huge", 70000}});
            }),
            "Invalid internal port number 70000");
  EXPECT_EQ(ErrorOf([&] {
              convertServices(db_, CreateUUID(), {{"Negative", -22}});
            }),
            "Invalid internal port number -22");
}

TEST_F(ConversionsTest, EntriesFlagTheServicesTheyNameAndUnknownNamesAreDropped) {
  WhitelistServices services = convertServices(db_, CreateUUID(), {{"Admin", 8080}});
  Whitelist converted = convertWhitelist(
      {{"198.51.100.7", "office", {"SSH", "Admin", "Nonsense"}}, {"203.0.113.0/24", "", {"Web"}}}, services);
  ASSERT_EQ(converted.size(), 2u);
  EXPECT_EQ(converted[0].Address, "198.51.100.7");
  EXPECT_EQ(converted[0].Description, "office");
  // The empty id marks an entry that is not stored yet.
  EXPECT_EQ(converted[0].UUID, "");
  // AMI, SIP, SSH, Web, Admin.
  EXPECT_EQ(converted[0].Enabled, (std::vector<bool>{false, false, true, false, true}));
  EXPECT_EQ(converted[1].Enabled, (std::vector<bool>{false, false, false, true, false}));
}

TEST_F(ConversionsTest, BadEntriesAreRefused) {
  // Even an empty request yields the global services, so SSH and SIP can be found in the cases
  // below.
  WhitelistServices services = convertServices(db_, CreateUUID(), {});
  struct Case {
    std::vector<whitelist_item_type> whitelist;
    std::string error;
  };
  // An unknown name is an error once no other name is left for the address. A repeated address is
  // refused even when its services differ; the two entries are not merged.
  for (const Case& c : std::vector<Case>{
           {{{"198.51.100.7", "", {"Nonsense"}}}, "No services enabled for 198.51.100.7"},
           {{{"198.51.100.7 -j ACCEPT", "", {"SSH"}}}, "Invalid IP Address 198.51.100.7 -j ACCEPT"},
           {{{"2001:db8::1", "", {"SSH"}}}, "Invalid IP Address 2001:db8::1"},
           {{{"10.0.0.1", "", {"SSH"}}, {"10.0.0.1", "", {"SIP"}}}, "Duplicate IP Address 10.0.0.1"},
       }) {
    EXPECT_EQ(ErrorOf([&] { convertWhitelist(c.whitelist, services); }), c.error);
  }
}

TEST(RequestedAccess, FlagsBecomeTheTrimmedNamesOfTheirServices) {
  WhitelistServices services{{.Name = " SSH "}, {.Name = ""}, {.Name = "Admin", .InternalPort = 8080}};
  std::vector<service_pair_type> pairs = RequestedServices(services);
  // The service without a name keeps its place, so the pairs have the same positions as the
  // services.
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].Name, "SSH");
  EXPECT_EQ(pairs[2].Port, 8080);

  Whitelist whitelist{{.Description = "office", .Address = "198.51.100.7", .Enabled = {true, true, true}},
                      {.Address = "198.51.100.8", .Enabled = {false, false}},
                      {.Address = "198.51.100.9"}};
  std::vector<whitelist_item_type> items = RequestedWhitelist(whitelist, services);
  ASSERT_EQ(items.size(), 3u);
  // Three flags are set but two names come out, because the service without a name is left out.
  EXPECT_EQ(items[0].Services, (std::vector<std::string>{"SSH", "Admin"}));
  EXPECT_EQ(items[0].Description, "office");
  EXPECT_TRUE(items[1].Services.empty());
  // Missing flags count as not set, so an entry with a short or empty list is taken.
  EXPECT_TRUE(items[2].Services.empty());

  // The fourth flag is set but there are three services, so it has no name to become. That is
  // refused rather than dropped.
  whitelist.push_back({.Address = "198.51.100.10", .Enabled = {false, false, false, true}});
  EXPECT_EQ(ErrorOf([&] { RequestedWhitelist(whitelist, services); }),
            "Whitelist entry 198.51.100.10 enables more services than there are");
}

}  // namespace
}  // namespace kx::test
