#include "tasks/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/handler_pool.h"
#include "core/io_threads.h"
#include "protocol/manager.h"
#include "support/eventually.h"
#include "support/fake_connection.h"
#include "support/metrics.h"

namespace kx::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Only there so that a broken queue fails the test instead of hanging it.
constexpr auto kDeadlock = 30s;

// Items added from any thread, in the order they came.
template <typename T>
class Recorded {
 public:
  void Add(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  // Waits until at least `count` items are in; all of them so far.
  std::vector<T> WaitFor(size_t count) {
    return WaitUntil([&](const std::vector<T>& items) { return items.size() >= count; });
  }
  // Waits until `done` holds for the items; all of them so far.
  std::vector<T> WaitUntil(const std::function<bool(const std::vector<T>&)>& done) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kDeadlock, [&] { return done(items_); });
    return items_;
  }
  std::vector<T> All() { return WaitFor(0); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

struct Notice {
  std::string event;
  std::string user_id;
  std::string payload;  // encoded, so the order of its members shows
};

// A task queue whose tasks write what they do into one journal, with a gate
// that holds a task running for as long as a test needs.
class Runner {
 public:
  explicit Runner(bool debug = false) : config_("test", debug, false) { tasks.Init(); }
  // The gate must open before the queue can wind down.
  ~Runner() { Open(); }

  // A task whose body only notes its name.
  std::shared_ptr<Task> Noting(const std::string& name, const std::string& requester = "alice",
                               const std::string& tenant = "") {
    return tasks.Create(name, requester, [this, name](Task&) { journal.Add(name); }, tenant);
  }

  // Starts a task "held" that stays running until Open; returns once it
  // runs.
  std::shared_ptr<Task> StartHeld(const std::string& requester = "alice", const std::string& tenant = "") {
    auto held = tasks.Create(
        "held", requester,
        [this](Task&) {
          journal.Add("held");
          gate_.wait_for(kDeadlock);
        },
        tenant);
    held->Start();
    journal.WaitFor(1);
    return held;
  }

  void Open() {
    std::call_once(opened_, [&] { open_.set_value(); });
  }

  // Queues a last task of the daemon's own and waits until it has run: it
  // is on no tenant, so by then every task created before it has run or
  // left the queue, undo steps included.
  std::vector<std::string> Settle() {
    Noting("last", "")->Start();
    return journal.WaitUntil([](const std::vector<std::string>& lines) {
      return std::find(lines.begin(), lines.end(), "last") != lines.end();
    });
  }

  Recorded<std::string> journal;
  Recorded<Notice> notices;

 private:
  const Config config_;
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  std::once_flag opened_;

 public:
  // Last, so that it stops before what its tasks write into goes away.
  Tasks tasks{config_, [this](std::string_view event, const std::string& user_id, const Json& payload) {
                notices.Add({std::string(event), user_id, JSONEncode(payload)});
              }};
};

TEST(Tasks, WaitingTasksRunInCreationOrderNotStartOrder) {
  Runner run;
  auto a = run.Noting("A");
  auto b = run.Noting("B");
  EXPECT_EQ(a->ID(), 1);
  EXPECT_EQ(b->ID(), 2);

  run.StartHeld();
  b->Start();
  a->Start();
  EXPECT_THAT(run.journal.All(), ElementsAre("held")) << "nothing may start beside a running task";
  run.Open();
  EXPECT_THAT(run.journal.WaitFor(3), ElementsAre("held", "A", "B"));
}

// Each requester's tasks keep their order, and the requesters take turns,
// so bob's one task waits for one of alice's at most.
TEST(Tasks, RequestersTakeTurnsAndEachKeepsItsOwnOrder) {
  Runner run;
  run.StartHeld("carol");
  for (std::string name : {"A1", "A2", "A3"}) run.Noting(name, "alice", "t-" + name)->Start();
  for (std::string name : {"B1", "B2"}) run.Noting(name, "bob", "t-" + name)->Start();
  run.Noting("C1", "carol", "t-C1")->Start();
  run.Open();
  EXPECT_THAT(run.journal.WaitFor(7), ElementsAre("held", "A1", "B1", "C1", "A2", "B2", "A3"));
}

// Turns never reorder the tasks on one tenant, and a task on no tenant (the
// scan) runs after everything queued before it but holds up nothing after.
TEST(Tasks, TasksOnOneTenantAndTasksOnNoneKeepTheirPlace) {
  Runner run;
  run.StartHeld("carol");
  run.Noting("alice on t9", "alice", "t9")->Start();
  run.Noting("alice on t1", "alice", "t1")->Start();
  run.Noting("bob on t1", "bob", "t1")->Start();
  run.Noting("daemon on none", "")->Start();
  run.Noting("carol on t3", "carol", "t3")->Start();
  run.Open();
  EXPECT_THAT(run.journal.WaitFor(6), ElementsAre("held", "alice on t9", "carol on t3", "alice on t1", "bob on t1",
                                                  "daemon on none"));
}

TEST(Tasks, CountsWaitingRunningAndEndedTasksByNameAndOutcome) {
  Runner run;
  const MetricFamilies figures = run.tasks.Metrics();
  const MetricFamily& queued = FamilyNamed(figures, "kx_tasks_queued");
  const MetricFamily& running = FamilyNamed(figures, "kx_tasks_running");
  const MetricFamily& ended = FamilyNamed(figures, "kx_tasks_ended_total");
  const MetricFamily& duration = FamilyNamed(figures, "kx_task_duration_seconds");
  run.StartHeld();
  EXPECT_EQ(running.Value(), 1);
  run.Noting("A", "alice", "t1")->Start();
  auto cancelled = run.Noting("B", "alice", "t2");
  cancelled->Start();
  run.tasks
      .Create("broken", "bob",
              [](Task& task) {
                task.Undo([] { throw std::runtime_error("undo failed too"); });
                throw std::runtime_error("boom");
              })
      ->Start();
  EXPECT_EQ(queued.Value(), 3);
  run.tasks.Cancel(cancelled->ID(), "alice");
  EXPECT_EQ(queued.Value(), 2);
  run.Open();
  run.Settle();

  EXPECT_TRUE(Eventually([&] { return running.Value() == 0 && ended.Value({"last", "done"}) == 1; }));
  EXPECT_EQ(queued.Value(), 0);
  EXPECT_EQ(ended.Value({"held", "done"}), 1);
  EXPECT_EQ(ended.Value({"A", "done"}), 1);
  EXPECT_EQ(ended.Value({"B", "cancelled"}), 1);
  EXPECT_EQ(ended.Value({"broken", "failed"}), 1);
  EXPECT_EQ(ended.Value({"broken", "done"}), 0);
  // Only tasks that ran have a duration.
  EXPECT_EQ(duration.Value({"broken"}), 1);
  EXPECT_EQ(duration.Value({"A"}), 1);
  EXPECT_EQ(duration.Value({"B"}), 0);
}

TEST(Tasks, AnnounceRunsOnceTheTaskIsQueuedAndBeforeItRuns) {
  Runner run;
  auto task = run.Noting("A");
  EXPECT_EQ(task->Start([&] {
    EXPECT_EQ(run.tasks.Outcome(task->ID())->state, "queued");
    run.journal.Add("announced");
  }),
            task->ID());
  EXPECT_THAT(run.journal.WaitFor(2), ElementsAre("announced", "A"));
}

// A user may have kMaxWaiting tasks waiting; the next is refused, announces
// nothing and has no outcome, while other users and the daemon still queue.
// A task that leaves the queue (it runs, or is cancelled) makes room again.
TEST(Tasks, AUserWithTooManyTasksWaitingIsRefusedAndNobodyElse) {
  Runner run;
  run.StartHeld("alice");
  std::vector<int64_t> waiting;
  for (size_t i = 0; i < Tasks::kMaxWaiting; ++i) {
    waiting.push_back(run.Noting("alice " + std::to_string(i), "alice", "t" + std::to_string(i))->Start());
  }
  auto refused = run.Noting("one too many", "alice", "t-more");
  bool announced = false;
  try {
    refused->Start([&] { announced = true; });
    ADD_FAILURE() << "queued past the bound";
  } catch (const WrappedError& error) {
    EXPECT_EQ(error.Error(), Tasks::kTooManyWaiting);
  }
  EXPECT_FALSE(announced);
  EXPECT_FALSE(run.tasks.Outcome(refused->ID()));
  EXPECT_THROW(run.Noting("joining does not count", "alice", "t-more")->StartOrJoin(), WrappedError);

  run.Noting("bob", "bob")->Start();
  for (size_t i = 0; i <= Tasks::kMaxWaiting; ++i) run.Noting("daemon", "")->Start();

  run.tasks.Cancel(waiting.front(), "alice");
  run.Noting("alice after a cancel", "alice", "t-after")->Start();
  EXPECT_THROW(run.Noting("alice once more", "alice", "t-again")->Start(), WrappedError);

  run.Open();
  std::vector<std::string> journal = run.Settle();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "bob"), 1);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "daemon"), static_cast<int>(Tasks::kMaxWaiting) + 1);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "alice after a cancel"), 1);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "one too many"), 0);
  // With the queue empty again, alice queues as before.
  run.Noting("alice later", "alice", "t-later")->Start();
}

