// Load client for bench/api_mixed: simulated API clients, each on a thread of
// its own with one kept-alive HTTP connection and all on one token, run
// rounds of provisioning calls for a given number of seconds:
//
//   "tenant"         one of the tenants listed at the start, at random
//   "tenants"        the listing (at least the tenants listed at the start)
//   "create-tenant"  a new tenant of the client's own (answered once its
//                    task is queued)
//   "update-tenant"  that tenant, with other contact notes
//   "delete-tenant"  that tenant
//   "task"           the removal's task: the token check and a look-up in
//                    memory, the part of every call that no tenant changes
//
// After each round, outside the timing, the client waits until the removal's
// task has ended, so that the tasks do not pile up and each client holds at
// most one tenant of its own. Every answer is checked. Prints one line: for
// each action, the calls and their total time in ms.
//
//   api_mixed_client <port> <clients> <seconds> <token>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "load_options.h"
#include "timed_run.h"

using Json = nlohmann::json;
using kx::bench::Clock;
using kx::bench::HttpClient;

namespace {

// In the order of a round.
constexpr std::array<const char*, 6> kActions = {"tenant",        "tenants",       "create-tenant",
                                                 "update-tenant", "delete-tenant", "task"};
enum Action { kTenant, kTenants, kCreate, kUpdate, kDelete, kTask };

struct Options : kx::bench::LoadOptions {
  std::string token;
};

struct Timing {
  uint64_t calls = 0;
  double milliseconds = 0;
};

class Client : public kx::bench::Worker {
 public:
  Client(const Options& options, int index)
      : options_(options), index_(index), http_(options.port), random_(static_cast<unsigned>(getpid() * 64 + index)) {}

  void Prepare() override {
    http_.Connect();
    Json listing = Call(kTenants, {});
    for (const Json& tenant : listing["tenants"]) listed_.push_back(tenant["id"].get<std::string>());
    if (listed_.empty()) throw std::runtime_error("no tenant to read");
    timings_ = {};  // the listing above was not part of the load
  }

  uint64_t RunUntil(Clock::time_point end) override {
    uint64_t rounds = 0;
    while (Clock::now() < end) {
      Round();
      ++rounds;
    }
    return rounds;
  }

  const std::array<Timing, kActions.size()>& timings() const { return timings_; }

 private:
  void Round() {
    std::string read = listed_[std::uniform_int_distribution<size_t>(0, listed_.size() - 1)(random_)];
    if (Call(kTenant, {{"id", read}})["tenant"].value("id", "") != read) throw std::runtime_error("another tenant read");
    if (Call(kTenants, {})["tenants"].size() < listed_.size()) throw std::runtime_error("tenants missing from the list");

    std::string name = "m" + std::to_string(getpid()) + "c" + std::to_string(index_) + "n" + std::to_string(++created_);
    Json tenant = {{"name", name},   {"image", "pbx"}, {"diskspace", 4}, {"memory", 0.5},
                   {"cpu", 0.1},     {"contact", {{"name", "Bench"}, {"company", "Bench"}, {"notes", "created"}}}};
    std::string id = Call(kCreate, tenant).value("id", "");
    tenant["id"] = id;
    tenant["contact"]["notes"] = "updated";
    Call(kUpdate, tenant);
    int64_t removal = Call(kDelete, {{"id", id}}).value("task_id", int64_t{0});
    std::string state = Call(kTask, {{"task_id", removal}})["task"].value("state", "");
    while (state != "done") {
      if (state == "failed") throw std::runtime_error("the removal of " + name + " failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      state = Await(removal);
    }
  }

  // The call's answer, after checking that it is what the action answers on
  // success ("pending" for those that queue a task); timed.
  Json Call(Action action, Json request) {
    request["action"] = kActions[action];
    request["token"] = options_.token;
    Clock::time_point start = Clock::now();
    HttpClient::Response response = http_.Post(request.dump());
    Timing& timing = timings_[action];
    timing.milliseconds += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ++timing.calls;
    Json reply = Json::parse(response.body(), nullptr, false);
    bool queues = action == kCreate || action == kUpdate || action == kDelete;
    if (response.result() != boost::beast::http::status::ok || !reply.is_object() ||
        reply.value("status", "") != (queues ? "pending" : "success")) {
      throw std::runtime_error(std::string(kActions[action]) + ": unexpected answer: " + response.body().substr(0, 300));
    }
    return reply;
  }

  // The task's state, untimed.
  std::string Await(int64_t task_id) {
    Json request = {{"action", "task"}, {"token", options_.token}, {"task_id", task_id}};
    Json reply = Json::parse(http_.Post(request.dump()).body(), nullptr, false);
    if (!reply.is_object() || !reply["task"].is_object()) throw std::runtime_error("task: unexpected answer");
    return reply["task"].value("state", "");
  }

  const Options& options_;
  const int index_;
  HttpClient http_;
  std::mt19937 random_;
  std::vector<std::string> listed_;
  int created_ = 0;
  std::array<Timing, kActions.size()> timings_{};
};

Options ParseOptions(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 4) throw std::invalid_argument("four arguments expected");
  Options options;
  static_cast<kx::bench::LoadOptions&>(options) = kx::bench::ParseLoadOptions(args);
  options.token = args[3];
  return options;
}

int Run(const Options& options) {
  std::vector<std::unique_ptr<kx::bench::Worker>> workers;
  std::vector<Client*> clients;
  for (int i = 0; i < options.clients; ++i) {
    clients.push_back(new Client(options, i));
    workers.emplace_back(clients.back());
  }
  kx::bench::TimedResult result = kx::bench::RunTogether(workers, options.seconds);
  std::printf("clients=%d rounds=%llu", options.clients, static_cast<unsigned long long>(result.operations));
  for (size_t action = 0; action < kActions.size(); ++action) {
    Timing total;
    for (const Client* client : clients) {
      total.calls += client->timings()[action].calls;
      total.milliseconds += client->timings()[action].milliseconds;
    }
    std::printf(" %s_calls=%llu %s_ms=%.3f", kActions[action], static_cast<unsigned long long>(total.calls),
                kActions[action], total.milliseconds);
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return kx::bench::RunProgram("api_mixed_client", "<port> <clients> <seconds> <token>", argc, argv,
                               ParseOptions, Run);
}
