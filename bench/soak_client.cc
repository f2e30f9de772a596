// Load client for bench/soak: many logged-in WebSocket clients and several
// provisioning API clients against one daemon for a bounded time, while the
// daemon's resident memory, threads and open descriptors are sampled from
// /proc. Prints a markdown table, one row per sample, then a verdict: every
// request answered, and no growth after the warm-up. With --hostile it
// instead compares the well-behaved clients' answer times without and with
// the hostile clients of the end-to-end test.
//
//   soak_client --port=P --password=ADMIN --pid=DAEMON [--seconds=300]
//               [--ws=200] [--api=4] [--sample=5] [--warmup=30] [--think-ms=20]
//   soak_client --port=P --password=ADMIN --pid=DAEMON --hostile [--seconds=60]
//
// Each WebSocket client logs in as admin with the password, then sends read
// actions one at a time (the next after the answer and a pause of up to
// twice --think-ms), and after 200 to 600 of them reconnects and resumes
// its session. Each API client takes a token and calls read actions on a
// kept-alive connection, taking a new connection and token every 100 calls
// (with --hostile: every call). An answer must come within 10 s.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "load_options.h"
#include "support/hostile_clients.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kAnswerDeadlineSeconds = 10;

struct Options {
  unsigned short port = 0;
  std::string password;
  int pid = 0;
  int seconds = 300;
  int ws_clients = 200;
  int api_clients = 4;
  int sample_seconds = 5;
  int warmup_seconds = 30;
  int think_ms = 20;
  bool hostile = false;
};

// The read actions each kind of client cycles through.
const std::vector<Json> kWebSocketActions = {
    {{"action", "ping"}},
    {{"action", "profile"}},
    {{"action", "containers"}},
    {{"action", "settings"}},
    {{"action", "resellers"}},
    {{"action", "resource-limits"}},
    {{"action", "events"}, {"amount", 20}},
    {{"action", "whitelist-services"}},
    {{"action", "host-whitelist"}},
    {{"action", "apps"}},
    {{"action", "did-routing"}},
};
const std::vector<std::string> kApiActions = {"tenants", "resource-plans", "apps", "version"};

