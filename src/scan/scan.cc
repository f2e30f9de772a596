#include "scan/scan.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <set>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/util.h"
#include "store/containers.h"
#include "store/did_routes.h"

namespace kx {

namespace {

constexpr int64_t kRecentSeconds = 60;

// The tracked applications and the metric that feeds each, in the order the
// probes ask for them.
struct tracked_app {
  const char* key;
  const char* metric;
  int64_t container_details::*usage;
};

constexpr tracked_app kTrackedApps[] = {
    {"frontdesk", "rooms", &container_details::actual_rooms},
    {"performance", "wallboard-count", &container_details::actual_layouts},
    {"callvista", "callvista-agents", &container_details::actual_agents},
    {"supervision", "supervision-users", &container_details::actual_users},
    {"webdialer", "webdialer", &container_details::actual_webdialers},
    {"desktop", "desktop", &container_details::actual_desktops},
};

}  // namespace

const int64_t* container_details::found_usage(const std::string& key) const {
  for (const tracked_app& app : kTrackedApps) {
    if (key == app.key) return &(this->*app.usage);
  }
  return nullptr;
}

bool container_details::update_and_notify(DB& db, const Tasks::Notifier& notify) {
  auto report = [&](const char* event, const Json& before, const Json& after) {
    Json data;
    data["uuid"] = uuid;
    data["name"] = name;
    data["before"] = before;
    data["after"] = after;
    notify(event, owner, data);
  };
  if (status != actual_status) {
    SetContainerStatus(db, uuid, actual_status);
    report("container-status-changed", status, actual_status);
  }
  // Nothing else of a stopped or frozen container is compared.
  if (actual_status != "running") return false;
  if (version != actual_version) {
    SetContainerVersion(db, uuid, actual_version);
    report("container-version-changed", version, actual_version);
  }
  if (extensions != actual_extensions) {
    SetContainerExtensions(db, uuid, actual_extensions);
    report("container-extensions-changed", extensions, actual_extensions);
  }
  Json usages = Json::object();
  for (const auto& [key, usage] : apps) {
    const int64_t* found = found_usage(key);
    if (!found || *found == usage) continue;
    SetContainerAppUsage(db, uuid, key, *found);
    usages[key] = *found;
  }
  if (!usages.empty())
    notify("container-app-usage-changed", owner, Json{{"uuid", uuid}, {"name", name}, {"apps", usages}});
  if (system_name != actual_system_name) {
    SetContainerSystemName(db, uuid, actual_system_name);
    report("container-system-name-changed", system_name, actual_system_name);
  }
  if (serial != actual_serial) {
    SetContainerSerial(db, uuid, actual_serial);
    report("container-serial-changed", serial, actual_serial);
  }
  if (address != actual_address) {
    SetContainerAddress(db, uuid, actual_address);
    report("container-address-changed", address, actual_address);
    return true;
  }
  return false;
}

bool container_details::create_and_notify(DB& db, const Apache& apache, const Tasks::Notifier& notify) {
  try {
    uuid = CreateContainerFromScan(db, name, actual_system_name, actual_serial, actual_status, actual_version,
                                   actual_extensions, actual_address, actual_cpu_limit, actual_memory_limit,
                                   actual_diskspace_limit);
  } catch (...) {
    Logf("Container {} not adopted: {}", name, ErrorText(std::current_exception()));
    return false;
  }
  apache.GenerateVirtualHost(uuid);
  notify("container-found", "", Json{{"uuid", uuid}, {"name", name}});
  return true;
}

void container_details::remove_and_notify(DB& db, const Tasks::Notifier& notify) {
  DeleteContainer(db, uuid);
  notify("container-lost", owner, Json{{"uuid", uuid}, {"name", name}});
}

// The address a lost tenant's site proxies to may soon be another
// tenant's: the site goes with the record. The pass writes the forwarding
// rules and, for lost routes, the dial plan again, once for all.
void Scanner::forget(container_details& details) {
  details.remove_and_notify(db_, notify_);
  apache_.RemoveContainer(details.name);
}

int Scanner::ProbeWorkersFromEnvironment() {
  return static_cast<int>(EnvironmentNumber("KX_SERVER_SCAN_PROBES", 1, kMaxProbeWorkers, 1));
}

Scanner::Scanner(const Config& config, DB& db, Tasks& tasks, const LXC& lxc, const Apache& apache,
                 Firewall& firewall, const Kamailio& kamailio, const Apps& apps, const Tenants& tenants,
                 Tasks::Notifier notify, Options options)
    : config_(config),
      db_(db),
      tasks_(tasks),
      lxc_(lxc),
      apache_(apache),
      firewall_(firewall),
      kamailio_(kamailio),
      apps_(apps),
      tenants_(tenants),
      notify_(CountingChanges(std::move(notify))),
      options_(std::move(options)) {}

// Every change a pass makes is told to somebody, so the events told are
// what the passes changed.
Tasks::Notifier Scanner::CountingChanges(Tasks::Notifier notify) const {
  return [this, notify = std::move(notify)](std::string_view event, const std::string& user_id, const Json& payload) {
    changes_.Add({std::string(event)});
    notify(event, user_id, payload);
  };
}

Scanner::~Scanner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void Scanner::Start() {
  loop_ = std::thread([this] { loop(); });
}

void Scanner::Begin() {
  {
    std::lock_guard lock(mutex_);
    begun_ = true;
  }
  wake_.notify_all();
}

void Scanner::loop() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return begun_ || stopping_; });
  while (!stopping_) {
    lock.unlock();
    prune_events();
    lock.lock();
    if (stopping_) break;
    if (scan_pending() || scan_performed_recently()) {
      wake_.wait_for(lock, options_.idle, [&] { return stopping_; });
      continue;
    }
    lock.unlock();
    try {
      if (config_.Phony()) {
        scan_completed();
      } else {
        schedule_scan();
      }
    } catch (...) {
      // A pass that cannot be queued is tried again after the next sleep.
      Logf("Cannot schedule a container scan: {}", ErrorText(std::current_exception()));
      scan_completed();
    }
    lock.lock();
  }
}

