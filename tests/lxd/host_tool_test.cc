// The host tool tools/vorn-lxc without LXD: a stand-in "lxc" on PATH
// records every call and answers as LXD 5.0.2 does, so that what reaches
// LXD, the limits' forms and the texts the daemon relies on are seen here.
// Its work on real containers is tested in tests/reallxd.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/host.h"
#include "core/util.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace kx::test {
namespace {

class HostToolTest : public ::testing::Test {
 protected:
  HostToolTest() {
    // Fails with LXD's own text when $LXC_FAIL is that text; "config show"
    // of a container named "taken" succeeds, of any other fails.
    WriteTestFile(dir_ / "lxc", R"(#!/bin/sh
echo "$*" >>")" + dir_ / "calls" + R"("
case "$*" in
"config show taken") exit 0 ;;
"config show "*) echo "Error: Instance not found" >&2; exit 1 ;;
esac
if [ -n "$LXC_FAIL" ]; then echo "$LXC_FAIL" >&2; exit 1; fi
)",
                  0755);
  }

  ProcessResult Tool(const std::vector<std::string>& args) {
    return util_.Run(std::string(KX_SOURCE_DIR) + "/tools/vorn-lxc", args);
  }

  std::string Calls() {
    std::ifstream file(dir_ / "calls");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  TempDir dir_;
  ScopedEnvironment path_{"PATH", (dir_.Path().string() + ":/usr/bin:/bin").c_str()};
  Config config_;
  Host host_;
  Util util_{config_, host_};
};

TEST_F(HostToolTest, CreationSetsTheLimitsInTheFormsTheDaemonReadsBack) {
  ProcessResult made = Tool({"init", "pbx", "acme", "--cpu", "1.5", "--hd", "10GiB", "--mem", "2048MiB"});
  EXPECT_TRUE(made.Succeeded()) << made.err;
  EXPECT_EQ(Calls(),
            "config show acme\n"
            "init pbx acme --device root,size=10GiB --config limits.memory=2048MiB "
            "--config limits.cpu.allowance=150ms/100ms\n");
}

TEST_F(HostToolTest, NewLimitsGoToTheContainersOwnRootDisk) {
  ProcessResult set = Tool({"res", "cfg", "taken", "--cpu", "0.5", "--hd", "12GiB", "--mem", "768MiB"});
  EXPECT_TRUE(set.Succeeded()) << set.err;
  EXPECT_EQ(Calls(),
            "config show taken\n"
            "config set taken limits.memory=768MiB limits.cpu.allowance=50ms/100ms\n"
            "config device get taken root size\n"
            "config device set taken root size=12GiB\n");
}

// A name or image that is not a plain name, or a limit in another form,
// never reaches LXD.
TEST_F(HostToolTest, ArgumentsThatAreNotPlainAreRefusedBeforeLxd) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"init", "pbx;reboot", "acme", "--cpu", "1.0", "--hd", "10GiB", "--mem", "1024MiB"},
       "Error: Invalid image name \"pbx;reboot\"\n"},
      {{"init", "local:pbx", "acme", "--cpu", "1.0", "--hd", "10GiB", "--mem", "1024MiB"},
       "Error: Invalid image name \"local:pbx\"\n"},
      {{"init", "pbx", "--force", "--cpu", "1.0", "--hd", "10GiB", "--mem", "1024MiB"},
       "Error: Invalid container name \"--force\"\n"},
      {{"init", "pbx", "a b", "--cpu", "1.0", "--hd", "10GiB", "--mem", "1024MiB"},
       "Error: Invalid container name \"a b\"\n"},
      {{"init", "pbx", "acme", "--cpu", "0.0", "--hd", "10GiB", "--mem", "1024MiB"},
       "Error: Invalid CPU limit \"0.0\"\n"},
      {{"init", "pbx", "acme", "--cpu", "1.25", "--hd", "10GiB", "--mem", "1024MiB"},
       "Error: Invalid CPU limit \"1.25\"\n"},
      {{"init", "pbx", "acme", "--cpu", "1.0", "--hd", "10G", "--mem", "1024MiB"},
       "Error: Invalid disk limit \"10G\"\n"},
      {{"init", "pbx", "acme", "--cpu", "1.0", "--hd", "10GiB", "--mem", "1024MiB;x"},
       "Error: Invalid memory limit \"1024MiB;x\"\n"},
      {{"res", "cfg", "../acme", "--cpu", "1.0", "--hd", "10GiB", "--mem", "1024MiB"},
       "Error: Invalid container name \"../acme\"\n"},
      {{"start", "-acme"}, "Error: Invalid container name \"-acme\"\n"},
      {{"delete", "acme/snap0"}, "Error: Invalid container name \"acme/snap0\"\n"},
      {{"rename", "acme", "Acme Ltd"}, "Error: Invalid container name \"Acme Ltd\"\n"},
  };
  for (const auto& [args, text] : refused) {
    ProcessResult result = Tool(args);
    EXPECT_EQ(result.exit_status, 1) << args[2];
    EXPECT_EQ(result.err, text) << args[2];
  }
  EXPECT_EQ(Calls(), "");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"init", "pbx", "acme"}, {"start"}, {"start", "a", "b"}, {"res", "acme"}, {"reboot", "acme"},
           {"init", "pbx", "acme", "--cpu", "1.0", "--cpu", "1.0", "--mem", "1024MiB"}}) {
    EXPECT_EQ(Tool(args).exit_status, 2) << args[0];
  }
  EXPECT_EQ(Calls(), "");
}

// LXD 5.0.2 says "instance"; the daemon takes its own wording as success.
TEST_F(HostToolTest, LxdsRefusalsAreFollowedByTheTextsTheDaemonTolerates) {
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
      {"Error: The instance is already running", {"start", "acme"}, "Error: The container is already running\n"},
      {"Error: The instance is already stopped", {"stop", "acme"}, "Error: The container is already stopped\n"},
      {"Error: Failed checking instance exists \"local:acme\": Instance not found", {"delete", "acme"},
       "Error: Container acme not found\n"},
  };
  for (const auto& [said, args, tolerated] : cases) {
    ScopedEnvironment fail("LXC_FAIL", said.c_str());
    ProcessResult result = Tool(args);
    EXPECT_EQ(result.exit_status, 1) << said;
    EXPECT_EQ(result.err, said + "\n" + tolerated);
  }
  // An image that is not there is not a missing container.
  ScopedEnvironment fail("LXC_FAIL", "Error: Image not found");
  ProcessResult result = Tool({"init", "gone", "acme", "--cpu", "1.0", "--hd", "10GiB", "--mem", "1024MiB"});
  EXPECT_EQ(result.err, "Error: Image not found\n");
}

TEST_F(HostToolTest, AnExistingNameIsNeitherCreatedNorTakenByARename) {
  EXPECT_EQ(Tool({"init", "pbx", "taken", "--cpu", "1.0", "--hd", "10GiB", "--mem", "1024MiB"}).err,
            "Error: Container taken already exists\n");
  EXPECT_EQ(Tool({"rename", "acme", "taken"}).err, "Error: Container taken already exists\n");
  EXPECT_EQ(Calls(), "config show taken\nconfig show taken\n");
}

}  // namespace
}  // namespace kx::test
