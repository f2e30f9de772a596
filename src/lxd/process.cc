/*
 * Runs one program to its end and gathers its outputs and exit status into a process_result. Two
 * memory files stand in for the child's standard output and error, and the parent reads them back
 * only after the wait. When the files cannot be made or the spawn fails, the result comes back
 * early with `started` still false and the reason as text.
 */
#include "lxd/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/util.h"

extern char** environ;

namespace kx {

namespace {

// The outputs go to anonymous memory files rather than pipes: the child can
// never block on a full pipe, so one wait for its end is all it takes.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("kx-output", MFD_CLOEXEC)) {}
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int Get() const { return fd_; }

  // The child's duplicate shares its file offset with this descriptor, and the child's writes have
  // moved it to the end; reading from an explicit offset of 0 still finds the whole text.
  std::string Contents() const {
    std::string text;
    char buffer[65536];
    off_t offset = 0;
    while (true) {
      ssize_t count = ::pread(fd_, buffer, sizeof buffer, offset);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return text;
      text.append(buffer, static_cast<size_t>(count));
      offset += count;
    }
  }

 private:
  int fd_;
};

std::string Reason(int error_number) { return ToLower(std::generic_category().message(error_number)); }

}  // namespace

std::string process_result::PlainFailure() const {
  return started ? fmt::format("exit status {}", exit_status) : start_failure;
}

process_result RunProcess(const Host& host, const std::string& program, const std::vector<std::string>& args) {
  process_result result;
  std::string path = host.Path(program);
  MemoryFile out;
  MemoryFile err;
  if (out.Get() < 0 || err.Get() < 0) {
    result.start_failure = fmt::format("memfd_create: {}", Reason(errno));
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Duplicating clears close-on-exec, so the program keeps descriptors 1 and 2 while the originals
  // close.
  posix_spawn_file_actions_adddup2(&actions, out.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.Get(), STDERR_FILENO);
  std::vector<char*> argv{path.data()};
  // argv needs writable strings, so the words are copied; the copy must outlive the spawn call.
  std::vector<std::string> words = args;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawn_error = ::posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    result.start_failure = fmt::format("fork/exec {}: {}", path, Reason(spawn_error));
    return result;
  }

  int status = WaitForExit(pid);
  result.started = true;
  // A program ended by signal 9 yields 137, so a killed program never counts as succeeded.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = out.Contents();
  result.err = err.Contents();
  return result;
}

}  // namespace kx
