// Creating a tenant: the host commands in order, the notifications and
// events, the stored record and edge, and the refusals that leave nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "store/events.h"
#include "store/plans.h"
#include "support/raised.h"
#include "tenants/tenants_fixture.h"

namespace kx::test {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(TenantsTest, CreationRunsItsHostCommandsInOrderAndReportsTheTenant) {
  // Calls() is compared below as one whole list, so a command recorded before this point would
  // already break the match.
  sim_.ClearCalls();
  CreateContainerParams params = Acme();
  params.Diskspace = 10.9;  // cut to whole gigabytes
  std::string id = tenants_.CreateContainer(params).id;
  // The host work runs as a task that CreateContainer does not wait for: it hands back the id, and
  // a later failure arrives as a notification. Everything below looks at that task's results, so
  // it has to come after Drain.
  Drain();

  const Args kSerialProbe{"/usr/bin/lxc", "exec", "acme", "--", "/bin/cat", "/etc/vorn/serial"};
  // This probe is expected twice, once ahead of the clean and upgrade and once ahead of the
  // package install.
  const Args kIsCentOS{"lxc", "exec", "acme", "--", "sh", "-c", "[ -d /etc/yum ] && echo 1"};
  // Both the order and the number of commands count here. The image list is read before init, so
  // an image the host doesn't have is refused before a container exists. The container's address
  // is read before the Apache reload and the firewall restore, which need it. The serial is read
  // before set-system-name, because without a name in the request the serial becomes the name.
  EXPECT_EQ(Calls(),
            (std::vector<Args>{
                // The image is one the host lists.
                {"/usr/bin/lxc", "image", "list", "--format", "json"},
                {"/usr/sbin/vorn-lxc", "init", "pbx", "acme", "--cpu", "1.0", "--hd", "10GiB", "--mem", "2048MiB"},
                {"/usr/sbin/vorn-lxc", "start", "acme"},
                {"/usr/sbin/vorn-lxc", "config", "acme"},
                {"/usr/bin/lxc", "list", "--format", "json", "acme"},
                {"/bin/hostname", "-f"},
                {"/bin/systemctl", "reload", "apache2"},
                {"/usr/bin/env", "iptables-save"},
                {"/usr/bin/env", "iptables-restore"},
                {"/usr/bin/lxc", "exec", "acme", "--", "/bin/cat", "/etc/vorn/vorn-version"},
                {"/usr/bin/lxc", "exec", "acme", "--", "/usr/bin/mysql", "zarocore", "-BNe",
                 "select count(1) from zaro_extensions"},
                kIsCentOS,
                {"lxc", "exec", "acme", "--", "yum", "clean", "all"},
                {"lxc", "exec", "acme", "--", "yum", "upgrade", "-y"},
                kIsCentOS,
                {"/usr/bin/lxc", "exec", "acme", "--", "/usr/bin/yum", "-y", "install", "frontdesk"},
                kSerialProbe,
                {"/usr/sbin/vorn-lxc", "start", "acme"},
                {"/usr/bin/lxc", "exec", "acme", "--", "/usr/bin/orvil", "set-system-name", "V7654321"},
            }));

  // App installs show up further down as stored events; they add no notification to these two.
  EXPECT_EQ(notifications_.Events(), (std::vector<std::string>{"creating-container", "container-created"}));
  Notification creating = notifications_.First("creating-container");
  // The task id is not known in advance. It is taken from the first notification and then required
  // in the second, which ties both to the same task.
  int64_t task_id = creating.data.at("task_id").get<int64_t>();
  EXPECT_EQ(creating.user, owner_);
  EXPECT_EQ(creating.data, (Json{{"task_id", task_id}, {"name", "acme"}, {"owner", alice_}, {"limit_name", ""}}));
  Notification created = notifications_.First("container-created");
  EXPECT_EQ(created.user, owner_);
  // No plan and no system name were asked for, so resource_plan stays empty and system_name
  // repeats the serial. The two app names form a JSON array, because plain strings, unlike pairs,
  // do not make an object.
  EXPECT_EQ(created.data, (Json{{"task_id", task_id},
                                {"uuid", id},
                                {"name", "acme"},
                                {"owner", alice_},
                                {"resource_plan", ""},
                                {"status", "running"},
                                {"system_name", "V7654321"},
                                {"extensions", 12},
                                {"version", "5.2.1"},
                                {"serial", "V7654321"},
                                {"displayname", "alice"},
                                {"apps", {"extensions", "frontdesk"}}}));

