// Load client for bench/ws_ping and bench/ws_many: simulated WebSocket
// clients, each on a thread of its own, send a ping and wait for its answer,
// then the next, for a given number of seconds. Prints one line with the
// completed round trips.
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
//   server=PID      reads the resident set of the server's process PID once
//                   every client is connected (and logged in), before the
//                   pings start, and the processor time it uses while they
//                   ping
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

#include "load_options.h"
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

struct Options : kx::bench::LoadOptions {
  bool daemon = false;
  std::string password;
  bool tenant_cycle = false;
  double tasks_per_second = 0;  // 0: as fast as they end
  int server = 0;  // the server's process id; 0 for none
};

// What one simulated client does once every client is ready.
enum class Role { kPing, kTenantCycle };

// The run's start signal and end time, shared by every client.
struct Schedule {
  explicit Schedule(int clients) : ready(clients) {}
  std::latch ready;   // every client connected (or failed)
  std::latch go{1};   // the measured time has begun
  Clock::time_point end;  // written before go opens
};

std::string Ping(int64_t message_id) {
  return R"({"action":"ping","message_id":)" + std::to_string(message_id) + "}";
}

// One simulated client. Synchronous reads cannot time out by themselves, so
// the main thread watches each wait and shuts the socket down once it passes
// its deadline, which ends the blocked read with an error.
class Client {
 public:
  explicit Client(Role role) : role_(role) {}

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
  uint64_t tenant_tasks = 0;   // stops and starts seen through to their end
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
    if (options.daemon) LogIn(ws, options.password);
    Disarm();
  }

  void LogIn(websocket::stream<tcp::socket>& ws, const std::string& password) {
    if (!Read(ws).contains("version")) throw std::runtime_error("no version message first");
    awaited_ = 1;  // still within the connection's deadline
    Json request = {{"action", "authenticate"}, {"message_id", 1}, {"username", "admin"}, {"password", password}};
    ws.write(net::buffer(request.dump()));
    Json reply = ReadReply(ws);
    if (reply.value("status", "") != "success") throw std::runtime_error("login failed: " + reply.dump());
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
      schedule.end = start + std::chrono::seconds(seconds);
      started = true;
      schedule.go.count_down();
    }
    if (started && !ended && now >= schedule.end) {
      ended = true;
      if (server_pid != 0) server.cpu_seconds = ProcessorSeconds(server_pid) - cpu_at_start;
    }
    for (auto& client : clients) client->ShutDownIfOverdue(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Every client may have ended between two looks.
  if (started && !ended && server_pid != 0) server.cpu_seconds = ProcessorSeconds(server_pid) - cpu_at_start;
  return start;
}

int Run(const Options& options) {
  kx::bench::RaiseOpenFilesLimit();

  int total = options.clients + (options.tenant_cycle ? 1 : 0);
  Schedule schedule(total);
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> threads;
  std::atomic<int> running{total};
  for (int i = 0; i < total; ++i) {
    clients.push_back(std::make_unique<Client>(i < options.clients ? Role::kPing : Role::kTenantCycle));
    threads.emplace_back([&, client = clients.back().get()] {
      client->Run(options, schedule);
      --running;
    });
  }
  ServerFigures server;
  Clock::time_point start = Watch(clients, schedule, running, options.seconds, options.server, server);
  for (auto& thread : threads) thread.join();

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
      "<port> <clients> <seconds> daemon <password> [tenant-cycle=N] [server=PID] | echo [server=PID]", argc, argv,
      ParseOptions, Run);
}
