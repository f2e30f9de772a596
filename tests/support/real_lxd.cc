/*
 * Connects tests to the machine's real LXD. StartLxd brings it up once, and the lxc helpers run
 * the command line and turn failures into test failures. RealContainerHost puts the real programs
 * in place of the simulated ones under a scratch root and removes leftover containers by name
 * prefix. RealLxdTest builds on both: SetUp makes the host, StartDaemon the daemon, store and
 * admin session, and the tenant methods need StartDaemon to have run.
 */
#include "support/real_lxd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/config.h"
#include "core/host.h"
#include "core/uuid.h"
#include "store/settings.h"
#include "support/mariadb.h"
#include "support/operator_client.h"

namespace kx::test {

namespace {

const Util& Runner() {
  static const Config config;
  static const Host host;
  static const Util util(config, host);
  return util;
}

// The last lines of a command's output, for a reason that fits a line.
std::string Tail(const std::string& text, size_t lines) {
  // Trailing newlines are passed over first, so they don't use up the count of lines.
  size_t at = text.size();
  while (at > 0 && text[at - 1] == '\n') --at;
  size_t end = at;
  for (size_t seen = 0; at > 0 && seen < lines; --at) {
    if (text[at - 1] == '\n') ++seen;
  }
  return text.substr(at, end - at);
}

}  // namespace

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

const LxdState& StartLxd() {
  // The static runs the script on the first call only, and its outcome holds for the whole
  // process: after a failure, later calls return the same reason without another try.
  static const LxdState state = [] {
    // The image's first build takes minutes; a second "up" about a second.
    ProcessResult up = Runner().RunWithin("/bin/bash", {std::string(KX_SOURCE_DIR) + "/scripts/lxd", "up"},
                                          std::chrono::minutes(20));
    if (up.Succeeded()) return LxdState{true, ""};
    std::string said = Tail(up.err + up.out, 5);
    return LxdState{false, "scripts/lxd up: " + up.PlainFailure() + (said.empty() ? "" : ": " + said)};
  }();
  return state;
}

ProcessResult Lxc(const std::vector<std::string>& args) {
  return Runner().RunWithin("/usr/bin/lxc", args, std::chrono::minutes(10));
}

std::string InContainer(const std::string& name, const std::vector<std::string>& command) {
  std::vector<std::string> args{"exec", name, "--"};
  args.insert(args.end(), command.begin(), command.end());
  ProcessResult result = Lxc(args);
  EXPECT_TRUE(result.Succeeded()) << "lxc exec " << name << ": " << result.PlainFailure() << ": " << result.err;
  return result.Succeeded() ? result.out : "";
}

Json Instance(const std::string& name) {
  ProcessResult listed = Lxc({"list", "--format", "json", "^" + name + "$"});
  EXPECT_TRUE(listed.Succeeded()) << listed.err;
  // A failed listing is read as an empty array, so the caller gets null as well as the failed
  // expectation.
  Json all = ParseJson(listed.Succeeded() ? listed.out : "[]");
  for (const Json& instance : all) {
    // The name went to lxc as a pattern, so only an exact match is accepted here.
    if (instance["name"] == name) return instance;
  }
  return nullptr;
}

Json TenantCreation(const std::string& name, const std::string& image) {
  return {{"action", "create-container"},
          {"item", {{"name", name}, {"image", image}, {"diskspace", 4}, {"memory", 1}, {"cpu", 0.5}}},
          {"services", Json::array()},
          {"whitelist", Json::array()},
          {"apps", {{"extensions", -1}}}};
}

std::string UniqueName(const std::string& prefix) { return prefix + CreateUUID().substr(0, 6); }

RealContainerHost::RealContainerHost() : sim_(root_.Path().string()) {
  PrepareHostRoot(root_.Path().string());
  // The daemon runs the containers' programs by their host paths under its
  // root, and "lxc" through PATH: all of them become the real ones.
  const std::filesystem::path root = root_.Path();
  const std::filesystem::path host_tool = std::filesystem::path(KX_SOURCE_DIR) / "tools/vorn-lxc";
  for (const auto& [place, target] : {std::pair{"usr/bin/lxc", std::filesystem::path("/usr/bin/lxc")},
                                      std::pair{"sim-bin/lxc", std::filesystem::path("/usr/bin/lxc")},
                                      std::pair{"usr/sbin/vorn-lxc", host_tool}}) {
    // create_symlink fails on a path that exists, so whatever stands there goes first; remove
    // accepts a path that is missing.
    std::filesystem::remove(root / place);
    std::filesystem::create_symlink(target, root / place);
  }
}

RealContainerHost::~RealContainerHost() {
  // Without an owned prefix there is nothing to delete, and returning first avoids starting LXD
  // just for the cleanup.
  if (prefixes_.empty() || !StartLxd().ready) return;
  ProcessResult listed = Lxc({"list", "--format", "csv", "--columns", "n"});
  std::string names = listed.out;
  for (size_t at = 0, end; at < names.size(); at = end + 1) {
    end = names.find('\n', at);
    // A last line without a newline ends at the text's end; the next position then lies beyond it
    // and the loop stops.
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(at, end - at);
    for (const std::string& prefix : prefixes_) {
      // This looks at every container LXD lists, not just this host's, so prefixes must be unique
      // to the run. An empty prefix would match them all.
      if (!name.empty() && name.starts_with(prefix)) Lxc({"delete", "--force", name});
    }
  }
}

std::map<std::string, std::string> RealContainerHost::DaemonEnvironment() const {
  // Every update writes the dial plan, so it needs a database of its own.
  MariaDB& mariadb = MariaDB::Get();
  EXPECT_EQ(mariadb.Failure(), "") << "the test MariaDB server could not start";
  // Each call asks for a new dial-plan database, so two daemons started from separate calls don't
  // share one.
  return {{"KX_SERVER_ROOT", root_.Path().string()},
          {"PATH", sim_.SearchPath()},
          {"KX_SERVER_MYSQL", mariadb.Source(mariadb.NewDialPlanDatabase())}};
}

void RealLxdTest::SetUp() {
  // The macro returns from SetUp when LXD isn't ready, which leaves host_ null; GoogleTest then
  // doesn't run the test body.
  REQUIRE_LXD();
  host_ = std::make_unique<RealContainerHost>();
  host_->Own(prefix_);
  database_ = host_->Root() / "kx-server.sqlite";
}

void RealLxdTest::StartDaemon() {
  // The daemon comes first: its first start writes the password that the login below reads, and
  // the session needs its port.
  daemon_ = std::make_unique<Daemon>(std::vector<std::string>{database_}, host_->DaemonEnvironment());
  db_ = std::make_unique<DB>(config_, database_);
  SetSetting(*db_, "interface", "eth0");
  admin_ = std::make_unique<OperatorSession>(daemon_->Port(), "admin", SeededAdminPassword(host_->Root()));
}

std::string RealLxdTest::CreateTenant(const std::string& name) {
  Json reply = admin_->Ask(TenantCreation(name));
  EXPECT_EQ(reply["status"], "pending") << reply.dump();
  // A refused creation will send no notification, so returning here saves the wait of up to 300
  // seconds.
  if (reply["status"] != "pending") return "";
  // The "pending" reply only accepts the work; the notification marks its end. One that overtook
  // the reply isn't lost, because Ask kept it.
  Json created = admin_->WaitFor("container-created", [&](const Json& data) { return data["name"] == name; }, 300);
  EXPECT_TRUE(created.is_object()) << "no container-created for " << name;
  return created.is_object() ? created.value("uuid", "") : "";
}

std::optional<Container> RealLxdTest::StoredNamed(const std::string& name) {
  // Reads the daemon's database directly, so it shows what is stored and not what LXD has.
  std::string id = ContainerID(*db_, name);
  if (id.empty()) return std::nullopt;
  return FetchContainer(*db_, apps_, id);
}

}  // namespace kx::test