// A repeat of the newest task waiting on a tenant, by the same requester, is
// that task: it runs once, and the repeat announces nothing. Anything that
// would do something else is queued.
TEST(Tasks, ARepeatOfTheNewestWaitingTaskOnItsTenantJoinsIt) {
  struct Case {
    std::string title;
    std::vector<std::string> before;  // name:requester of the tasks waiting on tenant t1, oldest first
    std::string repeat;               // name:requester
    bool joins;
  };
  for (const Case& c : std::vector<Case>{
           {"the same task", {"start:alice"}, "start:alice", true},
           {"another requester's", {"start:bob"}, "start:alice", false},
           {"another action", {"start:alice"}, "stop:alice", false},
           {"an older one, a different one newer", {"start:alice", "stop:alice"}, "start:alice", false},
           {"the newest of several", {"stop:alice", "start:alice"}, "start:alice", true},
           {"nothing waiting", {}, "start:alice", false},
       }) {
    SCOPED_TRACE(c.title);
    Runner run;
    run.StartHeld("carol");
    std::vector<int64_t> ids;
    for (const std::string& entry : c.before) {
      std::string name = entry.substr(0, entry.find(':')), requester = entry.substr(entry.find(':') + 1);
      ids.push_back(run.tasks.Create(name, requester, [&run](Task&) { run.journal.Add("before"); }, "t1")->Start());
    }
    std::string name = c.repeat.substr(0, c.repeat.find(':')), requester = c.repeat.substr(c.repeat.find(':') + 1);
    auto repeat = run.tasks.Create(name, requester, [&run](Task&) { run.journal.Add("the repeat"); }, "t1");
    bool announced = false;
    int64_t id = repeat->StartOrJoin([&] { announced = true; });
    if (c.joins) {
      EXPECT_EQ(id, ids.back());
      EXPECT_FALSE(announced);
      EXPECT_FALSE(run.tasks.Outcome(repeat->ID()));
    } else {
      EXPECT_EQ(id, repeat->ID());
      EXPECT_TRUE(announced);
    }
    run.Open();
    std::vector<std::string> journal = run.Settle();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "the repeat"), c.joins ? 0 : 1);
    EXPECT_EQ(journal.size(), c.before.size() + (c.joins ? 0 : 1) + 2);
  }
}

