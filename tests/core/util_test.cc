/*
 * Runs real programs, files and patterns through the core helpers and compares what comes back
 * with the text expected. The process tests write small shell scripts into a temporary directory
 * and start them through the Util of the fixture, which is built from its Config and Host. Where a
 * call should fail, ErrorOf runs it and hands back the error's text, or "nothing raised". The file
 * tests look at content, mode and leftover entries, and the text and pattern tests are mostly
 * tables of input and expected result.
 */
#include "core/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "support/raised.h"
#include "support/temp_dir.h"

namespace kx {
namespace {

using test::ErrorOf;

using ::testing::HasSubstr;

class ExecuteTest : public ::testing::Test {
 protected:
  // A shell script in the test's directory, run without any shell in between.
  std::string Script(const std::string& body) {
    // The counter gives each script of a test its own file name, so a later script does not
    // overwrite an earlier one.
    std::string path = dir_ / ("script" + std::to_string(++scripts_));
    // The file is started directly, so it needs its execute bits, and the #! line is what brings
    // in /bin/sh.
    test::WriteTestFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }

  test::TempDir dir_;
  Config config_;
  Host host_;
  // Built from the two members above, which therefore have to be declared before it.
  Util util_{config_, host_};
  int scripts_ = 0;
};

TEST_F(ExecuteTest, RunKeepsOutputsAndStatusApartWithoutRaising) {
  struct Case {
    std::string body;
    int status;
    std::string out, err;
  };
  // A program ended by a signal reports 128 plus the signal's number, the way a shell does, so
  // kill -9 gives 137. Status 100 with no output shows that a failure without any text is kept as
  // it is too.
  for (const Case& c : std::vector<Case>{
           {"echo out; echo err >&2", 0, "out\n", "err\n"},
           {"echo out; echo 'Error: not found' >&2; exit 1", 1, "out\n", "Error: not found\n"},
           {"exit 100", 100, "", ""},
           {"kill -9 $$", 128 + 9, "", ""},
       }) {
    ProcessResult result = util_.Run(Script(c.body), {});
    EXPECT_TRUE(result.started) << c.body;
    EXPECT_EQ(result.exit_status, c.status) << c.body;
    EXPECT_EQ(result.out, c.out) << c.body;
    EXPECT_EQ(result.err, c.err) << c.body;
    EXPECT_EQ(result.Succeeded(), c.status == 0) << c.body;
  }
  EXPECT_EQ(util_.Run(Script("exit 3"), {}).PlainFailure(), "exit status 3");

  // A program that never started does not make Run raise either: started is false, and
  // PlainFailure carries the system's reason instead of an exit status.
  ProcessResult missing = util_.Run("/nope/kx-missing", {});
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.Succeeded());
  EXPECT_THAT(missing.PlainFailure(), HasSubstr("no such file or directory"));
}

TEST_F(ExecuteTest, FailureRaisesStandardErrorOrTheReason) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Text on standard error is the message, passed on untrimmed, with or without a line end.
  // Standard output is not used for it, so the third case falls back to the exit status and the
  // fourth to the signal's name.
  const std::vector<Case> cases = {
      {"echo out; echo 'disk is full' >&2; exit 1", "disk is full\n"},
      {"printf 'no line end' >&2; exit 2", "no line end"},
      {"echo only stdout; exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { util_.Execute(Script(c.body), {}); }), c.error) << c.body;
  }
}

TEST_F(ExecuteTest, ProgramThatCannotStartRaisesTheSystemReason) {
  // The first name holds slashes and is taken as a path, the second is bare and is searched for in
  // PATH. Both have to end in the same reason, with the program named.
  for (std::string program : {"/nope/kx-missing", "kx-no-such-program-anywhere"}) {
    std::string error = ErrorOf([&] { util_.Execute(program, {}); });
    EXPECT_THAT(ToLower(error), HasSubstr("no such file or directory")) << program;
    EXPECT_THAT(error, HasSubstr(program));
  }
}

TEST_F(ExecuteTest, SuccessReturnsStandardOutputUntrimmedAndDropsStandardError) {
  // The doubled backslashes leave \n for the script's printf to turn into line ends. The spaces at
  // both ends, the empty line and the last line end must all survive.
  std::string script = Script("printf '  first\\n\\nlast  \\n'; echo warning >&2");
  EXPECT_EQ(util_.Execute(script, {}), "  first\n\nlast  \n");
}

TEST_F(ExecuteTest, ArgumentsReachTheProgramUnchanged) {
  // A shell on the way would split "a b", expand $HOME and * and lose the empty argument. The
  // script prints one bracketed line per argument it received, so these four lines show each
  // arrived whole.
  std::string script = Script("for arg in \"$@\"; do echo \"[$arg]\"; done");
  EXPECT_EQ(util_.Execute(script, {"a b", "$HOME", "*", ""}), "[a b]\n[$HOME]\n[*]\n[]\n");
}

TEST_F(ExecuteTest, BareNameIsFoundThroughPath) {
  EXPECT_EQ(util_.Execute("echo", {"-n", "found"}), "found");
}

// Without arguments cat copies its standard input until the end of the file, so on an inherited
// terminal this call would wait instead of returning nothing.
TEST_F(ExecuteTest, StandardInputIsEmpty) { EXPECT_EQ(util_.Execute("/bin/cat", {}), ""); }

TEST_F(ExecuteTest, LargeOutputOnBothStreamsDoesNotBlock) {
  // Standard error is filled first: a runner reading only standard output
  // would wait forever here.
  std::string megabytes = "yes | head -c 4000000 >&2; yes | head -c 5000000";
  EXPECT_EQ(util_.Execute(Script(megabytes), {}).size(), 5000000u);
  EXPECT_EQ(ErrorOf([&] { util_.Execute(Script(megabytes + "; exit 1"), {}); }).size(), 4000000u);
}

TEST_F(ExecuteTest, PipedInputRoundTrips) {
  std::string binary;
  // Since 7 and 256 share no factor, i * 7 % 256 runs through all 256 byte values, NUL included.
  // Three million bytes are more than a pipe holds by default, so the input has to be written
  // while the output is read; doing one after the other would leave both sides waiting.
  for (int i = 0; i < 3000000; ++i) binary += static_cast<char>(i * 7 % 256);
  for (const std::string& input : {std::string(), std::string("one line\n"), binary}) {
    EXPECT_EQ(util_.ExecutePiped("/bin/cat", input, {}), input);
  }
}

// True if the calling thread is left with SIGPIPE blocked or with one still to be delivered.
// Either would outlast the run that caused it and change how later writes to a closed pipe behave.
bool SigpipeIsBlockedOrPending() {
  sigset_t blocked;
  sigset_t pending;
  // With a null new set the first argument has no effect: the call only reports the thread's
  // present mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  sigpending(&pending);
  return sigismember(&blocked, SIGPIPE) || sigismember(&pending, SIGPIPE);
}

TEST_F(ExecuteTest, ProgramIgnoringLargeInputEndsNormally) {
  // Too much for a pipe to hold, so writing is still under way when a program ends without
  // reading. The broken pipe must not hide the program's own result, be it empty output, "done" or
  // exit status 4 with its message.
  std::string input(8000000, 'x');
  EXPECT_EQ(util_.ExecutePiped("/bin/true", input, {}), "");
  EXPECT_EQ(util_.ExecutePiped(Script("echo done"), input, {}), "done\n");
  EXPECT_EQ(ErrorOf([&] { util_.ExecutePiped(Script("echo refused >&2; exit 4"), input, {}); }),
            "refused\n");
  EXPECT_FALSE(SigpipeIsBlockedOrPending());
}

TEST_F(ExecuteTest, AbsoluteProgramPathIsUnderTheHostRoot) {
  test::TempDir root;
  test::WriteTestFile(root / "usr/bin/prog", "#!/bin/sh\necho \"from root $1\"\n", 0755);
  // An absolute program path is looked up beneath this root, so /usr/bin/prog starts the script
  // planted above. The echoed argument shows that the arguments arrive as given.
  Host host(root.Path().string());
  Util util(config_, host);
  EXPECT_EQ(util.Execute("/usr/bin/prog", {"x"}), "from root x\n");
  EXPECT_EQ(util.ExecutePiped("/usr/bin/prog", "ignored", {"y"}), "from root y\n");
}

TEST_F(ExecuteTest, DebugModeLogsEveryRun) {
  Config debug("test", true, false);
  Util util(debug, host_);
  ::testing::internal::CaptureStderr();
  util.Execute("/bin/echo", {"a", "b", "c"});
  util.ExecutePiped("/bin/cat", "in", {});
  std::string log = ::testing::internal::GetCapturedStderr();
  // The arguments stand in brackets with a space between them, so an empty list still shows as [].
  // Both runs come before the capture ends, which is why one text holds both lines.
  EXPECT_THAT(log, HasSubstr("util.Execute(/bin/echo, [a b c])\n"));
  EXPECT_THAT(log, HasSubstr("util.ExecutePiped(/bin/cat, [])\n"));
}

size_t OpenDescriptors() {
  // Walking /proc/self/fd opens a descriptor that is itself listed, so the count includes the
  // walk's own. That is the same each time, which leaves counts good for comparing with one
  // another.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST_F(ExecuteTest, ManyThreadsAtOnceLeaveNoDescriptorsOpen) {
  std::string script = Script("echo \"$1\"; cat");
  size_t before = OpenDescriptors();
  std::vector<std::thread> threads;
  // Each thread adds only to its own element, so no lock is needed. Ten rounds with two checks
  // each bring every element to 20.
  std::vector<int> correct(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The number differs for every run, for example 304 for thread 3 in round 4, so output
        // that reached the wrong thread would not match.
        std::string id = std::to_string(t * 100 + i);
        correct[t] += util_.ExecutePiped(script, "in", {id}) == id + "\nin";
        // Failed starts are mixed in with the good runs, so descriptors left open by either kind
        // show up in the count at the end.
        correct[t] += ErrorOf([&] { util_.Execute("/nope/kx-missing", {}); }) != "nothing raised";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(correct, std::vector<int>(8, 20));
  EXPECT_EQ(OpenDescriptors(), before);
}

// A pipe whose write end every program started meanwhile inherits: its
// read end comes to the end of the file once the last of them has ended.
class Witness {
 public:
  Witness() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_ = fds[0];
    // The write end has to stay open across exec. If it were marked close-on-exec like the read
    // end, no started program would hold it, and AllEnded would report success while programs
    // still ran.
    write_ = fds[1];
    ::fcntl(read_, F_SETFD, FD_CLOEXEC);
  }
  ~Witness() {
    ::close(read_);
    // AllEnded sets this to -1 once it has closed the descriptor. Closing the same number again
    // could hit one that was opened since.
    if (write_ >= 0) ::close(write_);
  }
  // A copy would close the same two descriptors a second time.
  Witness(const Witness&) = delete;
  Witness& operator=(const Witness&) = delete;

  // Whether every program that holds the write end has ended; gives up after
  // ten seconds, far less than the sleeps of the programs under test.
  bool AllEnded() {
    ::close(write_);
    write_ = -1;
    // The test's own write end is closed by now, since it would itself hold off the end of the
    // file. poll reports a hangup even though only POLLIN is asked for, and returns 0 if ten
    // seconds pass first. The read must then give 0 bytes, which tells the end of the file from
    // data.
    pollfd end{read_, POLLIN, 0};
    char byte;
    return ::poll(&end, 1, 10000) == 1 && ::read(read_, &byte, 1) == 0;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

TEST_F(ExecuteTest, RunWithinKillsTheProgramAndAllItStartedWhenTheLimitPasses) {
  using std::chrono::milliseconds;
  struct Case {
    std::string body;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"echo partial; sleep 60", "partial\n"},
      // A grandchild in the program's group, holding the outputs.
      {"sh -c 'sleep 60 & wait'", ""},
      // The program has ended; what it left behind still holds the outputs.
      {"sleep 60 & echo started", "started\n"},
      // The outputs are closed, but the program runs on.
      {"exec >/dev/null 2>&1; sleep 60", ""},
  };
  for (const Case& c : cases) {
    // Made before the program starts, so that the program and whatever it starts inherit the write
    // end, and made anew for each case because AllEnded uses it up.
    Witness witness;
    ProcessResult result = util_.RunWithin(Script(c.body), {}, milliseconds(200));
    EXPECT_TRUE(result.started) << c.body;
    // timed_out holds the limit that was passed, not the time the run really took, so it can be
    // compared exactly.
    EXPECT_EQ(result.timed_out, milliseconds(200)) << c.body;
    EXPECT_FALSE(result.Succeeded()) << c.body;
    EXPECT_EQ(result.PlainFailure(), "timed out after 0.2 s") << c.body;
    // What was written before the limit is kept: "partial" arrives although its script was killed
    // during the sleep.
    EXPECT_EQ(result.out, c.out) << c.body;
    EXPECT_TRUE(witness.AllEnded()) << c.body;
  }
}

TEST_F(ExecuteTest, RunWithinTheLimitIsRun) {
  for (const std::string& body : {"echo out; echo err >&2", "echo out; echo 'Error: x' >&2; exit 1",
                                   "exit 100", "kill -9 $$", "yes | head -c 3000000"}) {
    std::string script = Script(body);
    // Run gives the reference here: a limit that is not reached must change nothing, neither for
    // an exit status, nor for a signal, nor for three million bytes of output that must be read
    // while the program runs.
    ProcessResult run = util_.Run(script, {"arg"});
    ProcessResult within = util_.RunWithin(script, {"arg"}, std::chrono::seconds(30));
    EXPECT_TRUE(within.started) << body;
    EXPECT_FALSE(within.timed_out) << body;
    EXPECT_EQ(within.exit_status, run.exit_status) << body;
    EXPECT_EQ(within.out, run.out) << body;
    EXPECT_EQ(within.err, run.err) << body;
    EXPECT_EQ(within.Succeeded(), run.Succeeded()) << body;
    EXPECT_EQ(within.PlainFailure(), run.PlainFailure()) << body;
  }
  ProcessResult missing = util_.RunWithin("/nope/kx-missing", {}, std::chrono::seconds(30));
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.timed_out);
  EXPECT_EQ(missing.PlainFailure(), util_.Run("/nope/kx-missing", {}).PlainFailure());
}

TEST(ProcessResult, TimeOutIsSaidInSeconds) {
  // The limit is written in seconds with only the digits it needs: 30000 ms gives "30", 1500 ms
  // gives "1.5" and 200 ms gives "0.2".
  for (const auto& [limit, text] : std::vector<std::pair<std::chrono::milliseconds, std::string>>{
           {std::chrono::seconds(30), "timed out after 30 s"},
           {std::chrono::milliseconds(1500), "timed out after 1.5 s"},
           {std::chrono::milliseconds(200), "timed out after 0.2 s"}}) {
    ProcessResult result;
    result.started = true;
    result.timed_out = limit;
    EXPECT_EQ(result.PlainFailure(), text);
  }
}

// Files.

std::set<std::string> EntriesStartingWith(const std::filesystem::path& dir, const std::string& prefix) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix. An empty prefix matches every name and so lists the whole directory.
    if (name.rfind(prefix, 0) == 0) names.insert(name);
  }
  return names;
}

