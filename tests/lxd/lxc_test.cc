// The command lines LXC runs and how it reads their answers, against small
// stand-in programs under a test root: each logs its argument list and then
// behaves as the test's behaviour snippet for it says (exit 0 with no output
// when there is none).
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/error.h"
#include "lxd/lxc.h"
#include "support/environment.h"
#include "support/raised.h"
#include "support/temp_dir.h"

namespace kx::test {
namespace {

// A stand-in that logs "<program> [arg] [arg]..." and sources its behaviour.
std::string StandIn(const std::string& root, const std::string& program, const std::string& key) {
  // Appending one line per run keeps the calls in order. The call is logged before the behaviour
  // is sourced, so a run that ends in the snippet's own exit is still recorded. Brackets around
  // each argument tell one argument with a space from two arguments. Sourcing with "." gives the
  // snippet the program's own "$@".
  return "#!/bin/sh\n"
         "{ printf '%s' '" + program + "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> '" +
         root + "/calls.log'\n"
         "behaviour='" + root + "/behaviour/" + key + "'\n"
         "if [ -f \"$behaviour\" ]; then . \"$behaviour\"; fi\n"
         "exit 0\n";
}

class LxcTest : public ::testing::Test {
 protected:
  // The bare "lxc" lives in its own directory on PATH and has another key than /usr/bin/lxc under
  // the root, so tests can steer the two apart and see in the log which one was run.
  LxcTest() {
    std::string root = root_.Path().string();
    std::filesystem::create_directories(root_.Path() / "behaviour");
    WriteTestFile(programs_ / "lxc", StandIn(root, "lxc", "lxc"), 0755);
    // The first entry names std::pair so that the element type can be deduced; the plain braces
    // after it convert to that type.
    for (const auto& [path, key] : {std::pair{"usr/bin/lxc", "usr-lxc"}, {"usr/sbin/vorn-lxc", "vorn-lxc"},
                                    {"sbin/zfs", "zfs"}}) {
      std::filesystem::create_directories((root_.Path() / path).parent_path());
      // The logged name is the path as LXC asks for it, without the temporary root, so expected
      // command lines are the same on every run.
      WriteTestFile(root_ / path, StandIn(root, "/" + std::string(path), key), 0755);
    }
  }

  // Shell text run by the stand-in for `key` with its arguments in "$@".
  void Behave(const std::string& key, const std::string& snippet) { WriteTestFile(root_ / ("behaviour/" + key), snippet); }

  // Reads the whole log anew each time. Nothing clears it within a test, so calls from earlier
  // steps stay in the result; with no log yet the result is empty.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::ifstream log(root_ / "calls.log");
    for (std::string line; std::getline(log, line);) calls.push_back(line);
    return calls;
  }

  // Creates the file that marks container `name` as configured; for "c2" that is container-c2.conf
  // in sites-enabled.
  void MakeSite(const std::string& name) {
    std::filesystem::create_directories(root_.Path() / "etc/apache2/sites-enabled");
    WriteTestFile(root_ / ("etc/apache2/sites-enabled/container-" + name + ".conf"), "<VirtualHost>\n");
  }

