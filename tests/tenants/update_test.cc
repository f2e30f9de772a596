// Changing a tenant in one task: what each kind of change does to the
// container's running state, the applications, the owner and the DID
// routes, what is refused before anything is queued, and what a failure at
// any host step leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/uuid.h"
#include "store/did_routes.h"
#include "store/users.h"
#include "support/eventually.h"
#include "support/raised.h"
#include "tenants/tenants_fixture.h"

namespace kx::test {
namespace {

// Drives tenant updates end to end against a simulated host and a real store, then compares both
// with what was asked. The constructor creates the tenant acme; a test takes the parameters from
// Unchanged, alters some fields and hands them to UpdateContainer, which queues a task that Drain
// waits for. Results are read from the simulator's recorded commands and state, the notifications,
// the stored events and the tables. Those records pile up across steps, so a test clears them
// after its setup and before the update it judges.
class UpdateTest : public TenantsTest {
 protected:
  // Creating acme itself runs host commands and sends notifications. Both records are cleared
  // here, so that a test which expects no calls, or an exact list of events, sees only its own
  // update.
  UpdateTest() {
    dial_plan_ = UseDialPlan();
    CreateContainerParams acme = Acme();
    acme.Apps = {{"extensions", -1}, {"frontdesk", 5}, {"callvista", 3}};
    id_ = Created(acme);
    sim_.ClearCalls();
    notifications_.Clear();
  }

  // An update that changes nothing: every field as stored.
  UpdateContainerParams Unchanged() {
    // Read from the store at the time of the call, so after one update the next call returns the
    // new values. Tests that run several cases call it anew for each one.
    Container stored = Stored(id_);
    auto [whitelist, services] = GetContainerWhitelist(db_, id_);
    // The requester is boss, while the owner stays whoever the store names, alice for a fresh
    // acme. Apps is filled in below, because it needs filtering.
    UpdateContainerParams params{.ID = id_,
                                 .Requester = owner_,
                                 .Owner = stored.reseller_id,
                                 .ResourcePlan = stored.resource_plan_id,
                                 .RemoteAddress = kRemote,
                                 .Name = stored.name,
                                 .SystemName = stored.system_name,
                                 .Diskspace = stored.diskspace,
                                 .Memory = stored.memory,
                                 .CPU = stored.cpu,
                                 .CompanyName = stored.company_name,
                                 .ContactName = stored.contact_name,
                                 .Phone = stored.phone_number,
                                 .Address = stored.contact_address,
                                 .Email = stored.email_address,
                                 .Notes = stored.notes,
                                 .Services = RequestedServices(services),
                                 .Whitelist = RequestedWhitelist(whitelist, services),
                                 .DIDRoutes = GetContainerDIDRouting(db_, id_)};
    // A removed application keeps its row with active set to false. Passing such a row on would
    // ask for the application to be installed again, and the update would no longer be one that
    // changes nothing.
    for (const auto& [key, app] : stored.apps) {
      if (app.active) params.Apps[key] = app.max;
    }
    return params;
  }

  // Runs the update to its end.
  void Update(const UpdateContainerParams& params) {
    // A refused update throws here, before Drain. Tests of refusals, and those that must look at
    // the store in mid-task, therefore call UpdateContainer themselves.
    tenants_.UpdateContainer(params);
    Drain();
  }

  // The stop is itself a life-cycle command with its own notifications, so both records are
  // cleared before the test goes on.
  void StopAcme() {
    tenants_.StopContainer(id_, owner_, kRemote);
    Drain();
    sim_.ClearCalls();
    notifications_.Clear();
  }

  // Written straight into the table. Both callers pass 12, 3 and 2, the same limits
  // ChangeEverything asks for, so the plan and the requested sizes agree.
  std::string AddPlan(const std::string& name, double diskspace, double memory, double cpu) {
    std::string id = CreateUUID();
    db_.begin([&](Tx& tx) {
      tx.exec("insert into resource_limits (uuid, name, description, diskspace, memory, cpu) values (?,?,'',?,?,?)",
              {id, name, diskspace, memory, cpu});
    });
    return id;
  }

  // A second tenant of alice's.
  std::string CreateBeta() {
    // Beta differs from acme's default parameters only in its name. Its creation leaves
    // notifications behind, which callers clear before their update.
    CreateContainerParams beta = Acme();
    beta.Name = "beta";
    return Created(beta);
  }