TEST(ReadFile, TrimsWhiteSpaceAtBothEnds) {
  test::TempDir dir;
  for (std::string content : {"1.2.3\n", " \t1.2.3\r\n\n", "1.2.3"}) {
    test::WriteTestFile(dir / "version", content);
    EXPECT_EQ(ReadFile(dir / "version"), "1.2.3");
  }
}

TEST(ReadBinFile, KeepsEveryByte) {
  test::TempDir dir;
  // The length is passed because the bytes hold a NUL, where a plain literal would end. The white
  // space at both ends would be lost if ReadBinFile trimmed as ReadFile does.
  std::string bytes("\n \0\xff\x01 tail \n", 11);
  test::WriteTestFile(dir / "blob", bytes);
  EXPECT_EQ(ReadBinFile(dir / "blob"), bytes);
}

TEST(ReadFileHead, StopsAtTheLimit) {
  test::TempDir dir;
  test::WriteTestFile(dir / "blob", std::string(200000, 'x') + "tail");
  // The last limit, 200003, is one byte short of the whole file and cuts "tail" to "tai". A limit
  // of 0 gives an empty text.
  for (size_t limit : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{200003}}) {
    EXPECT_EQ(ReadFileHead(dir / "blob", limit), (std::string(200000, 'x') + "tail").substr(0, limit)) << limit;
  }
  // A limit past the end is no error: the result is the whole file, 200000 + 4 bytes.
  EXPECT_EQ(ReadFileHead(dir / "blob", 300000).size(), 200004u);
}