TEST(Tasks, ARunningTaskATaskOnNoTenantAndStartAreNeverJoined) {
  Runner run;
  auto running = run.StartHeld("alice", "t1");
  EXPECT_NE(run.Noting("held", "alice", "t1")->StartOrJoin(), running->ID());
  auto first = run.Noting("update", "alice", "t1")->Start();
  EXPECT_NE(run.Noting("update", "alice", "t1")->Start(), first);
  auto host_wide = run.Noting("scan", "")->Start();
  EXPECT_NE(run.Noting("scan", "")->StartOrJoin(), host_wide);
  run.Open();
  std::vector<std::string> journal = run.Settle();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "held"), 2);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "update"), 2);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "scan"), 2);
}

TEST(Tasks, WithNothingRunningAStartedTaskRunsAtOnce) {
  Runner run;
  run.Noting("A")->Start();
  EXPECT_THAT(run.journal.WaitFor(1), ElementsAre("A"));
}

TEST(Tasks, IdsCountFromOnePerTasksObject) {
  Runner first;
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(first.Noting("t")->ID());
  EXPECT_THAT(ids, ElementsAre(1, 2, 3));

  // A restarted daemon builds a new Tasks, which counts again from 1.
  Runner second;
  EXPECT_EQ(second.Noting("t")->ID(), 1);
}