  // Order matters here, since members are built from the top down: path_ reads programs_, host_
  // reads root_, and util_ and lxc_ take the objects declared before them.
  TempDir root_;
  TempDir programs_;
  ScopedEnvironment path_{"PATH", (programs_.Path().string() + ":" + std::getenv("PATH")).c_str()};
  Host host_{root_.Path().string()};
  Config config_{"test", false, false};
  Util util_{config_, host_};
  LXC lxc_{config_, util_, host_};
};

// The logged call of the family test for /etc/<directory>.
std::string FamilyTest(const std::string& directory) {
  return "lxc [exec] [c1] [--] [sh] [-c] [[ -d /etc/" + directory + " ] && echo 1]";
}

// The behaviour of "lxc" on PATH for a container with the given directories.
std::string Family(bool yum, bool apt) {
  // In "exec c1 -- sh -c <script>" the script is the sixth argument. An absent directory exits 1
  // without a word, as the real test would, and the apt answer has blanks around its 1 to show
  // that they are trimmed. Other commands match no branch and succeed.
  return std::string("case \"$6\" in\n") + (yum ? "*/etc/yum*) echo 1;;\n" : "*/etc/yum*) exit 1;;\n") +
         (apt ? "*/etc/apt*) printf ' 1 \\n';;\n" : "*/etc/apt*) exit 1;;\n") + "esac\n";
}

// execute

TEST_F(LxcTest, ExecuteReturnsOutputAndTheExactStandardError) {
  // Output written before a failure is kept, and the error's text is standard error down to its
  // final newline; the status 3 does not appear in it.
  Behave("vorn-lxc", "echo partial; echo 'Error: broken' >&2; exit 3\n");
  execution failed = lxc_.execute("/usr/sbin/vorn-lxc", {"start", "a b"});
  EXPECT_EQ(failed.output, "partial\n");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Error(), "Error: broken\n");
  // "a b" arrives as a single argument, so no shell splits the command line on the way.
  EXPECT_EQ(Calls(), std::vector<std::string>{"/usr/sbin/vorn-lxc [start] [a b]"});

  // A program can fail without a message, so failure shows in whether an error is present and not
  // in whether its text is empty.
  Behave("vorn-lxc", "exit 1\n");
  execution silent = lxc_.execute("/usr/sbin/vorn-lxc", {});
  ASSERT_TRUE(silent.error);
  EXPECT_EQ(silent.error->Error(), "");

  Behave("vorn-lxc", "echo fine\n");
  execution ok = lxc_.execute("/usr/sbin/vorn-lxc", {});
  EXPECT_EQ(ok.output, "fine\n");
  EXPECT_FALSE(ok.error);

  // A program that cannot be started leaves no standard error to pass on, yet the error must still
  // say something. The wording is left open.
  execution missing = lxc_.execute("/usr/bin/no-such-program", {});
  EXPECT_EQ(missing.output, "");
  ASSERT_TRUE(missing.error);
  EXPECT_NE(missing.error->Error(), "");
}

TEST_F(LxcTest, ExecuteWritesTheCommandLineToTheDebugLog) {
  // The fixture's objects were built with debug off, so this test needs a set of its own, with the
  // second Config flag on.
  Config debug{"test", true, false};
  Util util{debug, host_};
  LXC lxc{debug, util, host_};
  ::testing::internal::CaptureStderr();
  lxc.execute("/usr/sbin/vorn-lxc", {"start", "c1"});
  std::string log = ::testing::internal::GetCapturedStderr();
  // Only the end of the line is compared, which leaves whatever the logger puts in front of it
  // free. The path is logged without the test root.
  EXPECT_TRUE(log.ends_with(" /usr/sbin/vorn-lxc start c1\n")) << log;
  // Arguments are joined by single spaces, and the empty last one still gets its separator: "a",
  // "b c" and "" give "a b c " with a trailing space.
  EXPECT_EQ(remove_passwords({"a", "b c", ""}), "a b c ");
}

// Inventory

