// The snapshot endpoints: list a tenant's snapshots, and queue the creation,
// restore, removal or export of one with the tenant operations. A tenant
// the caller may not see is "Requested tenant not found.", as elsewhere.
#include "api/dispatcher.h"
#include "core/util.h"

namespace kx {

namespace {

// Shared by all the endpoints here; the listing does not read `snapshot`.
struct SnapshotRequest {
  std::string token;
  std::string id;
  std::string snapshot;
};

void DecodeJson(JsonReader& json, SnapshotRequest& request) {
  json("token", request.token)("id", request.id)("snapshot", request.snapshot);
}

}  // namespace

HttpResponse Api::snapshots(const call_type& call) const {
  auto request = DecodeApiRequest<SnapshotRequest>(call.body);
  std::string user = requester(request.token, call);
  Container tenant = visible_tenant(user, Trim(request.id));
  Json list = Json::array();
  // The tenant is resolved before its snapshots are read, so an id the requester may not see ends
  // the request above.
  for (const lxc_snapshot& snapshot : tenants_.ListSnapshots(tenant.id, user)) {
    Json item;
    item["name"] = snapshot.Name;
    item["created_at"] = snapshot.CreatedAt;
    // A snapshot without a size shows null, which keeps it apart from one of size 0.
    item["size"] = snapshot.Size ? Json(*snapshot.Size) : Json(nullptr);
    list.push_back(std::move(item));
  }
  Json reply;
  reply["status"] = "success";
  reply["snapshots"] = list;
  return api_reply(reply);
}

HttpResponse Api::create_snapshot(const call_type& call) const {
  return queue_snapshot_task(call, &Tenants::CreateSnapshot);
}

HttpResponse Api::restore_snapshot(const call_type& call) const {
  return queue_snapshot_task(call, &Tenants::RestoreSnapshot);
}

HttpResponse Api::remove_snapshot(const call_type& call) const {
  return queue_snapshot_task(call, &Tenants::RemoveSnapshot);
}

HttpResponse Api::export_snapshot(const call_type& call) const {
  return queue_snapshot_task(call, &Tenants::ExportSnapshot);
}

// Does the work of the four endpoints above, which differ only in the Tenants method they pass.
// The reply goes out once the task is queued; the client follows it with "task" and the returned
// id.
HttpResponse Api::queue_snapshot_task(const call_type& call, snapshot_operation operation) const {
  auto request = DecodeApiRequest<SnapshotRequest>(call.body);
  std::string user = requester(request.token, call);
  Container tenant = visible_tenant(user, Trim(request.id));
  // The operations share one signature of four strings: tenant id, snapshot name, user, remote
  // address. The compiler would not notice two of them swapped, so a new operation must keep this
  // order.
  int64_t task_id = (tenants_.*operation)(tenant.id, Trim(request.snapshot), user, call.remote_address);
  Json reply;
  reply["status"] = "pending";
  reply["task_id"] = task_id;
  return api_reply(reply);
}

}  // namespace kx
