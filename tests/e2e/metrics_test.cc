// The metrics listener as Prometheus meets it: the real daemon with
// KX_SERVER_METRICS set, the host simulator behind it, clients doing a few
// things over both protocols, and the page scraped before and after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "core/config.h"
#include "core/host.h"
#include "core/json.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/host_simulator.h"
#include "support/operator_client.h"
#include "support/operator_session.h"
#include "support/promtool.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A page's samples: the series (name and labels) to its value.
using Samples = std::map<std::string, double>;

Samples Parse(const std::string& page) {
  Samples samples;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    auto space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// The value of a series; 0 when the page lacks it.
double Of(const Samples& samples, const std::string& series) {
  auto found = samples.find(series);
  return found == samples.end() ? 0 : found->second;
}

// The daemon's sockets that listen for TCP connections, by the inodes of
// its descriptors and the kernel's table of its network namespace.
size_t ListeningSockets(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  size_t listening = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream rows("/proc/" + std::to_string(pid) + table);
    std::string row;
    std::getline(rows, row);  // the heading
    while (std::getline(rows, row)) {
      std::istringstream fields(row);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.contains(inode)) ++listening;
    }
  }
  return listening;
}

// Writes what it can: the daemon may end the connection before it has
// read everything.
void WriteUntilClosed(RawClient& client, const std::string& bytes) {
  try {
    client.Write(bytes);
  } catch (const std::exception&) {
  }
}

class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest() {
    PrepareHostRoot(root_.Path().string());
    sim_.AddImage({{"aliases", {{{"name", "pbx"}}}}});
    DB db(config_, database_);
    db.Init(Host(root_.Path().string()));
    SetSetting(db, "interface", "eth0");
  }

  void StartDaemon(std::map<std::string, std::string> env = {}) {
    env["KX_SERVER_ROOT"] = root_.Path().string();
    env["PATH"] = sim_.SearchPath();
    daemon_ = std::make_unique<Daemon>(std::vector<std::string>{database_}, env);
  }

  void StartWithMetrics() {
    metrics_port_ = FreePort();
    StartDaemon({{"KX_SERVER_METRICS", "127.0.0.1:" + std::to_string(metrics_port_)}});
  }

  std::string Page() {
    HttpResult result = HttpRequestTo(metrics_port_, "GET", "/metrics", "");
    EXPECT_EQ(result.status, 200);
    return result.body;
  }

  HttpResult Api(const Json& body) { return HttpRequestTo(daemon_->Port(), "POST", "/", body.dump()); }

  const Config config_{"test", false, false};
  TempDir root_;
  HostSimulator sim_{root_.Path().string()};
  const std::string database_ = root_ / "store.sqlite";
  std::unique_ptr<Daemon> daemon_;
  uint16_t metrics_port_ = 0;
};

