// The WebSocket actions: what an operator's browser may ask the daemon to
// do. The manager looks each request's action up in the table Handlers
// returns and runs the handler on the handler pool, or at once for the
// actions InlineActions names.
#pragma once

#include <functional>
#include <string>

#include "core/config.h"
#include "core/host.h"
#include "lxd/apps.h"
#include "protocol/manager.h"
#include "store/db.h"
#include "store/logins.h"
#include "tasks/tasks.h"
#include "tenants/tenants.h"

namespace kx {

class Actions {
 public:
  // `reset_token` is the secret the local reset command must present. Every
  // object must outlive the Actions.
  Actions(const Host& host, DB& db, PasswordLogins& logins, Tasks& tasks, Tenants& tenants, const Apps& apps,
          std::string reset_token)
      : host_(host),
        db_(db),
        logins_(logins),
        tasks_(tasks),
        tenants_(tenants),
        apps_(apps),
        reset_token_(std::move(reset_token)) {}

  // The action table. Every action but "authenticate" and "reset-password"
  // needs a login and is rejected without one.
  Manager::Handlers Handlers();
  // The actions that touch neither the store nor the host, so that they
  // may run on the thread that read them.
  static Manager::ActionNames InlineActions() { return {"ping"}; }

 private:
  void Authenticate(Request& request);
  void SendLoginInformation(Request& request);
  void Logout(Request& request);
  void Ping(Request& request);
  void Version(Request& request);
  void Profile(Request& request);
  void UpdateProfile(Request& request);
  void ValidatePassword(Request& request);
  void CheckStrength(Request& request);
  void ResetPassword(Request& request);
  void Set(Request& request);
  void Cancel(Request& request);

  // Tenant containers (container_actions.cc).
  void ListApps(Request& request);
  void ListContainers(Request& request);
  void ShowContainer(Request& request);
  void Search(Request& request);
  void CreateContainer(Request& request);
  void UpdateContainer(Request& request);
  void RemoveContainer(Request& request);
  void StartContainer(Request& request);
  void StopContainer(Request& request);
  void StartContainers(Request& request);
  void StopContainers(Request& request);
  void UpgradeContainers(Request& request);
  // Calls `queue` with the id, the requester and the remote address for
  // every listed tenant the requester may manage, once each, and skips the
  // others without a word; replies once all are queued.
  using queue_type = std::function<int64_t(const std::string&, const std::string&, const std::string&)>;
  void ForEachManaged(Request& request, const queue_type& queue);

  // Snapshots (container_actions.cc): the requester must be a system owner
  // or the tenant's owner, as for start and stop; otherwise the rejection.
  void ListSnapshots(Request& request);
  void CreateSnapshot(Request& request);
  void RestoreSnapshot(Request& request);
  void RemoveSnapshot(Request& request);
  void ExportSnapshot(Request& request);
  using snapshot_operation = int64_t (Tenants::*)(const std::string&, const std::string&, const std::string&,
                                                   const std::string&);
  void QueueSnapshotTask(Request& request, snapshot_operation operation);

  const Host& host_;
  DB& db_;
  PasswordLogins& logins_;
  Tasks& tasks_;
  Tenants& tenants_;
  const Apps& apps_;
  const std::string reset_token_;
};

}  // namespace kx
