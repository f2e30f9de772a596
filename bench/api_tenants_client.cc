// Load client for bench/api_tenants: simulated API clients, each on a thread
// of its own with one kept-alive HTTP connection, POST the "tenants" action
// with a token and check that each answer is a success listing the expected
// number of tenants, for a given number of seconds. Prints one line with the
// completed calls.
//
//   api_tenants_client <port> <clients> <seconds> <token> <tenants>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "timed_run.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Json = nlohmann::json;
using kx::bench::Clock;

namespace {

// Longest wait for any step; a daemon that stays silent longer fails the run.
constexpr auto kDeadline = std::chrono::seconds(10);

struct Options {
  unsigned short port = 0;
  int clients = 0;
  int seconds = 0;
  std::string token;
  size_t tenants = 0;
};

class Client : public kx::bench::Worker {
 public:
  explicit Client(const Options& options) : options_(options) {
    request_.method(http::verb::post);
    request_.target("/");
    request_.version(11);
    request_.set(http::field::host, "127.0.0.1:" + std::to_string(options.port));
    request_.set(http::field::content_type, "application/json");
    request_.body() = Json{{"action", "tenants"}, {"token", options.token}}.dump();
    request_.keep_alive(true);
    request_.prepare_payload();
  }

  void Prepare() override { Connect(); }

  uint64_t RunUntil(Clock::time_point end) override {
    uint64_t calls = 0;
    while (Clock::now() < end) {
      Check(Call());
      ++calls;
    }
    return calls;
  }

 private:
  void Connect() {
    stream_.emplace(context_);
    tcp::endpoint daemon(net::ip::make_address("127.0.0.1"), options_.port);
    Await([&](auto done) { stream_->async_connect(daemon, [done](beast::error_code error) { done(error, 0); }); });
  }

  // One round trip; a daemon that ends the connection after its answer gets
  // a new one for the next call.
  http::response<http::string_body> Call() {
    Await([&](auto done) { http::async_write(*stream_, request_, done); });
    http::response<http::string_body> response;
    Await([&](auto done) { http::async_read(*stream_, buffer_, response, done); });
    if (!response.keep_alive()) Connect();
    return response;
  }

  void Check(const http::response<http::string_body>& response) const {
    if (response.result() != http::status::ok) {
      throw std::runtime_error("HTTP status " + std::to_string(response.result_int()));
    }
    Json reply = Json::parse(response.body(), nullptr, false);
    bool listed = reply.is_object() && reply.value("status", "") == "success" && reply.contains("tenants") &&
                  reply["tenants"].is_array() && reply["tenants"].size() == options_.tenants;
    if (!listed) throw std::runtime_error("unexpected answer: " + response.body().substr(0, 300));
  }

  // Runs one asynchronous operation to its end on this client's own context,
  // under the deadline, and raises its failure.
  template <typename Start>
  void Await(Start start) {
    beast::error_code result;
    stream_->expires_after(kDeadline);
    start([&result](beast::error_code error, size_t) { result = error; });
    context_.restart();
    context_.run();
    if (result) throw beast::system_error(result);
  }

  const Options& options_;
  net::io_context context_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

Options ParseOptions(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 5) throw std::invalid_argument("five arguments expected");
  Options options;
  options.port = static_cast<unsigned short>(std::stoi(args[0]));
  options.clients = std::stoi(args[1]);
  options.seconds = std::stoi(args[2]);
  options.token = args[3];
  options.tenants = std::stoul(args[4]);
  if (options.clients < 1 || options.seconds < 1) throw std::invalid_argument("clients and seconds must be positive");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "api_tenants_client: %s\nusage: %s <port> <clients> <seconds> <token> <tenants>\n",
                 error.what(), argv[0]);
    return 2;
  }
  try {
    std::vector<std::unique_ptr<kx::bench::Worker>> clients;
    for (int i = 0; i < options.clients; ++i) clients.push_back(std::make_unique<Client>(options));
    kx::bench::TimedResult result = kx::bench::RunTogether(clients, options.seconds);
    std::printf("clients=%d calls=%llu seconds=%.2f calls_per_s=%.1f\n", options.clients,
                static_cast<unsigned long long>(result.operations), result.seconds, result.PerSecond());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "api_tenants_client: %s\n", error.what());
    return 1;
  }
}