TEST_F(LxcTest, ListingsRunLxcByItsAbsolutePath) {
  // One behaviour serves both kinds of listing: "image" as first argument gives an image with an
  // alias, anything else gives one running container with a global IPv4 address.
  Behave("usr-lxc",
         "case \"$1\" in image) echo '[{\"aliases\": [{\"name\": \"pbx\"}], \"fingerprint\": \"f1\"}]';;\n"
         "*) echo '[{\"name\": \"c1\", \"status\": \"Running\", \"state\": {\"network\": {\"eth0\": "
         "{\"addresses\": [{\"family\": \"inet\", \"address\": \"10.1.2.3\", \"scope\": \"global\"}]}}}}]';;\n"
         "esac\n");
  EXPECT_EQ(lxc_.Containers().size(), 1u);
  EXPECT_EQ(lxc_.Container("c1").Name, "c1");
  EXPECT_EQ(lxc_.IP4Address("c1"), "10.1.2.3");
  EXPECT_TRUE(lxc_.IsRunning("c1"));
  // Images are looked up by alias, not by fingerprint.
  EXPECT_EQ(lxc_.Images().at("pbx").fingerprint, "f1");
  // Five questions make five runs: each asks the tool afresh and keeps nothing from the one
  // before. Questions about a single container pass its name to the listing.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "/usr/bin/lxc [list] [--format] [json]",
                         "/usr/bin/lxc [list] [--format] [json] [c1]",
                         "/usr/bin/lxc [list] [--format] [json] [c1]",
                         "/usr/bin/lxc [list] [--format] [json] [c1]",
                         "/usr/bin/lxc [image] [list] [--format] [json]",
                     }));
}

TEST_F(LxcTest, AnEmptyListingIsTheEmptyContainer) {
  // An unknown name is not a failure here. The tool succeeds with an empty list, and the name,
  // status and address all fall back to empty or false.
  Behave("usr-lxc", "echo '[]'\n");
  EXPECT_TRUE(lxc_.Containers().empty());
  EXPECT_EQ(lxc_.Container("c1").Name, "");
  EXPECT_FALSE(lxc_.IsRunning("c1"));
  EXPECT_EQ(lxc_.IP4Address("c1"), "");
}

TEST_F(LxcTest, StatusMustBeExactlyRunning) {
  // The comparison is case-sensitive. The entry also has no "state", which does not keep the
  // listing from being read.
  Behave("usr-lxc", "echo '[{\"name\": \"c1\", \"status\": \"running\"}]'\n");
  EXPECT_FALSE(lxc_.IsRunning("c1"));
}

TEST_F(LxcTest, ListingFailuresAndBadOutputRaise) {
  Behave("usr-lxc", "echo 'Error: LXD socket not found' >&2; exit 1\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.Containers(); }), "Error: LXD socket not found\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.IsRunning("c1"); }), "Error: LXD socket not found\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.Images(); }), "Error: LXD socket not found\n");
  // The program succeeds but its output is no JSON. ErrorOf answers "nothing raised" when no
  // exception comes, so this checks only that one does and leaves the parser's wording open.
  Behave("usr-lxc", "echo 'not json'\n");
  EXPECT_NE(ErrorOf([&] { lxc_.Container("c1"); }), "nothing raised");
}

// Lifecycle

TEST_F(LxcTest, CreateCarriesImageBeforeNameAndLimitsAsCpuDiskMemory) {
  // The numbers are disk in GiB, memory in GiB and processors, in that order, while the command
  // line wants processors, disk, memory. Memory is passed on in MiB: 2 becomes 2048MiB, and 0.75
  // below becomes 768MiB. A whole processor count keeps one decimal, as in "2.0".
  lxc_.Create("c1", "pbx-5", 10, 2, 1.5);
  lxc_.SetResourceLimit("c1", 20, 0.75, 2);
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "/usr/sbin/vorn-lxc [init] [pbx-5] [c1] [--cpu] [1.5] [--hd] [10GiB] [--mem] [2048MiB]",
                         "/usr/sbin/vorn-lxc [res] [cfg] [c1] [--cpu] [2.0] [--hd] [20GiB] [--mem] [768MiB]",
                     }));
  EXPECT_EQ(LimitArguments(10, 2, 1.5),
            (std::vector<std::string>{"--cpu", "1.5", "--hd", "10GiB", "--mem", "2048MiB"}));
}

TEST_F(LxcTest, CreateAndResizeFailuresRaiseTheToolsText) {
  Behave("vorn-lxc", "echo 'Error: image not found' >&2; exit 1\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.Create("c1", "pbx", 10, 2, 1); }), "Error: image not found\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.SetResourceLimit("c1", 10, 2, 1); }), "Error: image not found\n");
}

