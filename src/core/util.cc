#include "core/util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/ranges.h>

#include "core/error.h"
#include "core/log.h"

extern char** environ;

namespace kx {

namespace {

// The system's reason for an errno value, worded as the daemon's other
// error texts are ("no such file or directory").
std::string Reason(int error_number) {
  return ToLower(std::generic_category().message(error_number));
}

WrappedError SystemError(std::string_view operation, std::string_view path, int error_number) {
  return NewError("{} {}: {}", operation, path, Reason(error_number));
}

// Owns one file descriptor; closing twice is harmless.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Returns close()'s result so that a writer can see a late write error.
  int Close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_;
};

// close-on-exec keeps these ends out of children that other threads start
// at the same time; the dup2 into a child's 0, 1 or 2 clears the flag there.
struct Pipe {
  Descriptor read;
  Descriptor write;
};

Pipe MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw NewError("pipe: {}", Reason(errno));
  return {Descriptor(fds[0]), Descriptor(fds[1])};
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  void Dup(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void OpenNull(int target, int flags = O_RDONLY) {
    posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
  }
  const posix_spawn_file_actions_t* Get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

std::string SignalName(int signal_number) {
  const char* description = sigdescr_np(signal_number);
  return description ? ToLower(description) : fmt::format("signal {}", signal_number);
}

// A started child, always reaped. One left behind by an error is killed
// first: nobody drains its pipes any more, so it might never end by itself.
// A child that leads its own process group is killed with the whole group.
class Child {
 public:
  Child(pid_t pid, bool leads_group) : pid_(pid), leads_group_(leads_group) {}
  ~Child() {
    if (status_) return;
    Kill();
    Wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  // Until the child is reaped its id, and so its group's, cannot be reused.
  void Kill() { ::kill(leads_group_ ? -pid_ : pid_, SIGKILL); }

  int Wait() {
    int status = WaitForExit(pid_);
    status_ = status;
    return status;
  }

 private:
  pid_t pid_;
  bool leads_group_;
  std::optional<int> status_;
};

// A descriptor that becomes readable once the child has ended (it is not
// reaped by that). It is close-on-exec. Called directly: the C library's
// own header for it lacks C linkage in the version we build against.
Descriptor ExitDescriptor(pid_t pid) {
  Descriptor fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.IsOpen()) throw NewError("pidfd_open: {}", Reason(errno));
  return fd;
}

using Clock = std::chrono::steady_clock;
// When a run must be over; none: it may take as long as it takes.
using Deadline = std::optional<Clock::time_point>;

// poll's wait until the deadline, rounded up so that it does not wake just
// before it; -1 (no limit) without a deadline.
int PollTimeout(const Deadline& deadline) {
  if (!deadline) return -1;
  int64_t left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
}

// Writing into a pipe whose reader has gone raises SIGPIPE, which would end
// the daemon. While feeding a child the signal is blocked for this thread
// only, and one raised by our own write is taken off the pending set before
// the old mask returns, so nothing changes for the rest of the process.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
  }
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      timespec no_wait{};
      sigtimedwait(&sigpipe_, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  void Raised() { raised_ = true; }

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
  bool was_pending_ = false;
  bool raised_ = false;
};

void ReadSome(Descriptor& fd, std::string& into) {
  char buffer[65536];
  ssize_t count = ::read(fd.Get(), buffer, sizeof buffer);
  if (count > 0) {
    into.append(buffer, static_cast<size_t>(count));
  } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.Close();
  }
}

// The child may stop reading at any time; what it did not take is dropped.
void WriteSome(Descriptor& fd, std::string_view& rest, SigpipeBlock& sigpipe) {
  ssize_t count = rest.empty() ? 0 : ::write(fd.Get(), rest.data(), rest.size());
  if (count > 0) rest.remove_prefix(static_cast<size_t>(count));
  if (count < 0 && errno == EPIPE) sigpipe.Raised();
  if (rest.empty() || (count < 0 && errno != EINTR && errno != EAGAIN)) fd.Close();
}

struct Output {
  std::string out;
  std::string err;
  bool timed_out = false;  // the deadline passed first
};