void Scanner::prune_events() {
  try {
    int64_t pruned = PruneEvents(db_, options_.events_kept);
    if (pruned > 0) Debugf(config_, "Pruned {} events from the event log", pruned);
  } catch (...) {
    Logf("Cannot prune the event log: {}", ErrorText(std::current_exception()));
  }
}

void Scanner::schedule_scan() {
  pending_.exchange(1);
  tasks_
      .Create("scan-containers", "",
              [this](Task&) {
                auto started = std::chrono::steady_clock::now();
                scan_containers();
                scan_completed();
                passes_.Add();
                pass_duration_.Observe({}, SecondsSince(started));
                last_pass_.Set({}, static_cast<double>(now()));
              })
      ->Start();
}

void Scanner::scan_completed() {
  pending_.exchange(0);
  last_completed_.store(now());
}

bool Scanner::scan_performed_recently() const { return last_completed_.load() >= now() - kRecentSeconds; }

int64_t Scanner::now() const { return options_.clock ? options_.clock() : static_cast<int64_t>(std::time(nullptr)); }

void Scanner::scan_containers() {
  try {
    pass();
  } catch (...) {
    Debugf(config_, "Error while scanning containers: {}", ErrorText(std::current_exception()));
  }
}

void Scanner::pass() {
  Debugf(config_, "Performing container scan...");
  std::map<std::string, container_details> filed = stored_containers();
  const std::vector<container> listed = lxc_.Containers();
  Change edge = finish_renames(filed, listed);
  std::vector<container_details*> running;
  for (const container& found : listed) {
    auto [entry, added] = filed.try_emplace(found.Name);
    container_details& details = entry->second;
    if (added) details.name = found.Name;
    details.exists = true;
    details.actual_status = ToLower(found.Status);
    if (details.actual_status != "running") continue;
    details.actual_address = found.IP4Address();
    details.actual_cpu_limit = found.CPULimit();
    details.actual_memory_limit = found.MemoryLimit();
    details.actual_diskspace_limit = found.DiskspaceLimit();
    running.push_back(&details);
  }
  probe_all(running);

  const std::set<std::string> lost = lost_records(filed);
  // Read before the records go: the proxy would still take their calls.
  const bool lost_routes = std::any_of(lost.begin(), lost.end(),
                                       [&](const std::string& id) { return !GetContainerDIDRouting(db_, id).empty(); });
  for (auto& [name, details] : filed) edge = std::max(edge, visit(details, lost));
  if (edge != Change::none) apache_.Apply();
  // The forwarded ports lead to the names and addresses now stored.
  if (edge == Change::rules) firewall_.Apply();
  if (lost_routes) kamailio_.ApplyDID();
  Debugf(config_, "Container scan completed");
}

// A rename the daemon did not live to finish: LXD lists the tenant's
// container under the noted new name only, and no record bears that name.
// The record takes it, with the tenant's owner, plan, contact data, rules
// and routes, where the pass would otherwise lose the record and adopt the
// container as a stranger. A pass never overlaps a task, so every noted
// rename is over by now and all are forgotten. The forwarding rules bear
// the tenant's name, so a finished rename asks for them to be written again.
Scanner::Change Scanner::finish_renames(std::map<std::string, container_details>& filed,
                                        const std::vector<container>& listed) {
  std::map<std::string, std::string> renames = NotedContainerRenames(db_);
  if (renames.empty()) return Change::none;
  std::set<std::string> listed_names;
  for (const container& found : listed) listed_names.insert(found.Name);
  Change edge = Change::none;
  for (const auto& [id, new_name] : renames) {
    auto record = std::find_if(filed.begin(), filed.end(), [&](const auto& entry) { return entry.second.uuid == id; });
    if (record == filed.end() || listed_names.contains(record->first) || !listed_names.contains(new_name) ||
        filed.contains(new_name)) {
      continue;
    }
    container_details details = std::move(record->second);
    filed.erase(record);
    SetContainerName(db_, id, new_name);
    notify_("container-renamed", details.owner,
            Json{{"uuid", id}, {"name", details.name}, {"before", details.name}, {"after", new_name}});
    // The update took the old name's site down, but the start may have
    // written it again from the record.
    apache_.RemoveContainer(details.name);
    details.name = new_name;
    apache_.GenerateVirtualHost(id);
    filed[new_name] = std::move(details);
    edge = Change::rules;
  }
  ForgetContainerRenames(db_);
  return edge;
}

