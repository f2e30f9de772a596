// Changing a tenant: the entry point's refusals and the update body.
//
// The body reads as a list of steps, each undo step (U1 to U12) registered
// beside the step it takes back. When a step raises, the task runner runs
// the registered undo steps newest first, so each acts on the name the
// container bears at that moment: those registered after the rename find it
// under the new name, U3 renames it back, and U1, registered first, brings
// back the running state under the former name.
//
// Not taken back: the access rules, the DID routes and the edge written from
// them, the system name set inside the PBX, and an operating-system upgrade.
// A renamed tenant's site and rules are written again under its former
// name.
#include <cmath>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "store/events.h"
#include "store/plans.h"
#include "store/settings.h"
#include "store/users.h"
#include "tenants/tenants.h"

namespace kx {

namespace {

// Whether the container runs as the update has left it, and whether it ran
// when the update began. The body and U1 share it: U1 runs after the body
// has ended.
struct RunningState {
  bool running = false;
  bool was_running = false;

  void Start(const LXC& lxc, const std::string& name) {
    lxc.Start(name);
    running = true;
  }
  void Stop(const LXC& lxc, const std::string& name) {
    lxc.Stop(name);
    running = false;
  }
  // Starts or stops the container under `name` as it was at the beginning.
  void Restore(const LXC& lxc, const std::string& name) {
    if (running && !was_running) Stop(lxc, name);
    if (was_running && !running) Start(lxc, name);
  }
};

}  // namespace

int64_t Tenants::UpdateContainer(UpdateContainerParams params) {
  refuse_bad_update(params);
  WhitelistServices services = convertServices(db_, params.ID, params.Services);
  Whitelist whitelist = convertWhitelist(params.Whitelist, services);
  // A route always belongs to the tenant being updated, whatever it says.
  for (DIDRoute& route : params.DIDRoutes) route.UUID = params.ID;
  params.Diskspace = std::trunc(params.Diskspace);
  Container record{.id = params.ID,
                   .reseller_id = params.Owner,
                   .resource_plan_id = params.ResourcePlan,
                   .name = params.Name,
                   .system_name = params.SystemName,
                   .diskspace = params.Diskspace,
                   .memory = params.Memory,
                   .cpu = params.CPU};
  record.ValidateHardwareParam(db_, capacity_);
  ValidateContainerDIDRoutes(db_, params.ID, params.DIDRoutes);

  update_type update{std::move(params), std::move(services), std::move(whitelist)};
  const UpdateContainerParams& queued = update.params;
  std::shared_ptr<Task> task = tasks_.Create(
      "update-container", queued.Requester, [this, update](Task& task) { update_container(task, update); }, queued.ID);
  return task->Start([&] { notify("updating-container", queued.Requester, task->ID(), queued.ID, queued.Name); });
}

void Tenants::refuse_bad_update(const UpdateContainerParams& params) const {
  if (GetSetting(db_, "interface").empty()) throw NewError("External Interface must be defined in Settings dialog");
  refuse_long_name(params.Name);
  if (params.Apps.contains("performance") && !params.Apps.contains("callvista")) {
    throw NewError("Performance requires Callvista to be installed.");
  }
}

// One run of the update body. Undo steps capture what they need by value
// and the long-lived objects by reference: they run after this has gone.
class Tenants::update_run {
 public:
  update_run(Tenants& tenants, Task& task, const update_type& update, Container former)
      : tenants_(tenants),
        db_(tenants.db_),
        lxc_(tenants.lxc_),
        task_(task),
        params_(update.params),
        update_(update),
        former_(std::move(former)) {}

  void Run() {
    keep_running_state();
    store_details();
    if (params_.Name != former_.name) rename();
    if (limits_differ()) change_limits();
    system_name_ = params_.SystemName.empty() ? former_.serial_number : params_.SystemName;
    if (system_name_ != former_.system_name) set_system_name();
    store_did_routes();
    SetContainerWhitelist(db_, params_.ID, update_.services, update_.whitelist);
    rewrite_edge();
    install_apps();
    remove_apps();
    state_->Restore(lxc_, params_.Name);
    report_apps();
    if (params_.Owner != former_.reseller_id) change_owner();
    report_changes();
    tenants_.notify("container-updated", params_.Requester, task_.ID(), params_.ID, params_.Name);
    if (params_.Name != former_.name) forget_rename();
  }

 private:
  // Step 1 [U1]: whatever the steps below start or stop, the container ends
  // up running as it was, under its former name.
  void keep_running_state() {
    state_->running = lxc_.IsRunning(former_.name);
    state_->was_running = state_->running;
    task_.Undo([&lxc = lxc_, state = state_, name = former_.name] { state->Restore(lxc, name); });
  }