// Feeds the input and collects both outputs at once, so that a child
// blocked on any one of its pipes cannot stall the others. Given the
// child's exit descriptor it also waits for the child itself, which may
// have closed its outputs and still run. Gives up when the deadline passes.
Output Exchange(Descriptor& input_fd, std::string_view input, Descriptor& out_fd, Descriptor& err_fd,
                Descriptor& exit_fd, const Deadline& deadline) {
  SigpipeBlock sigpipe;
  Output output;
  while (input_fd.IsOpen() || out_fd.IsOpen() || err_fd.IsOpen() || exit_fd.IsOpen()) {
    pollfd fds[] = {{out_fd.Get(), POLLIN, 0}, {err_fd.Get(), POLLIN, 0},
                    {input_fd.Get(), POLLOUT, 0}, {exit_fd.Get(), POLLIN, 0}};
    int ready = ::poll(fds, 4, PollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw NewError("poll: {}", Reason(errno));
    }
    if (ready == 0) {
      output.timed_out = true;
      break;
    }
    if (fds[0].revents) ReadSome(out_fd, output.out);
    if (fds[1].revents) ReadSome(err_fd, output.err);
    if (fds[2].revents) WriteSome(input_fd, input, sigpipe);
    if (fds[3].revents) exit_fd.Close();
  }
  return output;
}

std::vector<char*> ArgumentVector(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// How a program starts as to signals and its process group; by default as
// the daemon's own children do.
class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // A program that is later stopped with SIGINT must see it even when the
  // daemon was started with SIGINT ignored (as "&" in a script does) or from
  // a thread that blocks it: both would otherwise be inherited.
  void Interruptible() {
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes_, &signals);
    sigaddset(&signals, SIGINT);
    posix_spawnattr_setsigdefault(&attributes_, &signals);
    AddFlags(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  // The program leads a new process group, so that it can be killed
  // together with everything it starts.
  void OwnGroup() {
    posix_spawnattr_setpgroup(&attributes_, 0);
    AddFlags(POSIX_SPAWN_SETPGROUP);
  }

  const posix_spawnattr_t* Get() const { return &attributes_; }

 private:
  void AddFlags(int flags) {
    short current = 0;
    posix_spawnattr_getflags(&attributes_, &current);
    posix_spawnattr_setflags(&attributes_, static_cast<short>(current | flags));
  }

  posix_spawnattr_t attributes_;
};

// Starts the program, a bare name found through PATH, with the given
// standard streams and signal set-up.
pid_t SpawnWith(const std::string& path, const std::vector<std::string>& args, const SpawnActions& actions,
                const posix_spawnattr_t* attributes) {
  pid_t pid = 0;
  std::vector<char*> argv = ArgumentVector(path, args);
  int spawn_error = ::posix_spawnp(&pid, path.c_str(), actions.Get(), attributes, argv.data(), environ);
  if (spawn_error != 0) throw SystemError("fork/exec", path, spawn_error);
  return pid;
}

// Starts the program on the child's ends of the pipes; without an input
// pipe its standard input is empty.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args, const Pipe* in,
            const Pipe& out, const Pipe& err, const SpawnAttributes& attributes) {
  SpawnActions actions;
  if (in) {
    actions.Dup(in->read.Get(), STDIN_FILENO);
  } else {
    actions.OpenNull(STDIN_FILENO);
  }
  actions.Dup(out.write.Get(), STDOUT_FILENO);
  actions.Dup(err.write.Get(), STDERR_FILENO);
  return SpawnWith(path, args, actions, attributes.Get());
}

std::string Outcome(int status, const Output& output) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output.out;
  if (!output.err.empty()) throw NewError("{}", output.err);
  if (WIFSIGNALED(status)) throw NewError("signal: {}", SignalName(WTERMSIG(status)));
  throw NewError("exit status {}", WEXITSTATUS(status));
}

struct Finished {
  int status = 0;  // as waitpid reports it
  Output output;
};

