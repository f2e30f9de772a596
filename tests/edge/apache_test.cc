// Apache sites written from the store under a test root, their links, the
// host web whitelist and the reload, with the host simulator standing in for
// "hostname" and "systemctl". The generated sites are also checked by the
// real Apache, in a private mount namespace where the test root's
// etc/apache2 stands in for /etc/apache2, so the machine's own stays
// untouched.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "edge/apache.h"
#include "edge/edge_store.h"
#include "support/host_simulator.h"
#include "store/access.h"
#include "store/containers.h"
#include "support/raised.h"
#include "support/real_edge.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

// The whole text is compared, so the order of lines counts too. Apache takes the first ProxyPass
// that matches, so the one for "/amiserv/ws" has to stand above the one for "/"; swapped,
// websocket requests would go to the plain web server. With both address lists empty there is no
// Location block.
TEST(ContainerVhost, AcmeSiteText) {
  container_vhost site{"pbx.example.com", "acme", "10.0.3.15", {}, {}};
  EXPECT_EQ(site.String(),
            "<VirtualHost *:80>\n"
            "\tServerName acme.pbx.example.com\n"
            "\tServerAlias acme\n"
            "\tRewriteEngine On\n"
            "\tRewriteCond %{HTTPS} !=on\n"
            "\tRewriteRule ^(.*) https://%{SERVER_NAME}$1 [R,L,QSA]\n"
            "</VirtualHost>\n"
            "<VirtualHost *:443>\n"
            "\tServerName acme.pbx.example.com\n"
            "\tServerAlias acme\n"
            "\tProxyPreserveHost On\n"
            "\tProxyPass \"/amiserv/ws\" \"ws://10.0.3.15:20000\"\n"
            "\tProxyPassReverse \"/amiserv/ws\" \"ws://10.0.3.15:20000\"\n"
            "\tProxyPass \"/\" \"http://10.0.3.15/\"\n"
            "\tProxyPassReverse \"/\" \"http://10.0.3.15/\"\n"
            "\tSSLEngine on\n"
            "\tSSLCertificateFile \"/etc/apache2/certs/pbx_cert.crt\"\n"
            "\tSSLCertificateKeyFile \"/etc/apache2/certs/pbx_key.key\"\n"
            "</VirtualHost>\n");
}

TEST(ContainerVhost, AccessBlockHoldsAllowedThenRefused) {
  // The first list ends up in "Require ip" and the second in "Require not ip", each as one line
  // with its addresses in the order given. The expected piece runs from ServerAlias to
  // ProxyPreserveHost, which only the port 443 host has, so the block is also shown to stand there
  // and not in the redirecting port 80 host.
  container_vhost site{"h", "acme", "10.0.3.15", {"198.51.100.7", "192.0.2.10"}, {"203.0.113.9"}};
  EXPECT_NE(site.String().find("\tServerAlias acme\n"
                               "\t<Location \"/\">\n"
                               "\t\t<RequireAny>\n"
                               "\t\t\tRequire ip 198.51.100.7 192.0.2.10\n"
                               "\t\t\tRequire not ip 203.0.113.9\n"
                               "\t\t</RequireAny>\n"
                               "\t</Location>\n"
                               "\tProxyPreserveHost On\n"),
            std::string::npos);
}

// Ties the edge writer to a store with tenants and to a test root whose commands the simulator
// answers. The members are built in the order they stand, so apache_ comes last: it is given the
// others.
class ApacheTest : public EdgeStoreTest {
 protected:
  ApacheTest() {
    // Links() lists sites-enabled and would throw if it were missing. The includes directory is
    // left out on purpose: its absence or its mode later shows whether the writer made it.
    for (const char* directory : {"etc/apache2/sites-available", "etc/apache2/sites-enabled"}) {
      fs::create_directories(dir_ / directory);
    }
    sim_.SetHostname("pbx.example.com");
  }

  // Reads the file in sites-available, not through the link, so a site can be read whether or not
  // it is enabled.
  std::string Site(const std::string& name) const {
    return ReadBinFile(dir_ / ("etc/apache2/sites-available/container-" + name + ".conf"));
  }
  // Gives each link as "name -> target" with the target as stored, unresolved, so a relative
  // target shows as such. The order is whatever the directory yields, so tests with several links
  // sort first. An entry that is no symbolic link makes read_symlink throw and fails the test.
  std::vector<std::string> Links() const {
    std::vector<std::string> links;
    for (const auto& entry : fs::directory_iterator(dir_ / "etc/apache2/sites-enabled")) {
      links.push_back(entry.path().filename().string() + " -> " + fs::read_symlink(entry.path()).string());
    }
    return links;
  }
  // The result is dereferenced unchecked, so the id must be that of a stored container.
  Container Record(const std::string& id) { return *FetchContainer(db_, apps_, id); }

