// Creating a tenant: the entry point's refusals and record, and the task
// body that builds the container and its edge.
#include <cmath>

#include "core/error.h"
#include "store/events.h"
#include "store/plans.h"
#include "store/settings.h"
#include "store/users.h"
#include "tenants/tenants.h"

namespace kx {

Tenants::Created Tenants::CreateContainer(CreateContainerParams params) {
  refuse_bad_request(params);
  params.Diskspace = std::trunc(params.Diskspace);
  creation_type creation = store_new_tenant(std::move(params));
  const CreateContainerParams& stored = creation.params;
  std::shared_ptr<Task> task = tasks_.Create(
      "create-container", stored.Requester, [this, creation](Task& task) { create_container(task, creation); },
      creation.id);
  Json data;
  data["task_id"] = task->ID();
  data["name"] = stored.Name;
  data["owner"] = stored.Owner;
  data["limit_name"] = GetResourcePlanName(db_, stored.ResourcePlan);
  try {
    task->Start([&] { notify_("creating-container", stored.Requester, data); });
  } catch (...) {
    // A requester with too many tasks waiting: the record must not stay
    // behind without a task to build it.
    kx::DeleteContainer(db_, creation.id);
    throw;
  }
  return {creation.id, task->ID()};
}

void Tenants::refuse_bad_request(const CreateContainerParams& params) const {
  if (params.Image.empty()) throw NewError("Image name cannot be empty");
  // The host tool takes the image as a word of its command line, where a
  // leading "-" would make it an option.
  if (params.Image.starts_with('-')) throw NewError("Image name cannot begin with -");
  // LXD would fetch any image it can name, a remote one included; a tenant
  // is made only from what the host offers.
  if (!lxc_.HasImage(params.Image)) throw NewError("Image {} is not available", params.Image);
  refuse_long_name(params.Name);
  if (GetSetting(db_, "interface").empty()) throw NewError("External Interface must be defined in Settings dialog");
  if (params.Apps.contains("performance") && !params.Apps.contains("callvista")) {
    throw NewError("Performance requires Callvista to be installed.");
  }
}

Tenants::creation_type Tenants::store_new_tenant(CreateContainerParams params) {
  Container record{.reseller_id = params.Owner,
                   .resource_plan_id = params.ResourcePlan,
                   .name = params.Name,
                   .system_name = params.SystemName,
                   .diskspace = params.Diskspace,
                   .memory = params.Memory,
                   .cpu = params.CPU,
                   .company_name = params.CompanyName,
                   .contact_name = params.ContactName,
                   .phone_number = params.Phone,
                   .contact_address = params.Address,
                   .email_address = params.Email,
                   .notes = params.Notes};
  auto [id, pending] = creations_.Register([&] { return record.Create(db_, capacity_); });
  try {
    WhitelistServices services = convertServices(db_, id, params.Services);
    Whitelist whitelist = convertWhitelist(params.Whitelist, services);
    return {id, std::move(params), std::move(services), std::move(whitelist), std::move(pending)};
  } catch (...) {
    // A refused access rule must not leave the record holding capacity.
    kx::DeleteContainer(db_, id);
    throw;
  }
}

void Tenants::create_container(Task& task, const creation_type& creation) {
  const std::string& id = creation.id;
  const CreateContainerParams& params = creation.params;
  const std::string& name = params.Name;
  task.Undo([this, id] { kx::DeleteContainer(db_, id); });
  lxc_.Create(name, params.Image, params.Diskspace, params.Memory, params.CPU);
  task.Undo([this, name] { lxc_.Remove(name); });
  lxc_.Configure(name);
  SetContainerStatus(db_, id, "running");
  SetContainerWhitelist(db_, id, creation.services, creation.whitelist);
  store_address(id, name);
  apache_.GenerateVirtualHost(id);
  task.Undo([this, name] {
    apache_.RemoveContainer(name);
    apache_.Apply();
  });
  apache_.Apply();
  firewall_.Apply();
  // The rules now forward to the new container: a later failure takes them
  // back together with the record, before the container itself goes.
  task.Undo([this, id] {
    kx::DeleteContainer(db_, id);
    firewall_.Apply();
  });
  store_version_and_extensions(id, name);
  install_apps(creation);
  std::string system_name = name_the_system(creation);
  record_creation(task.ID(), creation, system_name);
}

void Tenants::install_apps(const creation_type& creation) {
  const std::string& name = creation.params.Name;
  // Add-ons need the container's packages up to date; base applications do
  // not, and one upgrade serves every add-on of the request.
  bool upgraded = false;
  for (const auto& [key, max] : creation.params.Apps) {
    const App* app = apps_.Find(key);
    if (!app) continue;
    if (!upgraded && !Apps::IsBase(key)) {
      if (std::optional<WrappedError> error = lxc_.Upgrade(name)) throw *error;
      upgraded = true;
    }
    if (!app->package_name.empty()) lxc_.InstallPackage(name, app->package_name);
    EnableContainerApp(db_, creation.id, key, max);
  }
}

std::string Tenants::name_the_system(const creation_type& creation) {
  const std::string& name = creation.params.Name;
  std::string serial = lxc_.SerialNumber(name);
  std::string system_name = creation.params.SystemName.empty() ? serial : creation.params.SystemName;
  lxc_.SetSystemName(name, system_name);
  SetContainerSerial(db_, creation.id, serial);
  SetContainerSystemName(db_, creation.id, system_name);
  return system_name;
}

void Tenants::record_creation(int64_t task_id, const creation_type& creation, const std::string& system_name) {
  const CreateContainerParams& params = creation.params;
  std::string plan_name = GetResourcePlanName(db_, params.ResourcePlan);
  CreateEvent(
      db_, "container-created", params.Requester, params.RemoteAddress,
      EventData{{"uuid", creation.id}, {"name", params.Name}, {"owner", params.Owner}, {"limit_name", plan_name}});
  Json requested_apps = Json::array();
  for (const auto& [key, max] : params.Apps) {
    requested_apps.push_back(key);
    if (!apps_.Find(key)) continue;
    CreateEvent(db_, "app-installed", params.Requester, params.RemoteAddress,
                EventData{{"uuid", creation.id}, {"name", params.Name}, {"app", key}});
  }

  Container stored = FetchContainer(db_, apps_, creation.id).value_or(Container{});
  Json data;
  data["task_id"] = task_id;
  data["uuid"] = creation.id;
  data["name"] = params.Name;
  data["owner"] = params.Owner;
  data["resource_plan"] = plan_name;
  data["status"] = "running";
  data["system_name"] = system_name;
  data["extensions"] = stored.extensions;
  data["version"] = stored.version_number;
  data["serial"] = stored.serial_number;
  data["displayname"] = GetResellerDisplayname(db_, params.Owner);
  data["apps"] = requested_apps;
  notify_("container-created", params.Requester, data);
}

}  // namespace kx
