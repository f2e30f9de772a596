// The tenant lifecycle as both protocols offer it: create, remove, upgrade,
// start and stop a tenant container. Each entry point checks what it can at
// once, raising its refusal to the caller, and otherwise queues a task and
// returns; the task's body does the work on the task runner, registers an
// undo step after each step it can take back, and reports through
// notifications and the event log. Nothing here knows the transport: the
// WebSocket actions and the provisioning API call the same operations with
// plain values.
//
// Notifications go to the requester and every system owner; events are
// stored with the requester as user and the request's remote address.
//
// Every entry point that queues a task also refuses with
// Tasks::kTooManyWaiting, storing and queueing nothing, when the requester
// has Tasks::kMaxWaiting tasks waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/host.h"
#include "core/json.h"
#include "edge/apache.h"
#include "edge/firewall.h"
#include "edge/kamailio.h"
#include "lxd/apps.h"
#include "lxd/lxc.h"
#include "store/access.h"
#include "store/containers.h"
#include "store/db.h"
#include "tasks/tasks.h"
#include "tenants/params.h"

namespace kx {

class Tenants {
 public:
  // Every object must outlive the Tenants. `notify` has the shape of the
  // task runner's and is called on the caller's or the task's thread, never
  // inside a store transaction; it must not raise.
  Tenants(DB& db, Tasks& tasks, const Host& host, const LXC& lxc, const Apache& apache, Firewall& firewall,
          const Kamailio& kamailio, const Apps& apps, const HostCapacity& capacity, Tasks::Notifier notify)
      : db_(db),
        tasks_(tasks),
        host_(host),
        lxc_(lxc),
        apache_(apache),
        firewall_(firewall),
        kamailio_(kamailio),
        apps_(apps),
        capacity_(capacity),
        notify_(std::move(notify)) {}
  Tenants(const Tenants&) = delete;
  Tenants& operator=(const Tenants&) = delete;

  // Stores the new tenant as "uninitialized", queues the "create-container"
  // task, notifies "creating-container" and returns the new id. Refusals
  // raise and leave nothing stored: "Image name cannot be empty", "Image name
  // cannot begin with -", "Image <image> is not available" (one the host's
  // image list lacks), "Tenant name must be less than 18 characters long",
  // "External Interface must be defined in Settings dialog", "Performance
  // requires Callvista to be installed.", the tenant checks of
  // Container::Create and the conversions of the access rules. Disk space
  // is cut to whole gigabytes.
  // The new tenant's id and its creation task's.
  struct Created {
    std::string id;
    int64_t task_id = 0;
  };
  Created CreateContainer(CreateContainerParams params);

  // Queues the "update-container" task, which changes the tenant to what
  // the parameters say, and notifies "updating-container". Refusals raise
  // and queue nothing: "External Interface must be defined in Settings
  // dialog", "Tenant name must be less than 18 characters long",
  // "Performance requires Callvista to be installed.", the conversions of
  // the access rules, the tenant checks of ValidateHardwareParam and those
  // of the DID routes. Returns the task's id. The task does nothing at all
  // for a tenant the
  // requester may not see; a failing step undoes what the task did before
  // it (see update.cc for what stays).
  int64_t UpdateContainer(UpdateContainerParams params);

  // Queues the "remove-container" task and returns its id; nothing is
  // notified yet. The same requester's removal of the tenant waiting as the
  // newest task on it is not queued again: its id is returned.
  // The task does nothing at all for an unknown tenant or one the requester
  // may not manage.
  int64_t DeleteContainer(const std::string& id, const std::string& requester, const std::string& remote_address);

  // Queue a "start-container", "stop-container" or "upgrade-container" task
  // and notify "pending-start-container", "pending-stop-container" or
  // "container-upgrade-pending", and return the task's id. A repeat of the
  // newest task waiting on the tenant, by the same requester, is not queued
  // or notified again: the waiting task's id is returned. The caller
  // decides whether the requester may (MayManage); the bodies check again
  // when they run.
  int64_t StartContainer(const std::string& id, const std::string& requester, const std::string& remote_address);
  int64_t StopContainer(const std::string& id, const std::string& requester, const std::string& remote_address);

  // A creation task for the tenant is queued or running: its record exists
  // before its container does, and must be left to that task. Answers for
  // a record as soon as any other thread can read it.
  bool CreationPending(const std::string& id) const;

