// A carrier's call reaching its tenant: the shipped Kamailio configuration
// (docs/kamailio/kamailio.cfg) on a loopback port, reading the dial plan the
// real daemon writes into a database of the test MariaDB, with two SIPp
// agents standing in for the tenants' PBXs and a third for the carrier. The
// daemon runs against the host simulator, whose kamcmd is replaced by one
// that reaches this Kamailio, so the daemon's own reloads are the ones that
// make the proxy follow its routes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/host.h"
#include "core/util.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/daemon.h"
#include "support/host_simulator.h"
#include "support/mariadb.h"
#include "support/operator_client.h"
#include "support/operator_session.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shipped configuration, in the source tree two levels above the
// simulator's folder (tests/sim).
const fs::path kConfiguration = fs::path(KX_SIM_DIR).parent_path().parent_path() / "docs/kamailio/kamailio.cfg";
const std::string kKamailio = "/usr/sbin/kamailio";
const std::string kKamcmd = "/usr/sbin/kamcmd";
// Installed with Kamailio's MySQL modules.
const std::string kKamailioTables = "/usr/share/kamailio/mysql/";

// A tenant's PBX: answers every INVITE, then takes the ACK and BYE that the
// proxy's record-route brings back through it.
constexpr const char* kTenantPbx = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="tenant PBX">
  <recv request="INVITE"/>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]PBX[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      [last_Record-Route:]
      Contact: <sip:[local_ip]:[local_port]>
      Content-Length: 0

    ]]>
  </send>
  <recv request="ACK"/>
  <recv request="BYE"/>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
</scenario>
)";

