// Load client for bench/ws_ping, bench/ws_many and bench/ws_latency:
// simulated WebSocket clients, each on a thread of its own, send a ping and
// wait for its answer, then the next, for a given number of seconds (or,
// open loop, one request a second each). Prints one line with the completed
// round trips and, open loop, the answer times.
//
//   ws_ping_client <port> <clients> <seconds> daemon <admin password> [options]
//   ws_ping_client <port> <clients> <seconds> echo [options]
//
// In daemon mode each client first reads the version message and logs in as
// admin; against the echo server it only sends the same ping texts. Options:
//   tenant-cycle=N  (daemon mode) one more client, not counted, stops and
//                   starts the first listed tenant over and over, N tasks a
//                   second (0: each as soon as the last has ended), each
//                   time waiting for the task's last notification, so that
//                   the daemon keeps notifying every logged-in client (admin
//                   is a system owner) while the others ping
//   idle=N          (daemon mode) N more clients, not counted, connect, log
//                   in and then send nothing while the others ping
//   open-loop       (daemon mode) each counted client sends, instead, one
//                   request a second at its own times (the clients' spread
//                   over the second), alternately "ping" and "profile",
//                   whatever became of the last; each answer's time counts
//                   from when its request was due. Once logged in, these
//                   clients are served by one thread (open_loop.h)
//   warmup=N        (open loop) the answers to requests due in the first N
//                   seconds are not counted: every other load starts at
//                   once, so that they show its steady state, not its start
//   slow=N          (daemon mode) N more clients, not counted, each keep 32
//                   "images" requests in flight (one more as each is
//                   answered), which run a host command
//   api=N           (daemon mode) one more client, not counted, sends the
//                   provisioning API's "version" N times a second, open
//                   loop, on one kept-alive connection, timing the answers
//   server=PID      reads the resident set of the server's process PID once
//                   every client is connected (and logged in), before the
//                   pings start, and again as they end (the larger is
//                   printed), and the processor time it uses while they
//                   ping
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "http_client.h"
#include "load_options.h"
#include "open_loop.h"
#include "open_files.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

// Longest wait for any answer; a server that stays silent longer fails the run.
constexpr auto kDeadline = std::chrono::seconds(10);
// Longest wait to connect and log in. Every login is a write to the store,
// one after the other, so a thousand clients logging in at once wait their
// turns.
constexpr auto kConnectDeadline = std::chrono::seconds(180);
// Longest wait for a slow request's answer: each of a client's requests
// waits for those before it, a few at a time.
constexpr auto kSlowDeadline = std::chrono::seconds(60);

struct Options : kx::bench::LoadOptions {
  bool daemon = false;
  std::string password;
  bool tenant_cycle = false;
  double tasks_per_second = 0;  // 0: as fast as they end
  int idle = 0;
  bool open_loop = false;
  int slow = 0;
  double api_per_second = 0;
  int warmup_seconds = 0;
  std::string session;  // for every client's login, once one has logged in
  int server = 0;  // the server's process id; 0 for none
};

// What one simulated client does once every client is ready.
enum class Role { kPing, kTenantCycle, kIdle, kSlow };

// The run's start signal and end time, shared by every client.
struct Schedule {
  explicit Schedule(int clients) : ready(clients) {}
  std::latch ready;   // every client connected (or failed)
  std::latch go{1};   // the measured time has begun
  Clock::time_point start;  // written before go opens
  Clock::time_point end;    // written before go opens
};

// Answer times in ms, by what was asked.
struct Latencies {
  std::vector<double> ping;
  std::vector<double> profile;
  std::vector<double> api;
};

double MillisecondsSince(Clock::time_point due) {
  return std::chrono::duration<double, std::milli>(Clock::now() - due).count();
}

std::string Ping(int64_t message_id) {
  return R"({"action":"ping","message_id":)" + std::to_string(message_id) + "}";
}

// One simulated client. Synchronous reads cannot time out by themselves, so
// the main thread watches each wait and shuts the socket down once it passes
// its deadline, which ends the blocked read with an error.
class Client {
 public:
  // `phase`: how far into each second an open-loop client's requests fall;
  // `open_loop` serves them once the client has logged in.
  explicit Client(Role role, Clock::duration phase = {}, kx::bench::OpenLoop* open_loop = nullptr)
      : role_(role), phase_(phase), open_loop_(open_loop) {}

