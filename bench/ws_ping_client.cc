// Load client for bench/ws_ping: simulated WebSocket clients, each on a
// thread of its own, send a ping and wait for its answer, then the next, for
// a given number of seconds. Prints one line with the completed round trips.
//
//   ws_ping_client <port> <clients> <seconds> daemon <admin password>
//   ws_ping_client <port> <clients> <seconds> echo
//
// In daemon mode each client first reads the version message and logs in as
// admin; against the echo server it only sends the same ping texts.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

// Longest wait for any answer; a server that stays silent longer fails the run.
constexpr auto kDeadline = std::chrono::seconds(10);

struct Options {
  unsigned short port = 0;
  int clients = 0;
  int seconds = 0;
  bool daemon = false;
  std::string password;
};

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
  void Run(const Options& options, Schedule& schedule) {
    bool arrived = false;
    try {
      websocket::stream<tcp::socket> ws(context_);
      Connect(ws, options);
      arrived = true;
      schedule.ready.count_down();
      schedule.go.wait();
      PingUntil(ws, options.daemon, schedule.end);
      beast::error_code ignored;
      ws.close(websocket::close_code::normal, ignored);
      std::lock_guard lock(socket_mutex_);
      socket_ = -1;  // the stream closes it on leaving this scope
    } catch (const std::exception& failure) {
      error = timed_out_ ? "no answer within " + std::to_string(kDeadline.count()) + " s" : failure.what();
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

  uint64_t round_trips = 0;
  Clock::time_point finished;
  std::string error;

 private:
  void Connect(websocket::stream<tcp::socket>& ws, const Options& options) {
    Arm();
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
    Json request = {{"action", "authenticate"}, {"message_id", 1}, {"username", "admin"}, {"password", password}};
    ws.write(net::buffer(request.dump()));
    Json reply = ReadReply(ws);
    if (reply.value("status", "") != "success") throw std::runtime_error("login failed: " + reply.dump());
  }

  void PingUntil(websocket::stream<tcp::socket>& ws, bool daemon, Clock::time_point end) {
    for (int64_t message_id = 2; Clock::now() < end; ++message_id) {
      std::string ping = Ping(message_id);
      Arm();
      ws.write(net::buffer(ping));
      if (daemon) {
        CheckPong(ReadReply(ws), message_id);
      } else if (ReadText(ws) != ping) {
        throw std::runtime_error("the echo differs from the ping");
      }
      Disarm();
      ++round_trips;
    }
    finished = Clock::now();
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

  void Arm() { deadline_ = (Clock::now() + kDeadline).time_since_epoch().count(); }
  void Disarm() { deadline_ = 0; }

  net::io_context context_;
  beast::flat_buffer buffer_;
  std::atomic<Clock::rep> deadline_{0};  // 0 while not waiting
  std::atomic<bool> timed_out_{false};
  std::mutex socket_mutex_;  // the watchdog never shuts down a closed socket
  int socket_ = -1;
};

Options ParseOptions(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4) throw std::invalid_argument("too few arguments");
  Options options;
  options.port = static_cast<unsigned short>(std::stoi(args[0]));
  options.clients = std::stoi(args[1]);
  options.seconds = std::stoi(args[2]);
  options.daemon = args[3] == "daemon";
  if (!options.daemon && args[3] != "echo") throw std::invalid_argument("mode is daemon or echo");
  if (options.daemon && args.size() != 5) throw std::invalid_argument("daemon mode needs the admin password");
  if (options.daemon) options.password = args[4];
  if (options.clients < 1 || options.seconds < 1) throw std::invalid_argument("clients and seconds must be positive");
  return options;
}

// Starts the clock once every client is ready and shuts down the sockets of
// clients that wait too long, until every client has ended.
Clock::time_point Watch(std::vector<std::unique_ptr<Client>>& clients, Schedule& schedule, const std::atomic<int>& running,
                        int seconds) {
  Clock::time_point start{};
  bool started = false;
  while (running > 0) {
    Clock::time_point now = Clock::now();
    if (!started && schedule.ready.try_wait()) {
      start = now;
      schedule.end = start + std::chrono::seconds(seconds);
      started = true;
      schedule.go.count_down();
    }
    for (auto& client : clients) client->ShutDownIfOverdue(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return start;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ws_ping_client: %s\nusage: %s <port> <clients> <seconds> daemon <password> | echo\n",
                 error.what(), argv[0]);
    return 2;
  }

  Schedule schedule(options.clients);
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> threads;
  std::atomic<int> running{options.clients};
  for (int i = 0; i < options.clients; ++i) {
    clients.push_back(std::make_unique<Client>());
    threads.emplace_back([&, client = clients.back().get()] {
      client->Run(options, schedule);
      --running;
    });
  }
  Clock::time_point start = Watch(clients, schedule, running, options.seconds);
  for (auto& thread : threads) thread.join();

  uint64_t round_trips = 0;
  Clock::time_point last = start;
  int failed = 0;
  for (const auto& client : clients) {
    round_trips += client->round_trips;
    last = std::max(last, client->finished);
    if (client->error.empty()) continue;
    if (failed++ == 0) std::fprintf(stderr, "ws_ping_client: %s\n", client->error.c_str());
  }
  if (failed > 0) {
    std::fprintf(stderr, "ws_ping_client: %d of %d clients failed\n", failed, options.clients);
    return 1;
  }
  double seconds = std::chrono::duration<double>(last - start).count();
  std::printf("clients=%d round_trips=%llu seconds=%.2f round_trips_per_s=%.0f\n", options.clients,
              static_cast<unsigned long long>(round_trips), seconds, round_trips / seconds);
  return 0;
}