TEST(ReadFile, MissingFileRaisesWithPathAndReason) {
  test::TempDir dir;
  std::string path = dir / "absent";
  for (auto read : {ReadFile, ReadBinFile}) {
    std::string error = ErrorOf([&] { read(path); });
    EXPECT_THAT(error, HasSubstr(path));
    EXPECT_THAT(ToLower(error), HasSubstr("no such file or directory"));
  }
}

TEST(WriteFile, ReplacesContentWithPrivateModeAndNoLeftovers) {
  test::TempDir dir;
  std::string path = dir / "settings.conf";
  // The old text is longer than the new one, so overwriting without cutting the file would leave a
  // tail. Its mode 0644 shows that the old mode is not carried over.
  test::WriteTestFile(path, "old content that is longer\n", 0644);
  WriteFile(path, "new\n");
  EXPECT_EQ(ReadBinFile(path), "new\n");
  struct stat status{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // st_mode also holds the file's type, which the mask removes before the permissions are
  // compared.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(EntriesStartingWith(dir.Path(), ""), std::set<std::string>{"settings.conf"});
}

TEST(WriteFile, GivenModeHoldsWhateverTheCreationMask) {
  test::TempDir dir;
  std::string path = dir / "site.conf";
  // Under this mask a file merely created with 0644 would end up as 0600, so the mode must be set
  // regardless of it. The mask belongs to the whole process, so it is put back before an ASSERT
  // can leave the test.
  mode_t mask = ::umask(0077);
  WriteFile(path, "shared\n", 0644);
  ::umask(mask);
  EXPECT_EQ(ReadBinFile(path), "shared\n");
  struct stat status{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(EntriesStartingWith(dir.Path(), ""), std::set<std::string>{"site.conf"});
}

TEST(WriteFile, CreatesAMissingFileWithBinaryContent) {
  test::TempDir dir;
  std::string bytes("a\0b", 3);
  WriteFile(dir / "fresh", bytes);
  EXPECT_EQ(ReadBinFile(dir / "fresh"), bytes);
}

TEST(WriteFile, MissingDirectoryRaisesAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  std::filesystem::path system_temp = std::filesystem::temp_directory_path();
  // Other processes use this directory as well, so it is compared with an earlier listing rather
  // than expected to be empty.
  std::set<std::string> temp_before = EntriesStartingWith(system_temp, "kx-server");
  EXPECT_NE(ErrorOf([&] { WriteFile(dir / "missing/file", "text"); }), "nothing raised");
  EXPECT_TRUE(EntriesStartingWith(dir.Path(), "").empty());
  EXPECT_EQ(EntriesStartingWith(system_temp, "kx-server"), temp_before);
}

TEST(WriteFile, FailedRenameLeavesTargetAndNoTemporaryFile) {
  test::TempDir dir;
  std::string target = dir / "occupied";
  // A file cannot be renamed onto a directory, so this target makes the replacement fail, and the
  // file inside shows whether the target was left alone.
  test::WriteTestFile(target + "/inside", "kept");
  EXPECT_NE(ErrorOf([&] { WriteFile(target, "text"); }), "nothing raised");
  EXPECT_EQ(ReadFile(target + "/inside"), "kept");
  EXPECT_EQ(EntriesStartingWith(dir.Path(), ""), std::set<std::string>{"occupied"});
}

TEST(DirectoryLock, OneHolderAtATimeAndNothingCreated) {
  test::TempDir dir;
  {
    DirectoryLock held(dir.Path());
    // The second attempt raises at once instead of waiting, even though the holder is in the same
    // process and thread.
    EXPECT_EQ(ErrorOf([&] { DirectoryLock second(dir.Path()); }),
              dir.Path().string() + " is in use by another kx-server");
  }
  // This succeeds because the first lock was released at the end of the block above.
  DirectoryLock again(dir.Path());
  EXPECT_TRUE(EntriesStartingWith(dir.Path(), "").empty());
  EXPECT_EQ(ErrorOf([&] { DirectoryLock missing(dir / "missing"); }),
            "open " + (dir / "missing") + ": no such file or directory");
}

// Text.

TEST(Text, ToLowerChangesAsciiLettersOnly) {
  // Ä lies outside ASCII and keeps its bytes, while the B right after it is still changed.
  EXPECT_EQ(ToLower("Tenant-01 ÄB"), "tenant-01 Äb");
}

TEST(Text, TrimRemovesEveryKindOfWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {" \t\n\r\v\f", ""}, {"  a b  ", "a b"}, {"\nx\n", "x"}, {"x", "x"}};
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(Trim(text), trimmed) << text;
}

TEST(Text, ParseIntAcceptsSignedDecimals) {
  // INT64_MIN has no positive counterpart, so reading its digits into an int64_t first and
  // negating them afterwards would overflow.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"0", 0},
      {"42", 42},
      {"+5", 5},
      {"-17", -17},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseInt(text), value) << text;
}

