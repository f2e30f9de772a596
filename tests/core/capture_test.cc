// Packet captures of System, with a stand-in "tcpdump" first on PATH that
// writes its arguments to its capture file and, when interrupted, a last
// line, so a test sees both what it was asked and that SIGINT reached it.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/system.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace kx::test {
namespace {

using namespace std::chrono_literals;

constexpr char kStandIn[] =
    "#!/bin/sh\n"
    "trap 'echo interrupted >> \"$9\"; exit 0' INT\n"
    "echo \"$@\" > \"$9\"\n"
    "while :; do sleep 0.05; done\n";

class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() {
    WriteTestFile(programs_ / "tcpdump", kStandIn, 0755);
    std::filesystem::create_directories(root_ / "tmp");
  }

  std::string CaptureFile(const std::string& id) const { return root_ / ("tmp/capture-" + id + ".pcap"); }

  // The stand-in writes its file after it has started; wait for that.
  void WaitForFile(const std::string& path) const {
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
  }

  std::string Expected(const std::string& id) const {
    return "-i any -s0 -C 8 -W 1 -w " + CaptureFile(id) + "\ninterrupted\n";
  }

  TempDir root_;
  TempDir programs_;
  ScopedEnvironment path_{"PATH", (programs_.Path().string() + ":" + std::getenv("PATH")).c_str()};
  Host host_{root_.Path().string()};
  Config config_;
  Util util_{config_, host_};
};

TEST_F(CaptureTest, TwoCapturesRunApartAndStoppingOneReturnsItsFile) {
  System system(util_, host_);
  ::testing::internal::CaptureStdout();
  std::string first = system.StartDump();
  std::string second = system.StartDump();
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(first, second);
  EXPECT_EQ(printed, "starting dump " + first + "\nstarting dump " + second + "\n");
  WaitForFile(CaptureFile(first));
  WaitForFile(CaptureFile(second));

  EXPECT_EQ(system.StopAndGetDump(first), Expected(first));
  EXPECT_FALSE(std::filesystem::exists(CaptureFile(first)));
  EXPECT_TRUE(std::filesystem::exists(CaptureFile(second)));

  EXPECT_EQ(system.StopAndGetDump(second), Expected(second));
  EXPECT_FALSE(std::filesystem::exists(CaptureFile(second)));
  EXPECT_EQ(system.StopAndGetDump(second), "");
}

TEST_F(CaptureTest, StoppingAnUnknownIdReturnsNothing) {
  System system(util_, host_);
  EXPECT_EQ(system.StopAndGetDump("no-such-capture"), "");
}

TEST_F(CaptureTest, WatchdogStopsACaptureNobodyStops) {
  System system(util_, host_, 200ms);
  ::testing::internal::CaptureStdout();
  std::string id = system.StartDump();
  WaitForFile(CaptureFile(id));
  for (int i = 0; i < 500 && std::filesystem::exists(CaptureFile(id)); ++i) std::this_thread::sleep_for(10ms);
  // The line is printed before the stop; the file goes only after it.
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(std::filesystem::exists(CaptureFile(id)));
  EXPECT_EQ(printed, "starting dump " + id + "\ndump " + id + " timed out\n");
  EXPECT_EQ(system.StopAndGetDump(id), "");
}

TEST_F(CaptureTest, UnreadableCaptureFileRaisesAndForgetsTheCapture) {
  System system(util_, host_);
  ::testing::internal::CaptureStdout();
  std::string id = system.StartDump();
  ::testing::internal::GetCapturedStdout();
  WaitForFile(CaptureFile(id));
  // A directory in its place: the stand-in cannot write its last line and
  // reading it fails.
  std::filesystem::remove(CaptureFile(id));
  std::filesystem::create_directory(CaptureFile(id));
  EXPECT_THROW(system.StopAndGetDump(id), WrappedError);
  EXPECT_EQ(system.StopAndGetDump(id), "");
}

TEST_F(CaptureTest, CaptureStopsEvenWhenTheDaemonIgnoresInterrupts) {
  // As a daemon started with "&" from a script does; the capture program
  // would inherit it and never stop.
  auto previous = std::signal(SIGINT, SIG_IGN);
  System system(util_, host_);
  ::testing::internal::CaptureStdout();
  std::string id = system.StartDump();
  ::testing::internal::GetCapturedStdout();
  std::signal(SIGINT, previous);
  WaitForFile(CaptureFile(id));
  EXPECT_EQ(system.StopAndGetDump(id), Expected(id));
}

// tcpdump keeps the file near its limit; should a file grow past it all the
// same, only the limit and one packet more are read into memory.
TEST_F(CaptureTest, StoppingReadsAtMostTheReadLimit) {
  WriteTestFile(programs_ / "tcpdump",
                "#!/bin/sh\n"
                "trap 'exit 0' INT\n"
                "head -c " + std::to_string(System::kDumpReadLimit + 4096) + " /dev/zero > \"$9.part\"\n"
                "mv \"$9.part\" \"$9\"\n"
                "while :; do sleep 0.05; done\n",
                0755);
  System system(util_, host_);
  ::testing::internal::CaptureStdout();
  std::string id = system.StartDump();
  ::testing::internal::GetCapturedStdout();
  WaitForFile(CaptureFile(id));
  EXPECT_EQ(system.StopAndGetDump(id).size(), System::kDumpReadLimit);
  EXPECT_FALSE(std::filesystem::exists(CaptureFile(id)));
}

TEST_F(CaptureTest, MissingCaptureProgramRaises) {
  ScopedEnvironment empty_path("PATH", programs_.Path().string().c_str());
  std::filesystem::remove(programs_ / "tcpdump");
  System system(util_, host_);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(system.StartDump(), WrappedError);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp"));
}

TEST_F(CaptureTest, GoingAwayWakesWatchdogsAndStopsRunningCaptures) {
  std::string id;
  auto started = std::chrono::steady_clock::now();
  {
    System system(util_, host_);
    ::testing::internal::CaptureStdout();
    id = system.StartDump();
    ::testing::internal::GetCapturedStdout();
    WaitForFile(CaptureFile(id));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(std::filesystem::exists(CaptureFile(id)));
}

TEST_F(CaptureTest, CapturesFromManyThreadsAtOnce) {
  System system(util_, host_);
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      std::string id = system.StartDump();
      WaitForFile(CaptureFile(id));
      results[i] = system.StopAndGetDump(id) == Expected(id) ? id : "";
    });
  }
  for (std::thread& thread : threads) thread.join();
  ::testing::internal::GetCapturedStdout();
  for (const std::string& id : results) EXPECT_FALSE(id.empty());
}

}  // namespace
}  // namespace kx::test