// The carrier: one call to the number given with -s, logging who took it,
// "answered by <address:port of the PBX>" or "rejected <status>". A call
// that is answered ends with ACK and BYE along the recorded route.
constexpr const char* kCarrier = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="carrier">
  <send retrans="500">
    <![CDATA[
      INVITE sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:carrier@[local_ip]:[local_port]>;tag=[pid]Carrier[call_number]
      To: <sip:[service]@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:carrier@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="404" optional="true" next="rejected">
    <action><log message="rejected 404"/></action>
  </recv>
  <recv response="503" optional="true" next="rejected">
    <action><log message="rejected 503"/></action>
  </recv>
  <recv response="200" rrs="true">
    <action>
      <ereg regexp="[0-9.]+:[0-9]+" search_in="hdr" header="Contact:" check_it="true" assign_to="pbx"/>
      <log message="answered by [$pbx]"/>
    </action>
  </recv>
  <send>
    <![CDATA[
      ACK [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:carrier@[local_ip]:[local_port]>;tag=[pid]Carrier[call_number]
      [last_To:]
      [routes]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <send retrans="500">
    <![CDATA[
      BYE [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:carrier@[local_ip]:[local_port]>;tag=[pid]Carrier[call_number]
      [last_To:]
      [routes]
      Call-ID: [call_id]
      CSeq: 2 BYE
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
  <nop next="end"/>
  <label id="rejected"/>
  <send>
    <![CDATA[
      ACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      [last_Via:]
      From: <sip:carrier@[local_ip]:[local_port]>;tag=[pid]Carrier[call_number]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <label id="end"/>
</scenario>
)";

in_addr Ipv4(const std::string& address) {
  in_addr parsed{};
  ::inet_pton(AF_INET, address.c_str(), &parsed);
  return parsed;
}

uint16_t FreeUdpPort(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr = Ipv4(address);
  socklen_t size = sizeof where;
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&where), size) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("no free UDP port on " + address);
  return ntohs(where.sin_port);
}

// Whether some process has a UDP socket bound to the address and port, as
// the kernel lists them ("0200007F:3AFB" for 127.0.0.2:15099).
bool UdpBound(const std::string& address, uint16_t port) {
  std::string local = fmt::format(" {:08X}:{:04X} ", Ipv4(address).s_addr, port);
  return Contains(ReadBinFile("/proc/net/udp"), local);
}

// Waits (bounded) until the condition holds; whether it did.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// A program running beside the test, in a process group of its own, its
// output in a file; stopped with the object.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
        std::string log)
      : log_(std::move(log)) {
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry; ++entry) {
      std::string text = *entry;
      if (!extra_env.contains(text.substr(0, text.find('=')))) env_text.push_back(text);
    }
    for (const auto& [name, value] : extra_env) env_text.push_back(name + "=" + value);
    std::vector<char*> args = Pointers(argv);
    std::vector<char*> env = Pointers(env_text);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    int failed = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed) throw std::runtime_error(argv[0] + ": " + std::strerror(failed));
  }

  // Asks the program to end, then ends its whole group if it lingers.
  ~Child() {
    if (Running()) ::kill(pid_, SIGTERM);
    if (!WaitUntil([&] { return !Running(); }, 5s)) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Running() {
    if (exited_) return false;
    exited_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return !exited_;
  }
  std::string Output() const { return fs::exists(log_) ? ReadBinFile(log_) : ""; }

 private:
  static std::vector<char*> Pointers(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
  }

  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Two tenants, acme and beta, whose containers' addresses (127.0.0.2 and
// 127.0.0.3, as LXD reports them) are where their PBXs listen; the proxy's
// tables name both, as the host operator provisions them.
class SipRoutingTest : public ::testing::Test {
 protected:
  SipRoutingTest() {
    PrepareHostRoot(root_.Path().string());
    for (const auto& [tenant, address] : kAddresses) {
      sim_.AddImage({{"aliases", {{{"name", "pbx-" + tenant}}}},
                     {"sim", {{"family", "centos"}, {"serial", "V1"}, {"ipv4", address}}}});
    }
  }

  void SetUp() override {
    MariaDB& server = MariaDB::Get();
    ASSERT_EQ(server.Failure(), "") << "the test MariaDB server could not start";
    dialplan_ = server.NewDialPlanDatabase();
    StartProxy(server);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists("/usr/bin/sipp")) << "SIPp is missing: scripts/setup installs sip-tester";

    // The daemon's reloads reach this proxy through its control socket.
    WriteTestFile(root_ / "usr/sbin/kamcmd", "#!/bin/sh\nexec " + kKamcmd + " -s " + control_ + " \"$@\"\n", 0755);
    daemon_ = std::make_unique<Daemon>(std::vector<std::string>{database_},
                                       std::map<std::string, std::string>{{"KX_SERVER_ROOT", root_.Path().string()},
                                                                          {"PATH", sim_.SearchPath()},
                                                                          {"KX_SERVER_MYSQL", server.Source(dialplan_)}});
    SetSetting(db_, "interface", "eth0");
    admin_ = std::make_unique<OperatorSession>(daemon_->Port(), "admin", SeededAdminPassword(root_));
    for (const auto& [tenant, address] : kAddresses) {
      ids_[tenant] = Create(tenant);
      StartPbx(tenant);
    }
    ProvisionProxy(server);
  }

  // Kamailio with the shipped configuration on a free loopback port; skips
  // the test when it cannot run here, fails it when the configuration is
  // refused.
  void StartProxy(const MariaDB& server) {
    if (!fs::exists(kKamailio) || !fs::exists(kKamailioTables)) {
      GTEST_SKIP() << "Kamailio with its MySQL modules is not installed (scripts/setup installs them)";
    }
    server.Sql(dialplan_, ReadBinFile(kKamailioTables + "dispatcher-create.sql"));
    proxy_port_ = FreeUdpPort("127.0.0.1");
    control_ = "unix:" + (dir_ / "kamailio_ctl");
    std::vector<std::string> options = {"-f", kConfiguration.string(),
                                        "-A", "DBURL=\"mysql://root@localhost/" + dialplan_ + "\"",
                                        "-A", "LISTEN=udp:127.0.0.1:" + std::to_string(proxy_port_),
                                        "-A", "CTLSOCK=\"" + control_ + "\""};
    std::vector<std::string> check = options;
    check.push_back("-c");
    ProcessResult checked = util_.RunWithin(kKamailio, check, 30s);
    ASSERT_TRUE(checked.Succeeded()) << "Kamailio refuses the configuration:\n" << checked.err << checked.out;

    std::vector<std::string> run = {kKamailio, "-DD", "-E", "-Y", dir_.Path().string(), "-P", dir_ / "kamailio.pid",
                                    "-w", dir_.Path().string()};
    run.insert(run.end(), options.begin(), options.end());
    // db_mysql takes "localhost" as the server's unix socket: this one.
    proxy_ = std::make_unique<Child>(run, std::map<std::string, std::string>{{"MYSQL_UNIX_PORT", server.Socket()}},
                                     dir_ / "kamailio.log");
    bool answering = WaitUntil([&] { return !proxy_->Running() || Kamcmd("core.uptime").Succeeded(); });
    if (!answering || !proxy_->Running()) {
      GTEST_SKIP() << "Kamailio could not start here:\n" << proxy_->Output();
    }
  }

  ProcessResult Kamcmd(const std::string& command) const {
    return util_.RunWithin(kKamcmd, {"-s", control_, command}, 10s);
  }

  std::string Create(const std::string& name) {
    Json request = {{"action", "create-container"},
                    {"item", {{"name", name}, {"image", "pbx-" + name}, {"diskspace", 5}, {"memory", 1}, {"cpu", 0.5}}}};
    Json reply = admin_->Ask(request);
    EXPECT_EQ(reply["status"], "pending") << reply.dump();
    return admin_->WaitFor("container-created", [&](const Json& data) { return data["name"] == name; }, 60)
        .value("uuid", "");
  }

  // The tenant's PBX on its container's address and a port of its own.
  void StartPbx(const std::string& tenant) {
    const std::string& address = kAddresses.at(tenant);
    uint16_t port = FreeUdpPort(address);
    std::string where = address + ":" + std::to_string(port);
    pbx_ports_[tenant] = port;
    answerers_[where] = tenant;
    std::string scenario = dir_ / ("pbx-" + tenant + ".xml");
    WriteTestFile(scenario, kTenantPbx);
    pbxs_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"sipp", "-sf", scenario, "-i", address, "-p", std::to_string(port), "-nostdin"},
        std::map<std::string, std::string>{}, dir_ / ("pbx-" + tenant + ".log")));
    ASSERT_TRUE(WaitUntil([&] { return !pbxs_.back()->Running() || UdpBound(address, port); }) &&
                pbxs_.back()->Running())
        << "the PBX of " << tenant << " did not start:\n"
        << pbxs_.back()->Output();
  }

  // What the host operator puts in the proxy's tables for each tenant: its
  // domain (the container's name) under a domain id, and the SIP address of
  // its PBX, the container's address as the daemon stored it.
  void ProvisionProxy(const MariaDB& server) {
    for (const auto& [tenant, id] : ids_) {
      std::string address;
      db_.begin([&](Tx& tx) {
        tx.query("select ip4_address from containers where uuid = ?", {id}, [&](std::string ip) { address = ip; });
      });
      EXPECT_EQ(address, kAddresses.at(tenant)) << "the daemon stored the address LXD reports";
      std::string did = "did-" + tenant;
      server.Sql(dialplan_, "INSERT INTO domain (domain, did) VALUES ('" + tenant + "', '" + did + "');" +
                                "INSERT INTO domain_attrs (did, name, type, value) VALUES ('" + did +
                                "', 'pbx_uri', 2, 'sip:" + address + ":" + std::to_string(pbx_ports_[tenant]) + "')");
    }
  }

  // The routes and the switch, set by the administrator.
  void Route(const std::vector<std::pair<std::string, std::string>>& routes, bool enabled) {
    Json list = Json::array();
    for (const auto& [tenant, pattern] : routes) list.push_back({{"uuid", ids_[tenant]}, {"pattern", pattern}});
    Json reply = admin_->Ask({{"action", "update-did-routing"}, {"did_routes", list}, {"did_routes_enabled", enabled}});
    ASSERT_EQ(reply["status"], "success") << reply.dump();
  }

  // Who took the carrier's call to the number: the tenant whose PBX
  // answered, or the proxy's "rejected <status>".
  std::string Call(const std::string& number) {
    std::string name = "carrier-" + std::to_string(++calls_);
    std::string scenario = dir_ / "carrier.xml";
    if (!fs::exists(scenario)) WriteTestFile(scenario, kCarrier);
    std::string log = dir_ / (name + ".log");
    std::string errors = dir_ / (name + "-errors.log");
    ProcessResult result = util_.RunWithin(
        "sipp", {"-sf", scenario, "-i", "127.0.0.1", "-p", std::to_string(FreeUdpPort("127.0.0.1")), "-s", number,
                 "127.0.0.1:" + std::to_string(proxy_port_), "-m", "1", "-nostdin", "-timeout", "10s", "-trace_logs",
                 "-log_file", log, "-trace_err", "-error_file", errors},
        20s);
    if (!result.Succeeded()) {
      return "call failed (" + result.PlainFailure() + "): " + (fs::exists(errors) ? ReadFile(errors) : result.err);
    }
    std::string said = ReadFile(log);
    const std::string answered = "answered by ";
    if (said.starts_with(answered)) {
      auto tenant = answerers_.find(said.substr(answered.size()));
      return tenant != answerers_.end() ? tenant->second : said;
    }
    return said;
  }

  const std::map<std::string, std::string> kAddresses = {{"acme", "127.0.0.2"}, {"beta", "127.0.0.3"}};
  TempDir root_;
  TempDir dir_;
  HostSimulator sim_{root_.Path().string()};
  std::string database_ = root_ / "kx-server.sqlite";
  Config config_;
  Host host_;
  Util util_{config_, host_};
  DB db_{config_, database_};
  std::string dialplan_;
  uint16_t proxy_port_ = 0;
  std::string control_;
  std::unique_ptr<Child> proxy_;
  std::vector<std::unique_ptr<Child>> pbxs_;
  std::map<std::string, uint16_t> pbx_ports_;
  std::map<std::string, std::string> answerers_;  // "address:port" -> tenant
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<OperatorSession> admin_;
  std::map<std::string, std::string> ids_;  // tenant -> id
  int calls_ = 0;
};

TEST_F(SipRoutingTest, EachCallReachesTheTenantOfItsNumberWhileRoutingIsOn) {
  Route({{"acme", "1555*"}, {"beta", "[0-4]123"}}, true);
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"15551234", "acme"},        {"1555", "acme"},           {"0123", "beta"},
      {"4123", "beta"},            {"5123", "rejected 404"},   {"41234", "rejected 404"},
      {"1556", "rejected 404"},    {"015551234", "rejected 404"},
      // A carrier's number is text matched against the patterns, never a
      // pattern or a query itself.
      {"*", "rejected 404"},       {"%5B0-4%5D123", "rejected 404"}, {"1555'", "acme"},
      {"1555" + std::string(200, '9'), "acme"},
  };
  for (const auto& [number, taker] : calls) EXPECT_EQ(Call(number), taker) << number;

  // A pattern that changes hands takes its calls along.
  Route({{"beta", "1555*"}, {"acme", "[0-4]123"}}, true);
  EXPECT_EQ(Call("15551234"), "beta");
  EXPECT_EQ(Call("0123"), "acme");

  Route({}, false);
  EXPECT_EQ(Call("15551234"), "rejected 404");
  EXPECT_EQ(Call("0123"), "rejected 404");
}