  // Every field changed: name, plan and limits, system name, contact data,
  // applications added, kept and removed, and the DID routes.
  UpdateContainerParams ChangeEverything(const std::string& plan) {
    // Owner, requester, services and whitelist keep the values from Unchanged; a test that wants
    // the tenant to change hands sets the owner itself.
    UpdateContainerParams params = Unchanged();
    params.Name = "acme2";
    params.ResourcePlan = plan;
    params.Diskspace = 12;
    params.Memory = 3;
    params.CPU = 2;
    params.SystemName = "Main";
    params.CompanyName = "Acme Two Ltd";
    params.Notes = "moved";
    // The map is replaced as a whole, and an application missing from it is removed. Against the
    // fixture's set, extensions goes from -1 to 50, frontdesk from 5 to 7, supervision is new and
    // callvista goes.
    params.Apps = {{"extensions", 50}, {"frontdesk", 7}, {"supervision", 2}};  // callvista left out
    params.DIDRoutes = {{"", "1555*", ""}};
    return params;
  }

  // An unknown name gives a null Json. The tests compare with Json() to prove that no container of
  // that name is left after a rename.
  Json HostContainer(const std::string& name) const { return sim_.State()["containers"].value(name, Json()); }
  std::vector<std::string> Packages(const std::string& name) const {
    return HostContainer(name).value("packages", std::vector<std::string>{});
  }
  // The container's life-cycle and limit commands since the last ClearCalls.
  std::vector<Args> LifecycleCalls() const {
    // Matching on the program alone keeps start, stop, rename and limit commands together in the
    // order they ran, and leaves out commands run inside the container through lxc.
    std::vector<Args> found;
    for (const Args& call : Calls()) {
      if (call[0] == "/usr/sbin/vorn-lxc") found.push_back(call);
    }
    return found;
  }

  // Keeps the order of StoredEvents; the caller that checks the last entry takes it for the one
  // its own update wrote.
  std::vector<StoredEvent> EventsOf(const std::string& type) {
    std::vector<StoredEvent> found;
    for (const StoredEvent& event : StoredEvents()) {
      if (event.type == type) found.push_back(event);
    }
    return found;
  }