// Runs the program to its end, feeding it the input when there is one.
// With a time limit the program leads its own process group, all of which
// is killed when the limit passes. A program that cannot start raises.
Finished RunToEnd(const std::string& path, const std::vector<std::string>& args,
                  std::optional<std::string_view> input,
                  std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  Deadline deadline;
  if (limit) deadline = Clock::now() + *limit;
  Pipe in;
  if (input) in = MakePipe();
  Pipe out = MakePipe();
  Pipe err = MakePipe();
  SpawnAttributes attributes;
  if (limit) attributes.OwnGroup();
  Child child(Spawn(path, args, input ? &in : nullptr, out, err, attributes), limit.has_value());
  Descriptor exit_fd = limit ? ExitDescriptor(child.Pid()) : Descriptor();
  in.read.Close();
  out.write.Close();
  err.write.Close();
  if (input) ::fcntl(in.write.Get(), F_SETFL, O_NONBLOCK);
  Output output = Exchange(in.write, input.value_or(""), out.read, err.read, exit_fd, deadline);
  if (output.timed_out) child.Kill();
  return {child.Wait(), std::move(output)};
}

std::string RunChecked(const std::string& path, const std::vector<std::string>& args,
                       std::optional<std::string_view> input) {
  Finished finished = RunToEnd(path, args, input);
  return Outcome(finished.status, finished.output);
}

std::string ArgumentList(const std::vector<std::string>& args) {
  return fmt::format("[{}]", fmt::join(args, " "));
}

// What Run and RunWithin report; never raises.
ProcessResult Collect(const std::string& path, const std::vector<std::string>& args,
                      std::optional<std::chrono::milliseconds> limit) {
  ProcessResult result;
  Finished finished;
  try {
    finished = RunToEnd(path, args, std::nullopt, limit);
  } catch (const std::exception& error) {
    result.start_failure = error.what();
    return result;
  }
  result.started = true;
  result.exit_status = WIFEXITED(finished.status) ? WEXITSTATUS(finished.status) : 128 + WTERMSIG(finished.status);
  if (finished.output.timed_out) result.timed_out = limit;
  result.out = std::move(finished.output.out);
  result.err = std::move(finished.output.err);
  return result;
}

}  // namespace

std::string Util::Execute(const std::string& program, const std::vector<std::string>& args) const {
  Debugf(config_, "util.Execute({}, {})", program, ArgumentList(args));
  return RunChecked(host_.Path(program), args, std::nullopt);
}

std::string Util::ExecutePiped(const std::string& program, std::string_view input,
                               const std::vector<std::string>& args) const {
  Debugf(config_, "util.ExecutePiped({}, {})", program, ArgumentList(args));
  return RunChecked(host_.Path(program), args, input);
}

std::string ProcessResult::PlainFailure() const {
  if (timed_out) return fmt::format("timed out after {:g} s", std::chrono::duration<double>(*timed_out).count());
  return started ? fmt::format("exit status {}", exit_status) : start_failure;
}

ProcessResult Util::Run(const std::string& program, const std::vector<std::string>& args) const {
  return Collect(host_.Path(program), args, std::nullopt);
}

ProcessResult Util::RunWithin(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) const {
  return Collect(host_.Path(program), args, limit);
}

pid_t Util::Start(const std::string& program, const std::vector<std::string>& args) const {
  Debugf(config_, "util.Start({}, {})", program, ArgumentList(args));
  SpawnActions actions;
  actions.OpenNull(STDIN_FILENO);
  actions.OpenNull(STDOUT_FILENO, O_WRONLY);
  actions.OpenNull(STDERR_FILENO, O_WRONLY);
  SpawnAttributes attributes;
  attributes.Interruptible();
  return SpawnWith(host_.Path(program), args, actions, attributes.Get());
}

int WaitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Files.

std::string ReadBinFile(const std::string& path) { return ReadFileHead(path, SIZE_MAX); }

std::string ReadFileHead(const std::string& path, size_t limit) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) throw SystemError("open", path, errno);
  std::string content;
  char buffer[65536];
  while (content.size() < limit) {
    ssize_t count = ::read(fd.Get(), buffer, std::min(sizeof buffer, limit - content.size()));
    if (count == 0) return content;
    if (count > 0) {
      content.append(buffer, static_cast<size_t>(count));
    } else if (errno != EINTR) {
      throw SystemError("read", path, errno);
    }
  }
  return content;
}

std::string ReadFile(const std::string& path) { return Trim(ReadBinFile(path)); }

namespace {

void SyncDirectory(const std::string& directory) {
  Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.IsOpen()) throw SystemError("open", directory, errno);
  if (::fsync(fd.Get()) != 0) throw SystemError("fsync", directory, errno);
}