  void Run(const Options& options, Schedule& schedule) {
    bool arrived = false;
    try {
      websocket::stream<tcp::socket> ws(context_);
      Connect(ws, options);
      if (role_ == Role::kTenantCycle) tenant_ = FirstTenant(ws);
      arrived = true;
      schedule.ready.count_down();
      schedule.go.wait();
      if (role_ == Role::kTenantCycle) {
        CycleTenantUntil(ws, options.tasks_per_second, schedule.end);
      } else if (role_ == Role::kIdle) {
        std::this_thread::sleep_until(schedule.end);
      } else if (role_ == Role::kSlow) {
        KeepSlowRequestsUntil(ws, schedule.end);
      } else if (options.open_loop) {
        AskEverySecondUntil(ws, schedule.start + phase_, schedule.start + std::chrono::seconds(options.warmup_seconds),
                            schedule.end);
      } else {
        PingUntil(ws, options.daemon, schedule.end);
      }
      beast::error_code ignored;
      ws.close(websocket::close_code::normal, ignored);
      std::lock_guard lock(socket_mutex_);
      socket_ = -1;  // the stream closes it on leaving this scope
    } catch (const std::exception& failure) {
      error = timed_out_ ? NoAnswer() : failure.what();
      std::lock_guard lock(socket_mutex_);
      socket_ = -1;
    }
    if (!arrived) schedule.ready.count_down();
  }

  // Called by the watchdog.
  void ShutDownIfOverdue(Clock::time_point now) {
    auto deadline = deadline_.load();
    if (deadline == 0 || now.time_since_epoch().count() < deadline) return;
    std::lock_guard lock(socket_mutex_);
    if (socket_ < 0) return;
    timed_out_ = true;
    ::shutdown(socket_, SHUT_RDWR);
  }

  Role role() const { return role_; }

  uint64_t round_trips = 0;
  uint64_t notifications = 0;  // received, passed over between answers
  Latencies latencies;         // open loop
  uint64_t tenant_tasks = 0;   // stops and starts seen through to their end
  std::string session;         // of a login with the password
  Clock::time_point finished;
  std::string error;

