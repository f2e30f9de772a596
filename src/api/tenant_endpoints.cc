// The tenant endpoints: list and read tenants, and queue their creation,
// update, removal, start and stop with the tenant operations, answering as
// soon as the task is queued.
#include <cmath>
#include <tuple>

#include "api/dispatcher.h"
#include "core/error.h"
#include "core/util.h"
#include "store/access.h"
#include "store/did_routes.h"
#include "store/settings.h"
#include "store/users.h"

namespace kx {

namespace {

struct Contact {
  std::string name;
  std::string company;
  std::string phone;
  std::string address;
  std::string email;
  std::string notes;
};

void DecodeJson(JsonReader& json, Contact& contact) {
  json("name", contact.name)("company", contact.company)("phone", contact.phone);
  json("address", contact.address)("email", contact.email)("notes", contact.notes);
}

struct Service {
  std::string name;
  int internal_port = 0;
};

void DecodeJson(JsonReader& json, Service& service) {
  json("name", service.name)("internal_port", service.internal_port);
}

// `services` holds the names of the services open to this address, not their ports.
struct Entry {
  std::string address;
  std::string description;
  std::vector<std::string> services;
};

void DecodeJson(JsonReader& json, Entry& entry) {
  json("address", entry.address)("description", entry.description)("services", entry.services);
}

// The members of every tenant request; each endpoint reads those it takes.
struct TenantRequest {
  std::string token;
  std::string id;
  std::string resource_plan;
  std::string name;
  std::string system_name;
  std::string image;
  // The three limits start at 0, which stands for "not given": FillTenant refuses a 0 that no
  // stored plan has replaced.
  double diskspace = 0;
  double memory = 0;
  double cpu = 0;
  Contact contact;
  std::vector<Service> services;
  std::vector<Entry> whitelist;
  Json apps;  // a list of keys or an object of maxima; any other shape is none
  std::vector<std::string> did_patterns;
};

// `apps` is read as plain Json so that either of its shapes decodes; RequestedApps sorts them out
// later.
void DecodeJson(JsonReader& json, TenantRequest& request) {
  json("token", request.token)("id", request.id)("resource_plan", request.resource_plan)("name", request.name);
  json("system_name", request.system_name)("image", request.image);
  json("diskspace", request.diskspace)("memory", request.memory)("cpu", request.cpu);
  json("contact", request.contact)("services", request.services)("whitelist", request.whitelist);
  json("apps", request.apps)("did_patterns", request.did_patterns);
}

// These two keys get special treatment twice in RequestedApps: a requested 0 becomes -1, and in
// the "osl-" edition they are added when missing.
bool IsBaseOfTheOslEdition(const std::string& key) { return key == "osl-basic" || key == "osl-advanced"; }

// The applications a request asks for, key to maximum: a list of keys gets
// -1 each; an object of whole numbers its numbers, 0 for the edition's base
// applications meaning -1. The edition's base applications are added where
// missing: with 0 in the "osl-" edition, else "extensions" with
// `extensions`.
std::map<std::string, int64_t> RequestedApps(const Json& apps, bool osl_edition, int64_t extensions) {
  std::map<std::string, int64_t> maxima;
  // One entry that is not a text makes the whole list count as none. An empty list passes the test
  // and adds nothing, so only the base applications below remain.
  if (apps.is_array() && std::all_of(apps.begin(), apps.end(), [](const Json& key) { return key.is_string(); })) {
    for (const Json& key : apps) maxima[key.get<std::string>()] = -1;
  } else if (apps.is_object() && std::all_of(apps.begin(), apps.end(), [](const Json& max) {
               // An unsigned number above INT64_MAX would turn negative in get<int64_t>:
               // 9223372036854775808 would become the lowest int64_t. Such a value, like a
               // fraction or a text, makes the whole object count as none.
               return max.is_number_integer() && (!max.is_number_unsigned() || max.get<uint64_t>() <= INT64_MAX);
             })) {
    for (const auto& [key, max] : apps.items()) {
      int64_t wanted = max.get<int64_t>();
      // For {"osl-basic": 0, "x": 0} this stores -1 for "osl-basic" and 0 for "x".
      maxima[key] = wanted == 0 && IsBaseOfTheOslEdition(key) ? -1 : wanted;
    }
  }
  if (osl_edition) {
    // try_emplace leaves a key the request named as it is, so a base application asked for with 0
    // keeps its -1 while one not mentioned gets 0.
    maxima.try_emplace("osl-basic", 0);
    maxima.try_emplace("osl-advanced", 0);
  } else {
    // Creation passes -1 and an update the stored maximum, or 0 without one. A request with
    // {"extensions": 25} keeps 25 in both cases.
    maxima.try_emplace("extensions", extensions);
  }
  return maxima;
}

// What creation and update share, filled from the request: names, limits
// (a stored plan's figures replace the request's; none may then be 0),
// contact data and access rules, all texts trimmed. `params` holds the plan.
template <typename Params>
void FillTenant(DB& db, const TenantRequest& request, Params& params) {
  // The caller must have set params.ResourcePlan before this call, as the plan lookup below reads
  // it.
  params.SystemName = Trim(request.system_name);
  params.Diskspace = request.diskspace;
  params.Memory = request.memory;
  params.CPU = request.cpu;
  // Runs after the request's figures are in place, so that the plan can overwrite them, and before
  // the check for 0, so that a request naming a stored plan may leave the figures out.
  TakePlanFigures(db, params.ResourcePlan, params.Diskspace, params.Memory, params.CPU);
  if (params.Diskspace == 0 || params.Memory == 0 || params.CPU == 0) {
    throw NewError("Either cpu, diskspace or memory not defined.");
  }
  params.CompanyName = Trim(request.contact.company);
  params.ContactName = Trim(request.contact.name);
  params.Phone = Trim(request.contact.phone);
  params.Address = Trim(request.contact.address);
  params.Email = Trim(request.contact.email);
  params.Notes = Trim(request.contact.notes);
  // Both lists are appended to, so `params` must arrive with them empty; a second call on the same
  // object would double them.
  for (const Service& service : request.services) params.Services.push_back({Trim(service.name), service.internal_port});
  for (const Entry& entry : request.whitelist) {
    whitelist_item_type item{Trim(entry.address), Trim(entry.description), {}};
    for (const std::string& name : entry.services) item.Services.push_back(Trim(name));
    params.Whitelist.push_back(std::move(item));
  }
}

// What a tenant object shows, read in one transaction so that its parts
// agree with each other (and a listing's tenants with the list).
struct TenantRecord {
  Container container;
  Whitelist whitelist;
  WhitelistServices services;
  DIDRoutes did_routes;
};

// The container is taken by value and moved into the record last, because its id is still needed
// for the two reads before that. The reads share the caller's transaction.
TenantRecord ReadTenant(Tx& tx, Container container) {
  TenantRecord record;
  std::tie(record.whitelist, record.services) = get_container_whitelist(tx, container.id);
  record.did_routes = get_container_did_routing(tx, container.id);
  record.container = std::move(container);
  return record;
}

// Works on a record already read and does not touch the store, so callers can build replies after
// their transaction is over. The lists start as empty arrays, so a tenant without services or
// patterns shows [] and not null.
Json TenantObject(const TenantRecord& record) {
  const Container& container = record.container;
  Json tenant;
  tenant["id"] = container.id;
  tenant["owner"] = container.reseller_id;
  tenant["resource_plan"] = container.resource_plan_id;
  tenant["name"] = container.name;
  tenant["system_name"] = container.system_name;
  tenant["diskspace"] = container.diskspace;
  tenant["memory"] = container.memory;
  tenant["cpu"] = container.cpu;
  tenant["status"] = container.status;
  Json contact;
  contact["name"] = container.contact_name;
  contact["company"] = container.company_name;
  contact["phone"] = container.phone_number;
  contact["address"] = container.contact_address;
  contact["email"] = container.email_address;
  contact["notes"] = container.notes;
  tenant["contact"] = contact;
  Json service_list = Json::array();
  for (const WhitelistService& service : record.services) {
    Json item;
    item["name"] = service.Name;
    item["internal_port"] = service.InternalPort;
    item["external_port"] = service.ExternalPort;
    service_list.push_back(item);
  }
  tenant["services"] = service_list;
  Json entries = Json::array();
  for (const WhitelistEntry& entry : record.whitelist) {
    Json enabled = Json::array();
    // `Enabled` runs parallel to the tenant's services: with services "a" and "b", the flags
    // false, true give ["b"]. Flags beyond the last service are ignored, and a service without a
    // flag counts as not enabled. Both lists must therefore keep the order in which they were
    // read.
    for (size_t i = 0; i < entry.Enabled.size() && i < record.services.size(); ++i) {
      if (entry.Enabled[i]) enabled.push_back(record.services[i].Name);
    }
    Json item;
    item["address"] = entry.Address;
    item["description"] = entry.Description;
    item["services"] = enabled;
    entries.push_back(item);
  }
  tenant["whitelist"] = entries;
  Json apps = Json::object();
  // Only the maximum is shown, so the object has the same shape as the one a request may send in
  // "apps".
  for (const auto& [key, app] : container.apps) apps[key] = app.max;
  tenant["apps"] = apps;
  Json patterns = Json::array();
  for (const DIDRoute& route : record.did_routes) patterns.push_back(route.Pattern);
  tenant["did_patterns"] = patterns;
  return tenant;
}

// "status" goes in first, as ApiReplyStatus expects. create_tenant builds its own reply because it
// also returns the new tenant's id.
Json Pending(int64_t task_id) {
  Json reply;
  reply["status"] = "pending";
  reply["task_id"] = task_id;
  return reply;
}

}  // namespace

// Unknown ids and tenants of others are answered alike. Endpoints go on with the id of the
// container returned here, not with the text of the request.
Container Api::visible_tenant(const std::string& requester, const std::string& id) const {
  std::optional<Container> container = GetContainer(db_, apps_, requester, id);
  if (!container) throw NewError("Requested tenant not found.");
  return *container;
}

HttpResponse Api::tenants(const call_type& call) const {
  auto request = DecodeApiRequest<TenantRequest>(call.body);
  std::string user = requester(request.token, call);
  // All tenants and their parts are read inside this one callback; the JSON is put together
  // afterwards, so the transaction is not held open for it.
  std::vector<TenantRecord> records = db_.begin([&](Tx& tx) {
    std::vector<TenantRecord> read;
    for (Container& container : list_containers(tx, apps_, user)) read.push_back(ReadTenant(tx, std::move(container)));
    return read;
  });
  Json list = Json::array();
  for (const TenantRecord& record : records) list.push_back(TenantObject(record));
  Json reply;
  reply["status"] = "success";
  reply["tenants"] = list;
  return api_reply(reply);
}

HttpResponse Api::tenant(const call_type& call) const {
  auto request = DecodeApiRequest<TenantRequest>(call.body);
  std::string user = requester(request.token, call);
  TenantRecord record = db_.begin([&](Tx& tx) {
    // Reads through `tx` instead of calling visible_tenant, which goes through `db_`, so that the
    // container and its parts come from the same transaction. The message must stay the same as
    // the one there.
    std::optional<Container> container = get_container(tx, apps_, user, Trim(request.id));
    if (!container) throw NewError("Requested tenant not found.");
    return ReadTenant(tx, std::move(*container));
  });
  Json reply;
  reply["status"] = "success";
  reply["tenant"] = TenantObject(record);
  return api_reply(reply);
}

HttpResponse Api::create_tenant(const call_type& call) const {
  auto request = DecodeApiRequest<TenantRequest>(call.body);
  CreateContainerParams params;
  // Comes first because the owner below depends on it, and so that a bad token ends the request
  // before the plan and settings are read.
  params.Requester = requester(request.token, call);
  // A reseller's tenant is its own, a system owner's nobody's.
  params.Owner = IsSystemOwner(db_, params.Requester) ? "" : params.Requester;
  params.ResourcePlan = Trim(request.resource_plan);
  params.RemoteAddress = call.remote_address;
  params.Name = Trim(request.name);
  params.Image = Trim(request.image);
  // The same setting that the "images" endpoint reports as "default", so a client may leave the
  // image out and get the one shown there.
  if (params.Image.empty()) params.Image = GetSetting(db_, "pbx_image");
  // Raises when a limit is still 0, which happens before the task is queued, so no tenant is begun
  // for such a request.
  FillTenant(db_, request, params);
  params.Apps = RequestedApps(request.apps, GetSetting(db_, "ostrel") == "yes", -1);
  // `params` is moved from here and must not be read afterwards. The id is already known although
  // the task may not have run, so the client gets both.
  Tenants::Created created = tenants_.CreateContainer(std::move(params));
  Json reply;
  reply["status"] = "pending";
  reply["id"] = created.id;
  reply["task_id"] = created.task_id;
  return api_reply(reply);
}

HttpResponse Api::update_tenant(const call_type& call) const {
  auto request = DecodeApiRequest<TenantRequest>(call.body);
  UpdateContainerParams params;
  params.Requester = requester(request.token, call);
  // Raises for a tenant the requester may not see, before anything is queued. The stored tenant
  // also supplies the fallbacks for the name and the "extensions" maximum.
  Container tenant = visible_tenant(params.Requester, Trim(request.id));
  params.ID = tenant.id;
  // An update sets the owner as a creation does.
  params.Owner = IsSystemOwner(db_, params.Requester) ? "" : params.Requester;
  params.ResourcePlan = Trim(request.resource_plan);
  params.RemoteAddress = call.remote_address;
  params.Name = Trim(request.name);
  // Only the name falls back to the stored one here. A system name or contact text the request
  // leaves out is passed on empty, so a client should send the full set.
  if (params.Name.empty()) params.Name = tenant.name;
  FillTenant(db_, request, params);
  // Keeps the current maximum when the request does not mention "extensions": with 50 stored, a
  // request without "apps" passes 50, not the -1 of a creation.
  auto extensions = tenant.apps.find("extensions");
  params.Apps = RequestedApps(request.apps, GetSetting(db_, "ostrel") == "yes",
                              extensions == tenant.apps.end() ? 0 : extensions->second.max);
  // Needs the final params.Name, so it must stay below the fallback to the stored name. Without
  // "did_patterns" the list stays empty.
  for (const std::string& pattern : request.did_patterns) params.DIDRoutes.push_back({tenant.id, pattern, params.Name});
  return api_reply(Pending(tenants_.UpdateContainer(std::move(params))));
}

// Whether the requester may remove the tenant is decided by the task.
HttpResponse Api::delete_tenant(const call_type& call) const {
  auto request = DecodeApiRequest<TenantRequest>(call.body);
  std::string user = requester(request.token, call);
  // The trimmed id goes straight to the operation, without the visible_tenant lookup that the
  // other changes make.
  return api_reply(Pending(tenants_.DeleteContainer(Trim(request.id), user, call.remote_address)));
}

HttpResponse Api::start_tenant(const call_type& call) const { return start_or_stop(call, true); }

HttpResponse Api::stop_tenant(const call_type& call) const { return start_or_stop(call, false); }

// Both directions share the lookup and the shortcut; `start` picks the state to compare with and
// the operation to queue.
HttpResponse Api::start_or_stop(const call_type& call, bool start) const {
  auto request = DecodeApiRequest<TenantRequest>(call.body);
  std::string user = requester(request.token, call);
  Container tenant = visible_tenant(user, Trim(request.id));
  // A tenant already in the wanted state is answered "success" with no task id, so clients must
  // expect that as well as "pending". With another status, such as "stopped" on a start, a task is
  // queued.
  if (tenant.status == (start ? "running" : "stopped")) return api_reply(Json{{"status", "success"}});
  int64_t task_id = start ? tenants_.StartContainer(tenant.id, user, call.remote_address)
                          : tenants_.StopContainer(tenant.id, user, call.remote_address);
  return api_reply(Pending(task_id));
}

}  // namespace kx