  HostSimulator sim_{dir_.Path().string()};
  // The last flag is phony mode, off here; PhonyModeTouchesNothing builds its own Config with it
  // on.
  Config config_{"test", false, false};
  Util util_{config_, host_};
  System system_{util_, host_};
  Apps apps_;
  Apache apache_{config_, util_, host_, db_, apps_, system_};
};

TEST_F(ApacheTest, AccessBlockFollowsTheWebWhitelists) {
  struct Case {
    const char* name;  // also the tenant's
    std::vector<std::string> container_web;
    std::vector<std::string> host_web;
    bool restricted;  // the site has an access block
  };
  for (const Case& c : std::vector<Case>{
           {"none", {}, {"192.0.2.10"}, false},
           {"listed", {"198.51.100.7", "203.0.113.0/24"}, {"192.0.2.10", "192.0.2.11"}, true},
           {"open", {"198.51.100.7", "0.0.0.0/0"}, {"192.0.2.10"}, false},
           {"zero", {"0.0.0.0"}, {}, false},
       }) {
    // Each case adds its tenant to the same store and root; the name is part of the file name, so
    // no case overwrites the site of another.
    std::string id = AddTenant(c.name, "10.0.3.15");
    for (const std::string& address : c.container_web) Allow(id, address, {"Web", "SSH"});
    // An address allowed for SSH alone must not count as a web address. In the case "none" it
    // would otherwise bring up an access block.
    Allow(id, "198.51.100.99", {"SSH"});
    Container record = Record(id);
    // The host's list is passed in directly, so the host_services table plays no part here.
    apache_.generate_vhost("pbx.example.com", record, c.host_web);
    std::string site = Site(record.name);
    EXPECT_EQ(site.find("\t<Location \"/\">\n") != std::string::npos, c.restricted) << c.name;
    if (!c.restricted) continue;
    // The container's addresses in the order the store gives them, then the host's.
    std::vector<std::string> allowed = ContainerWebAddresses(db_, id);
    // The expected line below is built from the same store function the site may rely on, so this
    // count is what shows that the SSH-only address is not in it: two for "listed", not three.
    EXPECT_EQ(allowed.size(), c.container_web.size());
    allowed.insert(allowed.end(), c.host_web.begin(), c.host_web.end());
    // The tabs and the line end are part of the search, so the line must hold exactly these
    // addresses: for "listed" the container's two, then the host's two.
    EXPECT_NE(site.find(fmt::format("\t\t\tRequire ip {}\n", fmt::join(allowed, " "))), std::string::npos) << site;
  }
}

TEST_F(ApacheTest, GeneratingTwiceGivesOneFileAndOneLink) {
  std::string id = AddTenant("acme", "10.0.3.15");
  apache_.GenerateVirtualHost(id);
  std::string first = Site("acme");
  // The second run meets a file and a link that exist already; it must neither fail on them nor
  // append to the file.
  apache_.GenerateVirtualHost(id);
  EXPECT_EQ(Site("acme"), first);
  EXPECT_EQ(first, (container_vhost{"pbx.example.com", "acme", "10.0.3.15", {}, {}}.String()));
  EXPECT_EQ(Links(), std::vector<std::string>{"container-acme.conf -> ../sites-available/container-acme.conf"});
  struct stat file {};
  ASSERT_EQ(::stat((dir_ / "etc/apache2/sites-available/container-acme.conf").c_str(), &file), 0);
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
  // that st_mode also carries.
  EXPECT_EQ(file.st_mode & 07777, 0644u);
}

TEST_F(ApacheTest, GenerateVirtualHostsWritesEveryTenantAndSkipsUnknownIds) {
  AddTenant("acme", "10.0.3.15");
  AddTenant("beta", "10.0.3.16");
  // An id that is not in the store raises nothing and leaves no link.
  apache_.GenerateVirtualHost("no-such-id");
  EXPECT_EQ(Links(), std::vector<std::string>{});
  apache_.GenerateVirtualHosts();
  std::vector<std::string> links = Links();
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::string>{"container-acme.conf -> ../sites-available/container-acme.conf",
                                             "container-beta.conf -> ../sites-available/container-beta.conf"}));
  // Each site must carry its own tenant's address, not that of the tenant written before it.
  EXPECT_NE(Site("beta").find("http://10.0.3.16/"), std::string::npos);
}

