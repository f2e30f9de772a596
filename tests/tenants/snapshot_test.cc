// A tenant's snapshots against the host simulator: the lifecycle, the
// refusals that change nothing, a failure at each step with its undo, the
// upgrade's way back and the schedule's retention.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "core/handler_pool.h"
#include "core/io_threads.h"
#include "store/events.h"
#include "support/eventually.h"
#include "support/raised.h"
#include "tenants/schedule.h"
#include "tenants/tenants_fixture.h"

namespace kx::test {
namespace {

// Runs a tenant's snapshot operations, the upgrade that protects itself with a snapshot, and the
// daily schedule against the host simulator. A request is checked at once and raises on bad input;
// what passes is queued as a task, so tests call Drain() before they compare commands,
// notifications and stored state. The fixture creates a running tenant and sets the export
// directory, and a test that changes this setting in a loop puts it back. The schedule tests hand
// in their own clock, which makes times and snapshot names predictable.
const Args kStopAcme{"/usr/sbin/vorn-lxc", "stop", "acme"};
const Args kStartAcme{"/usr/sbin/vorn-lxc", "start", "acme"};
// This reads without changing anything, so it is the one command that a refused request may have
// run.
const Args kListSnapshots{"/usr/bin/lxc", "query", "/1.0/instances/acme/snapshots?recursion=1"};

class SnapshotTest : public TenantsTest {
 protected:
  SnapshotTest() {
    id_ = Created(Acme());
    std::filesystem::create_directories(dir_ / "var/backups/kx");
    // The setting holds the path as the operator sees it, without the test's root directory. The
    // directory itself is made under dir_, and the export command gets that full path.
    SetSetting(db_, Tenants::kSnapshotDirectory, "/var/backups/kx");
    sim_.ClearCalls();
    notifications_.Clear();
  }

  // The snapshots' names as the simulator holds them, oldest first.
  std::vector<std::string> Held() const {
    std::vector<std::string> names;
    // The state is kept in a variable because, before C++23, a range-for over a member of a
    // temporary would walk destroyed data.
    Json state = sim_.State();
    for (const Json& snapshot : state["containers"]["acme"]["snapshots"]) names.push_back(snapshot["name"]);
    return names;
  }

  // Takes the named snapshot through its task and forgets what that ran.
  void Take(const std::string& snapshot) {
    // This Take hides the base fixture's Take(), which pictures the host and the tables. Tests
    // that need that one have to write TenantsTest::Take().
    tenants_.CreateSnapshot(id_, snapshot, owner_, kRemote);
    Drain();
    sim_.ClearCalls();
    notifications_.Clear();
  }

  Json OnHost() const { return sim_.State()["containers"]["acme"]; }

  std::string id_;
};

TEST_F(SnapshotTest, CreateListsTheSnapshotWithItsTimeAndSize) {
  int64_t task_id = tenants_.CreateSnapshot(id_, "before-change", alice_, kRemote);
  Drain();
  EXPECT_EQ(notifications_.Events(),
            (std::vector<std::string>{"pending-create-snapshot", "creating-snapshot", "snapshot-created"}));
  // The id returned to the requester is the one in the notification; the stored event below goes
  // without it.
  EXPECT_EQ(notifications_.First("snapshot-created").data,
            (Json{{"task_id", task_id}, {"uuid", id_}, {"name", "acme"}, {"snapshot", "before-change"}}));
  EXPECT_EQ(notifications_.First("snapshot-created").user, alice_);
  std::vector<StoredEvent> events = EventsOf("snapshot-created");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, JSONEncode(Json{{"name", "acme"}, {"snapshot", "before-change"}, {"uuid", id_}}));
  EXPECT_EQ(events[0].user, alice_);