  Container stored = Stored(id);
  EXPECT_EQ(stored.status, "running");
  EXPECT_EQ(stored.reseller_id, alice_);
  EXPECT_EQ(stored.ip4_address, "10.99.0.10");
  EXPECT_EQ(stored.system_name, "V7654321");
  EXPECT_EQ(stored.serial_number, "V7654321");
  EXPECT_EQ(stored.version_number, "5.2.1");
  EXPECT_EQ(stored.extensions, 12);
  // The cut happens before both uses of the size: 10.9 became "10GiB" in the init command and is
  // stored as 10.
  EXPECT_DOUBLE_EQ(stored.diskspace, 10);
  EXPECT_EQ(stored.company_name, "Acme Ltd");
  EXPECT_EQ(stored.apps.at("frontdesk").max, 5);
  EXPECT_TRUE(stored.apps.at("frontdesk").active);
  EXPECT_TRUE(stored.apps.at("extensions").active);
  // The extensions app is active in the record but has no package of its own, so frontdesk is the
  // one package installed.
  EXPECT_EQ(sim_.State()["containers"]["acme"]["packages"], Json::array({"frontdesk"}));

  std::vector<StoredEvent> events = StoredEvents();
  // Three events are one for the tenant and one for each of its two apps. ASSERT stops the test
  // here, since the lines below index into the list.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "container-created");
  // Event data is stored as text, so the expected object goes through JSONEncode before the two
  // are compared.
  EXPECT_EQ(events[0].data, JSONEncode(Json{{"limit_name", ""}, {"name", "acme"}, {"owner", alice_}, {"uuid", id}}));
  for (int i : {1, 2}) {
    EXPECT_EQ(events[i].type, "app-installed");
    EXPECT_EQ(events[i].user, owner_);
    EXPECT_EQ(events[i].remote_address, kRemote);
  }
  // Joining both texts leaves open which app is reported first.
  EXPECT_TRUE(Has(events[1].data + events[2].data, "\"app\":\"extensions\""));
  EXPECT_TRUE(Has(events[1].data + events[2].data, "\"app\":\"frontdesk\""));

  // The site proxies to the container's address for the office only.
  std::string site = ReadBinFile(dir_ / "etc/apache2/sites-available/container-acme.conf");
  EXPECT_TRUE(Has(site, "ProxyPass \"/\" \"http://10.99.0.10/\"")) << site;
  // The newline in the searched text makes sure that the line ends after this one address.
  EXPECT_TRUE(Has(site, "Require ip 198.51.100.7\n")) << site;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "etc/apache2/sites-enabled/container-acme.conf"));
  // SSH and Admin are forwarded from the first two external ports.
  std::string kernel = Kernel();
  EXPECT_TRUE(Has(kernel, "-A kx-nat -p tcp -m tcp --dport 10000 -j DNAT --to-destination 10.99.0.10:22\n"));
  EXPECT_TRUE(Has(kernel, "-A kx-nat -p tcp -m tcp --dport 10001 -j DNAT --to-destination 10.99.0.10:8080\n"));
  // Destination NAT comes before the forward chain, so this rule sees the container's port 22 and
  // not the external port 10000.
  EXPECT_TRUE(Has(kernel, "-A kx-forward-acme -p tcp -m tcp --dport 22 -s 198.51.100.7 -j ACCEPT\n"));
  // The rules are also written to the file, so they are checked there as well as in the simulated
  // kernel.
  EXPECT_TRUE(Has(ReadBinFile(dir_ / "etc/iptables/rules.v4"), "--to-destination 10.99.0.10:22\n"));
}

