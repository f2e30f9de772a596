// The reconciliation scan: containers change behind the daemon's back (an
// operator starts, stops, creates or deletes them with LXD directly, a PBX
// gets a new version, a container a new address), and a pass brings the
// store in line with what LXD and the PBXs report, telling the clients what
// changed. A loop of its own schedules a pass about every two minutes; the
// pass runs as a task on the task runner, so it never overlaps a container
// operation. The same loop keeps the event log to its newest events, on its
// own thread and in small transactions, so that neither the tasks nor the
// requests wait for it.
//
// Notifications go to the tenant's owner and the system owners, those about
// a found tenant to the system owners only; none is stored as an event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/metrics.h"
#include "edge/apache.h"
#include "edge/firewall.h"
#include "edge/kamailio.h"
#include "lxd/apps.h"
#include "lxd/lxc.h"
#include "store/db.h"
#include "store/events.h"
#include "tasks/tasks.h"
#include "tenants/tenants.h"

namespace kx {

// What one pass knows about one container: the stored values and those
// found now.
struct container_details {
  std::string uuid;     // the stored record's id (filled by create_and_notify for a new one)
  std::string name;     // pairs records with LXD's containers
  std::string owner;    // empty for none
  bool exists = false;  // LXD lists a container of this name
  bool known = false;   // the store has a record of this name
  std::string system_name;
  std::string serial;
  std::string status;
  std::string version;
  int64_t extensions = 0;
  std::string address;
  std::string actual_system_name;
  std::string actual_serial;
  std::string actual_status;  // lower case
  std::string actual_version;
  int64_t actual_extensions = 0;
  int64_t actual_switchboard_users = 0;  // never filled
  int64_t actual_agents = 0;
  int64_t actual_layouts = 0;
  int64_t actual_rooms = 0;
  int64_t actual_users = 0;
  int64_t actual_webdialers = 0;
  int64_t actual_desktops = 0;
  std::string actual_address;
  double actual_cpu_limit = 0;          // cores
  double actual_memory_limit = 0;       // gigabytes
  double actual_diskspace_limit = 0;    // gigabytes
  std::map<std::string, int64_t> apps;  // stored usage by application key

  // Stores and notifies each difference of a known container; returns
  // whether the proxy needs a reload (the address changed).
  bool update_and_notify(DB& db, const Tasks::Notifier& notify);
  // Stores an unknown container without owner or plan, writes and enables
  // its site (when it has an address), and tells the system owners. One the
  // store refuses (its name equals a tenant's but for case, or its address
  // is no plain IPv4 address) is not adopted: the refusal is logged, every
  // pass, and false returned.
  bool create_and_notify(DB& db, const Apache& apache, const Tasks::Notifier& notify);
  // Deletes the record of a container that is gone and tells its owner.
  void remove_and_notify(DB& db, const Tasks::Notifier& notify);

  // The found usage of a tracked application; nullptr for other keys.
  const int64_t* found_usage(const std::string& key) const;
};

class Scanner {
 public:
  struct Options {
    // How long the loop sleeps between looks.
    std::chrono::milliseconds idle = std::chrono::seconds(60);
    // The Unix time in seconds.
    std::function<int64_t()> clock;
    // How many running containers are probed at once; 1 probes them one
    // after the other in LXD's order.
    int probe_workers = 1;
    // How many events the log keeps; the loop deletes older ones at each
    // look, in phony mode too.
    int64_t events_kept = kEventsKeptByDefault;
  };

  // The largest number of probe workers a host may ask for.
  static constexpr int kMaxProbeWorkers = 32;
  // KX_SERVER_SCAN_PROBES, a number from 1 to kMaxProbeWorkers; unset,
  // empty or anything else gives 1.
  static int ProbeWorkersFromEnvironment();