 private:
  void Connect(websocket::stream<tcp::socket>& ws, const Options& options) {
    Arm(0, kConnectDeadline);
    tcp::socket& socket = ws.next_layer();
    socket.open(tcp::v4());
    {
      std::lock_guard lock(socket_mutex_);
      socket_ = socket.native_handle();
    }
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), options.port));
    ws.handshake("127.0.0.1:" + std::to_string(options.port), "/");
    if (options.daemon) LogIn(ws, options);
    Disarm();
  }

  // With the session of the first login, when there is one: a thousand
  // password checks at once would meet the daemon's bound on them.
  void LogIn(websocket::stream<tcp::socket>& ws, const Options& options) {
    if (!Read(ws).contains("version")) throw std::runtime_error("no version message first");
    awaited_ = 1;  // still within the connection's deadline
    Json request = {{"action", "authenticate"}, {"message_id", 1}};
    if (options.session.empty()) {
      request["username"] = "admin";
      request["password"] = options.password;
    } else {
      request["session_id"] = options.session;
    }
    ws.write(net::buffer(request.dump()));
    Json reply = ReadReply(ws);
    if (reply.value("status", "") != "success") throw std::runtime_error("login failed: " + reply.dump());
    if (reply["data"].is_object()) session = reply["data"].value("session_id", "");
  }

  std::string FirstTenant(websocket::stream<tcp::socket>& ws) {
    Arm(2);
    ws.write(net::buffer(Json{{"action", "containers"}, {"message_id", 2}}.dump()));
    Json reply = ReadReply(ws);
    Disarm();
    const Json& tenants = reply["data"];
    if (!tenants.is_array() || tenants.empty()) throw std::runtime_error("no tenant to stop and start: " + reply.dump());
    return tenants[0].value("uuid", "");
  }

  // Stops and starts the tenant, each time until its task has told that it
  // ended, so that one task at a time keeps the notifications coming; with
  // a rate, each task starts on its turn or, when late, at once.
  void CycleTenantUntil(websocket::stream<tcp::socket>& ws, double tasks_per_second, Clock::time_point end) {
    static constexpr std::pair<const char*, const char*> kSteps[] = {{"stop-container", "container-stopped"},
                                                                      {"start-container", "container-started"}};
    int64_t message_id = 3;
    Clock::time_point first = Clock::now();
    while (Clock::now() < end) {
      for (const auto& [action, last_event] : kSteps) {
        if (tasks_per_second > 0) {
          auto turn = std::chrono::duration<double>(static_cast<double>(tenant_tasks) / tasks_per_second);
          std::this_thread::sleep_until(first + std::chrono::duration_cast<Clock::duration>(turn));
        }
        Arm(message_id);
        ws.write(net::buffer(Json{{"action", action}, {"message_id", message_id}, {"uuid", tenant_}}.dump()));
        AwaitTask(ws, message_id++, last_event);
        Disarm();
        ++tenant_tasks;
      }
    }
  }

  // Reads until both the answer to `message_id` ("pending") and the event
  // `last_event` about the tenant have come, in either order.
  void AwaitTask(websocket::stream<tcp::socket>& ws, int64_t message_id, std::string_view last_event) {
    bool answered = false;
    bool ended = false;
    while (!answered || !ended) {
      Json message = Read(ws);
      if (!message.contains("event")) {
        if (message.value("message_id", int64_t{-1}) != message_id || message.value("status", "") != "pending") {
          throw std::runtime_error("unexpected answer to a tenant task: " + message.dump());
        }
        answered = true;
        continue;
      }
      ++notifications;
      const Json& data = message["data"];
      ended = ended || (message["event"] == last_event && data.is_object() && data.value("uuid", "") == tenant_);
    }
  }

  // One request a second, due whatever became of the last, so that a slow
  // answer shows in the times of those behind it too; served by the
  // shared open loop's thread while this one waits.
  void AskEverySecondUntil(websocket::stream<tcp::socket>& ws, Clock::time_point due, Clock::time_point counted_from,
                           Clock::time_point end) {
    kx::bench::OpenLoop::Asker asker;
    asker.request = [](int64_t message_id) {
      return message_id % 2 == 0 ? Ping(message_id) : Json{{"action", "profile"}, {"message_id", message_id}}.dump();
    };
    asker.answered = [this](int64_t message_id, double ms) {
      (message_id % 2 == 0 ? latencies.ping : latencies.profile).push_back(ms);
    };
    asker.first_due = due;
    asker.counted_from = counted_from;
    asker.end = end;
    std::string failure = open_loop_->Ask(ws.next_layer().native_handle(), asker);
    round_trips = asker.round_trips;
    notifications = asker.notifications;
    finished = asker.finished;
    if (!failure.empty()) throw std::runtime_error(failure);
  }

  // 32 requests that run a host command in flight, one more as each is
  // answered.
  void KeepSlowRequestsUntil(websocket::stream<tcp::socket>& ws, Clock::time_point end) {
    constexpr int kInFlight = 32;
    auto images = [](int64_t message_id) { return Json{{"action", "images"}, {"message_id", message_id}}.dump(); };
    int64_t next = 2;
    for (; next < 2 + kInFlight; ++next) ws.write(net::buffer(images(next)));
    while (Clock::now() < end) {
      Arm(next - kInFlight, kSlowDeadline);
      ExpectSuccess(ReadReply(ws), -1);
      Disarm();
      ws.write(net::buffer(images(next++)));
    }
  }

  static void ExpectSuccess(const Json& reply, int64_t message_id) {
    if ((message_id >= 0 && reply.value("message_id", int64_t{-1}) != message_id) ||
        reply.value("status", "") != "success") {
      throw std::runtime_error("unexpected answer: " + reply.dump());
    }
  }

  void PingUntil(websocket::stream<tcp::socket>& ws, bool daemon, Clock::time_point end) {
    for (int64_t message_id = 2; Clock::now() < end; ++message_id) {
      std::string ping = Ping(message_id);
      Arm(message_id);
      ws.write(net::buffer(ping));
      if (daemon) {
        AwaitPong(ws, message_id);
      } else if (ReadText(ws) != ping) {
        throw std::runtime_error("the echo differs from the ping");
      }
      Disarm();
      ++round_trips;
    }
    finished = Clock::now();
  }

  // The daemon writes its answers' members in a fixed order, so the answer
  // is known to the byte: comparing texts, as against the echo server,
  // keeps this client's own share of the processors the same for both.
  // Anything else (a notification, a wrong answer) is read as JSON.
  void AwaitPong(websocket::stream<tcp::socket>& ws, int64_t message_id) {
    std::string expected = R"({"data":"pong","message_id":)" + std::to_string(message_id) + R"(,"status":"success"})";
    for (;;) {
      std::string text = ReadText(ws);
      if (text == expected) return;
      Json message = Json::parse(text, nullptr, false);
      if (!message.is_object() || !message.contains("event")) return CheckPong(message, message_id);
      ++notifications;
    }
  }

  static void CheckPong(const Json& reply, int64_t message_id) {
    if (reply.value("message_id", int64_t{-1}) != message_id || reply.value("status", "") != "success" ||
        reply.value("data", "") != "pong") {
      throw std::runtime_error("unexpected answer to ping " + std::to_string(message_id) + ": " + reply.dump());
    }
  }

  // The next answer, passing over notifications (admin is a system owner).
  Json ReadReply(websocket::stream<tcp::socket>& ws) {
    for (;;) {
      Json message = Read(ws);
      if (!message.contains("event")) return message;
      ++notifications;
    }
  }

  Json Read(websocket::stream<tcp::socket>& ws) {
    Json message = Json::parse(ReadText(ws), nullptr, false);
    if (!message.is_object()) throw std::runtime_error("an answer is not a JSON object");
    return message;
  }

  std::string ReadText(websocket::stream<tcp::socket>& ws) {
    buffer_.consume(buffer_.size());
    ws.read(buffer_);
    return beast::buffers_to_string(buffer_.data());
  }

  // Until the answer to message `awaited` comes, or the deadline passes.
  void Arm(int64_t awaited, Clock::duration within = kDeadline) {
    awaited_ = awaited;
    notifications_when_armed_ = notifications;
    deadline_ = (Clock::now() + within).time_since_epoch().count();
  }

  // Whether the connection still carried notifications while the answer
  // did not come tells a lost answer from a stalled connection.
  std::string NoAnswer() const {
    return "no answer in time to message " + std::to_string(awaited_) + " (" +
           std::to_string(notifications - notifications_when_armed_) + " notifications came meanwhile)";
  }
  void Disarm() { deadline_ = 0; }

  const Role role_;
  const Clock::duration phase_;
  kx::bench::OpenLoop* const open_loop_;
  std::string tenant_;  // the tenant a tenant-cycle client stops and starts
  net::io_context context_;
  beast::flat_buffer buffer_;
  std::atomic<Clock::rep> deadline_{0};  // 0 while not waiting
  uint64_t notifications_when_armed_ = 0;
  int64_t awaited_ = 0;  // the message id whose answer is awaited
  std::atomic<bool> timed_out_{false};
  std::mutex socket_mutex_;  // the watchdog never shuts down a closed socket
  int socket_ = -1;
};