  // Names the dial plan that UseDialPlan set up, so that a test can read its rows back after the
  // update.
  std::string dial_plan_;
  std::string id_;
};

// Runs its cases on one tenant, one after the other, and compares the exact life-cycle commands of
// each. Whatever an update does in between, the container must end in the state it began in.
TEST_F(UpdateTest, EachChangeStopsOrStartsTheContainerOnlyForAsLongAsItNeeds) {
  const Args kStop{"/usr/sbin/vorn-lxc", "stop", "acme"};
  const Args kStart{"/usr/sbin/vorn-lxc", "start", "acme"};
  // One command carries all the limits, so a change of memory alone still repeats the disk size.
  // Memory is given in MiB: 3 becomes 3 * 1024 = 3072MiB.
  auto limits = [](const char* hd, const char* mem) {
    return Args{"/usr/sbin/vorn-lxc", "res", "cfg", "acme", "--cpu", "1.0", "--hd", hd, "--mem", mem};
  };
  struct Case {
    const char* name;
    bool stopped_first;
    std::function<void(UpdateContainerParams&)> change;
    std::vector<Args> lifecycle;
  };
  // The order matters, as each case starts from what the last one stored. The disk case expects
  // 3072MiB only because the memory case ran before it. It also shows fractions being cut off:
  // 20.7 is sent as 20GiB and stored as 20.
  const std::vector<Case> cases{
      {"memory of a running tenant", false, [](UpdateContainerParams& p) { p.Memory = 3; },
       {limits("10GiB", "3072MiB")}},
      {"disk of a running tenant", false, [](UpdateContainerParams& p) { p.Diskspace = 20.7; },
       {kStop, limits("20GiB", "3072MiB"), kStart}},
      // Setting the name inside starts the container again, which it
      // tolerates.
      {"system name of a stopped tenant", true, [](UpdateContainerParams& p) { p.SystemName = "Head Office"; },
       {kStart, kStart, kStop}},
      {"nothing of a stopped tenant", true, [](UpdateContainerParams&) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stopped_first) StopAcme();
    // Taken after the optional stop and before the update, so it is Stopped or Running as the case
    // demands and can be compared again at the end.
    const std::string status = HostContainer("acme")["status"];
    UpdateContainerParams params = Unchanged();
    c.change(params);
    // Drops the commands of the previous case's restart, which would otherwise be counted as this
    // update's.
    sim_.ClearCalls();
    notifications_.Clear();
    Update(params);
    EXPECT_EQ(LifecycleCalls(), c.lifecycle);
    EXPECT_EQ(HostContainer("acme")["status"], status);
    EXPECT_EQ(notifications_.Events().back(), "container-updated");
    // A case that stopped the tenant starts it again, so that the next one finds it running
    // whatever it needs.
    if (!c.stopped_first) continue;
    tenants_.StartContainer(id_, owner_, kRemote);
    Drain();
  }
  Container stored = Stored(id_);
  EXPECT_EQ(stored.memory, 3);
  EXPECT_EQ(stored.diskspace, 20);
  EXPECT_EQ(stored.system_name, "Head Office");
  EXPECT_EQ(HostContainer("acme")["system_name"], "Head Office");
}

// Changes the owner, name, plan, limits, system name, applications and routes in one request, then
// follows the result through notifications, host, store and event log.
TEST_F(UpdateTest, AnUpdateThatChangesEverythingReachesEveryPart) {
  std::string plan = AddPlan("Gold", 12, 3, 2);
  std::string beta = CreateBeta();
  // Beta's 4930* does not stand in the way of the route +4930? asked for below, and it accounts
  // for one of the dial plan rows counted at the end.
  SetContainerDIDRoutes(db_, beta, {{beta, "4930*", ""}});
  SetSetting(db_, "did_routes_enabled", "1");
  notifications_.Clear();

  UpdateContainerParams params = ChangeEverything(plan);
  params.Requester = alice_;
  // A route naming another tenant still belongs to the one updated.
  params.DIDRoutes = {{id_, "1555*", ""}, {beta, "+4930?", ""}};
  // Acme belongs to alice, so naming boss here moves the tenant away from the very user who asks
  // for the update.
  params.Owner = owner_;
  Update(params);

  std::vector<std::string> events = notifications_.Events();
  ASSERT_EQ(events.front(), "updating-container");
  EXPECT_EQ(events.back(), "container-updated");
  const int64_t task_id = notifications_.First("updating-container").data.at("task_id");
  // The opening event already carries the new name, although the rename has not happened yet when
  // it is sent.
  const Json about{{"task_id", task_id}, {"uuid", id_}, {"name", "acme2"}};
  EXPECT_EQ(notifications_.First("updating-container").data, about);
  EXPECT_EQ(notifications_.First("container-updated").data, about);
  EXPECT_EQ(notifications_.First("container-app-installed").data, (Json{{"uuid", id_}, {"app", "supervision"}}));
  EXPECT_EQ(notifications_.First("container-app-removed").data, (Json{{"uuid", id_}, {"app", "callvista"}}));
  EXPECT_EQ(notifications_.First("container-owner-changed").data,
            (Json{{"uuid", id_}, {"name", "acme2"}, {"owner", owner_}, {"before", "alice"}, {"after", "boss"}}));
  EXPECT_EQ(notifications_.First("container-system-name-changed").data,
            (Json{{"uuid", id_}, {"name", "acme2"}, {"before", "V7654321"}, {"after", "Main"}}));
  EXPECT_EQ(notifications_.First("container-resource-plan-changed").data,
            (Json{{"uuid", id_}, {"name", "acme2"}, {"before", ""}, {"after", "Gold"}}));
  // Here the name field holds the old name, unlike the other change events, which say acme2.
  EXPECT_EQ(notifications_.First("container-renamed").data,
            (Json{{"uuid", id_}, {"name", "acme"}, {"before", "acme"}, {"after", "acme2"}}));
  // Alice hears of each step as the requester, even though the tenant belongs to boss by the end.
  for (const Notification& notification : notifications_.List()) EXPECT_EQ(notification.user, alice_);

  // The host.
  EXPECT_EQ(HostContainer("acme"), Json());
  Json host = HostContainer("acme2");
  EXPECT_EQ(host["status"], "Running");
  EXPECT_EQ(host["system_name"], "Main");
  EXPECT_EQ(host["disk"], "12GiB");
  EXPECT_EQ(host["memory"], "3072MiB");
  // Extensions is active in the store but has no package of its own, so only two are listed.
  EXPECT_EQ(Packages("acme2"), (std::vector<std::string>{"frontdesk", "supervision"}));
  EXPECT_EQ(host["upgrades"], 2);  // once at creation
  EXPECT_FALSE(std::filesystem::exists(dir_ / "etc/apache2/sites-enabled/container-acme.conf"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "etc/apache2/sites-enabled/container-acme2.conf"));

  // The store.
  Container stored = Stored(id_);
  EXPECT_EQ(stored.name, "acme2");
  EXPECT_EQ(stored.reseller_id, owner_);
  EXPECT_EQ(stored.resource_plan_id, plan);
  EXPECT_EQ(std::tie(stored.diskspace, stored.memory, stored.cpu), std::make_tuple(12.0, 3.0, 2.0));
  EXPECT_EQ(stored.system_name, "Main");
  EXPECT_EQ(stored.company_name, "Acme Two Ltd");
  EXPECT_EQ(stored.notes, "moved");
  EXPECT_EQ(stored.apps.at("extensions").max, 50);
  EXPECT_EQ(stored.apps.at("frontdesk").max, 7);
  EXPECT_TRUE(stored.apps.at("supervision").active);
  EXPECT_FALSE(stored.apps.at("callvista").active);
  DIDRoutes routes = GetContainerDIDRouting(db_, id_);
  ASSERT_EQ(routes.size(), 2u);
  // Covers the route that was sent with beta's id: it was stored under acme's.
  for (const DIDRoute& route : routes) EXPECT_EQ(route.UUID, id_);
  // Acme's two routes and beta's one make three rows.
  EXPECT_EQ(MariaDB::Get().DialPlan(dial_plan_).size(), 3u);

  // The event log, each by the requester from its address.
  for (const char* type : {"app-installed", "app-removed", "container-owner-changed", "container-system-name-changed",
                           "container-resource-plan-changed", "container-renamed"}) {
    // For app-installed the update adds one event, for supervision, to the five from the two
    // creations, which gives the 6 expected here.
    std::vector<StoredEvent> stored_events = EventsOf(type);
    // acme's creation installed three applications, beta's two.
    ASSERT_EQ(stored_events.size(), type == std::string("app-installed") ? 6u : 1u) << type;
    EXPECT_EQ(stored_events.back().user, alice_);
    EXPECT_EQ(stored_events.back().remote_address, kRemote);
  }
  EXPECT_EQ(EventsOf("container-renamed")[0].data,
            JSONEncode(Json{{"after", "acme2"}, {"before", "acme"}, {"name", "acme"}, {"uuid", id_}}));
  EXPECT_EQ(EventsOf("container-owner-changed")[0].data,
            JSONEncode(Json{{"after", "boss"}, {"before", "alice"}, {"name", "acme2"}, {"uuid", id_}}));
  EXPECT_TRUE(NotedContainerRenames(db_).empty());
}

// While LXD renames the container, the store notes the new name, for a scan
// after a sudden end of the daemon; the rename done, the note is gone.
TEST_F(UpdateTest, TheNewNameIsNotedWhileTheRenameIsUnderWay) {
  // Holds the rename command open, so that the test can read the store after the command was
  // issued and before it returned.
  sim_.Hang({"vorn-lxc", "rename"}, "acme", 3.0);
  UpdateContainerParams params = Unchanged();
  params.Name = "acme2";
  // Called directly because Update would drain the queue and return only when the rename is over.
  tenants_.UpdateContainer(params);
  const Args rename{"/usr/sbin/vorn-lxc", "rename", "acme", "acme2"};
  // The task runs in the background, so the test polls for the command and gives up after five
  // seconds. The assertion that follows then ends the test instead of checking a store the rename
  // never reached.
  Eventually([&] { return std::ranges::count(Calls(), rename) > 0; }, std::chrono::seconds(5));
  ASSERT_EQ(std::ranges::count(Calls(), rename), 1);
  // The note maps the tenant's id to its coming name, while the tenant's own row still holds the
  // old one.
  EXPECT_EQ(NotedContainerRenames(db_), (std::map<std::string, std::string>{{id_, "acme2"}}));
  EXPECT_EQ(Stored(id_).name, "acme");
  Drain();
  EXPECT_EQ(Stored(id_).name, "acme2");
  EXPECT_TRUE(NotedContainerRenames(db_).empty());
}

// Each case alters one thing in a valid request and expects UpdateContainer itself to throw with
// the exact text, with nothing sent, queued or changed.
TEST_F(UpdateTest, RefusalsQueueNothing) {
  // Beta supplies the conflicts: its name for the comparison that ignores case, and its route
  // 4930* for both an equal pattern and the number 49301 that the pattern covers.
  std::string beta = CreateBeta();
  SetContainerDIDRoutes(db_, beta, {{beta, "4930*", ""}});
  notifications_.Clear();
  struct Case {
    const char* name;
    std::function<void(UpdateContainerParams&)> change;
    std::string error;
  };
  // Values sit close to the limits where there is one: the name has 18 characters where fewer than
  // 18 are allowed, and memory is 0.25 where 0.5 is the least.
  const std::vector<Case> cases{
      {"18-character name", [](UpdateContainerParams& p) { p.Name = "abcdefghijklmnopq1"; },
       "Tenant name must be less than 18 characters long"},
      {"another tenant's name in other letters", [](UpdateContainerParams& p) { p.Name = "BETA"; },
       "Tenant name BETA is already taken"},
      {"performance alone", [](UpdateContainerParams& p) { p.Apps = {{"performance", 1}}; },
       "Performance requires Callvista to be installed."},
      {"prefix of 0 on an address", [](UpdateContainerParams& p) { p.Whitelist = {{"10.0.0.0/0", "", {"SSH"}}}; },
       "Invalid IP Address 10.0.0.0/0"},
      {"mapped IPv6 address",
       [](UpdateContainerParams& p) { p.Whitelist = {{"::ffff:198.51.100.7/128", "", {"SSH"}}}; },
       "Invalid IP Address ::ffff:198.51.100.7/128"},
      {"another tenant's route", [](UpdateContainerParams& p) { p.DIDRoutes = {{"", "4930*", ""}}; },
       "Duplicate DID Route pattern 4930*"},
      {"a number of another tenant's wildcard", [](UpdateContainerParams& p) { p.DIDRoutes = {{"", "49301", ""}}; },
       "DID Route pattern 49301 overlaps pattern 4930* of another tenant"},
      {"route repeated", [](UpdateContainerParams& p) { p.DIDRoutes = {{"", "1555", ""}, {"", "1555", ""}}; },
       "Duplicate DID Route pattern 1555"},
      {"route pattern", [](UpdateContainerParams& p) { p.DIDRoutes = {{"", "15'55", ""}}; },
       "DID Route pattern is invalid 15'55"},
      {"new service without port", [](UpdateContainerParams& p) { p.Services.push_back({"Custom", 0}); },
       "Whitelist service Custom is defined with port=0"},
      {"too little memory", [](UpdateContainerParams& p) { p.Memory = 0.25; },
       "Amount of memory must be at least 0.5GB"},
      {"unknown plan", [](UpdateContainerParams& p) { p.ResourcePlan = "no-such-plan"; }, "Resource plan invalid"},
  };
  const Snapshot before = Take();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateContainerParams params = Unchanged();
    c.change(params);
    EXPECT_EQ(ErrorOf([&] { tenants_.UpdateContainer(params); }), c.error);
    // Were a task queued in spite of the error, draining would let it run, and its notifications
    // and changes would show in the checks below.
    Drain();
    EXPECT_TRUE(notifications_.List().empty());
    EXPECT_EQ(Take(), before);
  }
  // Comes last because the setting is not put back, and its error could hide the ones the cases
  // expect. Even an update that changes nothing is refused without it.
  SetSetting(db_, "interface", "");
  EXPECT_EQ(ErrorOf([&] { tenants_.UpdateContainer(Unchanged()); }),
            "External Interface must be defined in Settings dialog");
}

// The call does not throw and the task does start, but it stops before any host command. Neither
// an error nor a completion is reported, so bob gets no word on whether the tenant exists.
TEST_F(UpdateTest, AnUpdateOfATenantTheRequesterMayNotSeeEndsSilently) {
  UpdateContainerParams params = Unchanged();
  params.Requester = bob_;
  params.Owner = bob_;
  params.Name = "stolen";
  const Snapshot before = Take();
  Update(params);
  EXPECT_EQ(notifications_.Events(), std::vector<std::string>{"updating-container"});
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(Take(), before);
}

// The routes are checked when the update is asked for and again when they
// are written: another tenant may take a pattern in between.
TEST_F(UpdateTest, ARouteTakenWhileTheUpdateWaitedFailsTheTaskAndIsNotStored) {
  std::string beta = CreateBeta();
  notifications_.Clear();
  std::mutex held;
  std::unique_lock hold(held);
  // The task blocks on the mutex the test holds, which keeps the update waiting behind it. The
  // lambda refers to locals of this test, so the mutex must be released and the queue drained
  // before the test returns.
  tasks_.Create("hold", "", [&](Task&) { std::lock_guard wait(held); })->Start();
  UpdateContainerParams params = Unchanged();
  params.Memory = 3;
  params.DIDRoutes = {{"", "1555*", ""}};
  tenants_.UpdateContainer(params);
  // The update has passed its first check by now, so beta taking the pattern here can only be
  // caught by the second.
  SetContainerDIDRoutes(db_, beta, {{beta, "1555*", ""}});
  hold.unlock();
  Drain();

  EXPECT_EQ(notifications_.Events(), (std::vector<std::string>{"updating-container", "error"}));
  EXPECT_EQ(notifications_.First("error").data.at("reason"), "Duplicate DID Route pattern 1555*");
  EXPECT_TRUE(GetContainerDIDRouting(db_, id_).empty());
  // The memory change in the same request is not applied either: the store keeps 2 and the host
  // 2048MiB.
  EXPECT_EQ(Stored(id_).memory, 2);
  EXPECT_EQ(HostContainer("acme")["memory"], "2048MiB");
}

// The same request is sent twice to a stopped tenant: first with a failing stop, to see the
// removal undone, then without the fault, to see it done.
TEST_F(UpdateTest, LeavingOutCallvistaRemovesItAndAFailureLaterBringsItBack) {
  StopAcme();
  UpdateContainerParams params = Unchanged();
  params.Apps.erase("callvista");
  // Set after StopAcme, whose own stop would otherwise use up the fault. It strikes once, so the
  // second update below needs no reset.
  sim_.Fail({"vorn-lxc", "stop"}, "acme", "Error: stop refused\n");
  Update(params);
  // The package goes from a running container, which is stopped again at
  // the end; that stop fails, so the removal is undone.
  EXPECT_EQ(notifications_.First("error").data.at("reason"), "Error: stop refused\n");
  EXPECT_EQ(Packages("acme"), (std::vector<std::string>{"frontdesk", "callvista"}));
  EXPECT_TRUE(Stored(id_).apps.at("callvista").active);
  EXPECT_EQ(Stored(id_).apps.at("callvista").max, 3);
  // The failed stop does not leave the tenant running: after the undo it is stopped, as before the
  // update.
  EXPECT_EQ(HostContainer("acme")["status"], "Stopped");

  notifications_.Clear();
  Update(params);
  EXPECT_EQ(notifications_.Events().back(), "container-updated");
  EXPECT_EQ(Packages("acme"), std::vector<std::string>{"frontdesk"});
  EXPECT_FALSE(Stored(id_).apps.at("callvista").active);
  // Removal only clears the active flag; the row and its maximum of 3 remain.
  EXPECT_EQ(Stored(id_).apps.at("callvista").max, 3);
  EXPECT_EQ(notifications_.First("container-app-removed").data, (Json{{"uuid", id_}, {"app", "callvista"}}));
  EXPECT_EQ(HostContainer("acme")["status"], "Stopped");
}


// Putting back a renamed tenant's site fails as the update's own reload
// did; the older undo steps still run, so the tenant runs again under its
// old name, and the error names both failures.
TEST_F(UpdateTest, ARenamedTenantRunsAgainEvenWhenItsSiteCannotBePutBack) {
  // Unlike the stop fault in the test above, this one must outlast its first hit, since the undo
  // reloads the web server too and has to fail the same way.
  sim_.Fail({"systemctl", "reload"}, "", "Job failed\n", 1, 0);
  UpdateContainerParams params = Unchanged();
  params.Name = "acme2";
  int64_t task_id = tenants_.UpdateContainer(params);
  Drain();
  EXPECT_EQ(notifications_.Events(), (std::vector<std::string>{"updating-container", "error", "error"}));
  EXPECT_EQ(notifications_.First("error").data.at("reason"), "Job failed\n");
  // The notification keeps the tool's text with its line break, while the outcome drops it and
  // appends the failure of the undo.
  EXPECT_EQ(tasks_.Outcome(task_id)->reason, "Job failed; undo failed: Job failed");
  EXPECT_EQ(HostContainer("acme2"), Json());
  EXPECT_EQ(HostContainer("acme")["status"], "Running");
  EXPECT_EQ(Stored(id_).name, "acme");
  // The site file is back under the old name although the reload after it failed.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "etc/apache2/sites-enabled/container-acme.conf"));
}

// A failure at each host step of an update that changes everything, one at
// a time: the requester hears the tool's own text, the undo steps run newest
// first, and the host, the sites, the rules and the store are as they were,
// but for what an update does not take back.
TEST_F(UpdateTest, AFailingStepLeavesTheTenantAsItWas) {
  const std::string plan = AddPlan("Gold", 12, 3, 2);
  // Built anew for each case, because a failed update still leaves some things changed in the
  // store.
  auto everything = [&] {
    UpdateContainerParams params = ChangeEverything(plan);
    params.Owner = bob_;
    return params;
  };
  const Args kStartAcme{"/usr/sbin/vorn-lxc", "start", "acme"};
  const Args kStopAcme2{"/usr/sbin/vorn-lxc", "stop", "acme2"};
  const Args kRenameBack{"/usr/sbin/vorn-lxc", "rename", "acme2", "acme"};
  // Addressed to acme2, since the limits are put back before the name is.
  const Args kOldLimits{"/usr/sbin/vorn-lxc", "res", "cfg", "acme2", "--cpu", "1.0",
                        "--hd", "10GiB", "--mem", "2048MiB"};
  const Args kHostname{"/bin/hostname", "-f"};
  const Args kReload{"/bin/systemctl", "reload", "apache2"};
  const Args kSaveRules{"/usr/bin/env", "iptables-save"};
  const Args kLoadRules{"/usr/bin/env", "iptables-restore"};
  // A command inside, run by the path LXC's package tools use or by name.
  auto in_acme2 = [](Args command, const std::string& lxc = "/usr/bin/lxc") {
    Args args{lxc, "exec", "acme2", "--"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  };
  // The undo steps' commands, newest first, once the step named has run.
  const std::vector<Args> kAfterRename{kHostname, kReload, kSaveRules, kLoadRules, kStartAcme};
  // Each list puts its own undo commands in front of those of the earlier steps: 5 after the
  // rename step, 7 here, 8 once the limits are set and 10 once supervision is installed. The stop
  // is issued even when acme2 was never started, as in the limits case.
  std::vector<Args> after_limits{kStopAcme2, kRenameBack};
  after_limits.insert(after_limits.end(), kAfterRename.begin(), kAfterRename.end());
  std::vector<Args> after_resize{kOldLimits};
  after_resize.insert(after_resize.end(), after_limits.begin(), after_limits.end());
  // Removing a package first asks inside the container whether yum is present, so undoing the
  // install takes two commands.
  std::vector<Args> after_install{in_acme2({"sh", "-c", "[ -d /etc/yum ] && echo 1"}, "lxc"),
                                  in_acme2({"/usr/bin/yum", "-y", "remove", "supervision"})};
  after_install.insert(after_install.end(), after_resize.begin(), after_resize.end());

  struct Case {
    const char* name;
    std::vector<std::string> fault;  // program and words, as the simulator matches them
    // The container is left empty for tools that work on the host as a whole, such as systemctl or
    // kamcmd.
    std::string container;
    Args failing;
    std::vector<Args> afterwards;
    bool named_inside = false;  // the PBX carries the new system name, which stays
    // The error's text: the tool's own, but for a failed removal, which
    // reports only how the command ended.
    std::string reason = "";
  };
  // The cases follow the order in which the update runs its steps. Nothing needs undoing after
  // state and stop, while a failed rename already has earlier steps to take back. The system name
  // case must stay ahead of the dial plan case: from there on the PBX keeps the name Main, and the
  // check for V7654321 would fail.
  const std::vector<Case> cases{
      {"state", {"lxc", "list"}, "acme", {"/usr/bin/lxc", "list", "--format", "json", "acme"}, {}},
      {"stop", {"vorn-lxc", "stop"}, "acme", {"/usr/sbin/vorn-lxc", "stop", "acme"}, {}},
      {"rename", {"vorn-lxc", "rename"}, "acme", {"/usr/sbin/vorn-lxc", "rename", "acme", "acme2"}, kAfterRename},
      {"limits",
       {"vorn-lxc", "res"},
       "acme2",
       {"/usr/sbin/vorn-lxc", "res", "cfg", "acme2", "--cpu", "2.0", "--hd", "12GiB", "--mem", "3072MiB"},
       after_limits},
      {"start", {"vorn-lxc", "start"}, "acme2", {"/usr/sbin/vorn-lxc", "start", "acme2"}, after_resize},
      {"system name",
       {"lxc", "set-system-name"},
       "acme2",
       in_acme2({"/usr/bin/orvil", "set-system-name", "Main"}),
       after_resize},
      {"dial plan", {"kamcmd", "dispatcher.reload"}, "", {"/usr/sbin/kamcmd", "dispatcher.reload"}, after_resize, true},
      {"reload", {"systemctl", "reload"}, "", kReload, after_resize, true},
      {"save rules", {"env", "iptables-save"}, "", kSaveRules, after_resize, true},
      // The firewall puts the rules it read back itself.
      {"load rules", {"env", "iptables-restore"}, "", kLoadRules, [&] {
         std::vector<Args> afterwards{kLoadRules};
         afterwards.insert(afterwards.end(), after_resize.begin(), after_resize.end());
         return afterwards;
       }(), true},
      {"upgrade", {"lxc", "yum", "upgrade"}, "acme2", in_acme2({"yum", "upgrade", "-y"}, "lxc"), after_resize, true},
      {"install",
       {"lxc", "install", "supervision"},
       "acme2",
       in_acme2({"/usr/bin/yum", "-y", "install", "supervision"}),
       after_resize,
       true},
      {"remove",
       {"lxc", "remove", "callvista"},
       "acme2",
       in_acme2({"/usr/bin/yum", "-y", "remove", "callvista"}),
       after_install,
       true,
       "exit status 1"},
  };

  // Taken once, after the plan was added. What failed updates leave behind builds up over the
  // cases, so the differences allowed below are evened out in each round.
  const Snapshot before = Take();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "Error: " + std::string(c.name) + " failed\n";
    // The fault has to strike only once, since the undo often repeats the command that failed,
    // such as the reload or the loading of the rules.
    sim_.Fail(c.fault, c.container, text);
    sim_.ClearCalls();
    notifications_.Clear();
    Update(everything());

    std::vector<Args> calls = Calls();
    // Guards the index below, which is unsigned and would wrap around if too few commands had run.
    ASSERT_GT(calls.size(), c.afterwards.size());
    // The failing command must stand directly before the undo commands. In the limits case 7 of
    // those follow, so it is the eighth from the end.
    EXPECT_EQ(calls[calls.size() - c.afterwards.size() - 1], c.failing);
    EXPECT_EQ(std::vector<Args>(calls.end() - static_cast<ptrdiff_t>(c.afterwards.size()), calls.end()),
              c.afterwards);
    // No change is announced by a failed update, not even in the remove case, where supervision
    // had already been installed.
    EXPECT_EQ(notifications_.Events(), (std::vector<std::string>{"updating-container", "error"}));
    EXPECT_EQ(notifications_.First("error").data.value("reason", ""), c.reason.empty() ? text : c.reason);

    Snapshot after = Take();
    // A reference into the copy: the edits below overwrite the permitted differences there, so
    // that the whole host can be compared at the end.
    Json& inside = after.host["containers"]["acme"];
    EXPECT_EQ(inside.value("system_name", ""), c.named_inside ? "Main" : "V7654321");
    inside["system_name"] = "V7654321";
    inside["upgrades"] = before.host["containers"]["acme"].at("upgrades");  // upgrades stay
    // An application the update enabled is disabled again; its row stays.
    std::erase_if(after.tables["container_apps"], [](const std::string& row) {
      return row.find("'supervision'|0|2|0") != std::string::npos;
    });
    // The routes stay; the access rules are written anew, under new ids.
    after.tables["did_routing"] = before.tables.at("did_routing");
    // Only the number of rows can be compared, as the ids differ. The old rows are then copied
    // over for the comparison of all tables.
    for (const char* table : {"container_whitelists", "whitelist_service_mappings"}) {
      EXPECT_EQ(after.tables[table].size(), before.tables.at(table).size()) << table;
      after.tables[table] = before.tables.at(table);
    }
    EXPECT_EQ(after.host, before.host);
    EXPECT_EQ(after.sites, before.sites);
    EXPECT_EQ(after.rules_file, before.rules_file);
    EXPECT_EQ(after.tables, before.tables);
  }
}

}  // namespace
}  // namespace kx::test