TEST_F(LxcTest, StartStopRemoveTolerateTheirOwnTextsOnly) {
  // All three commands exit 1, each with the text saying that the wanted state already holds. The
  // text is recognised inside a longer message, since "Error: " precedes it.
  Behave("vorn-lxc",
         "case \"$1\" in start) echo 'Error: The container is already running' >&2;;\n"
         "stop) echo 'Error: The container is already stopped' >&2;;\n"
         "delete) echo 'Error: container c1 not found' >&2;; esac\nexit 1\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.Start("c1"); }), "nothing raised");
  EXPECT_EQ(ErrorOf([&] { lxc_.Stop("c1"); }), "nothing raised");
  EXPECT_EQ(ErrorOf([&] { lxc_.Remove("c1"); }), "nothing raised");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"/usr/sbin/vorn-lxc [start] [c1]", "/usr/sbin/vorn-lxc [stop] [c1]",
                                               "/usr/sbin/vorn-lxc [delete] [c1]"}));

  // Each text excuses only its own operation.
  Behave("vorn-lxc",
         "case \"$1\" in start) echo 'Error: The container is already stopped' >&2;;\n"
         "stop) echo 'Error: not found' >&2;;\n"
         "delete) echo 'Error: The container is already running' >&2;; esac\nexit 1\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.Start("c1"); }), "Error: The container is already stopped\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.Stop("c1"); }), "Error: not found\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.Remove("c1"); }), "Error: The container is already running\n");
}

TEST_F(LxcTest, RenameStopsFirstAndRaisesItsOwnFailure) {
  // The stop fails only because the container is already stopped, which is tolerated, so the
  // rename still follows.
  Behave("vorn-lxc", "if [ \"$1\" = stop ]; then echo 'The container is already stopped' >&2; exit 1; fi\n");
  lxc_.Rename("old", "new");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"/usr/sbin/vorn-lxc [stop] [old]",
                                               "/usr/sbin/vorn-lxc [rename] [old] [new]"}));
  Behave("vorn-lxc", "if [ \"$1\" = rename ]; then echo 'Error: name taken' >&2; exit 1; fi\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.Rename("old", "new"); }), "Error: name taken\n");
  // Any other stop failure ends the rename with the stop's own text.
  Behave("vorn-lxc", "if [ \"$1\" = stop ]; then echo 'Error: busy' >&2; exit 1; fi\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.Rename("old", "new"); }), "Error: busy\n");
}

TEST_F(LxcTest, ConfigureOnlyAContainerWithoutAnEnabledSite) {
  // Even sites-enabled is absent at this point, and a missing directory counts as a plain no.
  EXPECT_FALSE(lxc_.is_configured("c1"));
  lxc_.Configure("c1");
  // The container is started before it is configured.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"/usr/sbin/vorn-lxc [start] [c1]", "/usr/sbin/vorn-lxc [config] [c1]"}));

  MakeSite("c2");
  EXPECT_TRUE(lxc_.is_configured("c2"));
  lxc_.Configure("c2");
  // The count stays at the two calls made for c1: a container that has its site is neither started
  // nor configured again.
  EXPECT_EQ(Calls().size(), 2u);

  Behave("vorn-lxc", "if [ \"$1\" = config ]; then echo 'Error: no network' >&2; exit 1; fi\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.Configure("c3"); }), "Error: no network\n");
  // A silent failure still raises. The empty text differs from "nothing raised", which ErrorOf
  // would give if no exception came.
  Behave("vorn-lxc", "exit 1\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.Configure("c3"); }), "");
}

TEST_F(LxcTest, ASiteThatCannotBeExaminedRaises) {
  // A name too long for a file name fails otherwise than "no such file".
  MakeSite("c1");
  // 300 characters exceed the usual 255-byte limit for one name. The site made above ensures that
  // the directory exists, so the lookup gets as far as the long name and does not end earlier with
  // a missing directory.
  std::string huge(300, 'x');
  EXPECT_NE(ErrorOf([&] { lxc_.is_configured(huge); }), "nothing raised");
  EXPECT_NE(ErrorOf([&] { lxc_.Configure(huge); }), "nothing raised");
  // Configure examines the site before it runs anything, so its failure leaves the container
  // untouched.
  EXPECT_TRUE(Calls().empty());
}

// Families, upgrades and packages

TEST_F(LxcTest, YumWinsWhenBothFamiliesArePresent) {
  Behave("lxc", Family(true, true));
  EXPECT_TRUE(lxc_.IsCentOS("c1"));
  EXPECT_TRUE(lxc_.IsDebian("c1"));
  EXPECT_EQ(lxc_.Upgrade("c1"), std::nullopt);
  // The first two tests come from the direct questions above. Upgrade adds only the yum test,
  // because a yes there settles the family without asking for apt.
  EXPECT_EQ(Calls(), (std::vector<std::string>{FamilyTest("yum"), FamilyTest("apt"), FamilyTest("yum"),
                                               "lxc [exec] [c1] [--] [yum] [clean] [all]",
                                               "lxc [exec] [c1] [--] [yum] [upgrade] [-y]"}));
}

TEST_F(LxcTest, AptUpgradeRunsUpdateThenFullUpgrade) {
  Behave("lxc", Family(false, true));
  EXPECT_EQ(lxc_.Upgrade("c1"), std::nullopt);
  // The yum question comes first and is answered no. The two dpkg options settle questions about
  // changed configuration files without a prompt, which an unattended upgrade could not answer.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         FamilyTest("yum"), FamilyTest("apt"), "lxc [exec] [c1] [--] [apt] [update]",
                         "lxc [exec] [c1] [--] [apt] [-o] [Dpkg::Options::=--force-confdef] [-o] "
                         "[Dpkg::Options::=--force-confold] [full-upgrade] [-y]"}));
}