// Answer times in milliseconds, taken by the sampler.
class Latencies {
 public:
  void Add(Clock::duration took) {
    std::lock_guard lock(mutex_);
    ms_.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  std::vector<double> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(ms_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<double> ms_;
};

// What the clients of one kind did.
struct Tally {
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> wrong{0};       // answered, but not with a success
  std::atomic<uint64_t> unanswered{0};  // no answer within the deadline, or the connection lost
  std::atomic<uint64_t> connections{0};
  Latencies latencies;
  std::mutex error_mutex;
  std::map<std::string, std::string> first_errors;  // by what failed

  void Fail(const std::string& what, const std::string& error) {
    std::lock_guard lock(error_mutex);
    first_errors.emplace(what, error);
  }
};

void SetDeadline(tcp::socket& socket) {
  timeval limit{kAnswerDeadlineSeconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

tcp::endpoint Daemon(const Options& options) { return {net::ip::make_address_v4("127.0.0.1"), options.port}; }

bool Succeeded(const Json& answer) { return answer.is_object() && answer.value("status", "") == "success"; }

// Runs a client's sessions one after the other until stopped. A session
// that fails (no answer in time, a connection refused or lost, an answer out
// of turn) counts as a request unanswered.
template <typename Session>
void RunSessions(const char* kind, Tally& tally, const std::atomic<bool>& stop, Session session) {
  while (!stop) {
    try {
      session();
    } catch (const std::exception& error) {
      ++tally.unanswered;
      tally.Fail(std::string(kind) + " session", error.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

class WebSocketClient {
 public:
  WebSocketClient(const Options& options, int index, Tally& tally)
      : options_(options), tally_(tally), random_(static_cast<unsigned>(index)), next_action_(index) {}

  void Run(const std::atomic<bool>& stop) {
    RunSessions("WebSocket", tally_, stop, [&] {
      // Where a session failed tells a closed connection's cause apart.
      try {
        Session(stop);
      } catch (const std::exception& error) {
        throw std::runtime_error(std::string(error.what()) + " (" + stage_ + ")");
      }
    });
  }

 private:
  void Session(const std::atomic<bool>& stop) {
    net::io_context context;
    websocket::stream<tcp::socket> socket(context);
    stage_ = "connecting";
    socket.next_layer().connect(Daemon(options_));
    SetDeadline(socket.next_layer());
    stage_ = "in the handshake";
    socket.handshake("127.0.0.1", "/");
    ++tally_.connections;
    stage_ = "waiting for the version message";
    if (!Read(socket).contains("version")) throw std::runtime_error("no version message first");
    stage_ = "logging in";
    LogIn(socket);
    stage_ = "logged in";
    int requests = std::uniform_int_distribution<int>(200, 600)(random_);
    for (int i = 0; i < requests && !stop; ++i) {
      Json request = options_.hostile ? kWebSocketActions[0] : kWebSocketActions[next_action_++ % kWebSocketActions.size()];
      Json answer = Ask(socket, request);
      if (!Succeeded(answer)) {
        ++tally_.wrong;
        tally_.Fail("WebSocket " + request["action"].get<std::string>(), answer.dump().substr(0, 300));
      }
      Pause();
    }
    socket.close(websocket::close_code::normal);
  }

  // The first login takes the password; later ones resume the session.
  void LogIn(websocket::stream<tcp::socket>& socket) {
    Json request = {{"action", "authenticate"}};
    if (session_id_.empty()) {
      request["username"] = "admin";
      request["password"] = options_.password;
    } else {
      request["session_id"] = session_id_;
    }
    Json answer = Ask(socket, request);
    if (!Succeeded(answer)) throw std::runtime_error("login failed: " + answer.dump());
    session_id_ = answer["data"].value("session_id", "");
  }

  Json Ask(websocket::stream<tcp::socket>& socket, Json request) {
    int64_t message_id = ++message_id_;
    request["message_id"] = message_id;
    Clock::time_point start = Clock::now();
    socket.write(net::buffer(request.dump()));
    for (;;) {
      Json message = Read(socket);
      if (message.contains("event")) continue;  // admin hears every notification
      if (message.value("message_id", int64_t{-1}) != message_id) {
        throw std::runtime_error("answer to another request: " + message.dump().substr(0, 300));
      }
      tally_.latencies.Add(Clock::now() - start);
      ++tally_.answered;
      return message;
    }
  }

  Json Read(websocket::stream<tcp::socket>& socket) {
    buffer_.consume(buffer_.size());
    socket.read(buffer_);
    return Json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
  }

  void Pause() {
    if (options_.think_ms <= 0) return;
    int ms = std::uniform_int_distribution<int>(0, 2 * options_.think_ms)(random_);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  const Options& options_;
  Tally& tally_;
  std::mt19937 random_;
  size_t next_action_;
  int64_t message_id_ = 0;
  std::string session_id_;
  beast::flat_buffer buffer_;
  std::string stage_;
};

class ApiClient {
 public:
  ApiClient(const Options& options, int index, Tally& tally)
      : options_(options), tally_(tally), random_(static_cast<unsigned>(1000 + index)), next_action_(index) {}

  void Run(const std::atomic<bool>& stop) {
    RunSessions("API", tally_, stop, [&] { Session(stop); });
  }

 private:
  void Session(const std::atomic<bool>& stop) {
    net::io_context context;
    tcp::socket socket(context);
    socket.connect(Daemon(options_));
    SetDeadline(socket);
    ++tally_.connections;
    Json login = Call(socket, {{"action", "authenticate"}, {"username", "admin"}, {"password", options_.password}});
    std::string token = login.value("token", "");
    if (token.empty()) throw std::runtime_error("no token: " + login.dump());
    int calls = options_.hostile ? 1 : 100;
    for (int i = 0; i < calls && !stop; ++i) {
      Json request = {{"action", kApiActions[next_action_++ % kApiActions.size()]}, {"token", token}};
      Json answer = Call(socket, request);
      if (!answer.is_object() || answer.value("status", "success") != "success") {
        ++tally_.wrong;
        tally_.Fail("API " + request["action"].get<std::string>(), answer.dump().substr(0, 300));
      }
      if (options_.think_ms > 0) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2 * options_.think_ms)(random_)));
      }
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // A fresh connection's first call waits for the daemon to accept it, so
  // its time includes any delay in accepting.
  Json Call(tcp::socket& socket, const Json& body) {
    http::request<http::string_body> request(http::verb::post, "/", 11);
    request.set(http::field::host, "127.0.0.1");
    request.body() = body.dump();
    request.prepare_payload();
    Clock::time_point start = Clock::now();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    tally_.latencies.Add(Clock::now() - start);
    ++tally_.answered;
    if (response.result() != http::status::ok) throw std::runtime_error("HTTP " + std::to_string(response.result_int()));
    return Json::parse(response.body(), nullptr, false);
  }

  const Options& options_;
  Tally& tally_;
  std::mt19937 random_;
  size_t next_action_;
};

// The daemon's use of the machine at one moment.
struct Sample {
  double seconds = 0;
  double rss_mib = 0;
  int threads = 0;
  int descriptors = 0;
};

Sample Measure(int pid, double seconds) {
  Sample sample{.seconds = seconds};
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "VmRSS:") {
      double kib = 0;
      fields >> kib;
      sample.rss_mib = kib / 1024;
    } else if (name == "Threads:") {
      fields >> sample.threads;
    }
  }
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++sample.descriptors;
  }
  if (sample.rss_mib == 0) throw std::runtime_error("the daemon (pid " + std::to_string(pid) + ") is gone");
  return sample;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
  return values[at];
}

double Max(const std::vector<double>& values) { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }

// Growth of one measure: the last third's maximum against the first third's
// (of the samples after the warm-up), allowed up to the larger of a share
// and an absolute amount.
struct Growth {
  std::string name;
  double first = 0, last = 0, allowed = 0;
  bool Grew() const { return last > first + allowed; }
};

std::vector<Growth> Growths(const std::vector<Sample>& samples) {
  size_t third = samples.size() / 3;
  auto max_of = [&](size_t from, size_t to, auto measure) {
    double most = 0;
    for (size_t i = from; i < to; ++i) most = std::max(most, static_cast<double>(measure(samples[i])));
    return most;
  };
  std::vector<Growth> growths;
  auto add = [&](std::string name, auto measure, double share, double at_least) {
    double first = max_of(0, third, measure), last = max_of(samples.size() - third, samples.size(), measure);
    growths.push_back({std::move(name), first, last, std::max(first * share, at_least)});
  };
  add("resident memory (MiB)", [](const Sample& s) { return s.rss_mib; }, 0.10, 4);
  add("threads", [](const Sample& s) { return s.threads; }, 0.25, 8);
  add("open descriptors", [](const Sample& s) { return s.descriptors; }, 0.10, 16);
  return growths;
}

// Clients of both kinds on threads of their own, until stopped.
class Crowd {
 public:
  Crowd(const Options& options, Tally& ws, Tally& api) {
    for (int i = 0; i < options.ws_clients; ++i) {
      auto client = std::make_shared<WebSocketClient>(options, i, ws);
      threads_.emplace_back([this, client] { client->Run(stop_); });
    }
    for (int i = 0; i < options.api_clients; ++i) {
      auto client = std::make_shared<ApiClient>(options, i, api);
      threads_.emplace_back([this, client] { client->Run(stop_); });
    }
  }
  ~Crowd() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

bool ReportAnswers(const char* kind, const Tally& tally) {
  std::printf("%s: %llu answered, %llu not a success, %llu unanswered, %llu connections\n", kind,
              static_cast<unsigned long long>(tally.answered.load()), static_cast<unsigned long long>(tally.wrong.load()),
              static_cast<unsigned long long>(tally.unanswered.load()),
              static_cast<unsigned long long>(tally.connections.load()));
  for (const auto& [what, error] : tally.first_errors) std::printf("  %s first failed with: %s\n", what.c_str(), error.c_str());
  return tally.wrong == 0 && tally.unanswered == 0 && tally.answered > 0;
}

int Soak(const Options& options) {
  Tally ws, api;
  Clock::time_point start = Clock::now();
  std::vector<Sample> after_warmup;
  std::printf("| s | RSS MiB | threads | fds | WS answers/s | WS p99 ms | WS max ms | API answers/s | API p99 ms | API max ms |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  {
    Crowd crowd(options, ws, api);
    for (int next = options.sample_seconds; next <= options.seconds; next += options.sample_seconds) {
      std::this_thread::sleep_until(start + std::chrono::seconds(next));
      Sample sample = Measure(options.pid, next);
      std::vector<double> ws_ms = ws.latencies.Take(), api_ms = api.latencies.Take();
      std::printf("| %d | %.1f | %d | %d | %.0f | %.1f | %.1f | %.0f | %.1f | %.1f |\n", next, sample.rss_mib,
                  sample.threads, sample.descriptors, ws_ms.size() / double(options.sample_seconds),
                  Percentile(ws_ms, 0.99), Max(ws_ms), api_ms.size() / double(options.sample_seconds),
                  Percentile(api_ms, 0.99), Max(api_ms));
      std::fflush(stdout);
      if (next > options.warmup_seconds) after_warmup.push_back(sample);
    }
  }
  Sample idle = Measure(options.pid, options.seconds);
  std::printf("\nafter the clients left: RSS %.1f MiB, %d threads, %d fds\n", idle.rss_mib, idle.threads,
              idle.descriptors);
  bool answered = ReportAnswers("WebSocket", ws);
  answered = ReportAnswers("API", api) && answered;
  bool grew = false;
  if (after_warmup.size() < 3) {
    std::printf("too few samples after the warm-up to judge growth\n");
    grew = true;
  }
  for (const Growth& growth : Growths(after_warmup)) {
    std::printf("%s: first third's max %.1f, last third's max %.1f, allowed growth %.1f%s\n", growth.name.c_str(),
                growth.first, growth.last, growth.allowed, growth.Grew() ? "  GREW" : "");
    grew = grew || growth.Grew();
  }
  std::printf("verdict: %s\n", answered && !grew ? "PASS" : answered ? "FAIL (growth)" : "FAIL (unanswered requests)");
  return answered && !grew ? 0 : 1;
}

// The well-behaved clients' answer times: the first half of the run alone,
// the second half with the hostile clients acting.
int CompareWithHostile(Options options) {
  Tally ws_quiet, api_quiet, ws_hostile, api_hostile;
  int half = options.seconds / 2;
  std::optional<kx::test::HostileClients> hostile;
  {
    Crowd crowd(options, ws_quiet, api_quiet);
    std::this_thread::sleep_for(std::chrono::seconds(half));
  }
  {
    hostile.emplace(kx::test::HostileClients::Options{
        .port = options.port, .admin_password = options.password, .idle_websockets = 600});
    // The idle crowd fills the connection cap within a second or two.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Crowd crowd(options, ws_hostile, api_hostile);
    std::this_thread::sleep_for(std::chrono::seconds(half));
  }
  const auto& done = hostile->Done();
  std::printf("hostile clients: %llu connections, %llu refused, %llu dropped by the daemon, %llu requests never "
              "read, %llu frames sent byte by byte\n",
              static_cast<unsigned long long>(done.connections.load()), static_cast<unsigned long long>(done.refused.load()),
              static_cast<unsigned long long>(done.dropped.load()), static_cast<unsigned long long>(done.requests.load()),
              static_cast<unsigned long long>(done.frames.load()));
  hostile.reset();
  std::printf("\n| well-behaved client | hostile clients | answers | median ms | p99 ms | max ms |\n");
  std::printf("|---|---|---:|---:|---:|---:|\n");
  auto row = [](const char* client, const char* hostile, Tally& tally) {
    std::vector<double> ms = tally.latencies.Take();
    std::printf("| %s | %s | %zu | %.2f | %.2f | %.2f |\n", client, hostile, ms.size(), Percentile(ms, 0.5),
                Percentile(ms, 0.99), Max(ms));
  };
  row("WebSocket ping", "none", ws_quiet);
  row("WebSocket ping", "all", ws_hostile);
  row("API call, fresh connection", "none", api_quiet);
  row("API call, fresh connection", "all", api_hostile);
  std::printf("\n");
  bool answered = true;
  for (auto [kind, tally] : {std::pair{"WebSocket, alone", &ws_quiet}, {"API, alone", &api_quiet},
                             {"WebSocket, with hostile clients", &ws_hostile}, {"API, with hostile clients", &api_hostile}}) {
    answered = ReportAnswers(kind, *tally) && answered;
  }
  std::printf("verdict: %s\n", answered ? "PASS" : "FAIL (unanswered requests)");
  return answered ? 0 : 1;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  std::map<std::string, int*> numbers = {
      {"pid", &options.pid},         {"seconds", &options.seconds},          {"ws", &options.ws_clients},
      {"api", &options.api_clients}, {"sample", &options.sample_seconds},    {"warmup", &options.warmup_seconds},
      {"think-ms", &options.think_ms},
  };
  bool seconds_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--hostile") {
      options.hostile = true;
      continue;
    }
    size_t equals = arg.find('=');
    if (arg.rfind("--", 0) != 0 || equals == std::string::npos) throw std::invalid_argument("bad argument " + arg);
    std::string name = arg.substr(2, equals - 2), value = arg.substr(equals + 1);
    if (name == "password") {
      options.password = value;
    } else if (name == "port") {
      options.port = static_cast<unsigned short>(std::stoi(value));
    } else if (numbers.count(name)) {
      *numbers[name] = std::stoi(value);
      seconds_given = seconds_given || name == "seconds";
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  if (options.hostile) {
    // One of each well-behaved client, so that what is measured is what
    // the hostile clients cost them, not what they cost each other.
    options.ws_clients = 1;
    options.api_clients = 1;
    options.think_ms = 10;
    if (!seconds_given) options.seconds = 60;
  }
  if (options.port == 0 || options.pid <= 0 || options.password.empty()) {
    throw std::invalid_argument("--port, --pid and --password are needed");
  }
  if (options.seconds < 2 || options.sample_seconds < 1) throw std::invalid_argument("--seconds and --sample too small");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  return kx::bench::RunProgram("soak_client", "", argc, argv, ParseOptions, [](const Options& options) {
    return options.hostile ? CompareWithHostile(options) : Soak(options);
  });
}