// How evenly the server shared its round trips among the pinging clients:
// the fewest any client completed, the tenth fewest in every ten, and the
// median.
struct Spread {
  uint64_t slowest = 0;
  uint64_t tenth = 0;
  uint64_t median = 0;
};

Spread SpreadOf(const std::vector<std::unique_ptr<Client>>& clients) {
  std::vector<uint64_t> each;
  for (const auto& client : clients) {
    if (client->role() == Role::kPing) each.push_back(client->round_trips);
  }
  if (each.empty()) return {};
  std::sort(each.begin(), each.end());
  return {each.front(), each[each.size() / 10], each[each.size() / 2]};
}

Options ParseOptions(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4) throw std::invalid_argument("too few arguments");
  Options options;
  static_cast<kx::bench::LoadOptions&>(options) = kx::bench::ParseLoadOptions(args);
  options.daemon = args[3] == "daemon";
  if (!options.daemon && args[3] != "echo") throw std::invalid_argument("mode is daemon or echo");
  if (options.daemon && args.size() < 5) throw std::invalid_argument("daemon mode needs the admin password");
  if (options.daemon) options.password = args[4];
  for (size_t i = options.daemon ? 5 : 4; i < args.size(); ++i) {
    if (args[i].starts_with("tenant-cycle=") && options.daemon) {
      options.tenant_cycle = true;
      options.tasks_per_second = std::stod(args[i].substr(13));
    } else if (args[i].starts_with("idle=") && options.daemon) {
      options.idle = std::stoi(args[i].substr(5));
    } else if (args[i] == "open-loop" && options.daemon) {
      options.open_loop = true;
    } else if (args[i].starts_with("slow=") && options.daemon) {
      options.slow = std::stoi(args[i].substr(5));
    } else if (args[i].starts_with("warmup=") && options.daemon) {
      options.warmup_seconds = std::stoi(args[i].substr(7));
    } else if (args[i].starts_with("api=") && options.daemon) {
      options.api_per_second = std::stod(args[i].substr(4));
    } else if (args[i].starts_with("server=")) {
      options.server = std::stoi(args[i].substr(7));
    } else {
      throw std::invalid_argument("unknown option " + args[i]);
    }
  }
  return options;
}