  std::vector<lxc_snapshot> listed = tenants_.ListSnapshots(id_, alice_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, "before-change");
  // As LXD writes it: nanoseconds, without their trailing zeros.
  EXPECT_TRUE(std::regex_match(listed[0].CreatedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")))
      << listed[0].CreatedAt;
  EXPECT_EQ(listed[0].Size, 16384);
}

TEST_F(SnapshotTest, AnUnnamedSnapshotIsNamedByTheTime) {
  tenants_.CreateSnapshot(id_, "", owner_, kRemote);
  Drain();
  ASSERT_EQ(Held().size(), 1u);
  // Eight digits, a dash and six digits, as in 20240115-100000. There is no prefix, unlike the
  // "upgrade-" and "auto-" names of the snapshots taken by the program.
  EXPECT_TRUE(std::regex_match(Held()[0], std::regex(R"(\d{8}-\d{6})"))) << Held()[0];
}

TEST_F(SnapshotTest, RestoringARunningTenantStopsRestoresStartsAndReadsItAgain) {
  Take("clean");
  // The file and the version are changed after the snapshot and must go back with it.
  sim_.SetContainer("acme", "files", {{"/etc/vorn/later.conf", "written after\n"}});
  sim_.SetContainer("acme", "version", "5.9.9");
  sim_.SetContainer("acme", "ipv4", "10.99.0.77");

  int64_t task_id = tenants_.RestoreSnapshot(id_, "clean", owner_, kRemote);
  Drain();
  std::vector<Args> calls = Calls();
  // The slice below reaches up to the fifth call, so there must be that many. The later calls are
  // not compared; their effect shows in the stored values.
  ASSERT_GE(calls.size(), 5u);
  // After the listing and the check that it runs:
  EXPECT_EQ(std::vector<Args>(calls.begin() + 2, calls.begin() + 5),
            (std::vector<Args>{kStopAcme, {"/usr/bin/lxc", "restore", "acme", "clean"}, kStartAcme}));
  EXPECT_EQ(notifications_.Events(),
            (std::vector<std::string>{"pending-restore-snapshot", "restoring-snapshot", "snapshot-restored"}));
  EXPECT_EQ(notifications_.First("snapshot-restored").data,
            (Json{{"task_id", task_id}, {"uuid", id_}, {"name", "acme"}, {"snapshot", "clean"}}));
  Json acme = OnHost();
  EXPECT_EQ(acme["status"], "Running");
  EXPECT_FALSE(acme["files"].contains("/etc/vorn/later.conf"));
  Container stored = Stored(id_);
  EXPECT_EQ(stored.status, "running");
  EXPECT_EQ(stored.version_number, "5.2.1");
  // The edge follows the address the restarted container has.
  EXPECT_EQ(stored.ip4_address, "10.99.0.77");
  EXPECT_NE(ReadBinFile(dir_ / "etc/apache2/sites-available/container-acme.conf").find("\"http://10.99.0.77/\""),
            std::string::npos);
  EXPECT_NE(Kernel().find("--to-destination 10.99.0.77:22\n"), std::string::npos);
  EXPECT_EQ(EventsOf("snapshot-restored").size(), 1u);
}

TEST_F(SnapshotTest, RestoringAStoppedTenantLeavesItStopped) {
  Take("clean");
  tenants_.StopContainer(id_, owner_, kRemote);
  Drain();
  sim_.ClearCalls();
  tenants_.RestoreSnapshot(id_, "clean", owner_, kRemote);
  Drain();
  // No stop and no start appear here, and nothing is read from inside afterwards, since the
  // container is not running.
  EXPECT_EQ(Calls(), (std::vector<Args>{kListSnapshots,
                                        {"/usr/bin/lxc", "list", "--format", "json", "acme"},
                                        {"/usr/bin/lxc", "restore", "acme", "clean"}}));
  EXPECT_EQ(OnHost()["status"], "Stopped");
  EXPECT_EQ(Stored(id_).status, "stopped");
}

TEST_F(SnapshotTest, RemoveTakesOnlyTheNamedSnapshot) {
  Take("one");
  Take("two");
  tenants_.RemoveSnapshot(id_, "one", alice_, kRemote);
  Drain();
  // The name has to be given as tenant/snapshot; a bare "acme" would name the container itself.
  EXPECT_EQ(Calls(), (std::vector<Args>{kListSnapshots, {"/usr/bin/lxc", "delete", "acme/one"}}));
  EXPECT_EQ(notifications_.Events(),
            (std::vector<std::string>{"pending-remove-snapshot", "removing-snapshot", "snapshot-removed"}));
  EXPECT_EQ(Held(), (std::vector<std::string>{"two"}));
  EXPECT_EQ(EventsOf("snapshot-removed").size(), 1u);
}

TEST_F(SnapshotTest, ExportWritesTheFileAndTellsItsNameAndSize) {
  Take("clean");
  int64_t task_id = tenants_.ExportSnapshot(id_, "clean", alice_, kRemote);
  Drain();
  const std::string copy = "kx-snapshot-export-acme";
  const std::string file = dir_ / "var/backups/kx/acme-clean.tar.gz";
  // The snapshot is copied to a container of its own, the copy is exported, and the copy is then
  // deleted. The tenant is never stopped for it.
  EXPECT_EQ(Calls(), (std::vector<Args>{kListSnapshots,
                                        {"/usr/bin/lxc", "copy", "acme/clean", copy},
                                        {"/usr/bin/lxc", "export", copy, file, "--instance-only"},
                                        {"/usr/bin/lxc", "delete", copy}}));
  ASSERT_TRUE(std::filesystem::exists(file));
  // The reported path is the operator's, without the test's root. The size is read from the file,
  // so the test depends on no fixed number.
  Json result{{"file", "/var/backups/kx/acme-clean.tar.gz"},
              {"size", static_cast<int64_t>(std::filesystem::file_size(file))}};
  EXPECT_GT(result["size"].get<int64_t>(), 0);
  // The task's result holds the same file and size as the notification, for a requester who asks
  // for the outcome later.
  EXPECT_EQ(tasks_.Outcome(task_id)->result, result);
  Json told = notifications_.First("snapshot-exported").data;
  EXPECT_EQ(told["file"], result["file"]);
  EXPECT_EQ(told["size"], result["size"]);
  EXPECT_FALSE(sim_.State()["containers"].contains(copy));
  ASSERT_EQ(EventsOf("snapshot-exported").size(), 1u);
}

// Bad input is refused before anything is queued: no task, no command that
// changes the host, nothing stored.
TEST_F(SnapshotTest, BadRequestsAreRefusedAndChangeNothing) {
  // The snapshot must exist for the case of the taken name, and for the export cases to get past
  // the name to the directory.
  Take("clean");
  std::filesystem::create_directories(dir_ / "var/locked");
  ::chmod((dir_ / "var/locked").c_str(), 0500);
  std::filesystem::create_directories(dir_ / "var/backups/full");
  WriteFile(dir_ / "var/backups/full/acme-clean.tar.gz", "old");
  // The picture is taken after all the preparations, so a difference later can come from the
  // requests only.
  const Snapshot before = TenantsTest::Take();
  struct Case {
    const char* name;
    std::string directory;  // the export directory setting
    std::function<void()> request;
    std::string refusal;
  };
  auto export_clean = [&] { tenants_.ExportSnapshot(id_, "clean", owner_, kRemote); };
  const std::vector<Case> cases{
      {"unknown tenant", "/var/backups/kx", [&] { tenants_.CreateSnapshot(CreateUUID(), "x", owner_, kRemote); },
       "No such container"},
      {"another reseller's tenant", "/var/backups/kx", [&] { tenants_.CreateSnapshot(id_, "x", bob_, kRemote); },
       "No such container"},
      {"a path for a name", "/var/backups/kx", [&] { tenants_.CreateSnapshot(id_, "../x", owner_, kRemote); },
       "Invalid snapshot name ../x"},
      {"an option for a name", "/var/backups/kx", [&] { tenants_.RestoreSnapshot(id_, "-f", owner_, kRemote); },
       "Invalid snapshot name -f"},
      {"a name with a slash", "/var/backups/kx", [&] { tenants_.RemoveSnapshot(id_, "clean/x", owner_, kRemote); },
       "Invalid snapshot name clean/x"},
      {"a taken name", "/var/backups/kx", [&] { tenants_.CreateSnapshot(id_, "clean", owner_, kRemote); },
       "Snapshot clean already exists"},
      {"an unknown snapshot to restore", "/var/backups/kx",
       [&] { tenants_.RestoreSnapshot(id_, "nope", owner_, kRemote); }, "No such snapshot nope"},
      {"an unknown snapshot to remove", "/var/backups/kx",
       [&] { tenants_.RemoveSnapshot(id_, "nope", owner_, kRemote); }, "No such snapshot nope"},
      {"an unknown snapshot to export", "/var/backups/kx",
       [&] { tenants_.ExportSnapshot(id_, "nope", owner_, kRemote); }, "No such snapshot nope"},
      {"no export directory", "", export_clean, "Snapshot directory must be defined in Settings dialog"},
      {"a missing export directory", "/var/nowhere", export_clean, "Snapshot directory /var/nowhere does not exist"},
      {"an export directory that is a file", "/var/backups/full/acme-clean.tar.gz", export_clean,
       "Snapshot directory /var/backups/full/acme-clean.tar.gz does not exist"},
      {"an export file that exists", "/var/backups/full", export_clean,
       "Export file /var/backups/full/acme-clean.tar.gz already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSetting(db_, Tenants::kSnapshotDirectory, c.directory);
    sim_.ClearCalls();
    notifications_.Clear();
    // The refusal is raised by the call itself, before there is a task, and so reaches the
    // requester directly.
    EXPECT_EQ(ErrorOf(c.request), c.refusal);
    // Should a request have queued a task after all, this lets it run, so that its traces show up
    // in the checks below.
    Drain();
    EXPECT_TRUE(notifications_.List().empty());
    for (const Args& call : Calls()) EXPECT_EQ(call, kListSnapshots);
    // The setting is stored in the database, so it must have its first value again before the
    // tables are compared.
    SetSetting(db_, Tenants::kSnapshotDirectory, "/var/backups/kx");
    Snapshot after = TenantsTest::Take();
    EXPECT_EQ(after.host, before.host);
    EXPECT_EQ(after.tables, before.tables);
  }
  // Root may write regardless of the mode bits, so the refusal can be seen only under another
  // user.
  if (::geteuid() != 0) {
    SetSetting(db_, Tenants::kSnapshotDirectory, "/var/locked");
    EXPECT_EQ(ErrorOf(export_clean), "Snapshot directory /var/locked is not writable");
  }
  ::chmod((dir_ / "var/locked").c_str(), 0700);
}

struct StepFault {
  const char* name;
  std::vector<std::string> fault;  // as the simulator matches it
  std::vector<Args> undo;          // the commands after the failing one
};

// A failure at each host step: the requester hears LXD's text, the undo
// steps run, and the tenant is as it was (running, with its snapshots).
TEST_F(SnapshotTest, AFailingStepIsUndone) {
  Take("clean");
  const std::string copy = "kx-snapshot-export-acme";
  const std::string file = dir_ / "var/backups/kx/acme-clean.tar.gz";
  struct Case {
    StepFault step;
    std::function<void()> operation;
  };
  auto restore = [&] { tenants_.RestoreSnapshot(id_, "clean", owner_, kRemote); };
  auto exporting = [&] { tenants_.ExportSnapshot(id_, "clean", owner_, kRemote); };
  // What is undone depends on how far the operation got. A failed stop or copy has changed
  // nothing, a failed restore finds the tenant stopped and must start it, and a failed export
  // leaves the copy to be deleted.
  const std::vector<Case> cases{
      {{"create", {"lxc", "snapshot"}, {}}, [&] { tenants_.CreateSnapshot(id_, "new", owner_, kRemote); }},
      {{"remove", {"lxc", "delete"}, {}}, [&] { tenants_.RemoveSnapshot(id_, "clean", owner_, kRemote); }},
      {{"stop", {"vorn-lxc", "stop"}, {}}, restore},
      {{"restore", {"lxc", "restore"}, {kStartAcme}}, restore},
      {{"start", {"vorn-lxc", "start"}, {kStartAcme}}, restore},
      {{"copy", {"lxc", "copy"}, {}}, exporting},
      {{"export", {"lxc", "export"}, {{"/usr/bin/lxc", "delete", copy}}}, exporting},
      {{"delete the copy", {"lxc", "delete", copy}, {{"/usr/bin/lxc", "delete", copy}}}, exporting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step.name);
    const Snapshot before = TenantsTest::Take();
    // Each case has a text of its own, so a message left from an earlier case cannot pass for this
    // one.
    const std::string text = "Error: " + std::string(c.step.name) + " failed\n";
    // A fault has to be spent by its first match: for "start" and "delete the copy" the undo is
    // the failed command once more, and it must succeed for the host to be as before.
    sim_.Fail(c.step.fault, "", text);
    sim_.ClearCalls();
    notifications_.Clear();
    c.operation();
    Drain();
    EXPECT_EQ(notifications_.First("error").data.value("reason", ""), text);
    std::vector<Args> calls = Calls();
    ASSERT_GE(calls.size(), c.step.undo.size());
    // The undo is compared with the last calls. With an empty list this holds for any calls, and
    // the comparison of the host has to show that nothing changed.
    EXPECT_EQ(std::vector<Args>(calls.end() - static_cast<ptrdiff_t>(c.step.undo.size()), calls.end()), c.step.undo);
    Snapshot after = TenantsTest::Take();
    EXPECT_EQ(after.host, before.host);
    EXPECT_EQ(Stored(id_).status, "running");
    // This also covers the failed deletion of the copy, where the export had already been written:
    // a failed task leaves no file.
    EXPECT_FALSE(std::filesystem::exists(file));
    // A failed creation must not leave "new" behind, and a failed removal must not lose "clean".
    EXPECT_EQ(Held(), (std::vector<std::string>{"clean"}));
  }
}

// The upgrade's own fault table: its snapshot and the upgrade itself.
TEST_F(SnapshotTest, AFailingUpgradeGoesBackToItsSnapshot) {
  // The count is read rather than assumed, because the creation already upgrades the tenant once.
  const int upgrades = OnHost()["upgrades"];
  {
    SCOPED_TRACE("the snapshot fails: nothing is upgraded");
    sim_.Fail({"lxc", "snapshot"}, "acme", "Error: pool full\n");
    tenants_.UpgradeContainer(id_, owner_, kRemote, false);
    Drain();
    EXPECT_EQ(notifications_.First("error").data.value("reason", ""), "Error: pool full\n");
    // Commands inside the container go through "lxc exec", so without one no package was touched.
    for (const Args& call : Calls()) EXPECT_NE(call[1], "exec") << call[2];
    EXPECT_EQ(OnHost()["upgrades"], upgrades);
    EXPECT_TRUE(Held().empty());
  }
  {
    SCOPED_TRACE("the upgrade breaks half-way: the snapshot comes back");
    sim_.SetContainer("acme", "upgrade_breaks", "Error: package scriptlet failed\n");
    sim_.ClearCalls();
    notifications_.Clear();
    tenants_.UpgradeContainer(id_, owner_, kRemote, false);
    Drain();
    EXPECT_EQ(notifications_.Events(),
              (std::vector<std::string>{"container-upgrade-pending", "upgrading-container", "error"}));
    std::vector<Args> calls = Calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0][1], "snapshot");
    // The call reads lxc, snapshot, acme, name, which puts the generated name at index 3.
    const std::string snapshot = calls[0][3];
    EXPECT_TRUE(std::regex_match(snapshot, std::regex(R"(upgrade-\d{8}-\d{6})"))) << snapshot;
    // The stop is searched for because the upgrade's own commands lie between it and the snapshot,
    // and their number does not matter here.
    auto stop = std::find(calls.begin(), calls.end(), kStopAcme);
    ASSERT_NE(stop, calls.end());
    EXPECT_EQ(*(stop + 1), (Args{"/usr/bin/lxc", "restore", "acme", snapshot}));
    EXPECT_EQ(*(stop + 2), kStartAcme);
    // The snapshot is deleted last, after the restore and the start. Any earlier and there would
    // be nothing left to go back to.
    EXPECT_EQ(calls.back(), (Args{"/usr/bin/lxc", "delete", "acme/" + snapshot}));
    Json acme = OnHost();
    // The packages inside are those from before the upgrade.
    EXPECT_EQ(acme["upgrades"], upgrades);
    EXPECT_EQ(acme["status"], "Running");
    EXPECT_EQ(Stored(id_).status, "running");
    EXPECT_TRUE(Held().empty());
    EXPECT_EQ(EventsOf("container-upgrade-failed").size(), 1u);
  }
}

TEST_F(SnapshotTest, ASuccessfulUpgradeRemovesItsSnapshotUnlessKept) {
  tenants_.UpgradeContainer(id_, owner_, kRemote, false);
  Drain();
  EXPECT_TRUE(Held().empty());
  EXPECT_EQ(notifications_.Events().back(), "container-upgraded");
  // The last argument is now true, so the upgrade leaves its snapshot in place after succeeding.
  tenants_.UpgradeContainer(id_, owner_, kRemote, true);
  Drain();
  ASSERT_EQ(Held().size(), 1u);
  // rfind with position 0 tries the start of the string only, so this asks whether the name begins
  // with "upgrade-".
  EXPECT_EQ(Held()[0].rfind("upgrade-", 0), 0u);
}

TEST_F(SnapshotTest, TheScheduleKeepsItsCountAndNeverRemovesAHandMadeSnapshot) {
  std::time_t now = 1705312800;  // 2024-01-15 10:00:00 UTC
  // The clock captures now by reference, so adding to now moves the schedule's time without
  // waiting.
  SnapshotSchedule schedule(db_, tasks_, lxc_, apps_, [&] { return now; });
  EXPECT_EQ(schedule.Check(), 0u) << "no schedule set";
  SetSetting(db_, "snapshot_time", "03:30");
  SetSetting(db_, "snapshot_keep", "2");
  Take("by-hand");
  for (int day = 0; day < 4; ++day) {
    // At 10:00 the round set for 03:30 is already past, and it is still taken that day rather than
    // left for the next.
    EXPECT_EQ(schedule.Check(), 1u) << day;
    EXPECT_EQ(schedule.Check(), 0u) << "one round a day";
    Drain();
    now += 24 * 3600;
  }
  // Four rounds run, on 15 to 18 January, and two are kept, so those of the 15th and the 16th are
  // gone. The names carry the 10:00 at which the rounds ran, not the 03:30 of the setting.
  // "by-hand" is not counted among the two.
  EXPECT_EQ(Held(), (std::vector<std::string>{"by-hand", "auto-20240117-100000", "auto-20240118-100000"}));
  std::vector<std::string> events = notifications_.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "error"), 0);
}