  // The requester is a system owner or owns the tenant.
  bool MayManage(const std::string& requester, const std::string& id) const;

  // Brings the host's edge in line with the store, for the start: a task
  // the daemon did not live to finish may have changed the store and not
  // the edge. Writes the site of every tenant with an address (one without
  // has no enabled site), reloads Apache, loads the forwarding
  // rules and writes the DID plan. A part that fails is logged and the
  // others go on; nothing raises. Call it while no task runs.
  void RewriteEdge() const;

  // The bodies of the start, stop and upgrade tasks. Each ends silently,
  // doing nothing, for an unknown tenant or one the requester may not
  // manage. Start and stop register no undo steps; the upgrade takes a
  // snapshot first, and its undo step restores it (see remove.cc).
  void start_container(const std::string& requester, const std::string& remote_address, const std::string& id,
                       int64_t task_id);
  void stop_container(const std::string& requester, const std::string& remote_address, const std::string& id,
                      int64_t task_id);
  // `keep_snapshot`: the snapshot the upgrade takes first stays after it
  // (see snapshots.cc for the way back).
  int64_t UpgradeContainer(const std::string& id, const std::string& requester, const std::string& remote_address,
                           bool keep_snapshot);
  Tasks::Body upgrade_container(const std::string& requester, const std::string& remote_address, const std::string& id,
                                bool keep_snapshot = false);

  // Snapshots of a tenant's container (snapshots.cc). Every entry point
  // refuses at once, raising and queueing nothing: "No such container" for
  // a tenant that does not exist or that the requester may not manage,
  // "Invalid snapshot name <name>" for a name that is not plain (see
  // valid::SnapshotName), and LXD's own failure to list the snapshots.
  // Restore, remove and export refuse "No such snapshot <name>" for one
  // LXD does not list, creation "Snapshot <name> already exists" for one it
  // does; an empty name on creation is the time in UTC ("20240115-100000").
  // Export refuses "Snapshot directory must be defined in Settings dialog",
  // "Snapshot directory <dir> does not exist", "Snapshot directory <dir> is
  // not writable" and "Export file <file> already exists".
  //
  // Each queues a task ("create-snapshot", "restore-snapshot",
  // "remove-snapshot", "export-snapshot") on the tenant, notifies
  // "pending-<task>" and returns its id. Its body ends silently for a tenant
  // gone or no longer the requester's; otherwise it notifies
  // "creating-snapshot" (and so on), does the work and stores and notifies
  // "snapshot-created", "snapshot-restored", "snapshot-removed" or
  // "snapshot-exported". Notifications and events carry "uuid", "name" and
  // "snapshot"; the export's also "file" and "size", which are the task's
  // result too.
  std::vector<lxc_snapshot> ListSnapshots(const std::string& id, const std::string& requester) const;
  int64_t CreateSnapshot(const std::string& id, const std::string& snapshot, const std::string& requester,
                         const std::string& remote_address);
  // A running tenant is stopped for the restore and started again, and its
  // address, site and forwarding rules brought up to date; a failure after
  // the stop starts it again.
  int64_t RestoreSnapshot(const std::string& id, const std::string& snapshot, const std::string& requester,
                          const std::string& remote_address);
  int64_t RemoveSnapshot(const std::string& id, const std::string& snapshot, const std::string& requester,
                         const std::string& remote_address);
  // Writes "<tenant>-<snapshot>.tar.gz" into the directory of the setting
  // kSnapshotDirectory, as "lxc import" takes it; a failure removes the
  // file and the container copied for the export.
  int64_t ExportSnapshot(const std::string& id, const std::string& snapshot, const std::string& requester,
                         const std::string& remote_address);

  // The settings of the snapshots: the host directory exports go to, and
  // the daily schedule (see SnapshotSchedule).
  static constexpr const char* kSnapshotDirectory = "snapshot_directory";

 private:
  // What the creation body works from: the stored tenant's id, the request
  // and the converted access rules.
  struct creation_type {
    std::string id;
    CreateContainerParams params;
    WhitelistServices services;
    Whitelist whitelist;
    std::shared_ptr<void> pending;  // keeps the tenant in creations_
  };

  // The tenants whose creation task has not ended. Each entry lives as long
  // as the token its task holds, so a task that ends in any way, run or
  // cancelled, lets its tenant go.
  class creations_type {
   public:
    // Runs `store`, which stores a new record and returns its id, and
    // registers the id before the record can be read elsewhere as pending.
    std::pair<std::string, std::shared_ptr<void>> Register(const std::function<std::string()>& store);
    bool Contains(const std::string& id) const;