  // Every object must outlive the Scanner. `notify` has the task runner's
  // shape; an empty user means the system owners only.
  Scanner(const Config& config, DB& db, Tasks& tasks, const LXC& lxc, const Apache& apache, Firewall& firewall,
          const Kamailio& kamailio, const Apps& apps, const Tenants& tenants, Tasks::Notifier notify,
          Options options);
  Scanner(const Config& config, DB& db, Tasks& tasks, const LXC& lxc, const Apache& apache, Firewall& firewall,
          const Kamailio& kamailio, const Apps& apps, const Tenants& tenants, Tasks::Notifier notify)
      : Scanner(config, db, tasks, lxc, apache, firewall, kamailio, apps, tenants, std::move(notify), Options{}) {}
  // Stops the loop. A pass already queued still runs on the task runner,
  // which must therefore be stopped first or outlive nothing it needs.
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Starts the loop on a thread of its own. Its first look waits for Begin
  // and then schedules a pass at once (in phony mode it only records one as
  // done). The daemon begins once it listens, so that a pass's programs
  // never take a process slot its start-up needs.
  void Start();
  void Begin();

  // Marks a pass pending and queues the task "scan-containers".
  void schedule_scan();
  // Clears the pending mark and records the completion time.
  void scan_completed();
  // The last pass completed within the last 60 seconds.
  bool scan_performed_recently() const;
  bool scan_pending() const { return pending_.load() != 0; }
  // One pass. Never raises: an error ends the pass where it happened.
  void scan_containers();

  // kx_scan_passes_total, kx_scan_pass_duration_seconds,
  // kx_scan_last_pass_timestamp_seconds (0 before the first) and
  // kx_scan_changes_total{change}, the change being the event the pass told
  // ("container-status-changed", "container-lost", ...). Phony mode makes
  // no passes.
  MetricFamilies Metrics() const { return {&passes_, &pass_duration_, &last_pass_, &changes_}; }

 private:
  void loop();
  // Never raises: the log is pruned again at the next look.
  void prune_events();
  void pass();
  std::map<std::string, container_details> stored_containers();
  // What a record's change asks of the host's edge, in rising order:
  // nothing, a reload of the proxy, or that and the forwarding rules
  // written again (the tenant's name or address changed).
  enum class Change { none, reload, rules };
  Change finish_renames(std::map<std::string, container_details>& filed, const std::vector<container>& listed);
  void probe_all(std::vector<container_details*>& running);
  void probe(container_details& details) const;
  // The ids of the stored records this pass forgets (see scan.cc).
  std::set<std::string> lost_records(const std::map<std::string, container_details>& filed);
  Change visit(container_details& details, const std::set<std::string>& lost);
  void forget(container_details& details);
  int64_t now() const;
  // `notify`, counting each event in changes_.
  Tasks::Notifier CountingChanges(Tasks::Notifier notify) const;

  const MetricFamily passes_{"kx_scan_passes_total", "Scan passes completed.", MetricFamily::Type::counter};
  const MetricFamily pass_duration_{"kx_scan_pass_duration_seconds", "Time scan passes took.",
                                    MetricFamily::Type::histogram, {}, kTaskSecondsBuckets};
  const MetricFamily last_pass_{"kx_scan_last_pass_timestamp_seconds",
                                "Unix time the last scan pass ended; 0 before the first.",
                                MetricFamily::Type::gauge};
  const MetricFamily changes_{"kx_scan_changes_total", "Changes scan passes found and told, by event.",
                              MetricFamily::Type::counter, {"change"}};

  const Config& config_;
  DB& db_;
  Tasks& tasks_;
  const LXC& lxc_;
  const Apache& apache_;
  Firewall& firewall_;
  const Kamailio& kamailio_;
  const Apps& apps_;
  const Tenants& tenants_;
  const Tasks::Notifier notify_;
  const Options options_;

  // Owned by the passes, which run one at a time on the task runner: the
  // stored tenants the last plausible listing lacked, and whether the
  // system owners have been told of the listing that lacks most of them.
  std::set<std::string> missing_before_;
  bool listing_doubted_ = false;

  std::atomic<int32_t> pending_{0};
  std::atomic<int64_t> last_completed_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool begun_ = false;
  bool stopping_ = false;
  std::thread loop_;
};

}  // namespace kx
