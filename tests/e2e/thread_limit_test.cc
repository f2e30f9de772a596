// The daemon on a system that refuses it threads (a process limit for its
// user): idle clients cost it none, WebSocket requests are served by the
// threads it has, a provisioning request that cannot get a thread is
// answered with an error, and everybody else is still served.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/eventually.h"
#include "support/operator_client.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

// Processes of the user, zombies included: each counts against its limit.
size_t ProcessesOf(uid_t uid) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    struct stat info {};
    std::string name = entry.path().filename().string();
    if (std::isdigit(static_cast<unsigned char>(name[0])) && ::stat(entry.path().c_str(), &info) == 0 &&
        info.st_uid == uid) {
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

// How many threads the daemon has once it listens, before any request.
// A program its start-up scan ran may outlive it for a moment, orphaned,
// and would take a slot the next daemon's start-up needs: wait (bounded)
// until the user has no process left.
size_t ThreadsToListen() {
  size_t threads = 0;
  {
    Daemon probe({"store.sqlite"}, Confinement{.max_threads = 1000});
    threads = probe.Threads();
  }
  for (int i = 0; i < 300 && ProcessesOf(Confinement{}.uid) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return threads;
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

TEST(ThreadLimit, WithNoThreadToSpareWebSocketRequestsAreStillServedAndTheApiRefusesPolitely) {
  ConfinedUserTurn turn;
  Daemon daemon({"store.sqlite"}, Confinement{.max_threads = ThreadsToListen()});
  IdleCrowd crowd(daemon.Port());
  OperatorClient client(daemon.Port());
  // A login is slow enough for the daemon to want another thread, which
  // the system refuses: the thread it has serves it anyway.
  ASSERT_EQ(client.LogIn("admin", SeededAdminPassword(daemon.Root()))["status"], "success");
  for (int i = 0; i < 20; ++i) client.Socket().SendJson({{"action", "ping"}, {"message_id", 100 + i}});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client.Socket().Receive()["data"], "pong");
  EXPECT_EQ(HttpRequestTo(daemon.Port(), "POST", "/", R"({"action":"version"})").status, 503u);

  OperatorClient wrong(daemon.Port());  // the version message came
  EXPECT_EQ(wrong.LogIn("admin", "wrong")["status"], "rejected");
  OperatorClient later(daemon.Port());
  EXPECT_EQ(later.LogIn("admin", SeededAdminPassword(daemon.Root()))["status"], "success");
}

TEST(ThreadLimit, OneSpareThreadServesTheApiBesideTheWebSocketClients) {
  ConfinedUserTurn turn;
  Daemon daemon({"store.sqlite"}, Confinement{.max_threads = ThreadsToListen() + 1});
  IdleCrowd crowd(daemon.Port());
  // The provisioning API's first request takes the spare thread and keeps it.
  EXPECT_EQ(HttpRequestTo(daemon.Port(), "POST", "/", R"({"action":"version"})").status, 200u);
  OperatorClient client(daemon.Port());
  ASSERT_EQ(client.LogIn("admin", SeededAdminPassword(daemon.Root()))["status"], "success");
  for (int i = 0; i < 20; ++i) client.Socket().SendJson({{"action", "ping"}, {"message_id", 100 + i}});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client.Socket().Receive()["data"], "pong");
  EXPECT_EQ(HttpRequestTo(daemon.Port(), "POST", "/", R"({"action":"version"})").status, 200u);
  OperatorClient later(daemon.Port());
  EXPECT_EQ(later.LogIn("admin", SeededAdminPassword(daemon.Root()))["status"], "success");
}

// A busy client's thread waits a while for the next busy client once its
// own has gone quiet; the provisioning API, refused a thread meanwhile,
// gets that thread's place.
TEST(ThreadLimit, AThreadWaitingForBusyClientsMakesWayForTheApi) {
  ConfinedUserTurn turn;
  // Two to spare: the watcher of the busy clients' threads and one of them.
  Daemon daemon({"store.sqlite"}, Confinement{.max_threads = ThreadsToListen() + 2});
  OperatorClient client(daemon.Port());
  ASSERT_EQ(client.LogIn("admin", SeededAdminPassword(daemon.Root()))["status"], "success");
  for (int i = 0; i < 20; ++i) client.Socket().SendJson({{"action", "ping"}, {"message_id", 100 + i}});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client.Socket().Receive()["data"], "pong");
  // Refused while the client is still served by its thread; answered once
  // it has gone quiet and the thread only waits.
  EXPECT_TRUE(Eventually(
      [&] { return HttpRequestTo(daemon.Port(), "POST", "/", R"({"action":"version"})").status == 200u; },
      std::chrono::seconds(10), std::chrono::milliseconds(100)));
  client.Socket().SendJson({{"action", "ping"}, {"message_id", 200}});
  EXPECT_EQ(client.Socket().Receive()["data"], "pong");
}

}  // namespace
}  // namespace kx::test