TEST_F(TenantsTest, TheContainerIsUpgradedOnceBeforeItsFirstAddOnAndOnlyThen) {
  struct Case {
    const char* name;
    std::map<std::string, int64_t> apps;
    // How often the container is upgraded, however many add-ons follow: "addons" installs three
    // packages after 1 upgrade, "base" needs none, and "webdialer" is upgraded once although it
    // brings no package.
    int upgrades;
    Json packages;
  };
  for (const Case& c : std::vector<Case>{
           {"base", {{"extensions", -1}, {"osl-basic", 0}}, 0, Json::array()},
           {"addons",
            {{"extensions", -1}, {"callvista", 3}, {"performance", 2}, {"frontdesk", 1}},
            1,
            Json::array({"callvista", "frontdesk", "performance"})},
           {"webdialer", {{"webdialer", 4}, {"nonsense", 9}}, 1, Json::array()},
       }) {
    SCOPED_TRACE(c.name);
    CreateContainerParams params = Acme();
    params.Name = c.name;
    params.Apps = c.apps;
    // All cases share one fixture. Without clearing, First() would find the notification of an
    // earlier case, and the search for the upgrade would run through old calls.
    sim_.ClearCalls();
    notifications_.Clear();
    std::string id = Created(params);

    Json container = sim_.State()["containers"][c.name];
    EXPECT_EQ(container["upgrades"], c.upgrades);
    Json packages = container["packages"];
    // The order of the installs is not part of this check, so the names are sorted to match the
    // expected lists, which are written alphabetically.
    std::sort(packages.begin(), packages.end());
    EXPECT_EQ(packages, c.packages);
    // The upgrade comes before every package.
    std::vector<Args> calls = Calls();
    auto upgrade = std::find(calls.begin(), calls.end(), Args{"lxc", "exec", c.name, "--", "yum", "upgrade", "-y"});
    // In "/usr/bin/lxc exec NAME -- /usr/bin/yum -y install PACKAGE" the word "install" is
    // argument 6, counted from 0. The size check keeps shorter commands from being read past their
    // end.
    auto install = std::find_if(calls.begin(), calls.end(),
                                [](const Args& call) { return call.size() > 6 && call[6] == "install"; });
    // A case without packages passes at once. Otherwise the upgrade must stand earlier in the
    // list, and an upgrade that never ran fails too, because end() is not before the install.
    EXPECT_TRUE(install == calls.end() || upgrade < install);
    // Every catalogue key is enabled; others are only listed back.
    Container stored = Stored(id);
    for (const auto& [key, max] : c.apps) {
      EXPECT_EQ(stored.apps.contains(key), apps_.Find(key) != nullptr) << key;
      if (apps_.Find(key)) {
        EXPECT_EQ(stored.apps.at(key).max, max) << key;
      }
    }
    // The notification counts each requested key, known or not, so it can name more apps than the
    // record holds.
    EXPECT_EQ(notifications_.First("container-created").data.at("apps").size(), c.apps.size());
  }
}

TEST_F(TenantsTest, ASystemNameGivenIsSetInsideThePbxAndStored) {
  CreateContainerParams params = Acme();
  params.SystemName = "Acme PBX";
  std::string id = Created(params);
  EXPECT_EQ(sim_.State()["containers"]["acme"]["system_name"], "Acme PBX");
  EXPECT_EQ(Stored(id).system_name, "Acme PBX");
  // A given name does not replace the serial: the container is still asked for it and it is stored
  // beside the name.
  EXPECT_EQ(Stored(id).serial_number, "V7654321");
  EXPECT_EQ(notifications_.First("container-created").data.at("system_name"), "Acme PBX");
}

TEST_F(TenantsTest, AnEmptySystemNameBecomesTheSerialInsideThePbxAndInTheStore) {
  // The image brings a name of its own, so a creation that set nothing would leave "factory" in
  // the container and fail the check.
  sim_.Set("images.0.sim.system_name", "factory");
  std::string id = Created(Acme());
  EXPECT_EQ(sim_.State()["containers"]["acme"]["system_name"], "V7654321");
  EXPECT_EQ(Stored(id).system_name, "V7654321");
}

