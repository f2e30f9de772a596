// The operators' tenant actions: each decodes its request, checks who may
// act, and hands the work to the tenant operations or reads the store.
// Changing actions answer "pending" and report through notifications.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "actions/decoded.h"
#include "core/error.h"
#include "core/util.h"
#include "store/access.h"
#include "store/containers.h"
#include "store/did_routes.h"
#include "store/settings.h"
#include "store/users.h"

namespace kx {

namespace {

struct ContainerReference {
  std::string uuid;
};

void DecodeJson(JsonReader& json, ContainerReference& reference) { json("uuid", reference.uuid); }

// The request of the actions on many tenants. ForEachManaged reads the identifiers; only
// UpgradeContainers looks at keep_snapshot.
struct ContainerReferences {
  std::vector<std::string> uuids;
  bool keep_snapshot = false;  // an upgrade's
};

void DecodeJson(JsonReader& json, ContainerReferences& references) {
  json("uuids", references.uuids)("keep_snapshot", references.keep_snapshot);
}

// Used by all the snapshot actions; listing reads only the tenant's identifier and ignores the
// snapshot name.
struct SnapshotReference {
  std::string uuid;
  std::string snapshot;
};

void DecodeJson(JsonReader& json, SnapshotReference& reference) {
  json("uuid", reference.uuid)("snapshot", reference.snapshot);
}

struct SearchQuery {
  std::string query;
};

void DecodeJson(JsonReader& json, SearchQuery& search) { json("query", search.query); }

// The "item" of "create-container" and "update-container": creation names
// an image, an update the tenant.
struct ContainerItem {
  std::string uuid;
  std::string name;
  std::string system_name;
  std::string owner;
  std::string resource_plan;
  double diskspace = 0;
  double memory = 0;
  double cpu = 0;
  std::string company_name;
  std::string contact_name;
  std::string phone;
  std::string address;
  std::string email;
  std::string notes;
  std::string image;
};

void DecodeJson(JsonReader& json, ContainerItem& item) {
  json("uuid", item.uuid)("name", item.name)("system_name", item.system_name)("owner", item.owner);
  json("resource_plan", item.resource_plan)("diskspace", item.diskspace)("memory", item.memory)("cpu", item.cpu);
  json("company_name", item.company_name)("contact_name", item.contact_name)("phone", item.phone);
  json("address", item.address)("email", item.email)("notes", item.notes)("image", item.image);
}

struct ContainerRequest {
  ContainerItem item;
  WhitelistServices services;
  Whitelist whitelist;
  std::map<std::string, int64_t> apps;  // application key -> wanted maximum
  std::vector<DIDRoute> did_routes;
};

void DecodeJson(JsonReader& json, ContainerRequest& request) {
  json("item", request.item)("services", request.services)("whitelist", request.whitelist);
  json("did_routes", request.did_routes);
  // The application keys are not known beforehand, so the member is first taken as raw JSON and
  // then read key by key.
  Json apps;
  json("apps", apps);
  // Without "apps" the map stays empty. Because of this early return, any member added later must
  // be read above this point, or it would be skipped whenever "apps" is missing.
  if (apps.is_null()) return;
  JsonReader maxima(apps, "apps");  // raises unless an object
  // The loop needs only the keys; each value is read through the reader, so that a wrong type
  // raises as it does for other members. For example {"a": 5, "b": 0} gives two entries, a with 5
  // and b with 0.
  for (const auto& [key, value] : apps.items()) maxima(key, request.apps[key]);
}

// What creation and update share: the names and contact fields trimmed, the
// limits the plan set in `params` gives the tenant (an unknown plan is
// refused when the record is validated), and the access rules and
// applications as the tenant operations take them.
template <typename Params>
void FillTenant(DB& db, const ContainerRequest& request, Params& params) {
  // The caller must have set params.ResourcePlan already, as the plan's figures are looked up from
  // it below. Owner, plan and requester are left to the caller because creation and update treat
  // them differently.
  const ContainerItem& item = request.item;
  params.Name = Trim(item.name);
  params.SystemName = Trim(item.system_name);
  // The figures sent by the client go in first and TakePlanFigures works on them afterwards. In
  // the reverse order the client's figures would overwrite those of the plan.
  params.Diskspace = item.diskspace;
  params.Memory = item.memory;
  params.CPU = item.cpu;
  TakePlanFigures(db, params.ResourcePlan, params.Diskspace, params.Memory, params.CPU);
  params.CompanyName = Trim(item.company_name);
  params.ContactName = Trim(item.contact_name);
  params.Phone = Trim(item.phone);
  params.Address = Trim(item.address);
  params.Email = Trim(item.email);
  params.Notes = Trim(item.notes);
  params.Services = RequestedServices(request.services);
  // The tenant's whitelist is built from the requested services as well as from its own entries,
  // so both parts of the request are passed.
  params.Whitelist = RequestedWhitelist(request.whitelist, request.services);
  params.Apps = request.apps;
}

Json AppsJson(const std::map<std::string, ContainerApp>& apps) {
  Json json = Json::object();
  for (const auto& [key, app] : apps) json[key] = {{"usage", app.usage}, {"max", app.max}, {"active", app.active}};
  return json;
}

// One tenant as the listing shows it; `detailed` adds the contact data.
Json ContainerJson(const Container& container, bool detailed) {
  // Several JSON names differ from the record's fields, such as "owner" for reseller_id and
  // "serial" for serial_number. Clients see only the JSON names, so a field can be renamed here
  // without touching them.
  Json json;
  json["uuid"] = container.id;
  json["owner"] = container.reseller_id;
  json["resource_plan"] = container.resource_plan_id;
  json["name"] = container.name;
  json["system_name"] = container.system_name;
  json["serial"] = container.serial_number;
  json["version"] = container.version_number;
  json["status"] = container.status;
  json["extensions"] = container.extensions;
  json["diskspace"] = container.diskspace;
  json["memory"] = container.memory;
  json["cpu"] = container.cpu;
  // In the plain listing these members are missing altogether, not sent as null or empty.
  if (detailed) {
    json["company_name"] = container.company_name;
    json["contact_name"] = container.contact_name;
    json["phone"] = container.phone_number;
    json["address"] = container.contact_address;
    json["email"] = container.email_address;
    json["notes"] = container.notes;
  }
  json["apps"] = AppsJson(container.apps);
  return json;
}

template <typename Record>
Json JsonList(const std::vector<Record>& records) {
  Json list = Json::array();
  for (const Record& record : records) list.push_back(ToJson(record));
  return list;
}

}  // namespace

void Actions::ListApps(Request& request) {
  std::string ostrel = GetSetting(db_, "ostrel");
  Json apps = Json::object();
  for (const std::string& key : apps_.EditionKeys(ostrel)) {
    // The pointer is used without a test, which relies on EditionKeys returning only keys that
    // Find knows.
    const App* app = apps_.Find(key);
    apps[key] = {{"no_max", app->no_max}, {"max_default", app->max_default}, {"force_enable", app->force_enable}};
  }
  request.ReplyWithData(apps);
}

void Actions::ListContainers(Request& request) {
  Json list = Json::array();
  // The prefix picks the store function over this member function of the same name. The requester
  // is passed along, so the store decides which tenants are listed.
  for (const Container& container : kx::ListContainers(db_, apps_, request.Requester())) {
    list.push_back(ContainerJson(container, false));
  }
  request.ReplyWithData(list);
}

void Actions::ShowContainer(Request& request) {
  std::string id = Decoded<ContainerReference>(request).uuid;
  std::optional<Container> container = GetContainer(db_, apps_, request.Requester(), id);
  if (!container) return request.ReplyWithError("No such container");
  // This call is not told who asks. The lookup above, which is, must therefore come first and
  // succeed before the access rules are read.
  auto [whitelist, services] = GetContainerWhitelist(db_, container->id);
  Json data;
  data["container"] = ContainerJson(*container, true);
  data["services"] = JsonList(services);
  data["whitelist"] = JsonList(whitelist);
  request.ReplyWithData(data);
}

void Actions::Search(Request& request) {
  std::string query = Decoded<SearchQuery>(request).query;
  // Only a query with no characters at all is refused; it is not trimmed, so a single space is
  // still searched for.
  if (query.empty()) throw NewError("Query empty");
  Json found = Json::array();
  for (const Container& container : FindContainers(db_, apps_, request.Requester(), query)) {
    // A match carries just enough to show it and to ask for the rest with ShowContainer.
    found.push_back({{"uuid", container.id}, {"name", container.name}});
  }
  request.ReplyWithData({{"containers", found}});
}

void Actions::CreateContainer(Request& request) {
  auto decoded = Decoded<ContainerRequest>(request);
  const ContainerItem& item = decoded.item;
  CreateContainerParams params;
  params.Requester = request.Requester();
  // A reseller always creates for itself.
  params.Owner = IsSystemOwner(db_, params.Requester) ? Trim(item.owner) : params.Requester;
  // The plan must be in place before FillTenant runs, since the limits depend on it.
  params.ResourcePlan = Trim(item.resource_plan);
  params.RemoteAddress = request.RemoteAddress();
  params.Image = Trim(item.image);
  FillTenant(db_, decoded, params);
  // The reply follows this call, so a request refused here by an exception is never answered as
  // pending.
  tenants_.CreateContainer(std::move(params));
  request.ReplyWithPending();
}

// The identifier, owner and plan are taken as sent: they name records.
void Actions::UpdateContainer(Request& request) {
  auto decoded = Decoded<ContainerRequest>(request);
  const ContainerItem& item = decoded.item;
  // Both checks come before anything is built or queued. Their results are not used, so bad access
  // rules end the action by an exception.
  Valid(decoded.services);
  Valid(decoded.whitelist);
  UpdateContainerParams params;
  params.ID = item.uuid;
  params.Requester = request.Requester();
  // A reseller always keeps itself as the owner.
  params.Owner = IsSystemOwner(db_, params.Requester) ? item.owner : params.Requester;
  params.ResourcePlan = item.resource_plan;
  params.RemoteAddress = request.RemoteAddress();
  FillTenant(db_, decoded, params);
  // Only an update carries routes over; creation ignores "did_routes" even when it is sent. The
  // values are given by position, so their order of identifier, pattern and name has to match the
  // type they fill.
  for (const DIDRoute& route : decoded.did_routes) {
    params.DIDRoutes.push_back({Trim(route.UUID), Trim(route.Pattern), Trim(route.Name)});
  }
  tenants_.UpdateContainer(std::move(params));
  request.ReplyWithPending();
}

// Whether the requester may remove it is decided when the task runs.
void Actions::RemoveContainer(Request& request) {
  tenants_.DeleteContainer(Decoded<ContainerReference>(request).uuid, request.Requester(), request.RemoteAddress());
  request.ReplyWithPending();
}

void Actions::StartContainer(Request& request) {
  std::string id = Decoded<ContainerReference>(request).uuid;
  // Asked before the task is queued, so a requester without the right gets the rejected reply at
  // once and no task is made. StopContainer does the same.
  if (!tenants_.MayManage(request.Requester(), id)) return request.ReplyWithRejection();
  tenants_.StartContainer(id, request.Requester(), request.RemoteAddress());
  request.ReplyWithPending();
}

void Actions::StopContainer(Request& request) {
  std::string id = Decoded<ContainerReference>(request).uuid;
  if (!tenants_.MayManage(request.Requester(), id)) return request.ReplyWithRejection();
  tenants_.StopContainer(id, request.Requester(), request.RemoteAddress());
  request.ReplyWithPending();
}

void Actions::StartContainers(Request& request) {
  // The callback sees only tenants that ForEachManaged has already found the requester may manage,
  // so it does not ask again.
  ForEachManaged(request, [this](const std::string& id, const std::string& requester, const std::string& address) {
    return tenants_.StartContainer(id, requester, address);
  });
}

void Actions::StopContainers(Request& request) {
  ForEachManaged(request, [this](const std::string& id, const std::string& requester, const std::string& address) {
    return tenants_.StopContainer(id, requester, address);
  });
}

void Actions::UpgradeContainers(Request& request) {
  // Read separately because ForEachManaged decodes the identifiers itself and hands the callback
  // no more than identifier, requester and address. The request is thus decoded twice, which
  // leaves it unchanged.
  bool keep = Decoded<ContainerReferences>(request).keep_snapshot;
  ForEachManaged(request, [this, keep](const std::string& id, const std::string& requester,
                                       const std::string& address) {
    return tenants_.UpgradeContainer(id, requester, address, keep);
  });
}

// Each tenant is taken once, however often the list names it. Once the
// requester has too many tasks waiting the rest of the list is refused; the
// tasks queued before stay queued, each told by its pending notification.
void Actions::ForEachManaged(Request& request, const queue_type& queue) {
  std::vector<std::string> ids = Decoded<ContainerReferences>(request).uuids;
  std::string requester = request.Requester();
  std::set<std::string> taken;
  for (const std::string& id : ids) {
    // The insert reports false for an identifier seen before: of "a", "b", "a" the third is passed
    // over. The identifier is noted before the permission check, so a tenant that may not be
    // managed is asked about once too.
    if (!taken.insert(id).second) continue;
    // A tenant the requester may not manage is left out without a word and the others still go
    // ahead, unlike the actions on one tenant, which reject.
    if (tenants_.MayManage(requester, id)) queue(id, requester, request.RemoteAddress());
  }
  // One reply stands for the whole list, and it is "pending" even when the list was empty or
  // nothing in it could be queued.
  request.ReplyWithPending();
}

void Actions::ListSnapshots(Request& request) {
  std::string id = Decoded<SnapshotReference>(request).uuid;
  if (!tenants_.MayManage(request.Requester(), id)) return request.ReplyWithRejection();
  Json list = Json::array();
  for (const lxc_snapshot& snapshot : tenants_.ListSnapshots(id, request.Requester())) {
    // The size starts as null and is replaced only when it is known, so "size" is present for each
    // snapshot. The test asks whether there is a value, so a known size of 0 is sent as 0.
    Json item{{"name", snapshot.Name}, {"created_at", snapshot.CreatedAt}, {"size", nullptr}};
    if (snapshot.Size) item["size"] = *snapshot.Size;
    list.push_back(std::move(item));
  }
  request.ReplyWithData(list);
}

// The four snapshot actions differ only in the tenant operation they name; decoding, permission
// check and reply are shared in QueueSnapshotTask.
void Actions::CreateSnapshot(Request& request) { QueueSnapshotTask(request, &Tenants::CreateSnapshot); }

void Actions::RestoreSnapshot(Request& request) { QueueSnapshotTask(request, &Tenants::RestoreSnapshot); }

void Actions::RemoveSnapshot(Request& request) { QueueSnapshotTask(request, &Tenants::RemoveSnapshot); }

void Actions::ExportSnapshot(Request& request) { QueueSnapshotTask(request, &Tenants::ExportSnapshot); }

// The operation is a pointer to a member of Tenants, so each one used here must take the same
// arguments: tenant, snapshot name, requester and address. The snapshot name is trimmed, while the
// tenant's identifier is used exactly as it was checked.
void Actions::QueueSnapshotTask(Request& request, snapshot_operation operation) {
  auto reference = Decoded<SnapshotReference>(request);
  if (!tenants_.MayManage(request.Requester(), reference.uuid)) return request.ReplyWithRejection();
  (tenants_.*operation)(reference.uuid, Trim(reference.snapshot), request.Requester(), request.RemoteAddress());
  request.ReplyWithPending();
}

}  // namespace kx
