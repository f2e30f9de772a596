/*
 * Forks and execs the server binary with a scratch root and a chosen port, then tries WebSocket
 * connections until one gets a message, and later kills or reaps the child. All of this turns on
 * pid_: Start sets it, and the call that reaps the child puts it back to -1, so that Kill does not
 * signal a number the system may have given to another process. The child's output is appended to
 * daemon.log in the root, which the startup errors quote. ThreadPeak counts threads through /proc
 * from its own thread, so the Daemon it watches must outlive it.
 */
#include "support/daemon.h"

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/handler_pool.h"
#include "core/io_threads.h"
#include "support/ws_client.h"

namespace kx::test {

namespace {

// In the child, before it runs the daemon: the limit first, while still
// allowed to set it, then the user.
void Confine(const Confinement& confinement) {
  rlimit limit{confinement.max_threads, confinement.max_threads};
  // Groups go before the user, since after setuid the process no longer has the privilege to
  // change them. Linux counts RLIMIT_NPROC per user, so other processes of the same uid use up the
  // limit too.
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(confinement.gid) != 0 ||
      ::setuid(confinement.uid) != 0) {
    _exit(125);
  }
}

}  // namespace

Daemon::Daemon(std::vector<std::string> args, std::map<std::string, std::string> env)
    : Daemon(std::move(args), std::move(env), FreePort(), true) {}

Daemon::Daemon(std::vector<std::string> args, std::map<std::string, std::string> env, uint16_t port, bool wait)
    : port_(port), args_(std::move(args)), env_(std::move(env)) {
  Start(args_, env_);
  if (wait) WaitUntilListening();
}

Daemon::Daemon(std::vector<std::string> args, Confinement confinement)
    : port_(FreePort()), args_(std::move(args)), confinement_(confinement) {
  // The iterator yields what is inside the root but not the root itself, hence the separate chown
  // after the loop. Both come before Start, so the daemon finds the folder already its own.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.Path())) {
    ::chown(entry.path().c_str(), confinement.uid, confinement.gid);
  }
  ::chown(root_.Path().c_str(), confinement.uid, confinement.gid);
  Start(args_, env_);
  WaitUntilListening();
}

Daemon::~Daemon() { Kill(); }

void Daemon::Kill() {
  // The guard matters beyond tidiness: kill(-1, SIGKILL) would signal every process the test may
  // signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

void Daemon::Restart() {
  Kill();
  Start(args_, env_);
  WaitUntilListening();
}

void Daemon::Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv_text{KX_SERVER_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::map<std::string, std::string> environment{
      {"KX_SERVER_LISTEN", "127.0.0.1:" + std::to_string(port_)},
      {"KX_SERVER_ROOT", root_.Path().string()},
  };
  // A caller's entry replaces a default of the same name. WaitUntilListening still connects to
  // port_, so an overridden listen address must keep that port.
  for (const auto& [name, value] : env) environment[name] = value;
  std::string log = root_ / "daemon.log";

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (::chdir(root_.Path().c_str()) != 0) _exit(126);
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    // Append mode keeps the output from before a Restart.
    FILE* out = std::fopen(log.c_str(), "a");
    if (!out) _exit(126);
    ::dup2(fileno(out), STDERR_FILENO);
    ::dup2(fileno(out), STDOUT_FILENO);
    // The log is opened first, with the test's own rights; the open descriptors stay usable after
    // the user changes.
    if (confinement_) Confine(*confinement_);
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails. WaitForExit then reports 127, against 126 for the directory
    // or log and 125 for the confinement.
    _exit(127);
  }
}

// The daemon takes its listening socket before it opens the store, so a
// connection alone says little: it is ready once a WebSocket gets its
// version message, which takes none of the threads a request would.
void Daemon::WaitUntilListening() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("kx-server exited early:\n" + Stderr());
    }
    try {
      WsClient(port_).Receive();
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  throw std::runtime_error("kx-server did not start listening:\n" + Stderr());
}

int Daemon::WaitForExit(int timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs. An exit(3) gives 3, a SIGKILL gives 128
    // + 9 = 137.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("kx-server did not exit");
}

size_t Daemon::Threads() const {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
    ++count;
  }
  return count;
}

uint64_t Daemon::OpenFilesLimit() const {
  std::ifstream limits("/proc/" + std::to_string(pid_) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    // A line such as "Max open files 1024 524288 files" yields 1024, the first field after the
    // label. Without such a line the result is 0 as well.
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft;
    fields >> soft;
    return soft == "unlimited" ? 0 : std::stoull(soft);
  }
  return 0;
}

std::string Daemon::Stderr() const {
  std::ifstream in(root_ / "daemon.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t DocumentedThreadBound() { return 3 + IoThreads::DefaultCount() + HandlerPool::Options{}.threads; }

// The first count is taken on the caller's thread, so Most has a value even if the sampler never
// gets a turn. Peaks shorter than the 20 ms between samples can be missed.
ThreadPeak::ThreadPeak(const Daemon& daemon) : most_(daemon.Threads()) {
  sampler_ = std::thread([this, &daemon] {
    while (!done_) {
      most_ = std::max(most_.load(), daemon.Threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

ThreadPeak::~ThreadPeak() { Most(); }

size_t ThreadPeak::Most() {
  done_ = true;
  // The destructor calls Most again after a test has, and a thread can be joined only once.
  if (sampler_.joinable()) sampler_.join();
  return most_;
}

}  // namespace kx::test
