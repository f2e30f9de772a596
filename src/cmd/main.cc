// kx-server: the multi-tenant PBX host daemon, and its reset-password command.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "actions/action_table.h"
#include "api/dispatcher.h"
#include "cmd/reset_password.h"
#include "core/config.h"
#include "core/error.h"
#include "core/handler_pool.h"
#include "core/host.h"
#include "core/io_threads.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/reset_token.h"
#include "core/system.h"
#include "core/util.h"
#include "edge/apache.h"
#include "edge/firewall.h"
#include "edge/kamailio.h"
#include "lxd/apps.h"
#include "lxd/lxc.h"
#include "protocol/manager.h"
#include "protocol/metrics_listener.h"
#include "protocol/store_accounts.h"
#include "protocol/ws.h"
#include "scan/scan.h"
#include "tenants/schedule.h"
#include "store/containers.h"
#include "store/db.h"
#include "store/logins.h"
#include "store/events.h"
#include "store/figures.h"
#include "tasks/tasks.h"
#include "tenants/tenants.h"

namespace {

// The lock on the store's directory, so that a second daemon for the same
// store stops before it writes anything.
kx::DirectoryLock LockStoreDirectory(const std::string& database) {
  // A bare file name such as "kx-server.sqlite" has an empty parent path, so the current directory
  // is locked instead. The lock is asked for by directory, not by file, so two database files in
  // one directory share it.
  std::string directory = std::filesystem::path(database).parent_path().string();
  if (directory.empty()) directory = ".";
  if (!std::filesystem::is_directory(directory)) {
    throw kx::NewError("cannot open database {}: no such directory", database);
  }
  return kx::DirectoryLock(directory);
}

// The figures the metrics page reads as it is written: the store's and the
// process's.
struct ScrapedFigures {
  using Type = kx::MetricFamily::Type;

  explicit ScrapedFigures(kx::DB& db) : db(db) {
    start_time.Set({}, static_cast<double>(std::time(nullptr)));
  }

  // On a handler pool thread: it reads the store.
  void Collect() const {
    kx::ProcessFigures process = kx::ReadProcessFigures();
    resident.Set({}, static_cast<double>(process.resident_bytes));
    threads.Set({}, static_cast<double>(process.threads));
    open_files.Set({}, static_cast<double>(process.open_files));
    max_open_files.Set({}, static_cast<double>(process.max_open_files));
    kx::StoreFigures store = kx::ReadStoreFigures(db);
    store_size.Set({}, static_cast<double>(store.size_bytes));
    events.Set({}, static_cast<double>(store.events));
    // Without this, a state that had 3 tenants at the last scrape and has no entry now would still
    // be reported as 3.
    tenants.Clear();
    for (const auto& [state, count] : store.tenants_by_status) tenants.Set({state}, static_cast<double>(count));
  }

  // Hands out pointers to the members below, so this object must outlive whatever holds the
  // result. A family left out of this list would be filled in but would not reach the page.
  kx::MetricFamilies Families() const {
    return {&tenants, &store_size, &events, &resident, &threads, &open_files, &max_open_files, &start_time};
  }

