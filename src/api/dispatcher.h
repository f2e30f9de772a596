// The provisioning API: every HTTP request that is not a WebSocket upgrade
// comes here, whatever its method and path. The body is one JSON object
// whose "action" picks the endpoint; every endpoint but "authenticate" and
// "version" takes the "token" that "authenticate" handed out, which names a
// stored session and so the requester.
//
// Every answer is HTTP 200 with a JSON object: a success object ("status"
// "success", or "pending" with the "task_id" of the task an endpoint
// queued, and the endpoint's members in their documented order), or the
// error object {"status":"error","error":message}. No request ends without
// one: a failure anywhere in an endpoint becomes the error object. Only
// "task" with a `wait` answers later, once its task has ended or the wait is
// over. The whole interface is described in docs/api.json.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/json.h"
#include "core/metrics.h"
#include "lxd/apps.h"
#include "lxd/lxc.h"
#include "protocol/ws.h"
#include "store/containers.h"
#include "store/db.h"
#include "store/logins.h"
#include "tasks/tasks.h"
#include "tenants/did_routing.h"
#include "tenants/tenants.h"

namespace kx {

class Api {
 public:
  // Every object must outlive the Api.
  Api(const Config& config, DB& db, PasswordLogins& logins, Tenants& tenants, Tasks& tasks, const Apps& apps, const LXC& lxc,
      const DidRouting& did_routing);

  // Answers one request, now or (a "task" with `wait`) later.
  ApiAnswer Handle(const HttpRequest& request, const std::string& peer) const;
  // True for "version", which Handle answers without the store or the host,
  // and so may be answered on the thread that read it. A long body is not
  // looked at: reading it is for the pool.
  static bool AnswersAtOnce(const HttpRequest& request);

  // Longest `wait` of a "task" request, in seconds.
  static constexpr int kMaxTaskWait = 60;
  static constexpr const char* kInvalidWait = "Wait value is invalid. Must be a whole number of seconds from 0 to 60";

  // The action names the table serves.
  static std::vector<std::string> Actions();

  // kx_api_requests_total{action,outcome} (outcome the reply's status:
  // "success", "pending" or "error"; an action the table lacks counts as
  // "unknown") and kx_api_request_duration_seconds{action}, the time
  // Handle takes.
  MetricFamilies Metrics() const { return {&requests_, &request_duration_}; }

 private:
  // One request as an endpoint sees it.
  struct call_type {
    const std::string& body;
    std::string remote_address;  // see getRemoteAddr
    std::string client_address;  // the same without the peer's port (see ClientAddress)
  };
  using Endpoint = std::function<ApiAnswer(const Api&, const call_type& call)>;
  static const std::map<std::string, Endpoint, std::less<>>& endpoints();

  // The requester the request's token names; raises "Invalid token".
  std::string requester(const std::string& token, const call_type& call) const;

  HttpResponse authenticate(const call_type& call) const;
  HttpResponse version(const call_type& call) const;
  ApiAnswer task(const call_type& call) const;
  // The task as the requester may see it; raises "Requested task not found.".
  TaskOutcome visible_task(const std::string& requester, int64_t task_id) const;

  // Tenants (tenant_endpoints.cc).
  HttpResponse tenants(const call_type& call) const;
  HttpResponse tenant(const call_type& call) const;
  HttpResponse create_tenant(const call_type& call) const;
  HttpResponse update_tenant(const call_type& call) const;
  HttpResponse delete_tenant(const call_type& call) const;
  HttpResponse start_tenant(const call_type& call) const;
  HttpResponse stop_tenant(const call_type& call) const;
  HttpResponse start_or_stop(const call_type& call, bool start) const;
  // The tenant the requester may see; raises "Requested tenant not found.".
  Container visible_tenant(const std::string& requester, const std::string& id) const;

  // Snapshots of a tenant (snapshot_endpoints.cc).
  HttpResponse snapshots(const call_type& call) const;
  HttpResponse create_snapshot(const call_type& call) const;
  HttpResponse restore_snapshot(const call_type& call) const;
  HttpResponse remove_snapshot(const call_type& call) const;
  HttpResponse export_snapshot(const call_type& call) const;
  using snapshot_operation = int64_t (Tenants::*)(const std::string&, const std::string&, const std::string&,
                                                   const std::string&);
  HttpResponse queue_snapshot_task(const call_type& call, snapshot_operation operation) const;

  // Catalogue and DID routing (catalogue_endpoints.cc).
  HttpResponse resource_plans(const call_type& call) const;
  HttpResponse images(const call_type& call) const;
  HttpResponse apps(const call_type& call) const;
  HttpResponse did_routes(const call_type& call) const;
  HttpResponse update_did_routes(const call_type& call) const;
  HttpResponse enable_did_routing(const call_type& call) const;

  // Runs the endpoint; whatever it raises becomes the error object.
  ApiAnswer Call(const Endpoint& endpoint, const HttpRequest& request, const std::string& peer) const;

  const Config& config_;
  DB& db_;
  PasswordLogins& logins_;
  Tenants& tenants_;
  Tasks& tasks_;
  const Apps& apps_;
  const LXC& lxc_;
  const DidRouting& did_routing_;

  const MetricFamily requests_{"kx_api_requests_total", "Provisioning API requests answered, by action and outcome.",
                               MetricFamily::Type::counter, {"action", "outcome"}};
  const MetricFamily request_duration_{"kx_api_request_duration_seconds",
                                       "Time the provisioning API took to answer a request, by action.",
                                       MetricFamily::Type::histogram, {"action"}, kRequestSecondsBuckets};
};

// The status of a reply object: every one puts "status" first but
// "version"'s, which succeeds without one. For counting, so only the known
// statuses come back; anything else is "success".
std::string_view ApiReplyStatus(std::string_view body);

// A reply object as a response: HTTP 200, Content-Type application/json.
HttpResponse api_reply(const Json& value);
// The error object {"status":"error","error":message}, with every "<br/>"
// taken out of the message.
HttpResponse api_reply_with_error(std::string_view message);

// The request's members as a record; a body whose members do not decode
// raises ApiParseError, which the dispatcher answers "Parse error".
struct ApiParseError : std::runtime_error {
  ApiParseError() : std::runtime_error("Parse error") {}
};

template <typename Record>
Record DecodeApiRequest(std::string_view body) {
  Record record;
  try {
    JSONDecode(body, record);
  } catch (const std::exception&) {
    throw ApiParseError();
  }
  return record;
}

}  // namespace kx