TEST_F(SnapshotTest, TheScheduleWaitsForItsTimeOfDay) {
  std::time_t now = 1705312800;  // 10:00 UTC
  SnapshotSchedule schedule(db_, tasks_, lxc_, apps_, [&] { return now; });
  SetSetting(db_, "snapshot_time", "10:01");
  EXPECT_EQ(schedule.Check(), 0u);
  // Sixty seconds take the clock from 10:00 to exactly 10:01, so a round is due from its very
  // minute on.
  now += 60;
  EXPECT_EQ(schedule.Check(), 1u);
  Drain();  // the task uses the schedule
}

// The timer takes the day's round by itself, checking again and again until
// the round's time has come, and stops with the schedule.
TEST_F(SnapshotTest, TheTimerChecksAgainUntilTheRoundsTimeHasCome) {
  IoThreads threads(1);
  HandlerPool pool({.threads = 1});
  // The clock is atomic because the schedule reads it on another thread while the test moves it
  // forward.
  std::atomic<std::time_t> now = 1705312800;  // 10:00 UTC
  std::atomic<int> checks = 0;
  SetSetting(db_, "snapshot_time", "10:01");
  {
    // The inner block destroys the schedule before the pool and the threads that it runs on.
    SnapshotSchedule schedule(db_, tasks_, lxc_, apps_, [&] {
      ++checks;
      return now.load();
    });
    schedule.Start(threads.Context(), pool, std::chrono::milliseconds(10));
    // Three readings of the clock show that the timer sets itself again after a check that found
    // nothing to do.
    EXPECT_TRUE(Eventually([&] { return checks >= 3; }));
    Drain();
    EXPECT_TRUE(Held().empty());
    now += 60;
    EXPECT_TRUE(Eventually([&] { return Held().size() == 1; }, std::chrono::minutes(2), std::chrono::milliseconds(50)));
    Drain();  // the task uses the schedule
  }
  // One name is left although checks went on every 10 milliseconds, so the round was not taken
  // twice. It carries 10:01:00, the time the test's clock had reached.
  EXPECT_EQ(Held(), (std::vector<std::string>{"auto-20240115-100100"}));
}

