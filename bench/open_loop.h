// The open-loop clients of bench/ws_latency on one thread: each logged-in
// connection sends one request a second at its own times, whatever became
// of the last, and the answer's time counts from when the request was due.
//
// A thousand clients each on a thread of its own wait for the processor
// (each notification wakes them all) and send late; one thread reading
// through Boost.Beast spends long enough on each of the thousand copies of a
// notification that an answer behind them waits tens of milliseconds. Both
// measured this program rather than the server. So the connections, once
// logged in, are served here by one thread with epoll and plain reads and
// writes: the server's frames are unmasked and, being small, each whole
// (what else arrives fails the run), and a request is one masked frame.
#pragma once

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx::bench {

class OpenLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Longest wait for an answer; a server that stays silent longer fails the
  // client.
  static constexpr auto kDeadline = std::chrono::seconds(10);

  // What a client asks and what became of it.
  struct Asker {
    // The request with this message id (from 2 on).
    std::function<std::string(int64_t message_id)> request;
    // Called with the message id and the answer's time in ms, for answers
    // to requests due from `counted_from`.
    std::function<void(int64_t message_id, double ms)> answered;
    Clock::time_point first_due;
    Clock::time_point counted_from;
    Clock::time_point end;  // no request is due from then on
    uint64_t round_trips = 0;
    uint64_t notifications = 0;
    Clock::time_point finished;
  };

  OpenLoop() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (wake_ < 0 || epoll_ < 0) throw std::runtime_error("eventfd or epoll: " + std::string(std::strerror(errno)));
    Watch(wake_, nullptr);
    thread_ = std::thread([this] { Serve(); });
  }

  ~OpenLoop() {
    stopping_ = true;
    Wake();
    thread_.join();
    ::close(epoll_);
    ::close(wake_);
  }

  OpenLoop(const OpenLoop&) = delete;
  OpenLoop& operator=(const OpenLoop&) = delete;

  // Serves the logged-in WebSocket on `socket` (left open) until the asker
  // has nothing more due and its last answer has come; returns what failed,
  // or nothing. Called from the client's own thread, which waits meanwhile.
  std::string Ask(int socket, Asker& asker) {
    auto client = std::make_unique<Client>(socket, asker);
    std::future<std::string> outcome = client->outcome.get_future();
    {
      std::lock_guard lock(mutex_);
      arriving_.push_back(std::move(client));
    }
    Wake();
    return outcome.get();
  }

 private:
  struct Client {
    Client(int socket, Asker& asker) : socket(socket), asker(asker), due(asker.first_due) {}
    const int socket;
    Asker& asker;
    std::string input;
    Clock::time_point due;       // of the next request
    Clock::time_point sent_due;  // of the request awaiting its answer
    Clock::time_point sent_at;
    int64_t message_id = 1;      // of the latest request
    bool answered = true;
    bool overdue = false;        // the next request waits for the last answer
    std::promise<std::string> outcome;  // empty for success
  };

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
  }

  void Watch(int fd, Client* client) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = client;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      throw std::runtime_error("epoll_ctl: " + std::string(std::strerror(errno)));
    }
  }

  void Serve() {
    std::vector<epoll_event> events(256);
    while (!stopping_ || !clients_.empty()) {
      SendWhatIsDue();
      timespec wait = TimeToNextDue();
      int ready = ::epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()), &wait, nullptr);
      for (int i = 0; i < ready; ++i) {
        auto* client = static_cast<Client*>(events[static_cast<size_t>(i)].data.ptr);
        client ? Read(*client) : TakeArrivals();
      }
      FailOverdueAnswers();
    }
  }

  void TakeArrivals() {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t read = ::read(wake_, &count, sizeof count);
    std::lock_guard lock(mutex_);
    for (auto& arriving : arriving_) {
      Client& client = *arriving;
      clients_.emplace(&client, std::move(arriving));
      try {
        Watch(client.socket, &client);
      } catch (const std::exception& failure) {
        End(client, failure.what());
        continue;
      }
      Schedule(client);
    }
    arriving_.clear();
  }

  void Schedule(Client& client) {
    if (client.due < client.asker.end) dues_.push({client.due, &client});
  }

  // At most a tenth of a second, so that late answers are seen.
  timespec TimeToNextDue() const {
    auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(100));
    if (!dues_.empty()) wait = std::clamp<std::chrono::nanoseconds>(dues_.top().first - Clock::now(), {}, wait);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    return {static_cast<time_t>(seconds.count()), static_cast<long>((wait - seconds).count())};
  }

  void SendWhatIsDue() {
    Clock::time_point now = Clock::now();
    while (!dues_.empty() && dues_.top().first <= now) {
      Client* client = dues_.top().second;
      dues_.pop();
      if (!clients_.count(client)) continue;
      if (client->answered) {
        Send(*client);
      } else {
        client->overdue = true;
      }
    }
  }

  void Send(Client& client) {
    client.sent_due = client.due;
    client.sent_at = Clock::now();
    client.due += std::chrono::seconds(1);
    client.answered = false;
    std::string frame = MaskedTextFrame(client.asker.request(++client.message_id));
    if (::send(client.socket, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(frame.size())) {
      return End(client, "a request could not be sent at once: " + std::string(std::strerror(errno)));
    }
    Schedule(client);
  }

  // A client's frame: FIN and text, the length, a masking key, the masked
  // payload (requests are small).
  static std::string MaskedTextFrame(const std::string& payload) {
    if (payload.size() > 125) throw std::logic_error("request too long for a one-byte length");
    static constexpr unsigned char kKey[4] = {0x5a, 0xc3, 0x3c, 0xa5};
    std::string frame{char(0x81), char(0x80 | payload.size())};
    frame.append(reinterpret_cast<const char*>(kKey), 4);
    for (size_t i = 0; i < payload.size(); ++i) frame.push_back(char(payload[i] ^ kKey[i % 4]));
    return frame;
  }

  void Read(Client& client) {
    char buffer[65536];
    for (;;) {
      ssize_t got = ::recv(client.socket, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        client.input.append(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got < 0 && errno == EINTR) continue;
      return End(client, got == 0 ? "the server closed the connection" : std::strerror(errno));
    }
    try {
      TakeFrames(client);
    } catch (const std::exception& failure) {
      End(client, failure.what());
    }
  }

  // Takes every whole frame of the input; raises on anything but a whole
  // unmasked text message.
  void TakeFrames(Client& client) {
    std::string& input = client.input;
    size_t at = 0;
    while (input.size() - at >= 2) {
      auto first = static_cast<unsigned char>(input[at]);
      auto second = static_cast<unsigned char>(input[at + 1]);
      if (first != 0x81 || (second & 0x80) != 0) {
        throw std::runtime_error("unexpected frame from the server (first bytes " + std::to_string(first) + " " +
                                 std::to_string(second) + ")");
      }
      size_t header = 2;
      uint64_t length = second & 0x7f;
      if (length >= 126) {
        size_t bytes = length == 126 ? 2 : 8;
        if (input.size() - at < 2 + bytes) break;
        length = 0;
        for (size_t i = 0; i < bytes; ++i) length = length << 8 | static_cast<unsigned char>(input[at + 2 + i]);
        header += bytes;
      }
      if (input.size() - at < header + length) break;
      Take(client, std::string_view(input).substr(at + header, length));
      if (!clients_.count(&client)) return;  // it has ended
      at += header + length;
    }
    input.erase(0, at);
  }

  // A notification (it ends with its event's name: its members come in
  // alphabetical order, "data" before "event"), or the answer to the
  // latest request.
  void Take(Client& client, std::string_view message) {
    Asker& asker = client.asker;
    if (message.find(R"("event":)") != std::string_view::npos && !message.ends_with(R"("status":"success"})")) {
      ++asker.notifications;
      return;
    }
    nlohmann::json reply = nlohmann::json::parse(message);
    if (reply.value("message_id", int64_t{-1}) != client.message_id || reply.value("status", "") != "success") {
      throw std::runtime_error("unexpected answer: " + reply.dump());
    }
    client.answered = true;
    ++asker.round_trips;
    if (client.sent_due >= asker.counted_from) {
      asker.answered(client.message_id,
                     std::chrono::duration<double, std::milli>(Clock::now() - client.sent_due).count());
    }
    if (client.overdue) {
      client.overdue = false;
      Send(client);
    } else if (client.due >= asker.end) {
      asker.finished = Clock::now();
      End(client, "");
    }
  }

  void FailOverdueAnswers() {
    Clock::time_point now = Clock::now();
    std::vector<Client*> late;
    for (auto& [client, owned] : clients_) {
      if (!client->answered && now - client->sent_at > kDeadline) late.push_back(client);
    }
    for (Client* client : late) {
      End(*client, "no answer in time to message " + std::to_string(client->message_id) + " (" +
                       std::to_string(client->asker.notifications) + " notifications came in all)");
    }
  }

  // The client's thread goes on, with the failure if there is one. The
  // client stays (its requests may still be in `dues_`) until the end.
  void End(Client& client, std::string failure) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, client.socket, nullptr);
    auto owned = clients_.extract(&client);
    client.outcome.set_value(std::move(failure));
    ended_.push_back(std::move(owned.mapped()));
  }

  const int wake_;
  const int epoll_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Client>> arriving_;  // under mutex_
  // Owned by the thread.
  std::map<Client*, std::unique_ptr<Client>> clients_;
  std::vector<std::unique_ptr<Client>> ended_;
  using Due = std::pair<Clock::time_point, Client*>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> dues_;
  std::thread thread_;
};

}  // namespace kx::bench
