// The host's administration actions: each decodes its request, leaves the
// question of who may act to the store (or asks it), and replies.
#include "actions/admin_actions.h"

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "actions/decoded.h"
#include "core/error.h"
#include "core/time_text.h"
#include "core/util.h"
#include "core/valid.h"
#include "store/events.h"
#include "store/plans.h"
#include "store/settings.h"
#include "store/users.h"

namespace kx {

namespace {

// Shared by requests that name one thing by its identifier: a reseller for "reseller" and
// "remove-reseller", a capture for "stop-dump".
struct Reference {
  std::string uuid;
};

void DecodeJson(JsonReader& json, Reference& reference) { json("uuid", reference.uuid); }

// The "item" of "create-reseller" and "update-reseller".
struct ResellerItem {
  Reseller reseller;
  std::string password;
};

// Both calls read from the same reader, so "password" sits beside the reseller's own members in
// the JSON object. It is kept apart from the record because it must pass through NewPasswordHash
// before it reaches the store.
void DecodeJson(JsonReader& json, ResellerItem& item) {
  DecodeJson(json, item.reseller);
  json("password", item.password);
}

struct ResellerChange {
  ResellerItem item;
};

void DecodeJson(JsonReader& json, ResellerChange& change) { json("item", change.item); }

struct PlansChange {
  std::vector<ResourcePlan> items;
};

void DecodeJson(JsonReader& json, PlansChange& change) { json("items", change.items); }

struct HostSettings {
  double cpu_overprovision = 0;
  double memory_overprovision = 0;
  std::string interface_name;
  std::string pbx_image;
  SnapshotSettings snapshots;  // each left as stored unless given
};

// The snapshot members are flat in the request, each with a "snapshot_" prefix, but land in the
// nested SnapshotSettings, so that UpdateSettings can check and store them as one group.
void DecodeJson(JsonReader& json, HostSettings& settings) {
  json("cpu_overprovision", settings.cpu_overprovision)("memory_overprovision", settings.memory_overprovision);
  json("interface", settings.interface_name)("pbx_image", settings.pbx_image);
  json("snapshot_directory", settings.snapshots.directory)("snapshot_time", settings.snapshots.time);
  json("snapshot_keep", settings.snapshots.keep);
}

struct SettingsChange {
  HostSettings settings;
  std::vector<HostService> whitelist;
};

void DecodeJson(JsonReader& json, SettingsChange& change) {
  json("settings", change.settings)("whitelist", change.whitelist);
}

struct ServicesChange {
  WhitelistServices services;
};

void DecodeJson(JsonReader& json, ServicesChange& change) { json("services", change.services); }

struct EventsQuery {
  int64_t amount = 0;
};

void DecodeJson(JsonReader& json, EventsQuery& query) { json("amount", query.amount); }

template <typename Record>
Json JsonList(const std::vector<Record>& records) {
  // Starting from an array makes an empty list reply as [] and not as null, which is what a
  // default Json holds.
  Json list = Json::array();
  for (const Record& record : records) list.push_back(ToJson(record));
  return list;
}

// The stored form of a new password: empty stays empty (no password, or
// keep the current one); anything else must be strong.
std::string NewPasswordHash(const std::string& password) {
  // The spaces are cut before both the strength check and the hash, so they never count as part of
  // a password: "   " is taken as empty, and " secret " is judged and hashed as "secret".
  std::string trimmed = Trim(password);
  if (trimmed.empty()) return "";
  // Both callers compute the hash before their store call runs, so a weak password ends the action
  // by this exception with no reseller created or changed.
  if (!IsStrongPassword(trimmed)) throw NewError("Password is not strong enough");
  return PasswordHash(trimmed);
}

// What the event and the notification about a reseller say.
EventData ResellerData(const std::string& id, const std::string& name) { return {{"uuid", id}, {"name", name}}; }

// The local time as a capture's file name: 2024-01-15T10:00:00.
std::string CaptureFileName(std::time_t when) { return TimeText(when, "%Y-%m-%dT%H:%M:%S", TimeZone::local); }

}  // namespace

Manager::Handlers AdminActions::Handlers() {
  // Turns a member function into a table entry. The entry keeps a plain pointer to this object, so
  // the object must live as long as the table is in use. The login check wraps the call, so no
  // handler here decodes a request from a client that is not logged in.
  auto bound = [this](void (AdminActions::*handler)(Request&)) {
    return LoginRequired([this, handler](Request& request) { (this->*handler)(request); });
  };
  return {
      {"resellers", bound(&AdminActions::ListResellers)},
      {"reseller", bound(&AdminActions::ShowReseller)},
      {"create-reseller", bound(&AdminActions::CreateReseller)},
      {"update-reseller", bound(&AdminActions::UpdateReseller)},
      {"remove-reseller", bound(&AdminActions::RemoveReseller)},
      {"resource-limits", bound(&AdminActions::ListResourcePlans)},
      {"update-resource-limits", bound(&AdminActions::UpdateResourcePlans)},
      {"settings", bound(&AdminActions::ShowSettings)},
      {"update-settings", bound(&AdminActions::UpdateSettings)},
      {"whitelist-services", bound(&AdminActions::ListWhitelistServices)},
      {"update-whitelist-services", bound(&AdminActions::UpdateWhitelistServices)},
      {"host-whitelist", bound(&AdminActions::ListHostWhitelist)},
      {"interfaces", bound(&AdminActions::ListInterfaces)},
      {"images", bound(&AdminActions::ListImages)},
      {"events", bound(&AdminActions::ListEvents)},
      {"start-dump", bound(&AdminActions::StartDump)},
      {"stop-dump", bound(&AdminActions::StopDump)},
  };
}

// Resellers.

void AdminActions::ListResellers(Request& request) {
  // The kx:: prefix is needed: inside the class the plain name finds this member function, which
  // hides the store function of the same name. The same holds for ListResourcePlans and
  // UpdateSettings below.
  request.ReplyWithData(JsonList(kx::ListResellers(db_, request.Requester())));
}

void AdminActions::ShowReseller(Request& request) {
  std::string id = Decoded<Reference>(request).uuid;
  std::optional<Reseller> reseller = GetReseller(db_, request.Requester(), id);
  if (!reseller) return request.ReplyWithError("No such reseller");
  request.ReplyWithData(ToJson(*reseller));
}

void AdminActions::CreateReseller(Request& request) {
  ResellerItem item = Decoded<ResellerChange>(request).item;
  std::string requester = request.Requester();
  // The store gets only the hash, never the password as typed. An empty identifier coming back
  // means that no reseller was made, so neither event nor notification follows.
  std::string id = item.reseller.Create(db_, requester, NewPasswordHash(item.password));
  if (id.empty()) return request.ReplyWithRejection();
  request.ReplyWithSuccess();
  // One set of data feeds both the stored event and the notification, so the two name the reseller
  // alike.
  EventData data = ResellerData(id, item.reseller.Name);
  CreateEvent(db_, "reseller-created", requester, request.RemoteAddress(), data);
  request.NotifySystemOwners("reseller-created", Json(data));
}

void AdminActions::UpdateReseller(Request& request) {
  ResellerItem item = Decoded<ResellerChange>(request).item;
  // The hash is kept because it answers two questions: what Update stores, and whether the
  // password was changed at all. With an empty password the hash is "", and the connection step
  // below is skipped.
  std::string password_hash = NewPasswordHash(item.password);
  if (!item.reseller.Update(db_, request.Requester(), password_hash)) return request.ReplyWithRejection();
  // The new password ended the reseller's sessions; its connections end too.
  if (!password_hash.empty() && !IsSystemOwner(db_, item.reseller.UUID)) {
    request.CloseConnectionsOf(item.reseller.UUID);
  }
  request.ReplyWithSuccess();
}

// Only resellers go this way: a system owner's row would otherwise be
// deleted too, and nothing can make a system owner again.
void AdminActions::RemoveReseller(Request& request) {
  std::string id = Decoded<Reference>(request).uuid;
  std::string requester = request.Requester();
  if (IsSystemOwner(db_, id)) return request.ReplyWithRejection();
  // The name has to be read before the deletion, since the event and the notification still need
  // it once the reseller is gone.
  std::string name = GetResellerName(db_, id);
  if (!DeleteReseller(db_, requester, id)) return request.ReplyWithRejection();
  // Comes after the deletion has succeeded, so a refused removal leaves the reseller's connections
  // open.
  request.CloseConnectionsOf(id);
  request.ReplyWithSuccess();
  EventData data = ResellerData(id, name);
  CreateEvent(db_, "reseller-removed", requester, request.RemoteAddress(), data);
  request.NotifySystemOwners("reseller-removed", Json(data));
}

// Resource plans, settings and whitelists.

void AdminActions::ListResourcePlans(Request& request) {
  request.ReplyWithData(JsonList(kx::ListResourcePlans(db_, request.Requester())));
}

void AdminActions::UpdateResourcePlans(Request& request) {
  auto change = Decoded<PlansChange>(request);
  // The plans are moved into the store call, so change.items must not be used after this line.
  if (!SetResourcePlans(db_, request.Requester(), std::move(change.items))) return request.ReplyWithRejection();
  request.ReplyWithSuccess();
}

void AdminActions::ShowSettings(Request& request) {
  Json settings = Json::object();
  for (const auto& [name, value] : ListSettings(db_, request.Requester())) settings[name] = value;
  AllocatedResources allocated = GetAllocatedResources(db_, "");
  Json data;
  data["settings"] = std::move(settings);
  // The two resource objects use the same three keys, so a client can set each host figure against
  // what is already allocated, "cpu" against "cpu" and so on. A key renamed in one must be renamed
  // in the other.
  data["system_resources"] = {
      {"cpu", system_.Processors()}, {"memory", system_.Memory()}, {"diskspace", lxc_.PhysicalDiskspace()}};
  data["allocated_resources"] = {
      {"cpu", allocated.cpu}, {"memory", allocated.memory}, {"diskspace", allocated.diskspace}};
  request.ReplyWithData(data);
}

// The new host whitelist could lock the operator out, so it stays only if
// the client confirms it in time; the four settings stay either way. Every
// part of the request is checked before anything is stored, so a refused
// request changes nothing.
void AdminActions::UpdateSettings(Request& request) {
  auto change = Decoded<SettingsChange>(request);
  // A reference into `change`, not a copy, so `change` must stay whole until the last use of
  // `settings`.
  const HostSettings& settings = change.settings;
  // Asked before the checks below, so that a requester without the right gets the rejected reply
  // and not a message about a faulty value.
  if (!IsSystemOwner(db_, request.Requester())) return request.ReplyWithRejection();
  validate_host_services(change.whitelist);
  CheckSnapshotSettings(settings.snapshots);
  // Stored, an interface name the firewall cannot carry would fail every
  // later rebuild of the rules.
  if (!settings.interface_name.empty() && !valid::InterfaceName(settings.interface_name)) {
    throw NewError("Invalid external interface name \"{}\"", settings.interface_name);
  }
  UpdateSettingsResult result =
      kx::UpdateSettings(db_, system_, request.Requester(), settings.cpu_overprovision,
                         settings.memory_overprovision, settings.interface_name, settings.pbx_image);
  // Leaving here also skips the snapshot settings, the firewall and the whitelist, so a refusal by
  // the store stops the whole change.
  if (!result.done) return request.ReplyWithRejection();
  UpdateSnapshotSettings(db_, request.Requester(), settings.snapshots);
  // The rules are rebuilt only when the stored interface really changed; the other settings do not
  // call for it.
  if (result.interface_changed) firewall_.Apply();

  // Must be read before the new list is written. It serves twice: to undo a write that fails part
  // way, and to undo one that nobody confirms.
  std::vector<HostService> previous = ListHostServices(db_);
  try {
    WriteHostWhitelist(change.whitelist);
  } catch (...) {
    // A write can fail after the list is stored but before Apache has taken it, which would leave
    // the two apart. Writing the old list again brings them back together, and the rethrow then
    // reports the first failure. The settings stored above are not undone.
    Try([&] { WriteHostWhitelist(previous); });
    throw;
  }
  // The first callback answers the client that confirms, with the resource plans. The second puts
  // the old list back if kConfirmTimeout, 15 seconds, runs out. It holds its own copy of the list
  // because this method has long returned by then.
  request.ConfirmChanges(
      kConfirmTimeout,
      [this](Request& confirming) {
        confirming.ReplyWithData(JsonList(kx::ListResourcePlans(db_, confirming.Requester())));
      },
      [this, previous] { WriteHostWhitelist(previous); });
}

void AdminActions::WriteHostWhitelist(const std::vector<HostService>& whitelist) const {
  // The order matters: the generators are given no list, so the new one must be stored before they
  // run, and Apache is reloaded only once both sets of files are written. The lambda uses
  // `whitelist` by reference and so has to run before this method returns.
  tasks_.BetweenTasks([&] {
    SetHostServices(db_, whitelist);
    apache_.GenerateHostWhitelist();
    apache_.GenerateVirtualHosts();
    apache_.Apply();
  });
}

void AdminActions::ListWhitelistServices(Request& request) {
  request.ReplyWithData(JsonList(GetWhitelistServices(db_)));
}

void AdminActions::UpdateWhitelistServices(Request& request) {
  auto change = Decoded<ServicesChange>(request);
  // SetWhitelistServices is not told who asks, so the question of who may act has to be settled
  // here.
  if (!IsSystemOwner(db_, request.Requester())) return request.ReplyWithRejection();
  // The result is not used, so a bad service can stop the action only by an exception, and that
  // must come before the store call.
  Valid(change.services);
  SetWhitelistServices(db_, change.services);
  request.ReplyWithSuccess();
}

void AdminActions::ListHostWhitelist(Request& request) { request.ReplyWithData(JsonList(ListHostServices(db_))); }

// Views and tools.

void AdminActions::ListInterfaces(Request& request) {
  // The firewall is not told who asks either, hence the check at this point.
  if (!IsSystemOwner(db_, request.Requester())) return request.ReplyWithRejection();
  request.ReplyWithData(JsonList(firewall_.GetInterfaces()));
}

void AdminActions::ListImages(Request& request) {
  // An object keyed by alias, not a list, so a client can look an image up by the name it goes by.
  Json images = Json::object();
  for (const auto& [alias, image] : lxc_.Images()) {
    images[alias] = {{"description", image.description}, {"version", image.version}};
  }
  request.ReplyWithData(images);
}

void AdminActions::ListEvents(Request& request) {
  int64_t amount = Decoded<EventsQuery>(request).amount;
  request.ReplyWithData(JsonList(ListRecentEvents(db_, request.Requester(), amount)));
}

// A capture holds every tenant's traffic, so only system owners take one.
void AdminActions::StartDump(Request& request) {
  if (!IsSystemOwner(db_, request.Requester())) return request.ReplyWithRejection();
  // The client must keep this identifier: "stop-dump" needs it to end the capture and fetch its
  // data.
  request.ReplyWithData({{"uuid", system_.StartDump()}});
}

void AdminActions::StopDump(Request& request) {
  std::string id = Decoded<Reference>(request).uuid;
  if (!IsSystemOwner(db_, request.Requester())) return request.ReplyWithRejection();
  // The file is named after the moment the stop was asked for, not after the start of the capture.
  std::string name = CaptureFileName(std::time(nullptr));
  std::string bytes = system_.StopAndGetDump(id);
  // JSON strings carry text, so the raw bytes go out as Base64, four characters for every three
  // bytes: a capture of 3,000,000 bytes becomes 4,000,000 characters, held in memory as a whole.
  request.ReplyWithData({{"data", Base64Encode(bytes)}, {"filename", name}});
}

}  // namespace kx