// Tables the operator left incomplete: a tenant without a domain row gets
// its routes with an empty domain id, one without a PBX address cannot be
// placed. Both are refused as unavailable, the others still go through.
TEST_F(SipRoutingTest, ATenantTheProxyCannotPlaceGetsItsCallsRefusedAsUnavailable) {
  MariaDB::Get().Sql(dialplan_, "DELETE FROM domain_attrs WHERE did = 'did-beta'");
  Route({{"acme", "1555*"}, {"beta", "[0-4]123"}}, true);
  EXPECT_EQ(Call("15551234"), "acme");
  EXPECT_EQ(Call("0123"), "rejected 503");

  MariaDB::Get().Sql(dialplan_, "DELETE FROM domain WHERE domain = 'acme'");
  Route({{"acme", "1555*"}, {"beta", "[0-4]123"}}, true);
  EXPECT_EQ(MariaDB::Get().DialPlan(dialplan_)[0], "1\t997\t2\t1555*\t0\t\t\t");
  EXPECT_EQ(Call("15551234"), "rejected 503");
}

// A store written before overlapping patterns were refused may hold a
// wildcard of one tenant over numbers of another. The daemon writes the
// dial plan at its start; the proxy still hands each number to its most
// specific route, whichever tenant's name comes first.
TEST_F(SipRoutingTest, ANumberReachesItsOwnerPastAnOlderWildcardOfAnotherTenant) {
  db_.begin([&](Tx& tx) {
    for (const auto& [tenant, pattern] : std::vector<std::pair<std::string, std::string>>{
             {"acme", "*"}, {"beta", "15551234"}, {"beta", "49*"}, {"acme", "4930*"}}) {
      tx.exec("insert into did_routing (uuid, pattern) values (?,?)", {ids_[tenant], pattern});
    }
  });
  SetSetting(db_, "did_routes_enabled", "1");
  daemon_->Restart();
  ASSERT_TRUE(WaitUntil([&] { return MariaDB::Get().DialPlan(dialplan_).size() == 4; }));
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"15551234", "beta"}, {"15551235", "acme"}, {"1555123", "acme"},
      {"4940", "beta"},     {"49301", "acme"},    {"999", "acme"},
  };
  for (const auto& [number, taker] : calls) EXPECT_EQ(Call(number), taker) << number;
}

}  // namespace
}  // namespace kx::test
