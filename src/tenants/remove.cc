// Removing and upgrading a tenant: the entry points and their task bodies.
#include <ctime>

#include "core/error.h"
#include "store/did_routes.h"
#include "store/events.h"
#include "tenants/tenants.h"

namespace kx {

int64_t Tenants::DeleteContainer(const std::string& id, const std::string& requester,
                                 const std::string& remote_address) {
  return tasks_
      .Create(
          "remove-container", requester,
          [this, id, requester, remote_address](Task& task) { remove_container(task, requester, remote_address, id); },
          id)
      ->StartOrJoin();
}

void Tenants::remove_container(Task& task, const std::string& requester, const std::string& remote_address,
                               const std::string& id) {
  std::optional<std::string> name = managed_name(requester, id);
  if (!name) return;
  notify("removing-container", requester, task.ID(), id, *name);
  apache_.RemoveContainer(*name);
  task.Undo([this, id] {
    apache_.GenerateVirtualHost(id);
    apache_.Apply();
  });
  apache_.Apply();
  bool had_routes = !GetContainerDIDRouting(db_, id).empty();
  NoteContainerRemoval(db_, id);
  task.Undo([this, id] { ForgetContainerRemoval(db_, id); });
  lxc_.Remove(*name);
  kx::DeleteContainer(db_, id);
  firewall_.Apply();
  // The proxy would still hand the tenant's numbers to its old address.
  if (had_routes) kamailio_.ApplyDID();
  report("container-removed", task.ID(), id, *name, requester, remote_address);
}

int64_t Tenants::UpgradeContainer(const std::string& id, const std::string& requester,
                                  const std::string& remote_address, bool keep_snapshot) {
  return queue("upgrade-container", "container-upgrade-pending", id, requester,
               upgrade_container(requester, remote_address, id, keep_snapshot));
}

// An upgrade that breaks a PBX must be undoable: the snapshot taken first is
// the way back, restored (and the tenant started again) by the undo step.
// It goes once it is no longer needed, unless the operator keeps it; a
// failing snapshot stops the upgrade before it changes anything.
Tasks::Body Tenants::upgrade_container(const std::string& requester, const std::string& remote_address,
                                       const std::string& id, bool keep_snapshot) {
  return [this, requester, remote_address, id, keep_snapshot](Task& task) {
    std::optional<std::string> name = managed_name(requester, id);
    if (!name) return;
    report("upgrading-container", task.ID(), id, *name, requester, remote_address);
    std::string snapshot = std::string(kUpgradeSnapshotPrefix) + SnapshotTimeName(std::time(nullptr));
    lxc_.CreateSnapshot(*name, snapshot);
    if (!keep_snapshot) task.Undo([this, name = *name, snapshot] { lxc_.RemoveSnapshot(name, snapshot); });
    task.Undo([this, id, name = *name, snapshot] {
      lxc_.Stop(name);
      lxc_.RestoreSnapshot(name, snapshot);
      start_restored(id, name);
    });
    if (std::optional<WrappedError> error = lxc_.Upgrade(*name)) {
      CreateEvent(db_, "container-upgrade-failed", requester, remote_address,
                  EventData{{"uuid", id}, {"name", *name}, {"reason", error->Error()}});
      throw *error;
    }
    if (!keep_snapshot) lxc_.RemoveSnapshot(*name, snapshot);
    report("container-upgraded", task.ID(), id, *name, requester, remote_address);
  };
}

}  // namespace kx