TEST(Tasks, CancelRemovesOnlyTheCallersOwnWaitingTask) {
  enum Target { kRunning, kWaiting, kUnknown };
  struct Case {
    std::string title;
    Target target;
    std::string user;
    bool waiting_runs;
  };
  for (const Case& c : std::vector<Case>{
           {"the running task", kRunning, "alice", true},
           {"another user's task", kWaiting, "bob", true},
           {"an unknown id", kUnknown, "alice", true},
           {"an own waiting task", kWaiting, "alice", false},
       }) {
    SCOPED_TRACE(c.title);
    Runner run;
    auto held = run.StartHeld("alice");
    auto waiting = run.Noting("waiting", "alice");
    waiting->Start();

    int64_t id = c.target == kRunning ? held->ID() : c.target == kWaiting ? waiting->ID() : 999;
    run.tasks.Cancel(id, c.user);
    // Had the cancel let go of the running task, the waiting one would start
    // as soon as the loop took the next item.
    run.Noting("probe")->Start();
    EXPECT_THAT(run.journal.All(), ElementsAre("held"));

    run.Open();
    std::vector<std::string> expected = {"held", "probe", "last"};
    if (c.waiting_runs) expected.insert(expected.begin() + 1, "waiting");
    EXPECT_THAT(run.Settle(), ElementsAreArray(expected));
  }
}

TEST(Tasks, EachStartedTaskHasAnOutcomeFromQueuedToDoneFailedOrCancelled) {
  Runner run;
  auto state = [&](const std::shared_ptr<Task>& task) {
    std::optional<TaskOutcome> outcome = run.tasks.Outcome(task->ID());
    return outcome ? outcome->state + (outcome->reason.empty() ? "" : ": " + outcome->reason) : "none";
  };
  auto held = run.StartHeld("alice");
  auto fails = run.tasks.Create("fails", "bob", [](Task&) { throw NewError("Error: the disk is full"); });
  auto succeeds = run.Noting("succeeds");
  auto cancelled = run.Noting("cancelled");
  auto never_started = run.Noting("never started");
  for (const auto& task : {fails, succeeds, cancelled}) task->Start();
  run.tasks.Cancel(cancelled->ID(), "alice");
  EXPECT_EQ(state(held), "running");
  EXPECT_EQ(state(fails), "queued");
  run.Open();
  run.Settle();

  EXPECT_EQ(state(held), "done");
  EXPECT_EQ(state(fails), "failed: Error: the disk is full");
  EXPECT_EQ(state(succeeds), "done");
  EXPECT_EQ(state(cancelled), "failed: Cancelled");
  EXPECT_EQ(state(never_started), "none");
  std::optional<TaskOutcome> outcome = run.tasks.Outcome(fails->ID());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->name, "fails");
  EXPECT_EQ(outcome->requester, "bob");
}

