// The daemon's threads: all started before it listens, so that a system
// that refuses it any more (a process limit for its user) takes nothing
// from its clients, and never more than the bound docs/configuration.md
// gives, whatever the clients do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/operator_client.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

// Threads of the user's processes, zombies included: each counts against
// its limit.
size_t TasksOf(uid_t uid) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    struct stat info {};
    std::string name = entry.path().filename().string();
    if (!std::isdigit(static_cast<unsigned char>(name[0])) || ::stat(entry.path().c_str(), &info) != 0 ||
        info.st_uid != uid) {
      continue;
    }
    std::error_code gone;
    for (std::filesystem::directory_iterator task(entry.path() / "task", gone), end; !gone && task != end;
         task.increment(gone)) {
      ++count;
    }
  }
  return count;
}

// The process limit counts every process and thread of the confined user,
// so two of these tests run side by side (CTest runs several at once) would
// take each other's slots. Each takes its turn, across processes.
class ConfinedUserTurn {
 public:
  ConfinedUserTurn() : fd_(::open("/tmp/kx-server-tests-confined-user.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~ConfinedUserTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  ConfinedUserTurn(const ConfinedUserTurn&) = delete;
  ConfinedUserTurn& operator=(const ConfinedUserTurn&) = delete;

 private:
  int fd_;
};

// The process limit that leaves the daemon no thread to spare once it
// serves (it listens before its start-up has ended): its threads then, and
// those of the user's other processes (the host's own, such as a dnsmasq
// running as nobody). A program its start-up scan ran may outlive it for a
// moment, orphaned, and would take a slot the next daemon's start-up
// needs: wait (bounded) until the user has only the others left.
size_t ThreadsToServe() {
  size_t others = TasksOf(Confinement{}.uid);
  size_t threads = 0;
  {
    Daemon probe({"store.sqlite"}, Confinement{.max_threads = 1000});
    EXPECT_EQ(HttpRequestTo(probe.Port(), "POST", "/", R"({"action":"version"})").status, 200u);
    threads = probe.Threads();
  }
  for (int i = 0; i < 300 && TasksOf(Confinement{}.uid) > others; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return threads + others;
}

// Many clients that connect and then say nothing.
struct IdleCrowd {
  explicit IdleCrowd(uint16_t port) {
    for (int i = 0; i < 60; ++i) {
      websockets.push_back(std::make_unique<WsClient>(port));
      websockets.back()->Receive();
    }
  }
  std::vector<std::unique_ptr<WsClient>> websockets;
};

TEST(ThreadLimit, WithNoThreadToSpareEveryClientIsServed) {
  ConfinedUserTurn turn;
  Daemon daemon({"store.sqlite"}, Confinement{.max_threads = ThreadsToServe()});
  IdleCrowd crowd(daemon.Port());
  OperatorClient client(daemon.Port());
  ASSERT_EQ(client.LogIn("admin", SeededAdminPassword(daemon.Root()))["status"], "success");
  for (int i = 0; i < 20; ++i) client.Socket().SendJson({{"action", "profile"}, {"message_id", 100 + i}});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client.Socket().Receive()["status"], "success");
  EXPECT_EQ(HttpRequestTo(daemon.Port(), "POST", "/", R"({"action":"version"})").status, 200u);

  OperatorClient wrong(daemon.Port());  // the version message came
  EXPECT_EQ(wrong.LogIn("admin", "wrong")["status"], "rejected");
  OperatorClient later(daemon.Port());
  EXPECT_EQ(later.LogIn("admin", SeededAdminPassword(daemon.Root()))["status"], "success");
}

TEST(ThreadLimit, AThousandClientsAHundredOfThemBusyStayWithinTheBound) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);  // each client holds a few descriptors
  constexpr int kClients = 1000;
  constexpr int kBusy = 100;
  Daemon daemon({"store.sqlite"},
                {{"KX_SERVER_MAX_CONNECTIONS", "1100"}, {"KX_SERVER_MAX_USER_CONNECTIONS", "65536"}});
  OperatorClient first(daemon.Port());
  Json login = first.LogIn("admin", SeededAdminPassword(daemon.Root()));
  ASSERT_EQ(login["status"], "success");
  std::string session = login["data"]["session_id"];
  std::vector<std::unique_ptr<OperatorClient>> clients;
  for (int i = 1; i < kClients; ++i) {
    clients.push_back(std::make_unique<OperatorClient>(daemon.Port()));
    ASSERT_EQ(clients.back()->Ask({{"action", "authenticate"}, {"session_id", session}})["status"], "success");
  }

  ThreadPeak peak(daemon);
  std::atomic<int> failures{0};
  std::vector<std::thread> busy;
  for (int b = 0; b < kBusy; ++b) {
    busy.emplace_back([&, client = clients[b].get()] {
      try {
        for (int round = 0; round < 20; ++round) {
          Json reply = client->Ask({{"action", round % 2 ? "ping" : "profile"}});
          if (reply["status"] != "success") ++failures;
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& thread : busy) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(peak.Most(), DocumentedThreadBound());
  EXPECT_EQ(first.Ask({{"action", "ping"}})["data"], "pong");
}

}  // namespace
}  // namespace kx::test