  // Step 2 [U2].
  void store_details() {
    const UpdateContainerParams& p = params_;
    SetContainerDetails(db_, p.ID, p.CompanyName, p.ContactName, p.Phone, p.Address, p.Email, p.Notes);
    task_.Undo([&db = db_, f = former_] {
      SetContainerDetails(db, f.id, f.company_name, f.contact_name, f.phone_number, f.contact_address, f.email_address,
                          f.notes);
    });
  }

  // Step 3 [U3, U4]: LXD renames only a stopped container. The former
  // name's site goes now and step 9 writes the new one; should the update
  // fail, the tenant gets its site and rules back under the name it keeps.
  // The new name is noted for the scan until the rename is over, done or
  // taken back: until then LXD and the record may name the tenant apart.
  void rename() {
    NoteContainerRename(db_, params_.ID, params_.Name);
    task_.Undo([&db = db_, id = params_.ID] { ForgetContainerRename(db, id); });
    if (state_->running) state_->Stop(lxc_, former_.name);
    const Apache& apache = tenants_.apache_;
    apache.RemoveContainer(former_.name);
    task_.Undo([&apache, &firewall = tenants_.firewall_, id = params_.ID, renamed = params_.Name, name = former_.name] {
      apache.RemoveContainer(renamed);
      apache.GenerateVirtualHost(id);
      apache.Apply();
      firewall.Apply();
    });
    lxc_.Rename(former_.name, params_.Name);
    // Renaming stops the container, which a later step may have started.
    task_.Undo([&lxc = lxc_, state = state_, from = params_.Name, to = former_.name] {
      lxc.Rename(from, to);
      state->running = false;
    });
    SetContainerName(db_, params_.ID, params_.Name);
    task_.Undo([&db = db_, id = params_.ID, name = former_.name] { SetContainerName(db, id, name); });
  }

  // Last of all, since up to here a failure takes the rename back. The
  // update is done and told: a note the store will not drop now is left to
  // the next scan, which forgets it (the record bears the noted name).
  void forget_rename() {
    try {
      ForgetContainerRename(db_, params_.ID);
    } catch (...) {
      Logf("Cannot forget the rename of {}: {}", params_.Name, ErrorText(std::current_exception()));
    }
  }

  // A figure that is not a number compares unequal and counts as changed.
  bool limits_differ() const {
    return params_.Diskspace != former_.diskspace || params_.Memory != former_.memory || params_.CPU != former_.cpu;
  }

  // Step 4 [U5, U6]: memory and CPU change on a running container, the
  // disk only on a stopped one. The plan reference is stored with the
  // figures, and only here.
  void change_limits() {
    const UpdateContainerParams& p = params_;
    const Container& f = former_;
    if (p.Diskspace != f.diskspace && state_->running) state_->Stop(lxc_, p.Name);
    lxc_.SetResourceLimit(p.Name, p.Diskspace, p.Memory, p.CPU);
    task_.Undo([&lxc = lxc_, name = p.Name, f] { lxc.SetResourceLimit(name, f.diskspace, f.memory, f.cpu); });
    SetContainerResourceLimit(db_, p.ID, p.ResourcePlan, p.Diskspace, p.Memory, p.CPU);
    task_.Undo(
        [&db = db_, f] { SetContainerResourceLimit(db, f.id, f.resource_plan_id, f.diskspace, f.memory, f.cpu); });
  }

  // Steps 5 and 6 [U7]: the PBX takes its name only while it runs. The name
  // inside the PBX is not set back.
  void set_system_name() {
    if (!state_->running) state_->Start(lxc_, params_.Name);
    lxc_.SetSystemName(params_.Name, system_name_);
    SetContainerSystemName(db_, params_.ID, system_name_);
    task_.Undo([&db = db_, id = params_.ID, name = former_.system_name] { SetContainerSystemName(db, id, name); });
  }

  // Step 7: the routes were checked when the update was asked for, but
  // another tenant may have taken a pattern since; the check and the write
  // are one transaction, so two tenants never own one number.
  void store_did_routes() {
    db_.begin([&](Tx& tx) {
      validate_container_did_routes(tx, params_.ID, params_.DIDRoutes);
      set_container_did_routes(tx, params_.ID, params_.DIDRoutes);
    });
    tenants_.kamailio_.ApplyDID();
  }

  // Step 9: the site under the tenant's name and the forwarding rules, both
  // from the stored access rules.
  void rewrite_edge() {
    const Apache& apache = tenants_.apache_;
    apache.GenerateVirtualHost(params_.ID);
    apache.Apply();
    tenants_.firewall_.Apply();
  }