TEST_F(TenantsTest, ACreationOnAPlanNamesThePlan) {
  ResourcePlan plan{.Name = "Small", .Diskspace = 8, .Memory = 1, .CPU = 0.5};
  ASSERT_TRUE(SetResourcePlans(db_, owner_, {plan}));
  // The plan was stored without an id in the literal above, so the id has to be read back from the
  // store.
  std::string plan_id = ListResourcePlans(db_, owner_).front().plan.UUID;
  CreateContainerParams params = Acme();
  params.ResourcePlan = plan_id;
  std::string id = Created(params);
  // The size is the plan's 8. The record refers to the plan by id, while the notifications carry
  // its name.
  EXPECT_DOUBLE_EQ(Stored(id).diskspace, 8);
  EXPECT_EQ(Stored(id).resource_plan_id, plan_id);
  EXPECT_EQ(notifications_.First("creating-container").data.at("limit_name"), "Small");
  EXPECT_EQ(notifications_.First("container-created").data.at("resource_plan"), "Small");
}

// Whatever CreateContainer refuses leaves no record, no task and nothing on
// the host.
TEST_F(TenantsTest, RefusedCreationsLeaveNothingBehind) {
  struct Case {
    const char* name;
    // Spoils one thing in an otherwise valid Acme() request, so the error can be put down to that
    // one change.
    std::function<void(CreateContainerParams&)> change;
    std::string error;
  };
  // Each row gives the exact message. A port of 0 has its own text, while 65536, one above the
  // highest TCP port, is reported as an invalid number. Performance is refused here on its own but
  // accepted in the add-on test above, where callvista is requested with it.
  std::vector<Case> cases{
      {"empty image", [](auto& p) { p.Image = ""; }, "Image name cannot be empty"},
      {"option as image", [](auto& p) { p.Image = "--privileged"; }, "Image name cannot begin with -"},
      // LXD would fetch these; only what the host lists is taken.
      {"unknown image", [](auto& p) { p.Image = "nonsense"; }, "Image nonsense is not available"},
      {"remote image", [](auto& p) { p.Image = "images:debian/12"; }, "Image images:debian/12 is not available"},
      {"image alias in another case", [](auto& p) { p.Image = "PBX"; }, "Image PBX is not available"},
      // The firewall's chain for it would be longer than the rule loader takes.
      {"name too long for a chain", [](auto& p) { p.Name = "acme-telecom-berlin"; },
       "Tenant name must be less than 18 characters long"},
      {"performance alone",
       [](auto& p) {
         p.Apps = {{"performance", 1}};
       },
       "Performance requires Callvista to be installed."},
      {"bad name", [](auto& p) { p.Name = "acme;reboot"; },
       "Tenant hostname is invalid. <br/>Hostname can contain only letters and digits and must start with a letter"},
      {"over capacity", [](auto& p) { p.CPU = 9; }, "Cannot allocate tenant. Not enough free CPU available"},
      {"huge disk", [](auto& p) { p.Diskspace = 1e300; },
       "Cannot allocate tenant. Not enough free disk space available"},
      {"unknown plan", [](auto& p) { p.ResourcePlan = "nonsense"; }, "Resource plan invalid"},
      {"service without port",
       [](auto& p) {
         p.Services = {{"Admin", 0}};
       },
       "Whitelist service Admin is defined with port=0"},
      {"service port too big",
       [](auto& p) {
         p.Services = {{"Admin", 65536}};
       },
       "Invalid internal port number 65536"},
      {"address with rule text",
       [](auto& p) {
         p.Whitelist = {{"198.51.100.7 -j ACCEPT", "", {"SSH"}}};
       },
       "Invalid IP Address 198.51.100.7 -j ACCEPT"},
      {"entry reaching nothing",
       [](auto& p) {
         p.Whitelist = {{"198.51.100.7", "", {"Telnet"}}};
       },
       "No services enabled for 198.51.100.7"},
  };
  sim_.ClearCalls();
  for (const Case& c : cases) {
    CreateContainerParams params = Acme();
    c.change(params);
    EXPECT_EQ(ErrorOf([&] { tenants_.CreateContainer(params); }), c.error) << c.name;
  }
  // The setting stays empty from here on, so this case follows the table; ahead of it, each row
  // would have had a second reason to be refused.
  SetSetting(db_, "interface", "");
  EXPECT_EQ(ErrorOf([&] { tenants_.CreateContainer(Acme()); }),
            "External Interface must be defined in Settings dialog");
  // A task started by mistake would get its chance to run here, so the counts below would show
  // what it left.
  Drain();
  EXPECT_EQ(Count("containers"), 0);
  EXPECT_EQ(Count("container_details"), 0);
  EXPECT_EQ(Count("container_whitelists"), 0);
  EXPECT_TRUE(notifications_.List().empty());
  // The image checks read the host's image list; nothing else ran.
  for (const Args& call : Calls()) EXPECT_EQ(call, (Args{"/usr/bin/lxc", "image", "list", "--format", "json"}));
}

