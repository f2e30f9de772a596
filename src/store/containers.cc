/*
 * Stores tenant records and the tables that hang off them: contact details, applications, adoption
 * marks, and notes of renames and removals. The lower-case functions work inside the caller's
 * transaction, so several can be combined into one change; the capitalised ones open a transaction
 * of their own, mostly around the matching lower-case function. Whole records are read through
 * select_containers, where a clause decides which tenants are seen. A new tenant arrives either
 * through Container::Create, which checks it against the host's capacity, or through
 * create_container_from_scan, which records one with the figures it is given. delete_container
 * clears all these tables again.
 */
#include "store/containers.h"

#include <utility>

#include "core/error.h"
#include "core/uuid.h"
#include "core/valid.h"
#include "store/plans.h"
#include "store/settings.h"
#include "store/users.h"

namespace kx {

int SystemCapacity::Processors() const { return system_.Processors(); }

int64_t SystemCapacity::MemoryKilobytes() const { return system_.Memory(); }

int64_t SystemCapacity::DiskBytes() const { return lxc_.PhysicalDiskspace(); }

namespace {

// Both users of this statement bind id, company, contact, phone, address, email and notes in
// exactly this order. All are strings, so a swapped pair would be stored without complaint.
constexpr const char* kInsertDetails =
    "insert into container_details (\n\t\t\t\tuuid,\n\t\t\t\tcompany_name,\n\t\t\t\tcontact_name,\n\t\t\t\tphone,"
    "\n\t\t\t\taddress,\n\t\t\t\temail,\n\t\t\t\tnotes\n\t\t\t) values (?,?,?,?,?,?,?)";

// The tables of a tenant record, which the clauses of its readers name.
constexpr const char* kTenantTables = "\n\t\tfrom containers c\n\t\tleft join container_details d on (d.uuid = c.uuid)\n\t\t";

// Limits a read to what the requester may see: all tenants for a system owner, otherwise the
// tenants they own. An unknown requester joins as null, which makes the condition fail for each
// row. Callers append " and ...", so the parentheses are needed; without them the addition would
// bind to the ownership half alone. The requester has to be the first argument.
constexpr const char* kVisibleTo =
    "left join users r on (r.uuid = ?)\n\t\t\twhere (r.is_system_owner or c.owner = r.uuid)";

// The container's own address becomes a DNAT target and the proxy's
// backend, so nothing but a plain IPv4 address (or none yet) is stored.
void require_container_address(const std::string& address) {
  if (!address.empty() && !valid::IPv4Address(address)) throw NewError("Invalid IP Address {}", address);
}

// Apache matches host names without regard to case, so a second tenant
// whose name differs from one stored only in case would take over that
// tenant's site. `id` is the tenant being renamed, empty for a new one.
void require_free_name(Tx& tx, const std::string& name, const std::string& id) {
  // The tenant's own row is excluded, so a rename from "acme" to "Acme" passes. With an empty id
  // nothing is excluded and each stored name counts.
  bool taken = false;
  tx.query("select 1 from containers where name = ? collate nocase and uuid != ?", {name, id},
           [&](int64_t) { taken = true; });
  if (taken) throw NewError("Tenant name {} is already taken", name);
}

// Reduces a lookup by id to one record, or to nothing when no row matched. The list is taken by
// value so that the record can be moved out instead of copied.
std::optional<Container> last_of(std::vector<Container> containers) {
  if (containers.empty()) return std::nullopt;
  return std::move(containers.back());
}

}  // namespace

// Checks and stores the tenant in one transaction and returns its new id. validate has to run
// before insert not only for its checks: it also copies the limits of a chosen plan into this
// object, and insert stores those fields.
std::string Container::Create(DB& db, const HostCapacity& host) {
  // Every existing tenant counts against the new one.
  id.clear();
  return db.begin([&](Tx& tx) {
    validate(tx, host);
    // A tenant may have no reseller: an empty reseller_id skips the lookup and is stored as an
    // empty owner. An id for which no name comes back is refused.
    if (!reseller_id.empty() && get_reseller_name(tx, reseller_id).empty()) throw NewError("No such reseller");
    return insert(tx);
  });
}

// Runs the checks of Create without storing anything. The id is kept here, so an existing tenant
// does not clash with its own name. The object can still change, because the limits of a chosen
// plan overwrite its own.
void Container::ValidateHardwareParam(DB& db, const HostCapacity& host) {
  db.begin([&](Tx& tx) { validate(tx, host); });
}

// Throws at the first fault, so the order of the checks decides which message the user sees. Plan
// limits are filled in first, and the minimums and capacity checks then apply to them as they do
// to limits entered by hand.
void Container::validate(Tx& tx, const HostCapacity& host) {
  double processors = host.Processors();
  // Limits and allocations are in GB, so the host's figures are converted first: 16777216
  // kilobytes become 16 GB of memory, and 107374182400 bytes become 100 GB of disk.
  double host_memory = static_cast<double>(host.MemoryKilobytes()) / 1024 / 1024;
  double host_disk = static_cast<double>(host.DiskBytes()) / 1024 / 1024 / 1024;
  AllocatedResources allocated = get_allocated_resources(tx, id);

  // A plan wins over limits already set in the object. Without a plan the object's own figures are
  // used as they are.
  if (!resource_plan_id.empty()) {
    std::optional<ResourcePlan> plan = get_resource_plan(tx, resource_plan_id);
    if (!plan) throw NewError("Resource plan invalid");
    diskspace = plan->Diskspace;
    cpu = plan->CPU;
    memory = plan->Memory;
  }

  if (name.empty()) {
    throw NewError("Tenant hostname cannot be empty. <br/>Hostname can contain only letters and digits");
  }
  if (!valid::ContainerName(name)) {
    throw NewError(
        "Tenant hostname is invalid. <br/>Hostname can contain only letters and digits and must start with a letter");
  }
  require_free_name(tx, name, id);
  // The minimums themselves are allowed: exactly 4 GB of disk, 0.1 of a core and 0.5 GB of memory
  // pass.
  if (diskspace < 4) throw NewError("Amount of disk space must be at least 4GB");
  if (cpu < 0.1) throw NewError("Amount of CPU cores must be at least 0.1 of a core");
  if (memory < 0.5) throw NewError("Amount of memory must be at least 0.5GB");

  // A missing or unreadable setting is NaN, and every comparison with NaN
  // is false: that resource is then not checked at all.
  double cpu_overprovision = get_float_setting(tx, "cpu_overprovision");
  if (cpu_overprovision <= 0) throw NewError("CPU over-provision must be a positive number greater than zero");
  double memory_overprovision = get_float_setting(tx, "memory_overprovision");
  if (memory_overprovision <= 0) throw NewError("Memory over-provision must be a positive number greater than zero");

  // The setting is a percentage of the real cores. With 8 processors and 200 percent the limit is
  // 16 cores: if 15.5 are allocated, a tenant with 0.5 still fits, since reaching the limit is
  // allowed, and one with 0.6 is refused.
  if (allocated.cpu + cpu > cpu_overprovision * processors / 100) {
    throw NewError("Cannot allocate tenant. Not enough free CPU available");
  }
  // The same rule for memory: a host with 64 GB and a setting of 150 percent can hand out 96 GB.
  if (allocated.memory + memory > host_memory * memory_overprovision / 100) {
    throw NewError("Cannot allocate tenant. Not enough free memory available");
  }
  // Disk space has no over-provision setting, so the sum of all limits must fit the physical size.
  if (allocated.diskspace + diskspace > host_disk) {
    throw NewError("Cannot allocate tenant. Not enough free disk space available");
  }
}

// Gives the object a fresh id and writes its tenant row and its details row. The status
// 'uninitialized' keeps the tenant out of list_containers until set_container_status changes it;
// serial, version and address start empty. Nothing is checked here, so validate must have run in
// the same transaction.
std::string Container::insert(Tx& tx) {
  id = CreateUUID();
  tx.exec(
      "insert into containers(\n\t\t\tuuid,\n\t\t\tname,\n\t\t\tsystem_name,\n\t\t\tserial,\n\t\t\tversion,"
      "\n\t\t\tstatus,\n\t\t\textensions,\n\t\t\towner,\n\t\t\tip4_address,\n\t\t\tresource_plan,\n\t\t\tdiskspace,"
      "\n\t\t\tmemory,\n\t\t\tcpu\n\t\t) values (?,?,?,'','','uninitialized',0,?,'',?,?,?,?)",
      {id, name, system_name, reseller_id, resource_plan_id, diskspace, memory, cpu});
  tx.exec(kInsertDetails, {id, company_name, contact_name, phone_number, contact_address, email_address, notes});
  return id;
}

// Reads the selected tenants in one query and their applications in a second, then joins the two
// in memory. The clause is appended to both queries and the arguments are bound to both, so it
// must make sense in each: it may name c and d, and may start with a join as kVisibleTo does. An
// empty clause selects all tenants. No order is requested, so callers should not rely on one.
std::vector<Container> select_containers(Tx& tx, const Apps& apps, std::string_view clause, const SqlArgs& args) {
  std::vector<Container> containers;
  std::map<std::string, size_t> position;
  // The columns must stay in the order of the callback's parameters below. coalesce turns nulls
  // into empty strings or 0, which covers tenants without an owner or plan and those whose details
  // row is missing from the left join.
  std::string sql =
      "select\n\t\t\tc.uuid,\n\t\t\tc.name,\n\t\t\tc.system_name,\n\t\t\tc.serial,\n\t\t\tc.version,\n\t\t\tc.status,"
      "\n\t\t\tc.ip4_address,\n\t\t\tc.extensions,\n\t\t\tcoalesce(c.owner, ''),\n\t\t\tcoalesce(c.resource_plan, ''),"
      "\n\t\t\tcoalesce(c.diskspace, 0.0),\n\t\t\tcoalesce(c.memory, 0.0),\n\t\t\tcoalesce(c.cpu, 0.0),"
      "\n\t\t\tcoalesce(d.company_name, ''),\n\t\t\tcoalesce(d.contact_name, ''),\n\t\t\tcoalesce(d.phone, ''),"
      "\n\t\t\tcoalesce(d.address, ''),\n\t\t\tcoalesce(d.email, ''),\n\t\t\tcoalesce(d.notes, '')";
  sql += kTenantTables;
  sql += clause;
  tx.query(sql, args,
           [&](std::string id, std::string name, std::string system_name, std::string serial, std::string version,
               std::string status, std::string ip4_address, int64_t extensions, std::string owner, std::string plan,
               double diskspace, double memory, double cpu, std::string company, std::string contact, std::string phone,
               std::string address, std::string email, std::string notes) {
             // The index is noted before the push, while the size still equals the new element's
             // position, and before id is moved away. Indexes are used because pointers would
             // break when the vector grows.
             position[id] = containers.size();
             containers.push_back({.id = std::move(id),
                                   .reseller_id = std::move(owner),
                                   .resource_plan_id = std::move(plan),
                                   .name = std::move(name),
                                   .system_name = std::move(system_name),
                                   .serial_number = std::move(serial),
                                   .version_number = std::move(version),
                                   .status = std::move(status),
                                   .extensions = extensions,
                                   .ip4_address = std::move(ip4_address),
                                   .diskspace = diskspace,
                                   .memory = memory,
                                   .cpu = cpu,
                                   .company_name = std::move(company),
                                   .contact_name = std::move(contact),
                                   .phone_number = std::move(phone),
                                   .contact_address = std::move(address),
                                   .email_address = std::move(email),
                                   .notes = std::move(notes)});
           });
  // Only the selected tenants' application rows, through the same tables
  // and clause: a read of one tenant must not grow with all the others.
  std::string apps_sql =
      "select\n\t\t\ta.\"container\",\n\t\t\ta.\"name\",\n\t\t\ta.\"usage\",\n\t\t\ta.\"max\",\n\t\t\ta.\"status\"";
  apps_sql += kTenantTables;
  apps_sql += "join \"container_apps\" a on (a.\"container\" = c.uuid)\n\t\t";
  apps_sql += clause;
  tx.query(
      apps_sql, args, [&](std::string container, std::string key, int64_t usage, int64_t max, bool active) {
        auto found = position.find(container);
        // An application that the given Apps does not know is left out of the record, although its
        // row stays in the table.
        if (found == position.end() || apps.Find(key) == nullptr) return;
        Container& tenant = containers[found->second];
        // The PBX reports its extension count to the tenant row, which is
        // the one kept current.
        if (key == "extensions") usage = tenant.extensions;
        tenant.apps[key] = {usage, max, active};
      });
  return containers;
}

// Returns nothing both for an unknown id and for a tenant the requester may not see, so the caller
// cannot tell the two apart. The requester comes first in the arguments because its placeholder in
// kVisibleTo precedes the id.
std::optional<Container> get_container(Tx& tx, const Apps& apps, const std::string& requester, const std::string& id) {
  return last_of(select_containers(tx, apps, std::string(kVisibleTo) + " and c.uuid = ?", {requester, id}));
}

std::optional<Container> GetContainer(DB& db, const Apps& apps, const std::string& requester, const std::string& id) {
  return db.begin([&](Tx& tx) { return get_container(tx, apps, requester, id); });
}

// Finds the tenant whoever owns it; no requester is involved, so a caller acting for a user has to
// settle access itself or use get_container.
std::optional<Container> fetch_container(Tx& tx, const Apps& apps, const std::string& id) {
  return last_of(select_containers(tx, apps, "where c.uuid = ?", {id}));
}

std::optional<Container> FetchContainer(DB& db, const Apps& apps, const std::string& id) {
  return db.begin([&](Tx& tx) { return fetch_container(tx, apps, id); });
}

// Tenants still 'uninitialized' are left out here, but get_container, find_containers and
// list_all_containers do return them.
std::vector<Container> list_containers(Tx& tx, const Apps& apps, const std::string& requester) {
  return select_containers(tx, apps, std::string(kVisibleTo) + " and c.status != 'uninitialized'", {requester});
}

std::vector<Container> ListContainers(DB& db, const Apps& apps, const std::string& requester) {
  return db.begin([&](Tx& tx) { return list_containers(tx, apps, requester); });
}

std::vector<Container> list_all_containers(Tx& tx, const Apps& apps) { return select_containers(tx, apps, "", {}); }

std::vector<Container> ListAllContainers(DB& db, const Apps& apps) {
  return db.begin([&](Tx& tx) { return list_all_containers(tx, apps); });
}

std::vector<Container> find_containers(Tx& tx, const Apps& apps, const std::string& requester,
                                       const std::string& text) {
  // The text may stand anywhere in a field: "cm" becomes "%cm%" and finds "acme". Any % or _ in
  // the text keeps its wildcard meaning, and an empty text matches any value that is not null.
  std::string pattern = "%" + text + "%";
  // The parentheses around the alternatives keep the visibility rule in force for all five. The
  // pattern is bound once per column, after the requester, so another searched column needs
  // another argument.
  return select_containers(tx, apps,
                           std::string(kVisibleTo) +
                               " and (\n\t\t\t\tc.name like ? or\n\t\t\t\tc.system_name like ? or\n\t\t\t\tc.serial "
                               "like ? or\n\t\t\t\tc.status like ? or\n\t\t\t\tc.version like ?)",
                           {requester, pattern, pattern, pattern, pattern, pattern});
}

std::vector<Container> FindContainers(DB& db, const Apps& apps, const std::string& requester, const std::string& text) {
  return db.begin([&](Tx& tx) { return find_containers(tx, apps, requester, text); });
}

std::map<std::string, std::string> list_container_names(Tx& tx) {
  std::map<std::string, std::string> names;
  tx.query("select\n\t\t\t\tuuid,\n\t\t\t\tname\n\t\t\tfrom containers", {},
           [&](std::string id, std::string name) { names[std::move(id)] = std::move(name); });
  return names;
}

std::map<std::string, std::string> ListContainerNames(DB& db) {
  return db.begin([&](Tx& tx) { return list_container_names(tx); });
}

// An unknown id gives an empty string, not an error.
std::string get_container_name(Tx& tx, const std::string& id) {
  std::string name;
  tx.query("select name from containers where uuid = ?", {id}, [&](std::string found) { name = std::move(found); });
  return name;
}

std::string GetContainerName(DB& db, const std::string& id) {
  return db.begin([&](Tx& tx) { return get_container_name(tx, id); });
}

// The reverse lookup, with an empty string when no tenant has the name. Callers need to test for
// that before passing the result on; delete_container, for one, throws on an empty id.
std::string container_id(Tx& tx, const std::string& name) {
  std::string id;
  tx.query("select uuid from containers where name = ?", {name}, [&](std::string found) { id = std::move(found); });
  return id;
}

std::string ContainerID(DB& db, const std::string& name) {
  return db.begin([&](Tx& tx) { return container_id(tx, name); });
}

// Tests direct ownership only. A system owner gets false for a tenant that belongs to someone
// else, even though kVisibleTo lets them read it.
bool is_container_owner(Tx& tx, const std::string& user_id, const std::string& id) {
  bool owner = false;
  tx.query("select 1 from containers where owner = ? and uuid = ?", {user_id, id}, [&](int64_t) { owner = true; });
  return owner;
}

bool IsContainerOwner(DB& db, const std::string& user_id, const std::string& id) {
  return db.begin([&](Tx& tx) { return is_container_owner(tx, user_id, id); });
}

// Records a container under an id chosen by the caller. Unlike Create it checks neither capacity
// nor minimums, and takes the status and limits as given. Owner and plan are not set. The limits
// come as cpu, memory, diskspace, the reverse of set_container_resource_limit; all are doubles, so
// the compiler will not notice a mix-up.
void create_container_from_scan(Tx& tx, const std::string& id, const std::string& name, const std::string& system_name,
                                const std::string& serial, const std::string& status, const std::string& version,
                                int64_t extensions, const std::string& ip4_address, double cpu, double memory,
                                double diskspace) {
  // Both checks come before the first write.
  require_container_address(ip4_address);
  require_free_name(tx, name, id);
  tx.exec(
      "insert into containers(\n\t\t\t\tuuid,\n\t\t\t\tname,\n\t\t\t\tsystem_name,\n\t\t\t\tserial,\n\t\t\t\tversion,"
      "\n\t\t\t\tstatus,\n\t\t\t\textensions,\n\t\t\t\tip4_address,\n\t\t\t\tcpu,\n\t\t\t\tmemory,\n\t\t\t\tdiskspace"
      "\n\t\t\t) values (?,?,?,?,?,?,?,?,?,?,?)",
      {id, name, system_name, serial, version, status, extensions, ip4_address, cpu, memory, diskspace});
  tx.exec("insert into container_details (uuid) values (?)", {id});
  // Marks the tenant as adopted. The mark lasts until an owner is set or the tenant is deleted,
  // and IsAdoptedContainer reports it.
  tx.exec("insert into adopted_containers (uuid) values (?)", {id});
}

std::string CreateContainerFromScan(DB& db, const std::string& name, const std::string& system_name,
                                    const std::string& serial, const std::string& status, const std::string& version,
                                    int64_t extensions, const std::string& ip4_address, double cpu, double memory,
                                    double diskspace) {
  // The id is made before the transaction and returned only after it, so a failed check reaches
  // the caller as an exception and no id gets out.
  std::string id = CreateUUID();
  db.begin([&](Tx& tx) {
    create_container_from_scan(tx, id, name, system_name, serial, status, version, extensions, ip4_address, cpu, memory,
                               diskspace);
  });
  return id;
}

// An empty address is accepted and clears the stored one. As with the other setters that update a
// row, an id that matches no tenant changes nothing.
void set_container_address(Tx& tx, const std::string& id, const std::string& address) {
  require_container_address(address);
  tx.exec("update containers set ip4_address = ? where uuid = ?", {address, id});
}

void SetContainerAddress(DB& db, const std::string& id, const std::string& address) {
  db.begin([&](Tx& tx) { set_container_address(tx, id, address); });
}

// For the application with the key "extensions", select_containers reports this number as the
// usage in place of the one in the application's own row.
void set_container_extensions(Tx& tx, const std::string& id, int64_t extensions) {
  tx.exec("update containers set extensions = ? where uuid = ?", {extensions, id});
}

void SetContainerExtensions(DB& db, const std::string& id, int64_t extensions) {
  db.begin([&](Tx& tx) { set_container_extensions(tx, id, extensions); });
}

void set_container_name(Tx& tx, const std::string& id, const std::string& name) {
  // Passing the id lets a tenant keep its name or change only its case.
  require_free_name(tx, name, id);
  tx.exec("update containers set name = ? where uuid = ?", {name, id});
}

void SetContainerName(DB& db, const std::string& id, const std::string& name) {
  db.begin([&](Tx& tx) { set_container_name(tx, id, name); });
}

// Writes the name to a separate table and leaves the tenant row alone; set_container_name does the
// actual change. The note stays until one of the two forget functions or delete_container removes
// it.
void NoteContainerRename(DB& db, const std::string& id, const std::string& name) {
  db.begin([&](Tx& tx) { tx.exec("replace into container_renames (uuid, name) values (?,?)", {id, name}); });
}

void ForgetContainerRename(DB& db, const std::string& id) {
  db.begin([&](Tx& tx) { tx.exec("delete from container_renames where uuid = ?", {id}); });
}

// Maps tenant id to noted name; the map is empty when no rename is noted.
std::map<std::string, std::string> NotedContainerRenames(DB& db) {
  return db.begin([](Tx& tx) {
    std::map<std::string, std::string> renames;
    tx.query("select uuid, name from container_renames", {},
             [&](std::string id, std::string name) { renames[std::move(id)] = std::move(name); });
    return renames;
  });
}

// Has no condition: the notes of all tenants go at once. ForgetContainerRename drops a single one.
void ForgetContainerRenames(DB& db) {
  db.begin([](Tx& tx) { tx.exec("delete from container_renames"); });
}

// Only notes the removal; the tenant's data stays until delete_container runs, which drops this
// note along with the rest.
void NoteContainerRemoval(DB& db, const std::string& id) {
  db.begin([&](Tx& tx) { tx.exec("replace into container_removals (uuid) values (?)", {id}); });
}

void ForgetContainerRemoval(DB& db, const std::string& id) {
  db.begin([&](Tx& tx) { tx.exec("delete from container_removals where uuid = ?", {id}); });
}

std::set<std::string> NotedContainerRemovals(DB& db) {
  return db.begin([](Tx& tx) {
    std::set<std::string> removals;
    tx.query("select uuid from container_removals", {}, [&](std::string id) { removals.insert(std::move(id)); });
    return removals;
  });
}

// Clears the removal notes of all tenants and leaves the tenants themselves in place.
void ForgetContainerRemovals(DB& db) {
  db.begin([](Tx& tx) { tx.exec("delete from container_removals"); });
}

bool IsAdoptedContainer(DB& db, const std::string& id) {
  return db.begin([&](Tx& tx) {
    bool adopted = false;
    tx.query("select 1 from adopted_containers where uuid = ?", {id}, [&](int64_t) { adopted = true; });
    return adopted;
  });
}

void forget_adoption(Tx& tx, const std::string& id) { tx.exec("delete from adopted_containers where uuid = ?", {id}); }

// Setting an owner ends the adoption, and one transaction covers both changes. The mark goes even
// if the owner given is empty, and the owner is not looked up here.
void set_container_owner(Tx& tx, const std::string& id, const std::string& owner) {
  tx.exec("update containers set owner = ? where uuid = ?", {owner, id});
  forget_adoption(tx, id);
}

void SetContainerOwner(DB& db, const std::string& id, const std::string& owner) {
  db.begin([&](Tx& tx) { set_container_owner(tx, id, owner); });
}

void set_container_serial(Tx& tx, const std::string& id, const std::string& serial) {
  tx.exec("update containers set serial = ? where uuid = ?", {serial, id});
}

void SetContainerSerial(DB& db, const std::string& id, const std::string& serial) {
  db.begin([&](Tx& tx) { set_container_serial(tx, id, serial); });
}

// Any status other than 'uninitialized' makes the tenant appear in list_containers.
void set_container_status(Tx& tx, const std::string& id, const std::string& status) {
  tx.exec("update containers set status = ? where uuid = ?", {status, id});
}

void SetContainerStatus(DB& db, const std::string& id, const std::string& status) {
  db.begin([&](Tx& tx) { set_container_status(tx, id, status); });
}

void set_container_system_name(Tx& tx, const std::string& id, const std::string& system_name) {
  tx.exec("update containers set system_name = ? where uuid = ?", {system_name, id});
}

void SetContainerSystemName(DB& db, const std::string& id, const std::string& system_name) {
  db.begin([&](Tx& tx) { set_container_system_name(tx, id, system_name); });
}

void set_container_version(Tx& tx, const std::string& id, const std::string& version) {
  tx.exec("update containers set version = ? where uuid = ?", {version, id});
}

void SetContainerVersion(DB& db, const std::string& id, const std::string& version) {
  db.begin([&](Tx& tx) { set_container_version(tx, id, version); });
}

// Stores the plan id and the three limits side by side as given. The plan is not looked up and
// capacity is not checked, so the caller has to pass the plan's own figures and validate them
// beforehand.
void set_container_resource_limit(Tx& tx, const std::string& id, const std::string& plan_id, double diskspace,
                                  double memory, double cpu) {
  tx.exec(
      "update containers set\n\t\t\t\tresource_plan = ?,\n\t\t\t\tdiskspace = ?,\n\t\t\t\tmemory = ?,\n\t\t\t\tcpu = "
      "?\n\t\t\twhere uuid = ?",
      {plan_id, diskspace, memory, cpu, id});
}

void SetContainerResourceLimit(DB& db, const std::string& id, const std::string& plan_id, double diskspace,
                               double memory, double cpu) {
  db.begin([&](Tx& tx) { set_container_resource_limit(tx, id, plan_id, diskspace, memory, cpu); });
}

// Replaces the whole details row, so an empty argument erases the old value. Deleting and
// inserting, rather than updating, also works for a tenant that has no details row yet.
void set_container_details(Tx& tx, const std::string& id, const std::string& company, const std::string& contact,
                           const std::string& phone, const std::string& address, const std::string& email,
                           const std::string& notes) {
  tx.exec("delete from container_details where uuid = ?", {id});
  tx.exec(kInsertDetails, {id, company, contact, phone, address, email, notes});
}

void SetContainerDetails(DB& db, const std::string& id, const std::string& company, const std::string& contact,
                         const std::string& phone, const std::string& address, const std::string& email,
                         const std::string& notes) {
  db.begin([&](Tx& tx) { set_container_details(tx, id, company, contact, phone, address, email, notes); });
}

// Works for a new and for a known application. The insert adds a missing row and relies on a
// unique key over container and name to skip an existing one; the update then sets the limit and
// switches a disabled application back on. A usage already stored is kept.
void enable_container_app(Tx& tx, const std::string& id, const std::string& app, int64_t max) {
  tx.exec("insert or ignore into \"container_apps\" (\"container\", \"name\", \"max\", \"status\") values (?,?,?,1)",
          {id, app, max});
  tx.exec("update \"container_apps\" set \"max\" = ?, \"status\" = 1 where \"container\" = ? and \"name\" = ?",
          {max, id, app});
}

void EnableContainerApp(DB& db, const std::string& id, const std::string& app, int64_t max) {
  db.begin([&](Tx& tx) { enable_container_app(tx, id, app, max); });
}

// Keeps the row with its limit and usage and only clears the status, so enabling the application
// later finds its usage again.
void disable_container_app(Tx& tx, const std::string& id, const std::string& app) {
  tx.exec("update \"container_apps\" set \"status\" = 0 where \"container\" = ? and \"name\" = ?", {id, app});
}

void DisableContainerApp(DB& db, const std::string& id, const std::string& app) {
  db.begin([&](Tx& tx) { disable_container_app(tx, id, app); });
}

// Updates an existing row only; an application that was never enabled for the tenant has none, and
// the number is then not stored.
void set_container_app_usage(Tx& tx, const std::string& id, const std::string& app, int64_t usage) {
  tx.exec("update \"container_apps\" set \"usage\" = ? where \"name\" = ? and \"container\" = ?", {usage, app, id});
}

void SetContainerAppUsage(DB& db, const std::string& id, const std::string& app, int64_t usage) {
  db.begin([&](Tx& tx) { set_container_app_usage(tx, id, app, usage); });
}

// Changes the limit without touching the status, so a disabled application stays disabled, whereas
// enable_container_app would switch it on.
void set_container_app_limit(Tx& tx, const std::string& id, const std::string& app, int64_t max) {
  tx.exec("update \"container_apps\" set \"max\" = ? where \"name\" = ? and \"container\" = ?", {max, app, id});
}

void SetContainerAppLimit(DB& db, const std::string& id, const std::string& app, int64_t max) {
  db.begin([&](Tx& tx) { set_container_app_limit(tx, id, app, max); });
}

// False for an application without a row as well as for one that was disabled.
bool is_app_installed(Tx& tx, const std::string& id, const std::string& app) {
  bool installed = false;
  tx.query("select \"status\" from \"container_apps\" where \"container\" = ? and \"name\" = ?", {id, app},
           [&](bool status) { installed = status; });
  return installed;
}

bool IsAppInstalled(DB& db, const std::string& id, const std::string& app) {
  return db.begin([&](Tx& tx) { return is_app_installed(tx, id, app); });
}

// Removes what is stored under the tenant's id, table by table, in the caller's transaction. An id
// without a tenant row still has its leftovers in the other tables cleared.
void delete_container(Tx& tx, const std::string& id) {
  // Global services are stored with an empty container: the first statement
  // would take every one of them with it.
  if (id.empty()) throw NewError("Container id cannot be empty");
  // The mappings must go before container_whitelists, because their statement finds them through
  // that table; the other way round they would be left behind. Each statement takes the id as its
  // single placeholder, and a new table keyed by tenant needs a line here.
  for (const char* statement : {
           "delete from whitelist_services where container = ?",
           "delete from whitelist_service_mappings where whitelist in\n\t\t\t(select uuid from container_whitelists "
           "where container = ?)",
           "delete from container_whitelists where container = ?",
           "delete from network_mappings where container = ?",
           "delete from container_details where uuid = ?",
           "delete from containers where uuid = ?",
           "delete from container_apps where container = ?",
           "delete from did_routing where uuid = ?",
           "delete from container_renames where uuid = ?",
           "delete from container_removals where uuid = ?",
           "delete from adopted_containers where uuid = ?",
       }) {
    tx.exec(statement, {id});
  }
}

void DeleteContainer(DB& db, const std::string& id) {
  db.begin([&](Tx& tx) { delete_container(tx, id); });
}

}  // namespace kx
