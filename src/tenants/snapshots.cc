// A tenant's snapshots: listing them, and the tasks that create, restore,
// remove and export one. The requests are checked against LXD's listing at
// once, so that an unknown snapshot or a taken name is refused before
// anything is queued; the bodies check again by running.
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "core/error.h"
#include "core/valid.h"
#include "store/events.h"
#include "store/settings.h"
#include "tenants/tenants.h"

namespace kx {

namespace {

bool Lists(const std::vector<lxc_snapshot>& snapshots, const std::string& name) {
  return std::ranges::any_of(snapshots, [&](const lxc_snapshot& snapshot) { return snapshot.Name == name; });
}

// The container an export copies the snapshot to. Tenant names are shorter
// than 18 characters and this one is longer, so it never is a tenant's.
std::string ExportCopyName(const std::string& name) { return "kx-snapshot-export-" + name; }

}  // namespace

// An unknown tenant and one the requester may not manage get the same refusal, so the answer does
// not tell which it was.
std::vector<lxc_snapshot> Tenants::ListSnapshots(const std::string& id, const std::string& requester) const {
  std::optional<std::string> name = managed_name(requester, id);
  if (!name) throw NewError("No such container");
  return lxc_.Snapshots(*name);
}

// Shared by the four entry points that queue a task. `must_exist` is false for creation, which
// needs a free name, and true for the others, which need a listed one. The name's form is checked
// before LXD is asked for its list.
Tenants::snapshot_request Tenants::checked_snapshot_request(const std::string& id, const std::string& snapshot,
                                                            const std::string& requester,
                                                            const std::string& remote_address,
                                                            bool must_exist) const {
  std::optional<std::string> name = managed_name(requester, id);
  if (!name) throw NewError("No such container");
  if (!valid::SnapshotName(snapshot)) throw NewError("Invalid snapshot name {}", snapshot);
  bool listed = Lists(lxc_.Snapshots(*name), snapshot);
  if (must_exist && !listed) throw NewError("No such snapshot {}", snapshot);
  if (!must_exist && listed) throw NewError("Snapshot {} already exists", snapshot);
  return {id, *name, snapshot, requester, remote_address};
}

// Wraps `body` in a task that first calls begun, and runs it only if begun returns a request. The
// lambda holds copies of its arguments, because the task may run after this call has returned and
// its references are gone.
int64_t Tenants::queue_snapshot_task(const std::string& task_name, const std::string& starting,
                                     const snapshot_request& request, snapshot_body body) {
  auto run = [this, starting, request, body](Task& task) {
    if (std::optional<snapshot_request> now = begun(starting, task, request)) (this->*body)(task, *now);
  };
  std::shared_ptr<Task> task = tasks_.Create(task_name, request.requester, run, request.id);
  // Reported with store_event false: the event log gets an entry only when a body has done its
  // work.
  return task->Start([&] { report_snapshot("pending-" + task_name, task->ID(), request, Json::object(), false); });
}

int64_t Tenants::CreateSnapshot(const std::string& id, const std::string& snapshot, const std::string& requester,
                                const std::string& remote_address) {
  // The time is that of the request, not of the task's run, so the pending notification already
  // carries the final name.
  std::string named = snapshot.empty() ? SnapshotTimeName(std::time(nullptr)) : snapshot;
  snapshot_request request = checked_snapshot_request(id, named, requester, remote_address, false);
  return queue_snapshot_task("create-snapshot", "creating-snapshot", request, &Tenants::create_snapshot);
}

int64_t Tenants::RestoreSnapshot(const std::string& id, const std::string& snapshot, const std::string& requester,
                                 const std::string& remote_address) {
  snapshot_request request = checked_snapshot_request(id, snapshot, requester, remote_address, true);
  return queue_snapshot_task("restore-snapshot", "restoring-snapshot", request, &Tenants::restore_snapshot);
}

int64_t Tenants::RemoveSnapshot(const std::string& id, const std::string& snapshot, const std::string& requester,
                                const std::string& remote_address) {
  snapshot_request request = checked_snapshot_request(id, snapshot, requester, remote_address, true);
  return queue_snapshot_task("remove-snapshot", "removing-snapshot", request, &Tenants::remove_snapshot);
}

int64_t Tenants::ExportSnapshot(const std::string& id, const std::string& snapshot, const std::string& requester,
                                const std::string& remote_address) {
  snapshot_request request = checked_snapshot_request(id, snapshot, requester, remote_address, true);
  // Called for its refusals alone, so the caller hears of a bad directory or a taken file at once;
  // export_snapshot calls it again for the path.
  export_file(request.name, request.snapshot);
  return queue_snapshot_task("export-snapshot", "exporting-snapshot", request, &Tenants::export_snapshot);
}

// Works with two forms of each path: the one from the setting goes into messages and the returned
// value, and host_.Path's form is used for looking at the disk. With directory "/backup", tenant
// "acme" and snapshot "s1" it returns "/backup/acme-s1.tar.gz".
std::string Tenants::export_file(const std::string& name, const std::string& snapshot) const {
  std::string directory = GetSetting(db_, kSnapshotDirectory);
  if (directory.empty()) throw NewError("Snapshot directory must be defined in Settings dialog");
  std::string place = host_.Path(directory);
  std::error_code error;
  // With an error code the call returns false instead of throwing, so a path that cannot be
  // examined is refused as missing.
  if (!std::filesystem::is_directory(place, error)) throw NewError("Snapshot directory {} does not exist", directory);
  // Creating a file in a directory takes both write and search permission on it.
  if (::access(place.c_str(), W_OK | X_OK) != 0) throw NewError("Snapshot directory {} is not writable", directory);
  std::string file = (std::filesystem::path(directory) / (name + "-" + snapshot + ".tar.gz")).string();
  if (std::filesystem::exists(host_.Path(file), error)) throw NewError("Export file {} already exists", file);
  return file;
}

// The bodies. A rename may have come between the request and the task: the
// tenant's name is taken anew, and nothing is done for a tenant gone or no
// longer the requester's; otherwise the task's first notification is told.
std::optional<Tenants::snapshot_request> Tenants::begun(const std::string& starting, Task& task,
                                                        const snapshot_request& asked) {
  std::optional<std::string> name = managed_name(asked.requester, asked.id);
  if (!name) return std::nullopt;
  // Just the tenant's name is replaced; the snapshot, requester and address stay as asked.
  snapshot_request request = asked;
  request.name = *name;
  report_snapshot(starting, task.ID(), request, Json::object(), false);
  return request;
}

void Tenants::create_snapshot(Task& task, const snapshot_request& request) {
  lxc_.CreateSnapshot(request.name, request.snapshot);
  // Registered only after the creation succeeded: if it failed because the name had been taken
  // since the request, an undo step would remove the other snapshot. The step copies the names,
  // since it may run after the body has ended.
  task.Undo([this, name = request.name, snapshot = request.snapshot] { lxc_.RemoveSnapshot(name, snapshot); });
  report_snapshot("snapshot-created", task.ID(), request);
}

void Tenants::restore_snapshot(Task& task, const snapshot_request& request) {
  // Read before the stop, because it also decides what follows the restore: a tenant that was
  // stopped stays stopped.
  bool running = lxc_.IsRunning(request.name);
  if (running) {
    lxc_.Stop(request.name);
    SetContainerStatus(db_, request.id, "stopped");
    // Covers the rest of the body, so a failure in the restore or in start_restored leads to a
    // start and the status "running" again.
    task.Undo([this, id = request.id, name = request.name] {
      lxc_.Start(name);
      SetContainerStatus(db_, id, "running");
    });
  }
  lxc_.RestoreSnapshot(request.name, request.snapshot);
  if (running) start_restored(request.id, request.name);
  report_snapshot("snapshot-restored", task.ID(), request);
}

// Runs after the restore has put back an older state of the container, so the version, extensions
// and address in the store may no longer match it and are read anew from the started container.
void Tenants::start_restored(const std::string& id, const std::string& name) {
  lxc_.Start(name);
  SetContainerStatus(db_, id, "running");
  store_version_and_extensions(id, name);
  // The site proxies to the address, and one without had no site at all.
  if (store_address(id, name)) {
    apache_.GenerateVirtualHost(id);
    apache_.Apply();
  }
  firewall_.Apply();
}

void Tenants::remove_snapshot(Task& task, const snapshot_request& request) {
  lxc_.RemoveSnapshot(request.name, request.snapshot);
  report_snapshot("snapshot-removed", task.ID(), request);
}

// Exports by way of a temporary container: the snapshot is copied to one, that one is written to
// the file and then deleted, so the tenant's own container is not stopped or changed here.
void Tenants::export_snapshot(Task& task, const snapshot_request& request) {
  // Checked anew, as the setting, the directory or the tenant's name may have changed while the
  // task waited. The name is the one begun found, so after a rename the file carries the new name.
  std::string file = export_file(request.name, request.snapshot);
  std::string copy = ExportCopyName(request.name);
  lxc_.CopySnapshot(request.name, request.snapshot, copy);
  task.Undo([this, copy] { lxc_.DeleteCopy(copy); });
  lxc_.Export(copy, file);
  task.Undo([this, file] { std::filesystem::remove(host_.Path(file)); });
  lxc_.DeleteCopy(copy);
  std::error_code error;
  auto size = std::filesystem::file_size(host_.Path(file), error);
  // A size that cannot be read is given as 0 and does not fail an export already written.
  Json result{{"file", file}, {"size", error ? 0 : static_cast<int64_t>(size)}};
  task.SetResult(result);
  report_snapshot("snapshot-exported", task.ID(), request, result);
}

// Builds two records from the same request: the notification has "task_id", the stored event does
// not. Members of `extra` go into both and would replace one of the same key.
void Tenants::report_snapshot(const std::string& event, int64_t task_id, const snapshot_request& request,
                              const Json& extra, bool store_event) {
  Json data{{"task_id", task_id}, {"uuid", request.id}, {"name", request.name}, {"snapshot", request.snapshot}};
  EventData stored{{"uuid", request.id}, {"name", request.name}, {"snapshot", request.snapshot}};
  for (const auto& [key, value] : extra.items()) {
    data[key] = value;
    stored[key] = value;
  }
  // Stored before the notification, so a client that reads the log on hearing of it finds the
  // event there.
  if (store_event) CreateEvent(db_, event, request.requester, request.remote_address, stored);
  notify_(event, request.requester, data);
}

}  // namespace kx