  // Step 10 [U8, U9, U10]: add-ons need the container's packages up to
  // date, and one upgrade serves them all.
  void install_apps() {
    for (const auto& [key, max] : params_.Apps) {
      const App* app = tenants_.apps_.Find(key);
      if (!app) continue;
      if (IsAppInstalled(db_, params_.ID, key)) {
        SetContainerAppLimit(db_, params_.ID, key, max);
        task_.Undo(
            [&db = db_, id = params_.ID, key, former = former_max(key)] { SetContainerAppLimit(db, id, key, former); });
        continue;
      }
      if (!upgraded_ && !Apps::IsBase(key)) upgrade();
      if (!app->package_name.empty()) {
        lxc_.InstallPackage(params_.Name, app->package_name);
        task_.Undo(
            [&lxc = lxc_, name = params_.Name, package = app->package_name] { lxc.RemovePackage(name, package); });
      }
      EnableContainerApp(db_, params_.ID, key, max);
      task_.Undo([&db = db_, id = params_.ID, key] { DisableContainerApp(db, id, key); });
      installed_.push_back(key);
    }
  }

  void upgrade() {
    if (!state_->running) state_->Start(lxc_, params_.Name);
    if (std::optional<WrappedError> error = lxc_.Upgrade(params_.Name)) throw *error;
    upgraded_ = true;
  }

  // Step 11 [U11, U12]: every application of either edition that the
  // request leaves out goes.
  void remove_apps() {
    for (const std::string& key : tenants_.apps_.Keys()) {
      if (params_.Apps.contains(key) || !IsAppInstalled(db_, params_.ID, key)) continue;
      const std::string& package = tenants_.apps_.Find(key)->package_name;
      if (!package.empty()) {
        if (!state_->running) state_->Start(lxc_, params_.Name);
        lxc_.RemovePackage(params_.Name, package);
        task_.Undo([&lxc = lxc_, name = params_.Name, package] { lxc.InstallPackage(name, package); });
      }
      DisableContainerApp(db_, params_.ID, key);
      task_.Undo(
          [&db = db_, id = params_.ID, key, former = former_max(key)] { EnableContainerApp(db, id, key, former); });
      removed_.push_back(key);
    }
  }

  int64_t former_max(const std::string& key) const {
    auto app = former_.apps.find(key);
    return app == former_.apps.end() ? 0 : app->second.max;
  }

  // Step 13.
  void report_apps() {
    for (const std::string& key : installed_) report_app("app-installed", "container-app-installed", key);
    for (const std::string& key : removed_) report_app("app-removed", "container-app-removed", key);
  }

  void report_app(const std::string& event, const std::string& notification, const std::string& key) {
    CreateEvent(db_, event, params_.Requester, params_.RemoteAddress,
                EventData{{"uuid", params_.ID}, {"name", params_.Name}, {"app", key}});
    tenants_.notify_(notification, params_.Requester, Json{{"uuid", params_.ID}, {"app", key}});
  }

  // Step 14: no undo step, so it comes after every step that has one.
  void change_owner() {
    std::string before = GetResellerDisplayname(db_, former_.reseller_id);
    std::string after = GetResellerDisplayname(db_, params_.Owner);
    SetContainerOwner(db_, params_.ID, params_.Owner);
    report_change("container-owner-changed", params_.Name, before, after, params_.Owner);
  }

  // Step 15.
  void report_changes() {
    if (system_name_ != former_.system_name) {
      report_change("container-system-name-changed", params_.Name, former_.system_name, system_name_);
    }
    if (params_.ResourcePlan != former_.resource_plan_id) {
      report_change("container-resource-plan-changed", params_.Name, GetResourcePlanName(db_, former_.resource_plan_id),
                    GetResourcePlanName(db_, params_.ResourcePlan));
    }
    if (params_.Name != former_.name) report_change("container-renamed", former_.name, former_.name, params_.Name);
  }

  // The event with {"uuid", "name", "before", "after"}, and the
  // notification with the same members and "owner" when one is given.
  void report_change(const std::string& event, const std::string& name, const std::string& before,
                     const std::string& after, const std::optional<std::string>& owner = std::nullopt) {
    CreateEvent(db_, event, params_.Requester, params_.RemoteAddress,
                EventData{{"uuid", params_.ID}, {"name", name}, {"before", before}, {"after", after}});
    Json data;
    data["uuid"] = params_.ID;
    data["name"] = name;
    if (owner) data["owner"] = *owner;
    data["before"] = before;
    data["after"] = after;
    tenants_.notify_(event, params_.Requester, data);
  }

  Tenants& tenants_;
  DB& db_;
  const LXC& lxc_;
  Task& task_;
  const UpdateContainerParams& params_;
  const update_type& update_;
  const Container former_;
  const std::shared_ptr<RunningState> state_ = std::make_shared<RunningState>();
  std::string system_name_;
  bool upgraded_ = false;
  std::vector<std::string> installed_;
  std::vector<std::string> removed_;
};

// Works from the tenant as the requester sees it when the task runs, which
// may differ from what it was when the update was asked for.
void Tenants::update_container(Task& task, const update_type& update) {
  std::optional<Container> former = GetContainer(db_, apps_, update.params.Requester, update.params.ID);
  if (!former) return;
  update_run(*this, task, update, std::move(*former)).Run();
}

}  // namespace kx