// The ServerName is the container's name, a dot and the host name; with an empty host name "acme"
// becomes "acme.", and the site is still written.
TEST_F(ApacheTest, MissingHostNameLeavesTheContainerNameAndADot) {
  sim_.SetHostname("");
  apache_.GenerateVirtualHost(AddTenant("acme", "10.0.3.15"));
  EXPECT_NE(Site("acme").find("\tServerName acme.\n"), std::string::npos);
}

TEST_F(ApacheTest, RemovingTakesLinkAndFileAndMissingOnesAreNoError) {
  // Nothing has been generated yet, so both the link and the file are missing here. At the end of
  // the test DisableContainer likewise meets a link that is already gone.
  apache_.RemoveContainer("acme");
  apache_.GenerateVirtualHost(AddTenant("acme", "10.0.3.15"));
  apache_.RemoveContainer("acme");
  EXPECT_EQ(Links(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir_ / "etc/apache2/sites-available/container-acme.conf"));
  apache_.DisableContainer("acme");
}

// The name becomes part of a file name, where a slash would turn it into a path. Generating,
// removing and enabling each take a name, so each has to check it; the empty name is refused as
// well.
TEST_F(ApacheTest, NamesThatAreNoPlainContainerNamesAreRefusedBeforeWriting) {
  Container record;
  // The record is made by hand and never stored, so the refusal comes from the writer and not from
  // the store.
  record.name = "../../evil";
  EXPECT_EQ(ErrorOf([&] { apache_.generate_vhost("h", record, {}); }), "Invalid container name \"../../evil\"");
  EXPECT_EQ(ErrorOf([&] { apache_.RemoveContainer("a/b"); }), "Invalid container name \"a/b\"");
  EXPECT_EQ(ErrorOf([&] { apache_.EnableContainer(""); }), "Invalid container name \"\"");
  EXPECT_TRUE(fs::is_empty(dir_ / "etc/apache2/sites-available"));
}