// The WebSocket form of the whitelist: a flag list longer than the services
// is refused before anything reaches CreateContainer.
TEST_F(TenantsTest, AnEnabledListLongerThanTheServicesIsRefused) {
  WhitelistServices services{{.Name = "SSH", .InternalPort = 22}};
  // Flags match services by position: the first true enables SSH, the second has no service to
  // stand for.
  Whitelist whitelist{{.Address = "198.51.100.7", .Enabled = {true, true}}};
  EXPECT_EQ(ErrorOf([&] {
              CreateContainerParams params = Acme();
              params.Services = RequestedServices(services);
              params.Whitelist = RequestedWhitelist(whitelist, services);
              tenants_.CreateContainer(params);
            }),
            "Whitelist entry 198.51.100.7 enables more services than there are");
  EXPECT_EQ(Count("containers"), 0);
}

// A container whose address is not a plain IPv4 address (LXD said so, or
// somebody inside it arranged it) never reaches the rules or the site.
TEST_F(TenantsTest, AnAddressThatIsNoPlainIPv4AddressFailsTheCreation) {
  // The simulated container reports this text as its address. It begins with a valid address, so a
  // check of the start alone would let the rest into a firewall rule.
  sim_.Set("images.0.sim.ipv4", "10.99.0.10 -j ACCEPT");
  // No error is raised here, because the address is known only once the container has started. The
  // refusal comes from the task, as an "error" notification.
  tenants_.CreateContainer(Acme());
  Drain();
  EXPECT_EQ(notifications_.First("error").data.at("reason"), "Invalid IP Address 10.99.0.10 -j ACCEPT");
  EXPECT_EQ(Count("containers"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "etc/apache2/sites-available/container-acme.conf"));
  EXPECT_FALSE(Has(Kernel(), "10.99.0.10"));
  // The container had been created and started by then, so its absence shows that the failed task
  // took it away again.
  EXPECT_FALSE(sim_.State()["containers"].contains("acme"));
}

// Apache matches host names regardless of case: a second "acme" in other
// letters would take over the first one's site.
TEST_F(TenantsTest, ANameThatDiffersOnlyInCaseIsRefusedAndTheFirstKeepsItsSite) {
  Created(Acme());
  // Kept to compare at the end: the refused creations must not rewrite a single byte of the first
  // tenant's site.
  std::string site = ReadBinFile(dir_ / "etc/apache2/sites-available/container-acme.conf");
  for (const char* name : {"ACME", "Acme", "acme"}) {
    CreateContainerParams params = Acme();
    params.Name = name;
    // The second tenant belongs to another reseller, which shows that names are unique across the
    // whole host and not per owner.
    params.Owner = bob_;
    EXPECT_EQ(ErrorOf([&] { tenants_.CreateContainer(params); }), fmt::format("Tenant name {} is already taken", name));
  }
  Drain();
  EXPECT_EQ(Count("containers"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "etc/apache2/sites-available/container-ACME.conf"));
  EXPECT_EQ(ReadBinFile(dir_ / "etc/apache2/sites-available/container-acme.conf"), site);
  EXPECT_FALSE(sim_.State()["containers"].contains("ACME"));
}

}  // namespace
}  // namespace kx::test
