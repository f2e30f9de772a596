/*
 * Decodes the action of an API request, looks it up in a fixed table, runs the endpoint and turns
 * its result or its exception into a JSON reply. Handle is the entry: ActionOf reads the body once
 * for the action, and the endpoint then decodes the same body again for its own members. Endpoints
 * resolve the token through requester and signal refusals by throwing, which Call converts into
 * the error object. Handle also counts and times each request. A task query with a wait yields a
 * deferred answer, which reads the task's state again when it falls due.
 */
#include "api/dispatcher.h"

#include "core/error.h"
#include "core/log.h"
#include "core/util.h"
#include "store/users.h"

namespace kx {

namespace {

struct Envelope {
  std::string action;
};

void DecodeJson(JsonReader& json, Envelope& envelope) { json("action", envelope.action); }

struct Credentials {
  std::string username;
  std::string password;
};

void DecodeJson(JsonReader& json, Credentials& credentials) {
  json("username", credentials.username)("password", credentials.password);
}

struct TaskQuery {
  std::string token;
  int64_t task_id = 0;
  Json wait;  // checked apart, for a refusal that says what is wrong
};

void DecodeJson(JsonReader& json, TaskQuery& query) {
  json("token", query.token)("task_id", query.task_id)("wait", query.wait);
}

// A missing or null wait means 0, an immediate answer. 60 is accepted, while 61, -1, 1.5 and "5"
// are refused. The range is tested on the Json value before get<int>, so a huge number is refused
// and not narrowed.
std::chrono::seconds TaskWait(const Json& wait) {
  if (wait.is_null()) return std::chrono::seconds(0);
  if (!wait.is_number_integer() || wait < 0 || wait > Api::kMaxTaskWait) throw NewError("{}", Api::kInvalidWait);
  return std::chrono::seconds(wait.get<int>());
}

constexpr const char* kTaskNotFound = "Requested task not found.";

// States other than these two count as still under way, so a new final state must be added here or
// waiting requests would not be answered at once for it.
bool Ended(const TaskOutcome& outcome) { return outcome.state == "done" || outcome.state == "failed"; }

HttpResponse TaskReply(const TaskOutcome& outcome) {
  Json task;
  task["id"] = outcome.id;
  task["name"] = outcome.name;
  task["state"] = outcome.state;
  task["reason"] = outcome.reason;
  if (!outcome.result.is_null()) task["result"] = outcome.result;
  Json reply;
  reply["status"] = "success";
  reply["task"] = task;
  return api_reply(reply);
}

// The action a body names (empty when missing); nothing when the body is not
// a JSON object or the action is not a text.
std::optional<std::string> ActionOf(const std::string& body) {
  // A JSON object without "action" leaves the text empty. That is still a value, so Handle answers
  // "Invalid request" for it and keeps "Parse error" for nullopt.
  Envelope envelope;
  try {
    JSONDecode(body, envelope);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return envelope.action;
}

}  // namespace

// 11 is how Beast writes HTTP/1.1. Errors go through here too, so the status code is 200 for them
// as well and clients must read "status" in the body.
HttpResponse api_reply(const Json& value) {
  HttpResponse response(boost::beast::http::status::ok, 11);
  response.set(boost::beast::http::field::content_type, "application/json");
  response.body() = JSONEncode(value);
  return response;
}

HttpResponse api_reply_with_error(std::string_view message) {
  std::string text(message);
  // After an erase the search goes on from the same position, since the following text has moved
  // there: in "a<br/><br/>b" both tags are found at 1, leaving "ab".
  for (auto at = text.find("<br/>"); at != std::string::npos; at = text.find("<br/>", at)) text.erase(at, 5);
  Json error;
  error["status"] = "error";
  error["error"] = text;
  return api_reply(error);
}

Api::Api(const Config& config, DB& db, PasswordLogins& logins, Tenants& tenants, Tasks& tasks, const Apps& apps, const LXC& lxc,
         const DidRouting& did_routing)
    : config_(config),
      db_(db),
      logins_(logins),
      tenants_(tenants),
      tasks_(tasks),
      apps_(apps),
      lxc_(lxc),
      did_routing_(did_routing) {}

// The table is built once, on the first call, and its address stays valid, so Handle may keep
// iterators into it. Its keys also serve as the metrics' action labels.
const std::map<std::string, Api::Endpoint, std::less<>>& Api::endpoints() {
  static const std::map<std::string, Endpoint, std::less<>> table{
      {"apps", &Api::apps},
      {"authenticate", &Api::authenticate},
      {"create-tenant", &Api::create_tenant},
      {"delete-tenant", &Api::delete_tenant},
      {"start-tenant", &Api::start_tenant},
      {"stop-tenant", &Api::stop_tenant},
      {"resource-plans", &Api::resource_plans},
      {"images", &Api::images},
      {"tenant", &Api::tenant},
      {"tenants", &Api::tenants},
      {"update-tenant", &Api::update_tenant},
      {"did-routes", &Api::did_routes},
      {"update-did-routes", &Api::update_did_routes},
      {"enable-did-routing", &Api::enable_did_routing},
      {"snapshots", &Api::snapshots},
      {"create-snapshot", &Api::create_snapshot},
      {"restore-snapshot", &Api::restore_snapshot},
      {"remove-snapshot", &Api::remove_snapshot},
      {"export-snapshot", &Api::export_snapshot},
      {"version", &Api::version},
      {"task", &Api::task},
  };
  return table;
}

std::vector<std::string> Api::Actions() {
  std::vector<std::string> actions;
  for (const auto& [action, endpoint] : endpoints()) actions.push_back(action);
  return actions;
}

// Looks at the text instead of parsing it, so it relies on compact encoding with "status" first.
// For {"status":"pending","task_id":7} the 11 characters of the prefix are cut, and the rest must
// start with a known status and its closing quote; the quote keeps a longer word such as "errors"
// from matching. The view returned points to a literal, not into the body.
std::string_view ApiReplyStatus(std::string_view body) {
  constexpr std::string_view kStatusFirst = "{\"status\":\"";
  if (!body.starts_with(kStatusFirst)) return "success";
  body.remove_prefix(kStatusFirst.size());
  for (std::string_view status : {"pending", "error"}) {
    if (body.starts_with(status) && body.substr(status.size()).starts_with('"')) return status;
  }
  return "success";
}

bool Api::AnswersAtOnce(const HttpRequest& request) {
  constexpr size_t kLongestLookedAt = 1024;
  // The size is tested first so that a body over 1024 bytes is not parsed here. A longer "version"
  // request gives false but is still served by Handle.
  return request.body().size() <= kLongestLookedAt && ActionOf(request.body()) == "version";
}

ApiAnswer Api::Handle(const HttpRequest& request, const std::string& peer) const {
  auto received = std::chrono::steady_clock::now();
  std::optional<std::string> action = ActionOf(request.body());
  // An unreadable body and an unknown action both end up at end(), which the label below relies
  // on; the branches tell them apart by testing `action` first.
  auto endpoint = action ? endpoints().find(*action) : endpoints().end();
  ApiAnswer answer;
  if (!action) {
    answer = api_reply_with_error("Parse error");
  } else if (endpoint == endpoints().end()) {
    Debugf(config_, "No handler for API action \"{}\"", *action);
    answer = api_reply_with_error("Invalid request");
  } else {
    answer = Call(endpoint->second, request, peer);
  }
  // Only the table's names, so that clients cannot add label values at will.
  std::string counted_as = endpoint == endpoints().end() ? "unknown" : endpoint->first;
  // A wait for a task counts as a success as it begins: its answer is the
  // task's state, whenever it comes.
  const HttpResponse* response = std::get_if<HttpResponse>(&answer);
  // `response` points into `answer`, so this must run before `answer` is returned. It is null when
  // the answer is deferred.
  requests_.Add({counted_as, response ? std::string(ApiReplyStatus(response->body())) : "success"});
  // For a deferred answer this covers only the setting up, not the wait that follows.
  request_duration_.Observe({counted_as}, SecondsSince(received));
  return answer;
}

ApiAnswer Api::Call(const Endpoint& endpoint, const HttpRequest& request, const std::string& peer) const {
  // `call.body` refers to the request's own text and `call` ends with this function, so an
  // endpoint that answers later must not keep either one.
  call_type call{request.body(), getRemoteAddr(request, peer), ClientAddress(request, PeerHost(peer))};
  try {
    return endpoint(*this, call);
  } catch (const ApiParseError&) {
    return api_reply_with_error("Parse error");
  } catch (...) {
    return api_reply_with_error(ErrorText(std::current_exception()));
  }
}

std::string Api::requester(const std::string& token, const call_type& call) const {
  // The session is looked up by token and remote address together, and an empty user id means that
  // none was found.
  std::string user_id = LoginSession(db_, Trim(token), call.remote_address);
  if (user_id.empty()) throw NewError("Invalid token");
  return user_id;
}

HttpResponse Api::authenticate(const call_type& call) const {
  // A member of the wrong type is answered with the reader's own text.
  Credentials credentials;
  // Decoded directly and not through DecodeApiRequest, which would replace the reader's text with
  // "Parse error".
  JSONDecode(call.body, credentials);
  // Only the username is trimmed; spaces around a password are part of it.
  LoginResult login =
      logins_.LogIn(Trim(credentials.username), credentials.password, call.remote_address, call.client_address);
  if (!login.success) throw NewError("Invalid username and/or password");
  Json reply;
  reply["status"] = "success";
  reply["token"] = login.session_id;
  return api_reply(reply);
}

HttpResponse Api::version(const call_type&) const { return api_reply(Json{{"apiversion", 2}}); }

// The wait is validated before the token, so an invalid wait is reported even when the token is
// bad too.
ApiAnswer Api::task(const call_type& call) const {
  auto query = DecodeApiRequest<TaskQuery>(call.body);
  std::chrono::seconds wait = TaskWait(query.wait);
  std::string user = requester(query.token, call);
  // Added before the state is looked at, so that a task ending in between
  // still completes it.
  std::shared_ptr<TaskWaiters::Waiter> waiter;
  if (wait.count() > 0) waiter = tasks_.Waiters().Add(query.task_id);
  TaskOutcome outcome = visible_task(user, query.task_id);
  if (!waiter || Ended(outcome)) return TaskReply(outcome);
  // The answer comes on an I/O thread, which must not wait on the store:
  // the requester has been checked already.
  return DeferredResponse{wait, [waiter](std::function<void()> ready) { waiter->WhenEnded(std::move(ready)); },
                          [this, task_id = query.task_id] {
                            // The state is read afresh, because the answer may be due to the end
                            // of the wait with the task still running. A task that has gone is
                            // answered with an error object built here: Call has returned by now
                            // and would not catch an exception.
                            std::optional<TaskOutcome> outcome = tasks_.Outcome(task_id);
                            return outcome ? TaskReply(*outcome) : api_reply_with_error(kTaskNotFound);
                          }};
}

TaskOutcome Api::visible_task(const std::string& requester, int64_t task_id) const {
  std::optional<TaskOutcome> outcome = tasks_.Outcome(task_id);
  // A missing task and somebody else's give the same message, so task ids cannot be probed. The
  // owner lookup in the store is made only when the task is not the requester's own.
  if (!outcome || (outcome->requester != requester && !IsSystemOwner(db_, requester))) {
    throw NewError("{}", kTaskNotFound);
  }
  return *outcome;
}

}  // namespace kx