// Removes the temporary file unless it has become the target.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& directory) {
    for (int attempt = 0; attempt < 10000 && !fd_.IsOpen(); ++attempt) {
      uint32_t number = 0;
      std::memcpy(&number, RandomBytes(sizeof number).data(), sizeof number);
      path_ = fmt::format("{}/kx-server{}", directory, number);
      fd_ = Descriptor(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!fd_.IsOpen() && errno != EEXIST) throw SystemError("open", path_, errno);
    }
    if (!fd_.IsOpen()) throw SystemError("open", path_, EEXIST);
    created_ = true;
  }
  ~TemporaryFile() {
    if (created_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Exactly this mode, whatever the file-creation mask.
  void SetMode(mode_t mode) {
    if (::fchmod(fd_.Get(), mode) != 0) throw SystemError("chmod", path_, errno);
  }

  void Write(std::string_view text) {
    while (!text.empty()) {
      ssize_t count = ::write(fd_.Get(), text.data(), text.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throw SystemError("write", path_, errno);
      text.remove_prefix(static_cast<size_t>(count));
    }
    // On disk before the rename: otherwise a power cut can leave the target
    // renamed but empty.
    if (::fsync(fd_.Get()) != 0) throw SystemError("fsync", path_, errno);
    if (fd_.Close() != 0) throw SystemError("close", path_, errno);
  }

  // Renames the file over `target`, then syncs the directory so that the
  // rename itself survives a power cut.
  void RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) throw SystemError("rename", path_, errno);
    created_ = false;
    SyncDirectory(std::filesystem::path(path_).parent_path().string());
  }

 private:
  std::string path_;
  Descriptor fd_;
  bool created_ = false;
};

}  // namespace

void WriteFile(const std::string& path, std::string_view text, mode_t mode) {
  std::string directory = std::filesystem::path(path).parent_path().string();
  TemporaryFile temporary(directory.empty() ? "." : directory);
  if (mode != 0600) temporary.SetMode(mode);
  temporary.Write(text);
  temporary.RenameTo(path);
}

DirectoryLock::DirectoryLock(const std::string& directory)
    : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) throw SystemError("open", directory, errno);
  // flock, not fcntl: SQLite's own fcntl locks on the database file are
  // independent of it, and the lock goes with the process.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  int error_number = errno;
  ::close(fd_);
  if (error_number == EWOULDBLOCK) throw NewError("{} is in use by another kx-server", directory);
  throw SystemError("flock", directory, error_number);
}

DirectoryLock::~DirectoryLock() { ::close(fd_); }

// Text.

std::string ToLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string Trim(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
  size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return "";
  size_t last = text.find_last_not_of(kWhiteSpace);
  return std::string(text.substr(first, last - first + 1));
}

int64_t ParseInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool well_formed = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!well_formed) throw NewError("strconv.ParseInt: parsing \"{}\": invalid syntax", text);
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = text.front() == '+' ? digits : text;
  int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc::result_out_of_range) {
    throw NewError("strconv.ParseInt: parsing \"{}\": value out of range", text);
  }
  return value;
}

int64_t EnvironmentNumber(const char* name, int64_t low, int64_t high, int64_t fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  try {
    int64_t number = ParseInt(value);
    return number >= low && number <= high ? number : fallback;
  } catch (...) {
    return fallback;
  }
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::vector<std::string> Explode(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  if (separator.empty()) {
    for (char c : text) parts.emplace_back(1, c);
    return parts;
  }
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, start)) {
    parts.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

// Regular expressions.

std::shared_ptr<const re2::RE2> Compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(pattern, options);
  if (!compiled->ok()) throw NewError("{}", compiled->error());
  return compiled;
}

std::vector<std::string> Regex(std::string_view pattern, std::string_view text) {
  std::shared_ptr<const re2::RE2> compiled = Compile(pattern);
  std::vector<re2::StringPiece> groups(static_cast<size_t>(compiled->NumberOfCapturingGroups()) + 1);
  if (!compiled->Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups.data(),
                       static_cast<int>(groups.size()))) {
    return {};
  }
  std::vector<std::string> found;
  // A group that took no part in the match is empty.
  for (const re2::StringPiece& group : groups) found.emplace_back(std::string_view(group));
  return found;
}

}  // namespace kx