TEST(Text, ParseIntRejectsAnythingElse) {
  for (std::string text : {"", "abc", " 1", "1 ", "1x", "+", "-", "+-1", "--1", "1.5", "0x10"}) {
    EXPECT_EQ(ErrorOf([&] { ParseInt(text); }),
              "strconv.ParseInt: parsing \"" + text + "\": invalid syntax");
  }
  // These are well formed but too large; the first two are just one past either end of the range,
  // so they get a different reason from the texts above.
  for (std::string text : {"9223372036854775808", "-9223372036854775809", "+99999999999999999999"}) {
    EXPECT_EQ(ErrorOf([&] { ParseInt(text); }),
              "strconv.ParseInt: parsing \"" + text + "\": value out of range");
  }
}

TEST(Text, Contains) {
  EXPECT_TRUE(Contains("extension 101", "101"));
  EXPECT_TRUE(Contains("anything", ""));
  EXPECT_FALSE(Contains("extension 101", "102"));
}

TEST(Text, ExplodeSplitsAtEveryOccurrence) {
  struct Case {
    std::string text;
    std::string separator;
    std::vector<std::string> parts;
  };
  // Empty parts are kept, so n separators give n + 1 parts: ",a," has two and gives three. An
  // empty text gives one empty part, not none, and an empty separator splits between characters.
  const std::vector<Case> cases = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b", ",", {"a", "", "b"}},
      {",a,", ",", {"", "a", ""}},
      {"", ",", {""}},
      {"no separator", ",", {"no separator"}},
      {"a::b:c", "::", {"a", "b:c"}},
      {"abc", "", {"a", "b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Explode(c.text, c.separator), c.parts) << c.text;
}

TEST(Text, ConcatJoinsDefaultTextForms) {
  EXPECT_EQ(Concat("sip:", 101, "@", std::string("host")), "sip:101@host");
  // The separator comes first and goes only between the values; 'c' is written as a character, not
  // as its number.
  EXPECT_EQ(ConcatWS(", ", "a", 2, 'c'), "a, 2, c");
}

// Regular expressions.

TEST(Regex, ReturnsFirstMatchWithItsGroups) {
  struct Case {
    std::string pattern;
    std::string text;
    std::vector<std::string> found;
  };
  // The whole match comes first, then one entry per group. A group that took no part is empty but
  // keeps its place, as in "(a)|(b)" on "b". No match at all gives an empty vector. Without (?m),
  // ^ matches only at the start of the text, so the last case finds nothing.
  const std::vector<Case> cases = {
      {"(\\d+)\\.(\\d+)", "v1.22 and 3.4", {"1.22", "1", "22"}},
      {"(a)|(b)", "b", {"b", "", "b"}},
      {"x", "abc", {}},
      {"(?i)tenant-(\\w+)", "TENANT-Blue", {"TENANT-Blue", "Blue"}},
      {"tenant", "TENANT", {}},
      {"(?m)^name: (.*)$", "id: 1\nname: pbx\nx: 2", {"name: pbx", "pbx"}},
      {"^name: (.*)$", "id: 1\nname: pbx", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Regex(c.pattern, c.text), c.found) << c.pattern;
}

TEST(Regex, InvalidPatternRaisesTheParserError) {
  // A bad pattern raises instead of passing for one that does not match, both in Regex and in
  // Compile. In a{2,1} the least count is above the greatest.
  EXPECT_THAT(ErrorOf([] { Regex("(unclosed", "text"); }), HasSubstr("missing )"));
  EXPECT_THAT(ErrorOf([] { Compile("a{2,1}"); }), HasSubstr("invalid repetition size"));
}

TEST(Regex, CompiledPatternMatches) {
  std::shared_ptr<const re2::RE2> digits = Compile("^[0-9]+$");
  EXPECT_TRUE(re2::RE2::FullMatch("123", *digits));
  EXPECT_FALSE(re2::RE2::FullMatch("12a", *digits));
}

}  // namespace
}  // namespace kx