// The resident set of a process in kB (VmRSS of /proc/<pid>/status), or -1.
long long ResidentKilobytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// The processor time (user and system) a process has used, in seconds
// (/proc/<pid>/stat), or -1.
double ProcessorSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  // The fields after the command name, which may hold spaces: the state
  // (field 3) first, then ten more before utime and stime (14 and 15).
  size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(text.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  double user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What the client reads of the server's process (option server=PID).
struct ServerFigures {
  long long resident_kb = -1;  // once every client is ready
  double cpu_seconds = -1;     // over the measured time
};

// Starts the clock once every client is ready and shuts down the sockets of
// clients that wait too long, until every client has ended. With a server
// process id, fills `server`.
Clock::time_point Watch(std::vector<std::unique_ptr<Client>>& clients, Schedule& schedule, const std::atomic<int>& running,
                        int seconds, int server_pid, ServerFigures& server) {
  Clock::time_point start{};
  bool started = false;
  bool ended = false;
  double cpu_at_start = 0;
  while (running > 0) {
    Clock::time_point now = Clock::now();
    if (!started && schedule.ready.try_wait()) {
      if (server_pid != 0) {
        server.resident_kb = ResidentKilobytes(server_pid);
        cpu_at_start = ProcessorSeconds(server_pid);
      }
      now = Clock::now();
      start = now;
      schedule.start = start;
      schedule.end = start + std::chrono::seconds(seconds);
      started = true;
      schedule.go.count_down();
    }
    if (started && !ended && now >= schedule.end) {
      ended = true;
      if (server_pid != 0) {
        server.cpu_seconds = ProcessorSeconds(server_pid) - cpu_at_start;
        server.resident_kb = std::max(server.resident_kb, ResidentKilobytes(server_pid));
      }
    }
    for (auto& client : clients) client->ShutDownIfOverdue(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Every client may have ended between two looks.
  if (started && !ended && server_pid != 0) server.cpu_seconds = ProcessorSeconds(server_pid) - cpu_at_start;
  return start;
}

// The provisioning API's "version", `per_second` times a second at fixed
// times, whatever became of the last; the times in ms of the answers to
// those due from `counted_from`.
std::vector<double> AskApiVersionUntil(const Options& options, Clock::time_point due, Clock::time_point counted_from,
                                       Clock::time_point end) {
  kx::bench::HttpClient client(options.port);
  client.Connect();
  auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / options.api_per_second));
  std::vector<double> latencies;
  for (; due < end; due += interval) {
    std::this_thread::sleep_until(due);
    auto response = client.Post(R"({"action":"version"})");
    if (response.result_int() != 200 || !Json::parse(response.body()).contains("apiversion")) {
      throw std::runtime_error("unexpected answer: " + response.body());
    }
    if (due >= counted_from) latencies.push_back(MillisecondsSince(due));
  }
  return latencies;
}

// The q-quantile of the times (sorted in place); 0 for none.
double Quantile(std::vector<double>& times, double q) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(times.size())));
  return times[std::min(times.size(), std::max<size_t>(rank, 1)) - 1];
}

// "<name>_n=... <name>_p50_ms=... <name>_p99_ms=... <name>_max_ms=..." for
// the open-loop answers, printed before the summary line's fields.
void PrintLatencies(const std::vector<std::unique_ptr<Client>>& clients, std::vector<double> api) {
  Latencies all;
  for (const auto& client : clients) {
    all.ping.insert(all.ping.end(), client->latencies.ping.begin(), client->latencies.ping.end());
    all.profile.insert(all.profile.end(), client->latencies.profile.begin(), client->latencies.profile.end());
  }
  for (auto& [name, times] : {std::pair<const char*, std::vector<double>&>{"ping", all.ping},
                              {"profile", all.profile}, {"api_version", api}}) {
    std::printf("%s_n=%zu %s_p50_ms=%.2f %s_p99_ms=%.2f %s_max_ms=%.2f ", name, times.size(), name,
                Quantile(times, 0.5), name, Quantile(times, 0.99), name, Quantile(times, 1.0));
  }
}