   private:
    mutable std::mutex mutex_;
    std::map<std::string, std::weak_ptr<void>> tokens_;
  };

  // A tenant's firewall chain is "kx-forward-" and its name, and the rule
  // loader takes chain names of at most 28 characters: a longer name would
  // make every tenant's rules fail to load while its record is stored.
  static void refuse_long_name(const std::string& name);

  // Create: the refusals before anything is stored, the record and its
  // access rules, and the body with its steps.
  void refuse_bad_request(const CreateContainerParams& params) const;
  creation_type store_new_tenant(CreateContainerParams params);
  void create_container(Task& task, const creation_type& creation);
  void install_apps(const creation_type& creation);
  std::string name_the_system(const creation_type& creation);
  void record_creation(int64_t task_id, const creation_type& creation, const std::string& system_name);

  // Update: what the body works from, the refusals and the body.
  struct update_type {
    UpdateContainerParams params;
    WhitelistServices services;
    Whitelist whitelist;
  };
  class update_run;  // the body, step by step
  void refuse_bad_update(const UpdateContainerParams& params) const;
  void update_container(Task& task, const update_type& update);

  void remove_container(Task& task, const std::string& requester, const std::string& remote_address,
                        const std::string& id);

  // The tenant's name when it exists and the requester may manage it.
  std::optional<std::string> managed_name(const std::string& requester, const std::string& id) const;

  // Snapshots: what a request names, its checks and the bodies.
  struct snapshot_request {
    std::string id;
    std::string name;  // the tenant's, when asked
    std::string snapshot;
    std::string requester;
    std::string remote_address;
  };
  snapshot_request checked_snapshot_request(const std::string& id, const std::string& snapshot,
                                            const std::string& requester, const std::string& remote_address,
                                            bool must_exist) const;
  using snapshot_body = void (Tenants::*)(Task& task, const snapshot_request& request);
  // Queues the task whose body, once it finds the tenant still the
  // requester's (see begun), notifies `starting` and runs `body`.
  int64_t queue_snapshot_task(const std::string& task_name, const std::string& starting,
                              const snapshot_request& request, snapshot_body body);
  std::optional<snapshot_request> begun(const std::string& starting, Task& task, const snapshot_request& asked);
  // The export's file, after checking the directory and that the file is new.
  std::string export_file(const std::string& name, const std::string& snapshot) const;
  void create_snapshot(Task& task, const snapshot_request& request);
  void restore_snapshot(Task& task, const snapshot_request& request);
  void remove_snapshot(Task& task, const snapshot_request& request);
  void export_snapshot(Task& task, const snapshot_request& request);
  // Starts the container again after a restore and stores what changed: its
  // status, the PBX's facts, and the address with the site and forwarding
  // rules that lead to it.
  void start_restored(const std::string& id, const std::string& name);
  // The event and the notification about a snapshot, with `extra` members.
  void report_snapshot(const std::string& event, int64_t task_id, const snapshot_request& request,
                       const Json& extra = Json::object(), bool store_event = true);
  // Reads the address LXD gives the container and stores it; whether it
  // differs from the one stored before.
  bool store_address(const std::string& id, const std::string& name);
  void store_version_and_extensions(const std::string& id, const std::string& name);
  // Queues a task that only needs the tenant, notifying `pending`, unless
  // it repeats the newest task waiting on the tenant; returns the id of the
  // task that will do the work.
  int64_t queue(const std::string& task_name, const std::string& pending, const std::string& id,
             const std::string& requester, Tasks::Body body);
  // The event with {"uuid", "name"} and the notification with "task_id" too.
  void report(const std::string& event, int64_t task_id, const std::string& id, const std::string& name,
              const std::string& requester, const std::string& remote_address);
  void notify(const std::string& event, const std::string& requester, int64_t task_id, const std::string& id,
              const std::string& name);

  DB& db_;
  Tasks& tasks_;
  const Host& host_;
  const LXC& lxc_;
  const Apache& apache_;
  Firewall& firewall_;
  const Kamailio& kamailio_;
  const Apps& apps_;
  const HostCapacity& capacity_;
  const Tasks::Notifier notify_;
  creations_type creations_;
};

}  // namespace kx