std::map<std::string, container_details> Scanner::stored_containers() {
  std::map<std::string, container_details> filed;
  for (const Container& stored : ListAllContainers(db_, apps_)) {
    container_details details{.uuid = stored.id,
                              .name = stored.name,
                              .owner = stored.reseller_id,
                              .known = true,
                              .system_name = stored.system_name,
                              .serial = stored.serial_number,
                              .status = stored.status,
                              .version = stored.version_number,
                              .extensions = stored.extensions,
                              .address = stored.ip4_address};
    for (const auto& [key, app] : stored.apps) details.apps[key] = app.usage;
    filed[stored.name] = std::move(details);
  }
  return filed;
}

// Each container's probes run in their order; with several workers,
// containers are probed side by side. Only the probes differ: the records
// are visited afterwards, in one order, whatever the workers did.
void Scanner::probe_all(std::vector<container_details*>& running) {
  size_t workers = std::min<size_t>(std::max(options_.probe_workers, 1), running.size());
  if (workers <= 1) {
    for (container_details* details : running) probe(*details);
    return;
  }
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (size_t i = next++; i < running.size(); i = next++) probe(*running[i]);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  try {
    for (size_t i = 1; i < workers; ++i) threads.emplace_back(work);
  } catch (...) {
    // Fewer threads than asked for: the ones there are, and this one, share
    // the work.
  }
  work();
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

void Scanner::probe(container_details& details) const {
  const std::string& name = details.name;
  details.actual_system_name = lxc_.SystemName(name);
  details.actual_serial = lxc_.SerialNumber(name);
  details.actual_version = lxc_.VersionNumber(name);
  details.actual_extensions = lxc_.Extensions(name);
  if (!details.known) return;
  for (const tracked_app& app : kTrackedApps) details.*app.usage = lxc_.GetMetric(name, app.metric);
}

// LXD's listing is evidence, not an order. One that lacks most of the
// stored tenants (LXD still starting, another project or remote chosen by
// hand) forgets nobody; it is logged each pass and told to the system
// owners once. Otherwise a tenant is forgotten once two listings in a row
// have lacked it. A record the store itself marks as unfinished goes at
// once: a creation that never reached LXD, or a removal cut off after LXD's
// delete. A creation's record exists before its container does; the
// creation task, queued or running, owns it until it ends.
std::set<std::string> Scanner::lost_records(const std::map<std::string, container_details>& filed) {
  const std::set<std::string> removals = NotedContainerRemovals(db_);
  // Every note is over by now: a pass never overlaps a task.
  if (!removals.empty()) ForgetContainerRemovals(db_);
  std::set<std::string> lost, missing;
  size_t tenants = 0;
  for (const auto& [name, details] : filed) {
    if (!details.known) continue;
    bool created = details.status != "uninitialized";
    if (!created && tenants_.CreationPending(details.uuid)) continue;
    if (!created || removals.contains(details.uuid)) {
      if (!details.exists) lost.insert(details.uuid);
      continue;
    }
    ++tenants;
    if (!details.exists) missing.insert(details.uuid);
  }
  if (missing.size() * 2 > tenants) {
    Logf("LXD lists only {} of {} tenants; none is taken for lost until a listing holds most of them",
         tenants - missing.size(), tenants);
    if (!listing_doubted_) {
      notify_("container-listing-incomplete", "",
              Json{{"tenants", tenants}, {"listed", tenants - missing.size()}});
    }
    listing_doubted_ = true;
    return lost;
  }
  listing_doubted_ = false;
  for (const std::string& id : missing) {
    if (missing_before_.contains(id)) lost.insert(id);
  }
  missing_before_ = std::move(missing);
  return lost;
}

Scanner::Change Scanner::visit(container_details& details, const std::set<std::string>& lost) {
  if (!details.exists) {
    if (!lost.contains(details.uuid)) return Change::none;
    forget(details);
    return Change::rules;
  }
  if (details.known) {
    if (!details.update_and_notify(db_, notify_)) return Change::none;
    // The site proxies to the container's address: a reload alone would
    // keep sending its visitors to the old one.
    apache_.GenerateVirtualHost(details.uuid);
    return Change::rules;
  }
  return details.create_and_notify(db_, apache_, notify_) ? Change::reload : Change::none;
}

}  // namespace kx