TEST_F(LxcTest, UpgradeStopsAtTheFirstFailureAndReturnsIt) {
  // Behind "exec c1 --" the program is the fourth argument and its first own argument the fifth,
  // so only "yum clean" fails here.
  Behave("lxc", Family(true, false) + "if [ \"$4\" = yum ] && [ \"$5\" = clean ]; then echo 'yum: locked' >&2; exit 1; fi\n");
  std::optional<WrappedError> error = lxc_.Upgrade("c1");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Error(), "yum: locked\n");
  // The clean is the last call in the log, so the upgrade proper was not tried after it.
  EXPECT_EQ(Calls().back(), "lxc [exec] [c1] [--] [yum] [clean] [all]");

  // With the two -o pairs in front, "full-upgrade" is the ninth argument. The update before it has
  // no ninth argument and succeeds, so the error returned is the second step's.
  Behave("lxc", Family(false, true) + "if [ \"$9\" = full-upgrade ]; then echo 'E: broken' >&2; exit 100; fi\n");
  error = lxc_.Upgrade("c1");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Error(), "E: broken\n");
}

TEST_F(LxcTest, NeitherFamilyUpgradesAndInstallsNothing) {
  Behave("lxc", Family(false, false));
  EXPECT_EQ(lxc_.Upgrade("c1"), std::nullopt);
  lxc_.InstallPackage("c1", "frontdesk");
  lxc_.RemovePackage("c1", "frontdesk");
  for (const std::string& call : Calls()) EXPECT_TRUE(call.starts_with("lxc [exec] [c1] [--] [sh] [-c]")) << call;
  // Three operations with two family tests each make six calls, and none of them is a package
  // command.
  EXPECT_EQ(Calls().size(), 6u);
}