TEST(Tasks, FailedTasksRunEveryUndoStepNewestFirstAndTellTheRequester) {
  struct Case {
    std::string title;
    bool body_fails;
    std::set<std::string> failing_steps;  // which undo steps raise
    std::vector<std::string> journal;
    std::vector<std::string> payloads;
    std::vector<std::string> log_lines;
    std::string outcome;
  };
  const std::string body_error = R"({"task_id":1,"reason":"disk full"})";
  const std::string reverting = "Reverting task deploy due to error: disk full\n";
  const std::vector<std::string> every_step{"body", "S3", "S2", "S1", "last"};
  for (const Case& c : std::vector<Case>{
           {"success", false, {}, {"body", "last"}, {}, {"Task deploy completed\n"}, "done"},
           {"body raises", true, {}, every_step, {body_error}, {reverting}, "failed: disk full"},
           {"a middle step raises",
            true,
            {"S2"},
            every_step,
            {body_error, R"({"task_id":1,"reason":"cannot undo S2"})"},
            {reverting, "Error while reverting task deploy: cannot undo S2\n"},
            "failed: disk full; undo failed: cannot undo S2"},
           {"the newest and the oldest steps raise",
            true,
            {"S3", "S1"},
            every_step,
            {body_error, R"({"task_id":1,"reason":"cannot undo S3"})", R"({"task_id":1,"reason":"cannot undo S1"})"},
            {reverting, "Error while reverting task deploy: cannot undo S3\n",
             "Error while reverting task deploy: cannot undo S1\n"},
            "failed: disk full; undo failed: cannot undo S3; undo failed: cannot undo S1"},
       }) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> journal;
    std::vector<Notice> notices;
    std::optional<TaskOutcome> outcome;
    ::testing::internal::CaptureStderr();
    {
      Runner run(/*debug=*/true);
      std::shared_ptr<Task> task = run.tasks.Create("deploy", "alice", [&](Task& task) {
        run.journal.Add("body");
        for (std::string step : {"S1", "S2", "S3"}) {
          task.Undo([&run, &c, step] {
            run.journal.Add(step);
            if (c.failing_steps.count(step)) throw std::runtime_error("cannot undo " + step);
          });
        }
        if (c.body_fails) throw NewError("disk full");
      });
      task->Start();
      // The queue goes on after a failure.
      journal = run.Settle();
      notices = run.notices.All();
      outcome = run.tasks.Outcome(task->ID());
    }
    std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_THAT(journal, ElementsAreArray(c.journal));
    std::vector<std::string> payloads;
    for (const Notice& notice : notices) {
      EXPECT_EQ(notice.event, "error");
      EXPECT_EQ(notice.user_id, "alice");
      payloads.push_back(notice.payload);
    }
    EXPECT_THAT(payloads, ElementsAreArray(c.payloads));
    for (const std::string& line : c.log_lines) EXPECT_THAT(log, HasSubstr(line));
    if (!c.body_fails) {
      EXPECT_THAT(log, Not(HasSubstr("Reverting")));
    }
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->reason.empty() ? outcome->state : outcome->state + ": " + outcome->reason, c.outcome);
  }
}

