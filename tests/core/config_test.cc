/*
 * Checks how the raw argument list of the server is read: which exact words act as switches, which
 * argument names the database file and which one is reported as unknown. Config takes its switches
 * through Init, while DatabaseFileArgument and UnknownOption read the same kind of list on their
 * own, so each reading is pinned by its own table.
 */
#include "core/config.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kx {
namespace {

TEST(Config, ReadsSwitchesAndDatabaseFileFromArguments) {
  struct Case {
    std::vector<std::string> args;
    bool debug;
    bool phony;
    std::string file;
  };
  // The last argument that is not exactly "-d" or "-n" becomes the file: "a.db", "-d", "b.db"
  // gives "b.db". Even "-dn" and an empty string count, so switches are neither combined nor
  // trimmed.
  for (const Case& c : std::vector<Case>{
           {{}, false, false, "kx-server.sqlite"},
           {{"a.db", "-d", "b.db"}, true, false, "b.db"},
           {{"-dn"}, false, false, "-dn"},
           {{"-n", "-n"}, false, true, "kx-server.sqlite"},
           {{"-d", "-n", "x.db", "-d"}, true, true, "x.db"},
           {{"--d", "-D", " -d", ""}, false, false, ""},
       }) {
    // The brackets keep empty arguments and leading spaces visible in a failure message.
    std::string args;
    for (const auto& arg : c.args) args += "[" + arg + "]";
    Config config;
    config.Init("1.2", false, c.args);
    EXPECT_EQ(config.Debug(), c.debug) << args;
    EXPECT_EQ(config.Phony(), c.phony) << args;
    EXPECT_EQ(DatabaseFileArgument(c.args), c.file) << args;
  }
}

TEST(Config, UnknownOptionIsAnyDashArgumentButTheTwoSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> unknown;
  };
  // The first offender is returned, so "-d", "-", "-x" gives "-". Only a leading dash matters,
  // which lets "./-x.db" pass as a file.
  for (const Case& c : std::vector<Case>{
           {{}, std::nullopt},
           {{"-d", "-n", "a.db", "./-x.db", ""}, std::nullopt},
           {{"--help"}, "--help"},
           {{"a.db", "-dn"}, "-dn"},
           {{"-d", "-", "-x"}, "-"},
           {{"--debug", "-D"}, "--debug"},
       }) {
    std::string args;
    for (const auto& arg : c.args) args += "[" + arg + "]";
    EXPECT_EQ(UnknownOption(c.args), c.unknown) << args;
  }
  EXPECT_NE(UsageText().find("usage: kx-server [-d] [-n] [database file]"), std::string::npos);
}

TEST(Config, ArgumentsCannotTurnInitialDebugOff) {
  // Lists without "-d" must leave the initial true standing, so Init may not simply store whether
  // the switch was found.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"a.db"}, {"-d"}, {"-n"}}) {
    Config config;
    config.Init("1.2", true, args);
    EXPECT_TRUE(config.Debug()) << args.size();
  }
}

TEST(Config, StoresVersion) {
  Config config;
  config.Init("4.5.6", false, {});
  EXPECT_EQ(config.Version(), "4.5.6");
  EXPECT_EQ(Config("7", true, true).Version(), "7");
}

}  // namespace
}  // namespace kx