TEST_F(LxcTest, AFamilyTestThatFailsIsLoggedAndAnswersNo) {
  // Text on standard error marks a test that could not be carried out: it is logged with the
  // container's name, and the answer is no.
  Behave("lxc", "echo 'Error: Instance is not running' >&2; exit 1\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(lxc_.IsCentOS("c1"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.ends_with(" c1: Error: Instance is not running\n")) << log;
  // The trimmed answer must be exactly "1"; "11" merely contains it and counts as no.
  Behave("lxc", "echo 11\n");
  EXPECT_FALSE(lxc_.IsDebian("c1"));
}

TEST_F(LxcTest, AMissingDirectoryIsAPlainNoWithoutALogLine) {
  // A false directory test exits 1 with nothing on standard error. That is an ordinary answer, so
  // it must not fill the log.
  Behave("lxc", Family(false, true));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(lxc_.IsCentOS("c1"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LxcTest, PackagesUseTheFamilysManagerInsideTheContainer) {
  Behave("lxc", Family(true, false));
  lxc_.InstallPackage("c1", "frontdesk");
  lxc_.RemovePackage("c1", "frontdesk");
  Behave("lxc", Family(false, true));
  lxc_.InstallPackage("c1", "callvista");
  lxc_.RemovePackage("c1", "callvista");
  std::vector<std::string> packages;
  // Family tests go through the bare "lxc" and package commands through /usr/bin/lxc, so the
  // prefix picks out the latter. Both families' commands are in the one log.
  for (const std::string& call : Calls()) {
    if (call.starts_with("/usr/bin/lxc")) packages.push_back(call);
  }
  // Only the apt install carries the dpkg options. Whole lines are compared, so their order counts
  // too: confold comes first here, whereas the upgrade passes confdef first.
  EXPECT_EQ(packages, (std::vector<std::string>{
                          "/usr/bin/lxc [exec] [c1] [--] [/usr/bin/yum] [-y] [install] [frontdesk]",
                          "/usr/bin/lxc [exec] [c1] [--] [/usr/bin/yum] [-y] [remove] [frontdesk]",
                          "/usr/bin/lxc [exec] [c1] [--] [/usr/bin/apt-get] [-o] [Dpkg::Options::=--force-confold] "
                          "[-o] [Dpkg::Options::=--force-confdef] [-y] [install] [callvista]",
                          "/usr/bin/lxc [exec] [c1] [--] [/usr/bin/apt-get] [-y] [remove] [callvista]",
                      }));
}

TEST_F(LxcTest, InstallFailureRaisesStandardErrorRemovalOnlyTheStatus) {
  Behave("lxc", Family(false, true));
  // The package tool writes to both streams. Installing raises only the standard error part, and
  // removing reports just the status, 100, without either text.
  Behave("usr-lxc", "echo 'Reading package lists...'; echo 'E: Unable to locate package x' >&2; exit 100\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.InstallPackage("c1", "x"); }), "E: Unable to locate package x\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.RemovePackage("c1", "x"); }), "exit status 100");
}

TEST_F(LxcTest, PackageWorkIsLoggedInDebugMode) {
  Config debug{"test", true, false};
  Util util{debug, host_};
  LXC lxc{debug, util, host_};
  Behave("lxc", Family(true, false));
  Behave("usr-lxc", "echo 'Complete!'\n");
  ::testing::internal::CaptureStderr();
  lxc.InstallPackage("c1", "frontdesk");
  std::string log = ::testing::internal::GetCapturedStderr();
  // Debug mode logs both the command line and what the package tool printed.
  EXPECT_NE(log.find(" /usr/bin/lxc exec c1 -- /usr/bin/yum -y install frontdesk\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Complete!\n"), std::string::npos) << log;
}

// Probes

TEST_F(LxcTest, ProbesTrimTheirAnswers) {
  // Behind "exec c1 -- <program>" the fifth argument is the program's first, which tells the
  // probes apart. The answers carry blanks and extra newlines on purpose: "  42 " must still read
  // as 42.
  Behave("usr-lxc",
         "case \"$5\" in system-name) echo ' PBX One ';; /etc/vorn/serial) echo V42;;\n"
         "/etc/vorn/vorn-version) printf '5.2.1\\n\\n';; zarocore) printf '  42 \\n';;\n"
         "metric) echo 7;; esac\n");
  EXPECT_EQ(lxc_.SystemName("c1"), "PBX One");
  EXPECT_EQ(lxc_.SerialNumber("c1"), "V42");
  EXPECT_EQ(lxc_.VersionNumber("c1"), "5.2.1");
  EXPECT_EQ(lxc_.Extensions("c1"), 42);
  EXPECT_EQ(lxc_.GetMetric("c1", "wallboard-count"), 7);
  // The query travels as one argument. The mysql flags ask for batch output without column names,
  // so the count is all that gets printed.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "/usr/bin/lxc [exec] [c1] [--] [/usr/bin/orvil] [system-name]",
                         "/usr/bin/lxc [exec] [c1] [--] [/bin/cat] [/etc/vorn/serial]",
                         "/usr/bin/lxc [exec] [c1] [--] [/bin/cat] [/etc/vorn/vorn-version]",
                         "/usr/bin/lxc [exec] [c1] [--] [/usr/bin/mysql] [zarocore] [-BNe] "
                         "[select count(1) from zaro_extensions]",
                         "/usr/bin/lxc [exec] [c1] [--] [/usr/bin/orvil] [metric] [wallboard-count]",
                     }));
}