TEST(Tasks, ADebugOffQueueLogsNothing) {
  ::testing::internal::CaptureStderr();
  {
    Runner run;
    run.tasks.Create("deploy", "alice", [](Task&) { throw NewError("disk full"); })->Start();
    run.Settle();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Wired to the manager as in the daemon: a failing task of the daemon's own
// (no requester) reaches the logged-in system owners only, a user's failing
// task reaches that user too, and nobody who is not logged in hears either.
TEST(Tasks, FailureNoticesReachTheRequesterAndTheSystemOwnersThroughTheManager) {
  class OwnerAndReseller : public NoAccounts {
   public:
    Login LoginSession(const std::string& session_id, const std::string&) override {
      if (session_id == "owner-session") return {true, session_id, "owner", true};
      if (session_id == "reseller-session") return {true, session_id, "reseller", false};
      return {};
    }
  };
  Config config("test", false, false);
  OwnerAndReseller accounts;
  IoThreads threads;
  HandlerPool pool;
  Manager manager(config, accounts, threads, pool);
  Manager::Handlers handlers;
  handlers["resume"] = [](Request& request) {
    std::string session;
    JsonReader(ParseJson(request.Message()))("session", session);
    request.AuthenticateSession(session) ? request.ReplyWithSuccess() : request.ReplyWithRejection();
  };
  manager.Init(std::move(handlers));

  auto connect = [&](const std::string& session) {
    auto connection = std::make_shared<FakeConnection>();
    manager.AddConnection(connection);
    if (!session.empty()) {
      manager.ProcessMessage(connection, JSONEncode({{"action", "resume"}, {"session", session}}));
      EXPECT_EQ(connection->Message(1)["status"], "success");
    }
    connection->WaitForMessages(1);
    return connection;
  };
  auto owner = connect("owner-session");
  auto reseller = connect("reseller-session");
  auto anonymous = connect("");

  Tasks tasks(config, [&manager](std::string_view event, const std::string& user_id, const Json& payload) {
    manager.NotifyUserAndSystemOwners(event, user_id, payload);
  });
  tasks.Init();
  tasks.Create("scan-containers", "", [](Task&) { throw NewError("lxc list failed"); })->Start();
  tasks.Create("start-container", "reseller", [](Task&) { throw NewError("container not found"); })->Start();

  const std::string scan_failed = R"({"data":{"task_id":1,"reason":"lxc list failed"},"event":"error"})";
  const std::string start_failed = R"({"data":{"task_id":2,"reason":"container not found"},"event":"error"})";
  auto to_owner = owner->WaitForMessages(4);
  EXPECT_THAT(std::vector(to_owner.begin() + 2, to_owner.end()), ElementsAre(scan_failed, start_failed));
  // The scan's notice was handed out in full before the second was posted.
  auto to_reseller = reseller->WaitForMessages(3);
  EXPECT_THAT(std::vector(to_reseller.begin() + 2, to_reseller.end()), ElementsAre(start_failed));
  EXPECT_EQ(anonymous->Sent().size(), 1u) << "only the version message";
}

TEST(Tasks, ManyThreadsCreatingAndStartingTasksRunEachOnceAndOneAtATime) {
  constexpr int kThreads = 8;
  constexpr int kTasksEach = 25;
  constexpr int kTotal = kThreads * kTasksEach;
  Runner run;
  std::atomic<int> in_flight = 0;
  std::atomic<int> most_in_flight = 0;
  std::vector<std::atomic<int>> runs(kTotal + 1);
  std::vector<std::vector<int64_t>> ids(kThreads);

  std::latch ready(kThreads);
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&, t] {
      ready.arrive_and_wait();
      for (int i = 0; i < kTasksEach; ++i) {
        // A requester each, as one user may have only so many waiting.
        std::string requester = "user" + std::to_string(t * kTasksEach + i);
        auto task = run.tasks.Create("work", requester, [&](Task& self) {
          int now = ++in_flight;
          int most = most_in_flight;
          while (now > most && !most_in_flight.compare_exchange_weak(most, now)) {
          }
          if (self.ID() >= 1 && self.ID() <= kTotal) ++runs[self.ID()];
          std::this_thread::yield();
          --in_flight;
          run.journal.Add("work");
        });
        ids[t].push_back(task->ID());
        task->Start();
      }
    });
  }
  for (auto& starter : starters) starter.join();
  ASSERT_EQ(run.journal.WaitFor(kTotal).size(), static_cast<size_t>(kTotal));

  std::set<int64_t> distinct;
  for (const auto& mine : ids) distinct.insert(mine.begin(), mine.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kTotal));
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), kTotal);
  for (int id = 1; id <= kTotal; ++id) EXPECT_EQ(runs[id], 1) << "task " << id;
  EXPECT_EQ(most_in_flight, 1);
}

}  // namespace
}  // namespace kx::test