// Stopping waits for the check on the pool, and no check comes after.
TEST_F(SnapshotTest, StoppingWaitsForTheCheckUnderWay) {
  IoThreads threads(1);
  HandlerPool pool({.threads = 1});
  std::atomic<bool> entered = false;
  std::atomic<bool> finished = false;
  std::atomic<int> checks = 0;
  // 23:59 is later than the clock's fixed 10:00, so no check ever starts a round and no task gets
  // in the way.
  SetSetting(db_, "snapshot_time", "23:59");
  {
    SnapshotSchedule schedule(db_, tasks_, lxc_, apps_, [&] {
      ++checks;
      // exchange returns the old value, so only the first check sleeps; later ones return at once.
      if (!entered.exchange(true)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
      }
      return std::time_t{1705312800};  // 10:00 UTC: before the round
    });
    schedule.Start(threads.Context(), pool, std::chrono::milliseconds(5));
    // The block may end only once a check is inside the clock, so that the schedule is destroyed
    // in the middle of it.
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  }
  // This is set after the 200 milliseconds of sleep, so it is true here only if the destructor
  // waited for the check.
  EXPECT_TRUE(finished);
  int stopped_at = checks;
  // 50 milliseconds are ten intervals of the timer, enough for a check that was still scheduled to
  // show itself in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(checks, stopped_at);
  EXPECT_TRUE(Held().empty());
}

}  // namespace
}  // namespace kx::test
