// Tenant records: one row of containers per tenant, an optional row of
// contact data in container_details and one row of container_apps per add-on
// application. Reads follow the visibility rules: a system owner sees every
// tenant, a reseller the tenants it owns, an unknown user none.
//
// Nothing found is no error: absent records, empty text, false or empty
// lists come back, and updates of an unknown tenant change nothing. Names
// are unique regardless of case: storing a name (Create, the scan's
// record, a rename) that another tenant's equals but for case raises
// "Tenant name <name> is already taken" and stores nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/system.h"
#include "lxd/apps.h"
#include "lxd/lxc.h"
#include "store/db.h"

namespace kx {

// The size of the host, as tenant validation weighs it. Asked while the
// store's lock is held, so that a check and the insert it allows are one
// step for every other thread.
class HostCapacity {
 public:
  virtual ~HostCapacity() = default;
  // Logical processors.
  virtual int Processors() const = 0;
  // Total memory in kilobytes.
  virtual int64_t MemoryKilobytes() const = 0;
  // Bytes of the container storage.
  virtual int64_t DiskBytes() const = 0;
};

// The daemon's host: processors and memory from System, disk from LXD.
// Both must outlive the object.
class SystemCapacity final : public HostCapacity {
 public:
  SystemCapacity(const System& system, const LXC& lxc) : system_(system), lxc_(lxc) {}

  int Processors() const override;
  int64_t MemoryKilobytes() const override;
  int64_t DiskBytes() const override;

 private:
  const System& system_;
  const LXC& lxc_;
};

// One add-on application of a tenant.
struct ContainerApp {
  int64_t usage = 0;
  int64_t max = 0;
  bool active = false;
};

struct Container {
  std::string id;
  std::string reseller_id;
  std::string resource_plan_id;
  std::string name;
  std::string system_name;
  std::string serial_number;
  std::string version_number;
  std::string status;
  int64_t extensions = 0;
  std::string ip4_address;
  double diskspace = 0;  // gigabytes
  double memory = 0;     // gigabytes
  double cpu = 0;        // cores
  std::string company_name;
  std::string contact_name;
  std::string phone_number;
  std::string contact_address;
  std::string email_address;
  std::string notes;
  // By application key; only keys of the catalogue.
  std::map<std::string, ContainerApp> apps;

