// Load client for bench/api_tenants: simulated API clients, each on a thread
// of its own with one kept-alive HTTP connection, POST the "tenants" action
// with a token and check that each answer is a success listing the expected
// number of tenants, for a given number of seconds. Prints one line with the
// completed calls.
//
//   api_tenants_client <port> <clients> <seconds> <token> <tenants>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "load_options.h"
#include "timed_run.h"

using Json = nlohmann::json;
using kx::bench::Clock;
using kx::bench::HttpClient;

namespace {

struct Options : kx::bench::LoadOptions {
  std::string token;
  size_t tenants = 0;
};

class Client : public kx::bench::Worker {
 public:
  explicit Client(const Options& options)
      : options_(options), http_(options.port), body_(Json{{"action", "tenants"}, {"token", options.token}}.dump()) {}

  void Prepare() override { http_.Connect(); }

  uint64_t RunUntil(Clock::time_point end) override {
    uint64_t calls = 0;
    while (Clock::now() < end) {
      Check(http_.Post(body_));
      ++calls;
    }
    return calls;
  }

 private:
  void Check(const HttpClient::Response& response) const {
    if (response.result() != boost::beast::http::status::ok) {
      throw std::runtime_error("HTTP status " + std::to_string(response.result_int()));
    }
    Json reply = Json::parse(response.body(), nullptr, false);
    bool listed = reply.is_object() && reply.value("status", "") == "success" && reply.contains("tenants") &&
                  reply["tenants"].is_array() && reply["tenants"].size() == options_.tenants;
    if (!listed) throw std::runtime_error("unexpected answer: " + response.body().substr(0, 300));
  }

  const Options& options_;
  HttpClient http_;
  const std::string body_;
};

Options ParseOptions(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 5) throw std::invalid_argument("five arguments expected");
  Options options;
  static_cast<kx::bench::LoadOptions&>(options) = kx::bench::ParseLoadOptions(args);
  options.token = args[3];
  options.tenants = std::stoul(args[4]);
  return options;
}

int Run(const Options& options) {
  std::vector<std::unique_ptr<kx::bench::Worker>> clients;
  for (int i = 0; i < options.clients; ++i) clients.push_back(std::make_unique<Client>(options));
  kx::bench::TimedResult result = kx::bench::RunTogether(clients, options.seconds);
  std::printf("clients=%d calls=%llu seconds=%.2f calls_per_s=%.1f\n", options.clients,
              static_cast<unsigned long long>(result.operations), result.seconds, result.PerSecond());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return kx::bench::RunProgram("api_tenants_client", "<port> <clients> <seconds> <token> <tenants>", argc, argv,
                               ParseOptions, Run);
}