TEST_F(ApacheTest, HostWhitelistFileFollowsTheWebEntries) {
  std::string file = dir_ / "etc/apache2/includes/000-vorn-whitelist.conf";
  // With no entries at all there is no file, rather than one with an empty block.
  apache_.GenerateHostWhitelist();
  EXPECT_FALSE(fs::exists(file));

  AddHostService("192.0.2.10", true, true);
  // This entry is for SSH only, so it must be missing from the file. Here each address has a
  // Require line of its own, while a container's site puts them all on one.
  AddHostService("192.0.2.11", true, false);
  AddHostService("198.51.100.0/24", false, true);
  apache_.GenerateHostWhitelist();
  EXPECT_EQ(ReadBinFile(file),
            "<Location \"/\">\n"
            "\t<RequireAny>\n"
            "\t\tRequire ip 192.0.2.10\n"
            "\t\tRequire ip 198.51.100.0/24\n"
            "\t</RequireAny>\n"
            "</Location>\n");
  struct stat written {};
  ASSERT_EQ(::stat(file.c_str(), &written), 0);
  EXPECT_EQ(written.st_mode & 07777, 0644u);
  // Apache, running as another user, must be able to enter the directory
  // (as far as the creation mask allows).
  struct stat includes {};
  ASSERT_EQ(::stat((dir_ / "etc/apache2/includes").c_str(), &includes), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 027, for example, the directory is expected to have 0755 & ~027 = 0750.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(includes.st_mode & 0777, 0755u & ~mask);

  // The entries stay but none is for the web any more. The file has to be removed, since one left
  // behind would go on admitting the earlier addresses.
  db_.begin([](Tx& tx) { tx.exec("update host_services set http = 0, https = 0"); });
  apache_.GenerateHostWhitelist();
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ApacheTest, ApplyReloadsApacheAndRaisesItsFailure) {
  apache_.Apply();
  EXPECT_EQ(sim_.CommandLines().back(), (std::vector<std::string>{"/bin/systemctl", "reload", "apache2"}));
  // From here the simulated reload exits with 1, and its error text must come out unchanged as the
  // raised error.
  sim_.Fail({"systemctl", "reload"}, "", "apache2.service is not active", 1);
  EXPECT_EQ(ErrorOf([&] { apache_.Apply(); }), "apache2.service is not active");
}

TEST_F(ApacheTest, PhonyModeTouchesNothing) {
  std::string id = AddTenant("acme", "10.0.3.15");
  AddHostService("192.0.2.10", false, true);
  // Forgets commands run while preparing, so that the empty list at the end speaks for the phony
  // calls alone.
  sim_.ClearCalls();
  Config phony("test", false, true);
  // Differs from apache_ only in its Config. The tenant and the web entry above give each call
  // something it would otherwise write.
  Apache apache(phony, util_, host_, db_, apps_, system_);
  apache.GenerateVirtualHost(id);
  apache.GenerateVirtualHosts();
  apache.generate_vhost("h", Record(id), {});
  apache.EnableContainer("acme");
  apache.GenerateHostWhitelist();
  apache.Apply();
  apache.RemoveContainer("acme");
  EXPECT_TRUE(fs::is_empty(dir_ / "etc/apache2/sites-available"));
  EXPECT_TRUE(fs::is_empty(dir_ / "etc/apache2/sites-enabled"));
  EXPECT_FALSE(fs::exists(dir_ / "etc/apache2/includes"));
  EXPECT_TRUE(sim_.CommandLines().empty());
}

// Apache refuses a proxy target without a host ("ProxyPass URL must be
// absolute!"), and with it the host's whole configuration.
TEST_F(ApacheTest, ATenantWithoutAnAddressHasNoEnabledSiteUntilItHasOne) {
  std::string id = AddTenant("acme", "10.0.3.15");
  apache_.GenerateVirtualHost(id);
  // The site is enabled by now, so generating again must take the existing link away; merely
  // skipping the tenant would leave the old site in force.
  SetContainerAddress(db_, id, "");
  apache_.GenerateVirtualHost(id);
  EXPECT_EQ(Links(), std::vector<std::string>{});
  // Generating all sites must not bring the link back either.
  apache_.GenerateVirtualHosts();
  EXPECT_EQ(Links(), std::vector<std::string>{});
  SetContainerAddress(db_, id, "10.0.3.16");
  apache_.GenerateVirtualHost(id);
  EXPECT_EQ(Links(), std::vector<std::string>{"container-acme.conf -> ../sites-available/container-acme.conf"});
  EXPECT_NE(Site("acme").find("\"http://10.0.3.16/\""), std::string::npos);
}

TEST_F(ApacheTest, EveryGeneratedSitePassesApachesOwnCheck) {
  if (std::string why = ApacheCheckUnavailable(); !why.empty()) GTEST_SKIP() << why;

  // No address yet, and one stored before addresses were checked: neither
  // may reach a site.
  AddTenant("pending", "");
  // The line breaks in this address would end the ProxyPass line and add a second one whose target
  // has no host. The two links expected below show that the tenant gets no site.
  AddTenant("odd", "10.0.3.17\n\tProxyPass \"/\" \"http://\"");
  std::string open = AddTenant("open", "10.0.3.15");
  std::string listed = AddTenant("listed", "10.0.3.16");
  Allow(listed, "198.51.100.7", {"Web"});
  Allow(listed, "203.0.113.0/24", {"Web"});
  AddHostService("192.0.2.10", true, true);
  apache_.GenerateVirtualHosts();
  apache_.GenerateHostWhitelist();

  // Makes sure that an access block is among what Apache is about to check; without one the check
  // would say nothing about that form.
  ASSERT_NE(Site("listed").find("Require ip"), std::string::npos);
  std::vector<std::string> links = Links();
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::string>{"container-listed.conf -> ../sites-available/container-listed.conf",
                                             "container-open.conf -> ../sites-available/container-open.conf"}));

  ProcessResult check = CheckApache(dir_.Path());
  EXPECT_TRUE(check.Succeeded()) << check.err << check.out;
  // Apache prints its verdict on the error stream, also when the check succeeds.
  EXPECT_NE(check.err.find("Syntax OK"), std::string::npos) << check.err;
}