TEST_F(LxcTest, ProbesOfAStoppedContainerAnswerEmptyAndSilently) {
  // The probes neither raise nor log the tool's error. Text probes answer "" and number probes 0,
  // so a caller cannot tell a stopped container from a count of zero.
  Behave("usr-lxc", "echo 'Error: Instance is not running' >&2; exit 1\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(lxc_.SystemName("c1"), "");
  EXPECT_EQ(lxc_.SerialNumber("c1"), "");
  EXPECT_EQ(lxc_.VersionNumber("c1"), "");
  EXPECT_EQ(lxc_.Extensions("c1"), 0);
  EXPECT_EQ(lxc_.GetMetric("c1", "rooms"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LxcTest, NumberProbesGiveZeroForText) {
  // The program succeeds but prints text. The 1045 inside it must not be taken for the count.
  Behave("usr-lxc", "echo 'ERROR 1045: access denied'\n");
  EXPECT_EQ(lxc_.Extensions("c1"), 0);
  EXPECT_EQ(lxc_.GetMetric("c1", "desktop"), 0);
}

TEST_F(LxcTest, SetSystemNameStartsTheContainerAndRewordsItsFailure) {
  lxc_.SetSystemName("c1", "New Name");
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "/usr/sbin/vorn-lxc [start] [c1]",
                         "/usr/bin/lxc [exec] [c1] [--] [/usr/bin/orvil] [set-system-name] [New Name]"}));
  // The start still succeeds, so the failure is that of the renaming command. Its text is standard
  // error followed by standard output, with each "System" turned into "Customer".
  Behave("usr-lxc", "echo 'see log'; echo 'System name too long; System unchanged' >&2; exit 2\n");
  EXPECT_EQ(ErrorOf([&] { lxc_.SetSystemName("c1", "x"); }), "Customer name too long; Customer unchanged\nsee log\n");
}

TEST_F(LxcTest, CapacityFromTheStoragesTotalSpace) {
  // 53687091200 bytes are 50 GiB. The used space stands before the total and both are quoted, so
  // the right key has to be picked and its quotes taken off.
  Behave("usr-lxc", "printf 'info:\\n  description: \"\"\\n  driver: btrfs\\n  name: default\\n"
                    "  space used: \"1000\"\\n  total space: \"53687091200\"\\nused by: {}\\n'\n");
  EXPECT_EQ(lxc_.PhysicalDiskspace(), 53687091200);
  EXPECT_EQ(Calls(), std::vector<std::string>{"/usr/bin/lxc [storage] [info] [default] [--bytes]"});
}

