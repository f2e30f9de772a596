/*
 * Holds what the tenant operations share: permission checks, the register of pending creations,
 * bringing the edge in line with the store, and queueing and reporting tasks. Entry points and
 * task bodies both go through managed_name, which joins the existence and permission checks. Work
 * that ends in an event goes through report, which stores it and then calls notify.
 */
#include "tenants/tenants.h"

#include "core/error.h"
#include "core/log.h"
#include "store/events.h"
#include "store/users.h"

namespace kx {

namespace {

// A system owner manages every tenant, a reseller those it owns.
bool may_manage(Tx& tx, const std::string& requester, const std::string& id) {
  return is_system_owner(tx, requester) || is_container_owner(tx, requester, id);
}

}  // namespace

void Tenants::refuse_long_name(const std::string& name) {
  // 17 characters is the limit: with the 11 of "kx-forward-" they make 28, the longest chain name
  // allowed.
  if (name.size() > 17) throw NewError("Tenant name must be less than 18 characters long");
}

bool Tenants::CreationPending(const std::string& id) const { return creations_.Contains(id); }

std::pair<std::string, std::shared_ptr<void>> Tenants::creations_type::Register(
    const std::function<std::string()>& store) {
  // Held while the record is stored, so that whoever reads the record and
  // then asks about it waits until the answer is yes.
  std::lock_guard lock(mutex_);
  // Drops the entries of ended tasks, so the map does not grow with each creation.
  std::erase_if(tokens_, [](const auto& entry) { return entry.second.expired(); });
  // Must not call Contains or Register, which lock the same mutex. If it raises, nothing is
  // registered.
  std::string id = store();
  auto token = std::make_shared<int>(0);
  // The map holds the token weakly; the caller's copy alone keeps the tenant pending.
  tokens_[id] = token;
  return {id, token};
}

bool Tenants::creations_type::Contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = tokens_.find(id);
  // An ended task's entry can remain until the next Register, so finding the id is not enough.
  return found != tokens_.end() && !found->second.expired();
}

bool Tenants::MayManage(const std::string& requester, const std::string& id) const {
  return db_.begin([&](Tx& tx) { return may_manage(tx, requester, id); });
}

void Tenants::RewriteEdge() const {
  auto attempt = [](const char* what, const std::function<void()>& part) {
    try {
      part();
    } catch (...) {
      Logf("Cannot {} at the start: {}", what, ErrorText(std::current_exception()));
    }
  };
  // One part, so Apache is not reloaded when writing the sites fails.
  attempt("write the tenants' sites", [&] {
    apache_.GenerateVirtualHosts();
    apache_.Apply();
  });
  attempt("load the forwarding rules", [&] { firewall_.Apply(); });
  attempt("write the DID plan", [&] { kamailio_.ApplyDID(); });
}

std::optional<std::string> Tenants::managed_name(const std::string& requester, const std::string& id) const {
  // Name and permission are read in one transaction, so both describe the same state of the store.
  return db_.begin([&](Tx& tx) -> std::optional<std::string> {
    std::string name = get_container_name(tx, id);
    if (name.empty() || !may_manage(tx, requester, id)) return std::nullopt;
    return name;
  });
}

bool Tenants::store_address(const std::string& id, const std::string& name) {
  std::string address = lxc_.IP4Address(name);
  // An unchanged address is not written, and the false lets the caller skip rewriting the site. A
  // missing record compares as an empty Container.
  if (address == FetchContainer(db_, apps_, id).value_or(Container{}).ip4_address) return false;
  SetContainerAddress(db_, id, address);
  return true;
}

void Tenants::store_version_and_extensions(const std::string& id, const std::string& name) {
  SetContainerVersion(db_, id, lxc_.VersionNumber(name));
  SetContainerExtensions(db_, id, lxc_.Extensions(name));
}

int64_t Tenants::queue(const std::string& task_name, const std::string& pending, const std::string& id,
                       const std::string& requester, Tasks::Body body) {
  std::shared_ptr<Task> task = tasks_.Create(task_name, requester, std::move(body), id);
  std::string name = GetContainerName(db_, id);
  // The callback runs only for a task newly queued; a joined one was announced before.
  return task->StartOrJoin([&] { notify(pending, requester, task->ID(), id, name); });
}

void Tenants::report(const std::string& event, int64_t task_id, const std::string& id, const std::string& name,
                     const std::string& requester, const std::string& remote_address) {
  CreateEvent(db_, event, requester, remote_address, EventData{{"uuid", id}, {"name", name}});
  notify(event, requester, task_id, id, name);
}

void Tenants::notify(const std::string& event, const std::string& requester, int64_t task_id, const std::string& id,
                     const std::string& name) {
  Json data;
  data["task_id"] = task_id;
  data["uuid"] = id;
  data["name"] = name;
  notify_(event, requester, data);
}

}  // namespace kx