// Logs in once with the password, for the session every client then uses.
std::string FirstSession(const Options& options) {
  Schedule schedule(1);
  schedule.go.count_down();
  schedule.end = Clock::now();
  Client first(Role::kIdle);
  first.Run(options, schedule);
  if (!first.error.empty()) throw std::runtime_error(first.error);
  return first.session;
}

int Run(Options options) {
  kx::bench::RaiseOpenFilesLimit();
  if (options.daemon) options.session = FirstSession(options);

  int total = options.clients + (options.tenant_cycle ? 1 : 0) + options.idle + options.slow;
  Schedule schedule(total);
  kx::bench::OpenLoop open_loop;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> threads;
  std::atomic<int> running{total};
  for (int i = 0; i < total; ++i) {
    Role role = i < options.clients                                ? Role::kPing
                : i < options.clients + options.idle                ? Role::kIdle
                : i < options.clients + options.idle + options.slow ? Role::kSlow
                                                                    : Role::kTenantCycle;
    // In nanoseconds before dividing: whole seconds would give every client
    // the same phase, and the open loop would become one burst a second.
    Clock::duration phase = Clock::duration(std::chrono::seconds(1)) * i / options.clients;
    bool asks_open_loop = role == Role::kPing && options.open_loop;
    clients.push_back(std::make_unique<Client>(role, phase, asks_open_loop ? &open_loop : nullptr));
    threads.emplace_back([&, client = clients.back().get()] {
      client->Run(options, schedule);
      --running;
    });
  }
  std::vector<double> api_latencies;
  std::string api_error;
  if (options.api_per_second > 0) {
    threads.emplace_back([&] {
      schedule.go.wait();
      try {
        api_latencies = AskApiVersionUntil(options, schedule.start,
                                           schedule.start + std::chrono::seconds(options.warmup_seconds), schedule.end);
      } catch (const std::exception& failure) {
        api_error = failure.what();
      }
    });
  }
  ServerFigures server;
  Clock::time_point start = Watch(clients, schedule, running, options.seconds, options.server, server);
  for (auto& thread : threads) thread.join();
  if (!api_error.empty()) throw std::runtime_error("API client: " + api_error);

  uint64_t round_trips = 0;
  uint64_t notifications = 0;
  uint64_t tenant_tasks = 0;
  Clock::time_point last = start;
  int failed = 0;
  for (const auto& client : clients) {
    round_trips += client->round_trips;
    notifications += client->notifications;
    tenant_tasks += client->tenant_tasks;
    // The tenant cycle may end a task after the time is up; the pings' time
    // is what the rate is over.
    if (client->role() == Role::kPing) last = std::max(last, client->finished);
    if (client->error.empty()) continue;
    if (failed++ < 5) std::fprintf(stderr, "ws_ping_client: %s\n", client->error.c_str());
  }
  if (failed > 0) {
    std::fprintf(stderr, "ws_ping_client: %d of %d clients failed\n", failed, total);
    return 1;
  }
  double seconds = std::chrono::duration<double>(last - start).count();
  Spread spread = SpreadOf(clients);
  if (options.open_loop) PrintLatencies(clients, api_latencies);
  std::printf("clients=%d round_trips=%llu notifications=%llu tenant_tasks=%llu server_rss_kb=%lld "
              "server_cpu_s=%.2f seconds=%.2f round_trips_per_s=%.0f slowest_client_per_s=%.1f "
              "tenth_client_per_s=%.1f median_client_per_s=%.1f\n",
              options.clients, static_cast<unsigned long long>(round_trips),
              static_cast<unsigned long long>(notifications), static_cast<unsigned long long>(tenant_tasks),
              server.resident_kb, server.cpu_seconds, seconds, round_trips / seconds,
              static_cast<double>(spread.slowest) / seconds, static_cast<double>(spread.tenth) / seconds,
              static_cast<double>(spread.median) / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return kx::bench::RunProgram(
      "ws_ping_client",
      "<port> <clients> <seconds> daemon <password> [tenant-cycle=N] [idle=N] [open-loop] [warmup=N] [slow=N] [api=N] "
      "[server=PID] | echo [server=PID]",
      argc, argv,
      ParseOptions, Run);
}