  kx::DB& db;
  const kx::MetricFamily tenants{"kx_tenants", "Tenants by their stored state.", Type::gauge, {"state"}};
  const kx::MetricFamily store_size{"kx_store_size_bytes", "Size of the database file.", Type::gauge};
  const kx::MetricFamily events{"kx_event_log_rows", "Events in the event log.", Type::gauge};
  const kx::MetricFamily resident{"process_resident_memory_bytes", "Resident memory.", Type::gauge};
  const kx::MetricFamily threads{"process_threads", "Threads of the daemon.", Type::gauge};
  const kx::MetricFamily open_files{"process_open_fds", "Open file descriptors.", Type::gauge};
  const kx::MetricFamily max_open_files{"process_max_fds", "Soft limit on open file descriptors; 0 for none.",
                                        Type::gauge};
  const kx::MetricFamily start_time{"process_start_time_seconds", "Unix time the daemon started.", Type::gauge};
};

// Builds the daemon as locals, each declared after the ones its constructor is given. They are
// destroyed in reverse, so a new part belongs below what it uses. An exception on the way abandons
// start-up and unwinds to main.
int RunDaemon(const std::vector<std::string>& args) {
  kx::Host host = kx::Host::FromEnvironment();
  kx::Config config;
  config.Init(kx::BuildVersion(), kx::BuildDebugSwitch(), args);
  kx::Logf("Version: {}", config.Version());
  const std::optional<std::string> metrics_address = kx::MetricsAddressFromEnvironment();

  // A second daemon for the same database or address must stop before it
  // writes anything: the lock and the listening socket come first.
  const std::string database = kx::DatabaseFileArgument(args);
  // Declared before db, so that it is destroyed only after the database object is gone.
  kx::DirectoryLock database_lock = LockStoreDirectory(database);
  kx::DB db(config, database);

  // The host's side, each made once and handed to whoever drives it.
  kx::Util util(config, host);
  kx::System system(util, host);
  kx::LXC lxc(config, util, host);
  kx::Apps apps;
  kx::Apache apache(config, util, host, db, apps, system);
  kx::Firewall firewall(config, util, host, db);
  kx::Kamailio kamailio(config, util, host, db, lxc);
  kx::SystemCapacity capacity(system, lxc);

  kx::PasswordLogins logins(db);
  kx::StoreAccounts accounts(db, logins);
  kx::IoThreads threads;
  kx::HandlerPool handler_pool;
  // Read once, so that the per-user cap worked out for manager and the limits given to ws start
  // from the same maximum.
  kx::FrontDoorLimits limits = kx::FrontDoorLimits::FromEnvironment();
  kx::Manager manager(config, accounts, threads, handler_pool,
                      kx::Manager::MaxUserConnectionsFromEnvironment(limits.max_connections));
  // Tasks, tenants and scanner are all given this one function. It holds manager by reference, so
  // manager has to be declared above them.
  kx::Tasks::Notifier notify = [&manager](std::string_view event, const std::string& user_id,
                                          const kx::Json& payload) {
    manager.NotifyUserAndSystemOwners(event, user_id, payload);
  };
  kx::Tasks tasks(config, notify);
  kx::Tenants tenants(db, tasks, host, lxc, apache, firewall, kamailio, apps, capacity, notify);
  kx::DidRouting did_routing(db, kamailio);
  kx::Api api(config, db, logins, tenants, tasks, apps, lxc, did_routing);
  kx::WS ws(config, manager, threads, handler_pool, [&api](const kx::HttpRequest& request, const std::string& peer) {
    return api.Handle(request, peer);
  }, limits, kx::Api::AnswersAtOnce);
  ws.Bind(host.Listen());

  // The parts above were given db before this call, so their constructors cannot count on anything
  // Init sets up. What runs from here on can.
  db.Init(host);
  // The token is loaded or created at start-up; the reset-password command later gets it through
  // ReadResetToken.
  kx::Actions actions(host, db, logins, tasks, tenants, apps, kx::LoadOrCreateResetToken(host));
  kx::AdminActions admin_actions(db, system, lxc, firewall, apache, tasks);
  kx::DidActions did_actions(did_routing);
  // Manager cannot take its actions when it is constructed: they need tasks and tenants, those
  // need notify, and notify needs manager. Init closes that circle, so it has to come after all of
  // them.
  manager.Init(kx::ActionTable(actions, admin_actions, did_actions), kx::Actions::InlineActions());
  tasks.Init();
  // Before anything can queue a task.
  tenants.RewriteEdge();
  kx::Scanner scanner(config, db, tasks, lxc, apache, firewall, kamailio, apps, tenants, notify,
                      {.probe_workers = kx::Scanner::ProbeWorkersFromEnvironment(),
                       .events_kept = kx::EventsKeptFromEnvironment()});
  scanner.Start();
  scanner.Begin();
  kx::SnapshotSchedule snapshot_schedule(db, tasks, lxc, apps, [] { return std::time(nullptr); });
  // In phony mode the schedule is built but not started, so it takes no turns on the host.
  if (!config.Phony()) snapshot_schedule.Start(threads.Context(), handler_pool);

  // Off unless asked for: the figures are for the host's own monitoring.
  ScrapedFigures scraped(db);
  kx::Metrics metrics;
  // The lists hold pointers to families that the parts above own. Metrics is declared after those
  // parts and is therefore destroyed before them.
  for (const kx::MetricFamilies& families :
       {tasks.Metrics(), manager.Metrics(), api.Metrics(), scanner.Metrics(), firewall.Metrics(), apache.Metrics(),
        kamailio.Metrics(), logins.Metrics(), scraped.Families()}) {
    metrics.Add(families);
  }
  metrics.OnScrape([&scraped] { scraped.Collect(); });
  // Declared outside the if, because a listener made inside the block would be destroyed at its
  // closing brace. With no address it stays empty, and the families are registered but not served.
  std::optional<kx::MetricsListener> metrics_listener;
  if (metrics_address) {
    metrics_listener.emplace(threads, handler_pool, [&metrics] { return metrics.Page(); });
    metrics_listener->Listen(*metrics_address);
    kx::Logf("Metrics on http://{}/metrics", *metrics_address);
  }
  ws.Serve();
  return 0;
}

}  // namespace

// The reset command counts only as the first argument: "-d reset-password" would start the daemon
// with a database file named "reset-password".
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "reset-password") {
    if (args.size() < 2) return 0;
    try {
      return kx::RunResetPassword(kx::Host::FromEnvironment(), args[1]);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      return 1;
    }
  }
  // Looked for anywhere on the command line, and before UnknownOption, which would refuse "--help"
  // and "--version" because they start with "-".
  if (std::ranges::find(args, "--help") != args.end()) {
    std::fputs(kx::UsageText().c_str(), stdout);
    return 0;
  }
  if (std::ranges::find(args, "--version") != args.end()) {
    std::printf("%s\n", kx::BuildVersion().c_str());
    return 0;
  }
  if (auto option = kx::UnknownOption(args)) {
    std::fprintf(stderr, "kx-server: unknown option %s\n%s", option->c_str(), kx::UsageText().c_str());
    return 2;
  }
  // Start-up failures, such as a missing database directory, end here as one log line and exit
  // status 1. A refused option has already returned 2.
  try {
    return RunDaemon(args);
  } catch (const std::exception& error) {
    kx::LogLine(error.what());
    // The daemon never stops by itself, so its threads need no orderly end.
    std::_Exit(1);
  }
}
