// Whatever a tenant's operator sends, in its hostile forms, through the
// creation both protocols call. What the creation takes is stored and
// written into the host's edge; the host's real Apache and iptables must
// then take the whole configuration, the other tenant's site and rules
// among it.
//
// Of a tenant's fields only the name (site file, host name, firewall
// chain), the services' ports (accept rules) and the whitelist's addresses
// (the site's access list, accept rules) reach a site or a rule. The system
// name goes into the PBX only, the contact data and the services' names stay
// in the store, and the image goes to LXD only (and only one the host lists:
// create_test.cc); DID patterns reach the dial plan, which the proxy's
// own tests hold. The container's address comes from LXD, not from the
// operator; a container without one is in the table all the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/raised.h"
#include "support/real_edge.h"
#include "tenants/tenants_fixture.h"

namespace kx::test {
namespace {

using Change = std::function<void(CreateContainerParams&)>;

Change Address(const std::string& address) {
  return [address](CreateContainerParams& p) { p.Whitelist = {{address, "", {"SSH", "Web", "Admin"}}}; };
}

Change Port(int port) {
  return [port](CreateContainerParams& p) { p.Services = {{"SSH", 22}, {"Admin", port}}; };
}

Change Name(const std::string& name) {
  return [name](CreateContainerParams& p) { p.Name = name; };
}

// The least a tenant may hold, so that the host has room for all of them.
CreateContainerParams Small(CreateContainerParams params, const std::string& name) {
  params.Name = name;
  params.Diskspace = 4;
  params.Memory = 0.5;
  params.CPU = 0.1;
  return params;
}

TEST_F(TenantsTest, NoValueATenantSendsMakesTheHostsApacheOrFirewallRefuseItsConfiguration) {
  if (std::string why = ApacheCheckUnavailable(); !why.empty()) GTEST_SKIP() << why;
  NetworkNamespace network;
  if (!network.Created()) GTEST_SKIP() << "no network namespace: " << network.Failure();

  // bob's tenant, the one nobody else may disturb.
  CreateContainerParams bob = Small(Acme(), "acme");
  bob.Owner = bob_;
  Created(bob);

  struct Case {
    const char* name;
    Change change;
    std::string error;  // empty: taken
  };
  const std::vector<Case> cases{
      {"bob's name in other letters", Name("ACME"), "Tenant name ACME is already taken"},
      {"name too long for a chain", Name("abcdefghijklmnopq1"), "Tenant name must be less than 18 characters long"},
      {"name with a path", Name("../../acme"),
       "Tenant hostname is invalid. <br/>Hostname can contain only letters and digits and must start with a letter"},
      {"name with a directive", Name("t\n\tServerAlias *"),
       "Tenant hostname is invalid. <br/>Hostname can contain only letters and digits and must start with a letter"},
      {"longest name", Name("abcdefghijklmnopq"), ""},
      {"prefix of 0", Address("10.0.0.0/0"), "Invalid IP Address 10.0.0.0/0"},
      {"prefix of 0 on a host", Address("198.51.100.7/0"), "Invalid IP Address 198.51.100.7/0"},
      {"mapped IPv6", Address("::ffff:198.51.100.7"), "Invalid IP Address ::ffff:198.51.100.7"},
      {"mapped IPv6 with prefix", Address("::ffff:198.51.100.7/128"), "Invalid IP Address ::ffff:198.51.100.7/128"},
      {"IPv6", Address("2001:db8::1"), "Invalid IP Address 2001:db8::1"},
      {"prefix too long", Address("198.51.100.7/33"), "Invalid IP Address 198.51.100.7/33"},
      {"directive after the address", Address("198.51.100.7\n\tRequire all granted"),
       "Invalid IP Address 198.51.100.7\n\tRequire all granted"},
      {"rule after the address", Address("198.51.100.7 -j ACCEPT"), "Invalid IP Address 198.51.100.7 -j ACCEPT"},
      {"everyone", Address("0.0.0.0/0"), ""},
      {"host bits set", Address("10.0.0.1/8"), ""},
      {"narrowest network", Address("198.51.100.7/32"), ""},
      {"widest network", Address("128.0.0.0/1"), ""},
      {"port 0", Port(0), "Whitelist service Admin is defined with port=0"},
      {"negative port", Port(-22), "Invalid internal port number -22"},
      {"port too big", Port(65536), "Invalid internal port number 65536"},
      {"port far too big", Port(1 << 30), "Invalid internal port number 1073741824"},
      {"highest port", Port(65535), ""},
  };
  int taken = 1;  // bob's
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    CreateContainerParams params = Small(Acme(), fmt::format("t{}", i));
    c.change(params);
    EXPECT_EQ(ErrorOf([&] { tenants_.CreateContainer(params); }), c.error.empty() ? "nothing raised" : c.error)
        << c.name;
    if (c.error.empty()) ++taken;
  }
  // And a container LXD gives no address.
  sim_.Set("images.0.sim.ipv4", "");
  Created(Small(Acme(), "dark"));
  Drain();
  EXPECT_EQ(Count("containers"), taken + 1);
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "etc/apache2/sites-enabled/container-dark.conf"));

  ProcessResult apache = CheckApache(dir_.Path());
  EXPECT_TRUE(apache.Succeeded()) << apache.err << apache.out;
  ProcessResult loaded = network.Restore(Kernel());
  EXPECT_TRUE(loaded.Succeeded()) << loaded.err << Kernel();
  // bob's tenant is served as before.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "etc/apache2/sites-enabled/container-acme.conf"));
  std::string site = ReadBinFile(dir_ / "etc/apache2/sites-available/container-acme.conf");
  EXPECT_NE(site.find("\tServerName acme."), std::string::npos) << site;
  EXPECT_NE(site.find("\t\t\tRequire ip 198.51.100.7\n"), std::string::npos) << site;
  EXPECT_NE(Kernel().find("-A kx-forward-acme -p tcp -m tcp --dport 22 -s 198.51.100.7 -j ACCEPT"),
            std::string::npos);
}

}  // namespace
}  // namespace kx::test
