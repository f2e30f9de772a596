// Starting and stopping a tenant: the entry points and their task bodies.
// Neither body registers undo steps: a start that fails half-way keeps what
// it stored so far.
#include "store/containers.h"
#include "tenants/tenants.h"

namespace kx {

int64_t Tenants::StartContainer(const std::string& id, const std::string& requester,
                                const std::string& remote_address) {
  return queue("start-container", "pending-start-container", id, requester, [this, requester, remote_address, id](Task& task) {
    start_container(requester, remote_address, id, task.ID());
  });
}

int64_t Tenants::StopContainer(const std::string& id, const std::string& requester,
                               const std::string& remote_address) {
  return queue("stop-container", "pending-stop-container", id, requester, [this, requester, remote_address, id](Task& task) {
    stop_container(requester, remote_address, id, task.ID());
  });
}

void Tenants::start_container(const std::string& requester, const std::string& remote_address, const std::string& id,
                              int64_t task_id) {
  std::optional<std::string> name = managed_name(requester, id);
  if (!name) return;
  notify("starting-container", requester, task_id, id, *name);
  lxc_.Start(*name);
  SetContainerStatus(db_, id, "running");
  bool moved = store_address(id, *name);
  store_version_and_extensions(id, *name);
  lxc_.Configure(*name);
  SetContainerSerial(db_, id, lxc_.SerialNumber(*name));
  // The site proxies to the address, and one without had no site at all.
  if (moved) {
    apache_.GenerateVirtualHost(id);
    apache_.Apply();
  }
  firewall_.Apply();
  report("container-started", task_id, id, *name, requester, remote_address);
}

void Tenants::stop_container(const std::string& requester, const std::string& remote_address, const std::string& id,
                             int64_t task_id) {
  std::optional<std::string> name = managed_name(requester, id);
  if (!name) return;
  notify("stopping-container", requester, task_id, id, *name);
  lxc_.Stop(*name);
  SetContainerStatus(db_, id, "stopped");
  report("container-stopped", task_id, id, *name, requester, remote_address);
}

}  // namespace kx
