#include "core/system.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include <fmt/core.h>

#include "core/error.h"
#include "core/uuid.h"

namespace kx {

namespace {

int AffinityProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// Capture lines go to standard output, not the log, and must show up at
// once even when standard output is a pipe or a file.
template <typename... Args>
void PrintLine(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stdout, "{}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stdout);
}

std::string CaptureFile(const Host& host, const std::string& id) {
  return host.Path(fmt::format("/tmp/capture-{}.pcap", id));
}

}  // namespace

System::System(const Util& util, const Host& host, std::chrono::milliseconds dump_timeout)
    : util_(util), host_(host), processors_(AffinityProcessors()), dump_timeout_(dump_timeout) {}

System::~System() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  std::vector<std::string> running;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, pid] : processes_) running.push_back(id);
  }
  for (const std::string& id : running) Try([&] { StopAndGetDump(id); });
}

std::string System::FQDN() const {
  try {
    return Trim(util_.Execute("/bin/hostname", {"-f"}));
  } catch (const std::exception&) {
    return "";
  }
}

int64_t System::Memory() const {
  try {
    auto match = Regex(R"((?im)^MemTotal:\s+([0-9]+))", ReadFile(host_.Path("/proc/meminfo")));
    return match.size() == 2 ? ParseInt(match[1]) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::string System::StartDump() {
  std::string id = CreateUUID();
  std::lock_guard lock(mutex_);
  if (!watchdog_.joinable()) watchdog_ = std::thread([this] { Watch(); });
  PrintLine("starting dump {}", id);
  // With -C and -W 1, a capture that outgrows the limit starts its one file
  // afresh: the file keeps the latest traffic and never much passes the limit.
  pid_t pid = util_.Start("tcpdump", {"-i", "any", "-s0", "-C", std::to_string(kDumpLimitMillions), "-W", "1", "-w",
                                      CaptureFile(host_, id)});
  processes_[id] = {pid, std::chrono::steady_clock::now() + dump_timeout_};
  changed_.notify_all();
  return id;
}

std::string System::StopAndGetDump(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = processes_.find(id);
  if (found == processes_.end()) return "";
  // SIGINT makes the capture program flush and close its file.
  ::kill(found->second.pid, SIGINT);
  WaitForExit(found->second.pid);
  processes_.erase(found);
  std::string file = CaptureFile(host_, id);
  std::string bytes = ReadFileHead(file, kDumpReadLimit);
  ::unlink(file.c_str());
  return bytes;
}

const std::pair<const std::string, System::Capture>* System::FirstDue() const {
  const std::pair<const std::string, Capture>* first = nullptr;
  for (const auto& capture : processes_) {
    if (!first || capture.second.deadline < first->second.deadline) first = &capture;
  }
  return first;
}

void System::Watch() {
  std::unique_lock lock(mutex_);
  while (!closing_) {
    const auto* due = FirstDue();
    if (!due) {
      changed_.wait(lock);
    } else if (auto deadline = due->second.deadline; std::chrono::steady_clock::now() < deadline) {
      changed_.wait_until(lock, deadline);  // a copy: the capture may be stopped meanwhile
    } else {
      std::string id = due->first;
      lock.unlock();
      PrintLine("dump {} timed out", id);
      // The watchdog has nobody to tell about a failed stop, and it must
      // never end the daemon.
      Try([&] { StopAndGetDump(id); });
      lock.lock();
    }
  }
}

}  // namespace kx