TEST_F(LxcTest, CapacityOnZfsIsAvailablePlusUsed) {
  // With the zfs driver the total given here, 999, is ignored and the pool is asked instead.
  Behave("usr-lxc", "printf 'info:\\n  driver: zfs\\n  total space: \"999\"\\n'\n");
  // The property asked for is the sixth argument of "zfs get", so each query gets its own answer:
  // 3000 + 2000 = 5000, with the blanks around 2000 trimmed.
  Behave("zfs", "case \"$6\" in available) echo 3000;; used) echo ' 2000 ';; esac\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(lxc_.PhysicalDiskspace(), 5000);
  // The two figures are also printed to standard output, and the trailing space is part of the
  // expected line.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "avail=3000 used=2000 \n");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"/usr/bin/lxc [storage] [info] [default] [--bytes]",
                                               "/sbin/zfs [get] [-H] [-p] [-o] [value] [available] [default]",
                                               "/sbin/zfs [get] [-H] [-p] [-o] [value] [used] [default]"}));

  // A query that fails counts as 0, so the sum is 3000 + 0; when both fail it is 0.
  Behave("zfs", "case \"$6\" in available) echo 3000;; used) exit 1;; esac\n");
  EXPECT_EQ(lxc_.PhysicalDiskspace(), 3000);
  Behave("zfs", "exit 1\n");
  EXPECT_EQ(lxc_.PhysicalDiskspace(), 0);
}

TEST_F(LxcTest, UnknownCapacityIsZero) {
  // Neither a missing total nor a failing command raises: both give 0.
  Behave("usr-lxc", "printf 'info:\\n  driver: dir\\n'\n");
  EXPECT_EQ(lxc_.PhysicalDiskspace(), 0);
  Behave("usr-lxc", "echo 'Error: not found' >&2; exit 1\n");
  EXPECT_EQ(lxc_.PhysicalDiskspace(), 0);
}

// Phony mode

TEST_F(LxcTest, PhonyModeLeavesTheHostAlone) {
  // The third Config flag switches phony mode on.
  Config phony{"test", false, true};
  Util util{phony, host_};
  LXC lxc{phony, util, host_};
  Behave("lxc", "exit 1\n");
  Behave("usr-lxc", "echo '[]'\n");
  EXPECT_TRUE(lxc.Containers().empty());
  EXPECT_EQ(lxc.Container("c1").Name, "");
  // Phony answers are fixed values, and the calls that would change a container do nothing.
  EXPECT_EQ(lxc.IP4Address("c1"), "10.0.0.123");
  EXPECT_FALSE(lxc.IsRunning("c1"));
  lxc.Create("c1", "pbx", 10, 2, 1);
  lxc.SetResourceLimit("c1", 10, 2, 1);
  lxc.Start("c1");
  lxc.Stop("c1");
  lxc.Configure("c1");
  lxc.Rename("c1", "c2");
  lxc.Remove("c1");
  EXPECT_EQ(lxc.Upgrade("c1"), std::nullopt);
  EXPECT_EQ(lxc.SystemName("c1"), "V1234567");
  EXPECT_EQ(lxc.SerialNumber("c1"), "V1234567");
  EXPECT_EQ(lxc.VersionNumber("c1"), "5.1.x");
  EXPECT_EQ(lxc.Extensions("c1"), 0);
  EXPECT_EQ(lxc.GetMetric("c1", "rooms"), 0);
  lxc.SetSystemName("c1", "x");
  // 107374182400 bytes are 100 GiB.
  EXPECT_EQ(lxc.PhysicalDiskspace(), 107374182400);
  EXPECT_TRUE(Calls().empty());

  // Images and the family tests still run; the failing family test makes
  // package work a no-op.
  lxc.Images();
  ::testing::internal::CaptureStderr();
  lxc.InstallPackage("c1", "frontdesk");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"/usr/bin/lxc [image] [list] [--format] [json]", FamilyTest("yum"),
                                               FamilyTest("apt")}));
}

}  // namespace
}  // namespace kx::test