// A container the scan found is shown to the host's web whitelist alone,
// and to nobody without one, until an operator stores its owner or its
// access rules; Apache takes every form.
TEST_F(ApacheTest, AnAdoptedContainerAdmitsOnlyTheHostsWebWhitelistUntilAnOperatorUpdatesIt) {
  if (std::string why = ApacheCheckUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    // What an operator does to the container after the scan and before its site is written.
    std::function<void(const std::string& id)> operator_step;
    std::vector<std::string> host_web;
    std::string access;  // the site's access block; empty: none
  };
  auto nothing = [](const std::string&) {};
  // Only the beginning of the block, without its closing tags, and with the host's addresses in
  // the order the case gives them.
  const std::string host_only = "\t<Location \"/\">\n\t\t<RequireAny>\n\t\t\tRequire ip 192.0.2.10 192.0.2.0/28\n";
  for (const Case& c : std::vector<Case>{
           {"found", nothing, {"192.0.2.10", "192.0.2.0/28"}, host_only},
           {"hidden", nothing, {}, "\t<Location \"/\">\n\t\tRequire all denied\n\t</Location>\n"},
           {"owned", [&](const std::string& id) { SetContainerOwner(db_, id, "someone"); }, {"192.0.2.10"}, ""},
           {"ruled",
            [&](const std::string& id) {
              // This call stores the access rules as an operator would, if only empty ones; Allow
              // merely inserts rows. The site then lists the container's address first and the
              // host's after it, as for any other tenant.
              SetContainerWhitelist(db_, id, {}, {});
              Allow(id, "198.51.100.7", {"Web"});
            },
            {"192.0.2.10"},
            "\t\t\tRequire ip 198.51.100.7 192.0.2.10\n"},
       }) {
    // Made by the scan's own function and not by AddTenant, whose tenants have an open site as
    // long as they have no web addresses.
    std::string id = CreateContainerFromScan(db_, c.name, "", "", "running", "", 0, "10.0.3.20", 1, 1, 10);
    c.operator_step(id);
    // The record is read only now, so that it holds what the operator's step changed.
    apache_.generate_vhost("pbx.example.com", Record(id), c.host_web);
    std::string site = Site(c.name);
    if (c.access.empty()) {
      EXPECT_EQ(site.find("<Location"), std::string::npos) << c.name << "\n" << site;
    } else {
      EXPECT_NE(site.find(c.access), std::string::npos) << c.name << "\n" << site;
    }
  }

  // Runs once after the loop, when the root holds the files of all four cases.
  ProcessResult check = CheckApache(dir_.Path());
  EXPECT_TRUE(check.Succeeded()) << check.err << check.out;
}

// The host web whitelist reaches the host's own file and every restricted
// site: what its check takes, Apache takes.
TEST_F(ApacheTest, TheHostWebWhitelistTakesOnlyWhatApacheTakes) {
  if (std::string why = ApacheCheckUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Refused {
    std::string address;
    std::string error;
  };
  for (const Refused& c : std::vector<Refused>{
           {"0.0.0.0/0", "Address 0.0.0.0/0 is not allowed"},
           {"0.0.0.0/8", "Address 0.0.0.0/8 is not allowed"},
           {"10.0.0.0/0", "Invalid IP Address 10.0.0.0/0"},
           {"192.0.2.10/0", "Invalid IP Address 192.0.2.10/0"},
           {"::ffff:192.0.2.10", "Invalid IP Address ::ffff:192.0.2.10"},
           {"::ffff:192.0.2.10/128", "Invalid IP Address ::ffff:192.0.2.10/128"},
           {"192.0.2.10\n\tRequire all granted", "Invalid IP Address 192.0.2.10\n\tRequire all granted"},
       }) {
    EXPECT_EQ(ErrorOf([&] { SetHostServices(db_, {{.Address = c.address, .SSH = true, .Web = true}}); }), c.error);
  }
  // A refused list must not be stored in part.
  EXPECT_EQ(ListHostServices(db_).size(), 0u);

  SetHostServices(db_, {{.Address = "10.0.0.1/8", .Web = true},
                        {.Address = "192.0.2.10/32", .Web = true},
                        {.Address = "198.51.100.0/24", .SSH = true}});
  // The tenant needs a web address of its own, or its site would have no block for the host's
  // addresses to join.
  Allow(AddTenant("listed", "10.0.3.16"), "203.0.113.7", {"Web"});
  apache_.GenerateVirtualHosts();
  apache_.GenerateHostWhitelist();
  EXPECT_NE(Site("listed").find("\t\t\tRequire ip 203.0.113.7 10.0.0.1/8 192.0.2.10/32\n"), std::string::npos)
      << Site("listed");
  ProcessResult check = CheckApache(dir_.Path());
  EXPECT_TRUE(check.Succeeded()) << check.err << check.out;
}

}  // namespace
}  // namespace kx::test