TEST_F(MetricsTest, FiguresFollowWhatClientsAndTasksDo) {
  StartWithMetrics();
  Samples before = Parse(Page());

  // Two wrong passwords on the WebSocket, one on the API.
  OperatorClient guesser(daemon_->Port());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(guesser.LogIn("admin", "wrong")["status"], "rejected");
  Api({{"action", "authenticate"}, {"username", "admin"}, {"password", "wrong"}});
  // Actions nobody handles, their names chosen by the client.
  Api({{"action", "made-up-api-action"}});
  Api({{"action", "version"}});
  OperatorSession admin(daemon_->Port(), "admin", SeededAdminPassword(root_));
  admin.Ask({{"action", "made-up-ws-action"}});
  admin.Ask({{"action", "ping"}});
  Json create = {{"action", "create-container"},
                 {"item", {{"name", "acme"}, {"image", "pbx"}, {"diskspace", 10}, {"memory", 1}, {"cpu", 0.5}}},
                 {"apps", {{"extensions", -1}}}};
  ASSERT_EQ(admin.Ask(create)["status"], "pending");
  admin.WaitFor("container-created", [](const Json& data) { return data["name"] == "acme"; });

  std::string page;
  Samples after;
  // The first scan pass, and the creation task's end, are counted a moment
  // after what a client sees of them.
  EXPECT_TRUE(Eventually([&] {
    page = Page();
    after = Parse(page);
    return Of(after, "kx_scan_passes_total") >= 1 &&
           Of(after, R"(kx_tasks_ended_total{name="create-container",outcome="done"})") == 1;
  }));
  EXPECT_EQ(Of(after, "kx_failed_logins_total") - Of(before, "kx_failed_logins_total"), 3);
  EXPECT_EQ(Of(after, R"(kx_ws_requests_total{action="authenticate",outcome="rejected"})"), 2);
  EXPECT_EQ(Of(after, R"(kx_ws_requests_total{action="unknown",outcome="error"})"), 1);
  EXPECT_EQ(Of(after, R"(kx_ws_requests_total{action="ping",outcome="success"})"), 1);
  EXPECT_EQ(Of(after, R"(kx_ws_requests_total{action="create-container",outcome="pending"})"), 1);
  EXPECT_EQ(Of(after, R"(kx_ws_request_duration_seconds_count{action="ping"})"), 1);
  EXPECT_EQ(Of(after, R"(kx_api_requests_total{action="unknown",outcome="error"})"), 1);
  EXPECT_EQ(Of(after, R"(kx_api_requests_total{action="authenticate",outcome="error"})"), 1);
  EXPECT_EQ(Of(after, R"(kx_api_requests_total{action="version",outcome="success"})"), 1);
  EXPECT_THAT(page, Not(HasSubstr("made-up")));
  EXPECT_EQ(Of(after, "kx_ws_clients_connected"), 2);
  EXPECT_EQ(Of(after, "kx_ws_clients_logged_in"), 1);
  EXPECT_GT(Of(after, "kx_ws_notifications_sent_total"), Of(before, "kx_ws_notifications_sent_total"));
  EXPECT_EQ(Of(after, R"(kx_tenants{state="running"})"), 1);
  EXPECT_EQ(Of(after, R"(kx_task_duration_seconds_count{name="create-container"})"), 1);
  EXPECT_GT(Of(after, "kx_scan_last_pass_timestamp_seconds"), 1.7e9);
  EXPECT_GT(Of(after, "kx_sites_reloads_total"), Of(before, "kx_sites_reloads_total"));
  EXPECT_GT(Of(after, "kx_firewall_applies_total"), Of(before, "kx_firewall_applies_total"));
  EXPECT_EQ(Of(after, "kx_firewall_apply_failures_total"), 0);
  EXPECT_GT(Of(after, "kx_event_log_rows"), Of(before, "kx_event_log_rows"));
  EXPECT_GT(Of(after, "kx_store_size_bytes"), 0);
  EXPECT_GT(Of(after, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_EQ(Of(after, "process_threads"), static_cast<double>(daemon_->Threads()));
  EXPECT_GT(Of(after, "process_open_fds"), 0);

  // A client that leaves takes its login with it.
  admin.Socket().Close();
  EXPECT_TRUE(Eventually([&] {
    Samples now = Parse(Page());
    return Of(now, "kx_ws_clients_logged_in") == 0 && Of(now, "kx_ws_clients_connected") == 1;
  }));
}

// Every family of the real page, each kind of series among them, as
// Prometheus's checker reads it.
TEST_F(MetricsTest, ThePagePassesPrometheusOwnChecker) {
  StartWithMetrics();
  OperatorSession admin(daemon_->Port(), "admin", SeededAdminPassword(root_));
  admin.Ask({{"action", "ping"}});
  admin.Ask({{"action", "events"}, {"amount", 1}});
  Api({{"action", "version"}});
  std::string page = Page();
  std::optional<PromtoolResult> checked = RunPromtool("check metrics", page);
  if (!checked) GTEST_SKIP() << kNoPromtool;
  EXPECT_EQ(checked->status, 0) << checked->output << "\n" << page;
  EXPECT_THAT(page, HasSubstr("kx_ws_request_duration_seconds_bucket{action=\"ping\",le=\"+Inf\"} 1\n"));
}

// Hostile clients of the metrics port cost it a connection each, never the
// scrapes, and the front door goes on meanwhile.
TEST_F(MetricsTest, HugeAndSlowRequestsEndWhileScrapesGoOn) {
  StartWithMetrics();
  RawClient huge(metrics_port_);
  WriteUntilClosed(huge, "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(1 << 20, 'x'));
  RawClient with_body(metrics_port_);
  WriteUntilClosed(with_body, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n" +
                                  std::string(1 << 16, 'x'));
  RawClient slow(metrics_port_);
  slow.Write("GET /metr");
  EXPECT_THAT(Page(), HasSubstr("kx_tasks_queued"));
  EXPECT_EQ(HttpRequestTo(metrics_port_, "GET", "/", "").status, 404);
  EXPECT_TRUE(huge.ClosedWithin(10s));
  EXPECT_TRUE(with_body.ClosedWithin(10s));
  EXPECT_TRUE(slow.Open());
  EXPECT_EQ(ParseJson(Api({{"action", "version"}}).body)["apiversion"], 2);
  EXPECT_THAT(Page(), HasSubstr("kx_tasks_queued"));
  // The page is not on the front door.
  Json answer = ParseJson(HttpRequestTo(daemon_->Port(), "GET", "/metrics", "").body);
  EXPECT_EQ(answer["status"], "error");
}

TEST_F(MetricsTest, NothingListensUnlessAsked) {
  StartDaemon();
  EXPECT_EQ(ListeningSockets(daemon_->Pid()), 1);
  daemon_.reset();
  StartWithMetrics();
  EXPECT_EQ(ListeningSockets(daemon_->Pid()), 2);
}

TEST_F(MetricsTest, ABadAddressStopsTheStart) {
  for (const char* bad : {"localhost:9108", "127.0.0.1"}) {
    Daemon daemon({"-n"}, {{"KX_SERVER_METRICS", bad}}, FreePort(), false);
    EXPECT_EQ(daemon.WaitForExit(), 1) << bad;
    EXPECT_THAT(daemon.Stderr(),
                HasSubstr(std::string("KX_SERVER_METRICS must be an IPv4 address and a port, such as "
                                      "127.0.0.1:9108, not \"") + bad + "\""));
  }
}

// The shipped examples as Prometheus reads them: the configuration with
// its rule file, and the alerts firing when they should and only then.
TEST(MonitoringExamples, PassPrometheusOwnChecksAndAlertWhenTheyShould) {
  const std::string source = KX_SOURCE_DIR;
  std::optional<PromtoolResult> config =
      RunPromtool("check config '" + source + "/packaging/prometheus/prometheus.yml'");
  if (!config) GTEST_SKIP() << kNoPromtool;
  EXPECT_EQ(config->status, 0) << config->output;
  EXPECT_THAT(config->output, HasSubstr("2 rules found"));
  std::optional<PromtoolResult> alerts = RunPromtool("test rules '" + source + "/tests/e2e/metrics_alerts_test.yml'");
  EXPECT_EQ(alerts->status, 0) << alerts->output;
}

}  // namespace
}  // namespace kx::test
