/*
 * Checks the host facts System reports against a temporary directory that serves as the host's
 * root: a test plants proc/meminfo or bin/hostname there and compares the parsed answer.
 */
#include "core/system.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kx::test {
namespace {

class SystemTest : public ::testing::Test {
 protected:
  // The order of these members matters: each is built from ones declared above it, starting with
  // the path of root_.
  TempDir root_;
  Host host_{root_.Path().string()};
  Config config_;
  Util util_{config_, host_};
  System system_{util_, host_};
};

TEST_F(SystemTest, MemoryComesFromTheMemTotalLine) {
  struct Case {
    std::string meminfo;
    int64_t kilobytes;
  };
  for (const Case& c : std::vector<Case>{
           {"MemTotal:        8388608 kB\nMemFree:  100 kB\n", 8388608},
           {"Buffers: 1 kB\nmemtotal:\t\t 16 kB\n", 16},
           {"MemFree: 100 kB\n", 0},
           {"MemTotal: lots\n", 0},
       }) {
    WriteTestFile(root_ / "proc/meminfo", c.meminfo);
    EXPECT_EQ(system_.Memory(), c.kilobytes) << c.meminfo;
  }
}

TEST_F(SystemTest, MissingMeminfoGivesZero) { EXPECT_EQ(system_.Memory(), 0); }

TEST_F(SystemTest, FQDNIsTheTrimmedOutputOfHostname) {
  // This script prints only when its first argument is -f, so losing that flag would fail the
  // check.
  WriteTestFile(root_ / "bin/hostname", "#!/bin/sh\n[ \"$1\" = -f ] && echo ' pbx.example.com '\n", 0755);
  EXPECT_EQ(system_.FQDN(), "pbx.example.com");
  WriteTestFile(root_ / "bin/hostname", "#!/bin/sh\necho 'lookup failed' >&2\nexit 1\n", 0755);
  EXPECT_EQ(system_.FQDN(), "");
}

TEST_F(SystemTest, ProcessorsCountsTheAffinitySet) { EXPECT_GE(system_.Processors(), 1); }

}  // namespace
}  // namespace kx::test