  // Validates the record against every existing tenant and stores it as a
  // new tenant in status "uninitialized", in one transaction; returns the
  // new id (also left in `id`). A failing check raises and stores nothing;
  // an owner that is no user (removed while its request was on the way)
  // raises "No such reseller".
  std::string Create(DB& db, const HostCapacity& host);
  // Validates the record as it would replace the tenant `id` (whose own
  // limits are left out of the allocated sums), in a transaction of its own.
  void ValidateHardwareParam(DB& db, const HostCapacity& host);
  // Raises the first failing check's message. A record on a resource plan
  // takes the plan's disk space, memory and CPU in place of its own.
  void validate(Tx& tx, const HostCapacity& host);
  // Stores the tenant and its contact row under a new id, set in `id` and
  // returned.
  std::string insert(Tx& tx);
};

// Readers. `apps` is the application catalogue: app rows of other keys are
// left out of the records.

// The one reader of tenant records: the tenant columns joined with the
// contact row, followed by `clause` (a constant of the program) with its
// arguments, in no particular order.
std::vector<Container> select_containers(Tx& tx, const Apps& apps, std::string_view clause, const SqlArgs& args);

// The tenant if the requester may see it.
std::optional<Container> get_container(Tx& tx, const Apps& apps, const std::string& requester, const std::string& id);
std::optional<Container> GetContainer(DB& db, const Apps& apps, const std::string& requester, const std::string& id);
// The tenant, whoever asks.
std::optional<Container> fetch_container(Tx& tx, const Apps& apps, const std::string& id);
std::optional<Container> FetchContainer(DB& db, const Apps& apps, const std::string& id);
// The tenants the requester may see, without those still "uninitialized".
std::vector<Container> list_containers(Tx& tx, const Apps& apps, const std::string& requester);
std::vector<Container> ListContainers(DB& db, const Apps& apps, const std::string& requester);
// Every tenant, whatever its state.
std::vector<Container> list_all_containers(Tx& tx, const Apps& apps);
std::vector<Container> ListAllContainers(DB& db, const Apps& apps);
// The visible tenants whose name, system name, serial, status or version
// contains the text (SQLite's LIKE: ASCII letters in either case, "%" and
// "_" in the text are wildcards); "uninitialized" ones included.
std::vector<Container> find_containers(Tx& tx, const Apps& apps, const std::string& requester, const std::string& text);
std::vector<Container> FindContainers(DB& db, const Apps& apps, const std::string& requester, const std::string& text);

// Container name by tenant id, for every tenant.
std::map<std::string, std::string> list_container_names(Tx& tx);
std::map<std::string, std::string> ListContainerNames(DB& db);
// Empty text for an unknown tenant.
std::string get_container_name(Tx& tx, const std::string& id);
std::string GetContainerName(DB& db, const std::string& id);
// The tenant id of a container name; empty text when there is none.
std::string container_id(Tx& tx, const std::string& name);
std::string ContainerID(DB& db, const std::string& name);
// The tenant's owner is that user. A system owner is no owner by this test;
// callers ask is_system_owner first.
bool is_container_owner(Tx& tx, const std::string& user_id, const std::string& id);
bool IsContainerOwner(DB& db, const std::string& user_id, const std::string& id);

// A tenant found in LXD that the store did not know, stored as observed,
// with no owner and no plan and without any check but the address's (as
// SetContainerAddress) and the name's uniqueness. The public operation
// makes the new id and returns it; its twin stores under the id given.
void create_container_from_scan(Tx& tx, const std::string& id, const std::string& name, const std::string& system_name,
                                const std::string& serial, const std::string& status, const std::string& version,
                                int64_t extensions, const std::string& ip4_address, double cpu, double memory,
                                double diskspace);
std::string CreateContainerFromScan(DB& db, const std::string& name, const std::string& system_name,
                                    const std::string& serial, const std::string& status, const std::string& version,
                                    int64_t extensions, const std::string& ip4_address, double cpu, double memory,
                                    double diskspace);

// Single-field updates, as the provisioning tasks and the scan learn the
// tenant's real state. The address must be a plain IPv4 address or empty,
// else "Invalid IP Address <address>" is raised and nothing stored: it ends
// up in firewall rules and proxy sites.
void set_container_address(Tx& tx, const std::string& id, const std::string& address);
void SetContainerAddress(DB& db, const std::string& id, const std::string& address);
void set_container_extensions(Tx& tx, const std::string& id, int64_t extensions);
void SetContainerExtensions(DB& db, const std::string& id, int64_t extensions);
void set_container_name(Tx& tx, const std::string& id, const std::string& name);
void SetContainerName(DB& db, const std::string& id, const std::string& name);
// A rename is two steps that a sudden end of the daemon can cut apart: LXD
// renames the container, then the record takes the new name. The new name
// is noted before the first step and forgotten once the rename is over
// (done or taken back), so that the scan can pair a record whose container
// LXD no longer lists under its name with the container it was being
// renamed to, instead of losing the tenant's data.
void NoteContainerRename(DB& db, const std::string& id, const std::string& name);
void ForgetContainerRename(DB& db, const std::string& id);
// Every rename noted and not forgotten, tenant id to new name.
std::map<std::string, std::string> NotedContainerRenames(DB& db);
void ForgetContainerRenames(DB& db);
// A removal, likewise, is LXD's delete and then the record's. It is noted
// before the first step, so that the scan forgets at once a record whose
// container is gone because its own removal was cut off, where it would
// otherwise wait for a second listing that lacks it. Deleting the record
// forgets the note.
void NoteContainerRemoval(DB& db, const std::string& id);
void ForgetContainerRemoval(DB& db, const std::string& id);
// Every removal noted and not forgotten, by tenant id.
std::set<std::string> NotedContainerRemovals(DB& db);
void ForgetContainerRemovals(DB& db);

// A tenant the scan adopted is published as little as possible until an
// operator has looked at it: its site admits only the host's web whitelist
// (it has no forwarded ports, having no access rules). Storing its owner or
// its access rules ends that.
bool IsAdoptedContainer(DB& db, const std::string& id);
void forget_adoption(Tx& tx, const std::string& id);

void set_container_owner(Tx& tx, const std::string& id, const std::string& owner);
void SetContainerOwner(DB& db, const std::string& id, const std::string& owner);
void set_container_serial(Tx& tx, const std::string& id, const std::string& serial);
void SetContainerSerial(DB& db, const std::string& id, const std::string& serial);
void set_container_status(Tx& tx, const std::string& id, const std::string& status);
void SetContainerStatus(DB& db, const std::string& id, const std::string& status);
void set_container_system_name(Tx& tx, const std::string& id, const std::string& system_name);
void SetContainerSystemName(DB& db, const std::string& id, const std::string& system_name);
void set_container_version(Tx& tx, const std::string& id, const std::string& version);
void SetContainerVersion(DB& db, const std::string& id, const std::string& version);

// Stores limits the caller has validated already (ValidateHardwareParam);
// `plan_id` is empty for limits of the tenant's own.
void set_container_resource_limit(Tx& tx, const std::string& id, const std::string& plan_id, double diskspace,
                                  double memory, double cpu);
void SetContainerResourceLimit(DB& db, const std::string& id, const std::string& plan_id, double diskspace,
                               double memory, double cpu);
// Replaces the contact row as a whole; it exists afterwards.
void set_container_details(Tx& tx, const std::string& id, const std::string& company, const std::string& contact,
                           const std::string& phone, const std::string& address, const std::string& email,
                           const std::string& notes);
void SetContainerDetails(DB& db, const std::string& id, const std::string& company, const std::string& contact,
                         const std::string& phone, const std::string& address, const std::string& email,
                         const std::string& notes);

// App rows. Enabling adds the row (usage 0) or keeps its usage, and sets
// the max and the enabled flag; disabling keeps the row, usage and max.
void enable_container_app(Tx& tx, const std::string& id, const std::string& app, int64_t max);
void EnableContainerApp(DB& db, const std::string& id, const std::string& app, int64_t max);
void disable_container_app(Tx& tx, const std::string& id, const std::string& app);
void DisableContainerApp(DB& db, const std::string& id, const std::string& app);
// Usage and max of an app that has no row change nothing.
void set_container_app_usage(Tx& tx, const std::string& id, const std::string& app, int64_t usage);
void SetContainerAppUsage(DB& db, const std::string& id, const std::string& app, int64_t usage);
void set_container_app_limit(Tx& tx, const std::string& id, const std::string& app, int64_t max);
void SetContainerAppLimit(DB& db, const std::string& id, const std::string& app, int64_t max);
// The app row exists and is enabled.
bool is_app_installed(Tx& tx, const std::string& id, const std::string& app);
bool IsAppInstalled(DB& db, const std::string& id, const std::string& app);

// Deletes the tenant with its contact row, apps, access rules, port
// mappings and DID routes; its events stay in the log. An empty id raises
// "Container id cannot be empty" (it would match the global services).
void delete_container(Tx& tx, const std::string& id);
void DeleteContainer(DB& db, const std::string& id);

}  // namespace kx
