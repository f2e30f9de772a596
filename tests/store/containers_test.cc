/*
 * Exercises the storage functions for tenants against the fixture's database: creation with its
 * limit checks, the readers with their visibility rules, the single-field setters, application
 * rows and deletion. The usual path is to insert rows through a helper or the function under test,
 * then read them back with FetchContainer or Count and compare field by field. The host's size
 * comes from a fixed capacity object, so the arithmetic at the limits is exact and does not depend
 * on the machine. Errors go through ErrorOf, which gives the raised message, or "nothing raised"
 * when the call succeeds. The visibility tests extend the container fixture with a set of users
 * and tenants that their expectations depend on.
 */
#include "store/containers.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/events.h"
#include "store/plans.h"
#include "store/settings.h"
#include "store/store_fixture.h"
#include "store/users.h"
#include "support/raised.h"

namespace kx::test {
namespace {

using ::testing::HasSubstr;
using Names = std::vector<std::string>;

// The cast on the first factor makes the whole product 64-bit. One gigabyte would still fit an
// int, but the 100 GB used for the fixture's disk is 107,374,182,400 bytes and would not.
constexpr int64_t kGigabyte = int64_t{1024} * 1024 * 1024;

// The tests compare these texts in full, so a change of wording or punctuation in a message raised
// by the store has to be repeated here.
constexpr const char* kNoCPU = "Cannot allocate tenant. Not enough free CPU available";
constexpr const char* kNoMemory = "Cannot allocate tenant. Not enough free memory available";
constexpr const char* kNoDisk = "Cannot allocate tenant. Not enough free disk space available";
constexpr const char* kEmptyName = "Tenant hostname cannot be empty. <br/>Hostname can contain only letters and digits";
constexpr const char* kBadName =
    "Tenant hostname is invalid. <br/>Hostname can contain only letters and digits and must start with a letter";

// Stands in for the real host with three numbers that do not change. The units differ from those
// of a tenant: memory is in kilobytes and disk in bytes, while a tenant's limits are in gigabytes.
class FixedCapacity : public HostCapacity {
 public:
  FixedCapacity(int processors, int64_t kilobytes, int64_t bytes)
      : processors_(processors), kilobytes_(kilobytes), bytes_(bytes) {}
  int Processors() const override { return processors_; }
  int64_t MemoryKilobytes() const override { return kilobytes_; }
  int64_t DiskBytes() const override { return bytes_; }

 private:
  int processors_;
  int64_t kilobytes_;
  int64_t bytes_;
};

// Shared helpers for the tenant tests. The checks measure tenants against capacity_, and the
// readers take apps_ as the catalogue of applications, so changing either member shifts the
// expectations of many tests at once.
class ContainersTest : public StoreTest {
 protected:
  // Limits well inside the test host unless a test says otherwise.
  static Container Tenant(const std::string& name, double cpu = 1, double memory = 1, double diskspace = 10) {
    // The default 1 core, 1 GB of memory and 10 GB of disk lie above the minimums of 0.1, 0.5 and
    // 4, so a test that varies one value fails on that value alone. The id, owner and plan are
    // left as a new record has them.
    Container tenant;
    tenant.name = name;
    tenant.cpu = cpu;
    tenant.memory = memory;
    tenant.diskspace = diskspace;
    return tenant;
  }

  // Works on a copy, so the id and the plan limits that Container::Create writes into the record
  // are lost to the caller, who gets just the returned id. Tests that look at the record
  // afterwards call Create on their own object.
  std::string Create(Container tenant) { return tenant.Create(db_, capacity_); }

  // AddContainer leaves the status empty, so it is set in a second step. The returned id is what
  // the visibility tests compare with.
  std::string CreateWithStatus(const std::string& name, const std::string& owner, const std::string& status) {
    std::string id = AddContainer(name, owner);
    SetContainerStatus(db_, id, status);
    return id;
  }

  // The tenants' names in byte order, as lists come in no order.
  static Names NamesOf(const std::vector<Container>& tenants) {
    Names names;
    for (const Container& tenant : tenants) names.push_back(tenant.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Gives an empty string when no plan has that name, because the row callback is then not run.
  // Callers have to check for that: an empty plan id on a tenant means that it has no plan.
  std::string PlanId(const std::string& name) {
    return db_.begin([&](Tx& tx) {
      std::string id;
      tx.query("select uuid from resource_limits where name = ?", {name}, [&](std::string found) { id = found; });
      return id;
    });
  }

  // 4 processors, 8 GB of memory, 100 GB of disk.
  FixedCapacity capacity_{4, 8 * 1024 * 1024, 100 * kGigabyte};
  // Applications whose key is not in this catalogue are left out of what the readers return, even
  // when the tenant has a row for them.
  Apps apps_;
};

TEST_F(ContainersTest, CreateStoresAnUninitializedTenantWithItsContactData) {
  std::string reseller = AddReseller("r1");
  Container tenant = Tenant("acme", 1.5, 2, 20);
  tenant.reseller_id = reseller;
  tenant.system_name = "Acme Ltd";
  tenant.company_name = "Acme";
  tenant.contact_name = "Ann";
  tenant.phone_number = "555";
  tenant.contact_address = "1 Road";
  tenant.email_address = "ann@acme.test";
  tenant.notes = "vip";
  // Called on the record itself rather than through the fixture's helper, as the next check needs
  // the id that Create writes back.
  std::string id = tenant.Create(db_, capacity_);
  EXPECT_EQ(tenant.id, id);

  std::optional<Container> stored = FetchContainer(db_, apps_, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, id);
  EXPECT_EQ(stored->reseller_id, reseller);
  // Fields that were not set come back as empty strings or zero, which callers can use without
  // testing for a missing value.
  EXPECT_EQ(stored->resource_plan_id, "");
  EXPECT_EQ(stored->name, "acme");
  EXPECT_EQ(stored->system_name, "Acme Ltd");
  EXPECT_EQ(stored->status, "uninitialized");
  EXPECT_EQ(stored->serial_number, "");
  EXPECT_EQ(stored->version_number, "");
  EXPECT_EQ(stored->ip4_address, "");
  EXPECT_EQ(stored->extensions, 0);
  EXPECT_DOUBLE_EQ(stored->cpu, 1.5);
  EXPECT_DOUBLE_EQ(stored->memory, 2);
  EXPECT_DOUBLE_EQ(stored->diskspace, 20);
  EXPECT_EQ(stored->company_name, "Acme");
  EXPECT_EQ(stored->contact_name, "Ann");
  EXPECT_EQ(stored->phone_number, "555");
  EXPECT_EQ(stored->contact_address, "1 Road");
  EXPECT_EQ(stored->email_address, "ann@acme.test");
  EXPECT_EQ(stored->notes, "vip");
  EXPECT_TRUE(stored->apps.empty());
}

// A request of a reseller removed while it was on the way must not leave a
// tenant that belongs to nobody anyone can see.
TEST_F(ContainersTest, CreateRefusesAnOwnerThatIsNoUser) {
  std::string removed = AddReseller("gone");
  // Deleting a reseller that did exist covers an id that was valid once. The loop also tries an id
  // that no user ever had, and both must end in the same message.
  ASSERT_TRUE(DeleteReseller(db_, AddSystemOwner("boss"), removed));
  for (const std::string& owner : {removed, std::string("no-such-user")}) {
    Container tenant = Tenant("acme");
    tenant.reseller_id = owner;
    EXPECT_EQ(ErrorOf([&] { tenant.Create(db_, capacity_); }), "No such reseller") << owner;
  }
  // A refused creation leaves no row behind. The unowned tenant after it marks the limit of the
  // rule: an empty owner is allowed, an unknown one is not.
  EXPECT_EQ(Count("containers"), 0);
  Container unowned = Tenant("acme");
  EXPECT_FALSE(Create(unowned).empty());
}

// Distinct numbers show which source each value comes from: 6 processors and 2048 kilobytes are
// those given to FixedHost, while the disk size is the constant that LXC reports in this phony
// configuration.
TEST_F(ContainersTest, TheDaemonsCapacityComesFromTheSystemAndLXD) {
  Config phony("test", false, true);
  Util util(phony, host_);
  FixedHost system(util, host_, 6, 2048);
  LXC lxc(phony, util, host_);
  SystemCapacity capacity(system, lxc);
  EXPECT_EQ(capacity.Processors(), 6);
  EXPECT_EQ(capacity.MemoryKilobytes(), 2048);
  EXPECT_EQ(capacity.DiskBytes(), LXC::kPhonyDiskspace);
}

// With 3.5 of 4 cores taken, 0.6 more makes 4.1 and is refused, while 0.5 makes exactly 4.0 and
// fits, so the limit itself is allowed. The counts after the refusal show that neither the tenant
// row nor its contact row was left behind.
TEST_F(ContainersTest, TheLastCoreGoesToExactlyOneTenant) {
  Create(Tenant("big", 3.5));
  EXPECT_EQ(ErrorOf([&] { Create(Tenant("over", 0.6)); }), kNoCPU);
  EXPECT_EQ(Count("containers"), 1);
  EXPECT_EQ(Count("container_details"), 1);
  EXPECT_EQ(ErrorOf([&] { Create(Tenant("fits", 0.5)); }), "nothing raised");
  EXPECT_EQ(Count("containers"), 2);
}

// Most cases break more than one rule, and the expected message tells which check runs first:
// name, minimum disk, minimum CPU, minimum memory, then the host's CPU, memory and disk. For
// example, 4.1 cores, 9 GB and 101 GB exceed all three host limits, yet the CPU message is raised.
// Reordering the checks changes what users are told.
TEST_F(ContainersTest, ChecksInOrderFirstFailureWins) {
  struct Case {
    const char* label;
    Container tenant;
    std::string message;
  };
  std::vector<Case> cases = {
      {"empty name before small disk", Tenant("", 1, 1, 1), kEmptyName},
      {"bad name before small disk", Tenant("1abc", 1, 1, 1), kBadName},
      {"small disk", Tenant("a", 0.01, 0.1, 3.9), "Amount of disk space must be at least 4GB"},
      {"few cores", Tenant("a", 0.09, 0.1, 4), "Amount of CPU cores must be at least 0.1 of a core"},
      {"little memory", Tenant("a", 0.1, 0.49, 4), "Amount of memory must be at least 0.5GB"},
      {"cpu beyond the host", Tenant("a", 4.1, 9, 101), kNoCPU},
      {"memory beyond the host", Tenant("a", 4, 8.01, 101), kNoMemory},
      {"disk beyond the host", Tenant("a", 4, 8, 100.5), kNoDisk},
      {"everything at the host's size", Tenant("a", 4, 8, 100), "nothing raised"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { c.tenant.ValidateHardwareParam(db_, capacity_); }), c.message) << c.label;
  }
}

// The settings are percentages of the host's size. 200 turns 4 cores into 8, so a tenant of 8 fits
// and one of 8.1 does not; 50 turns 8 GB of memory into 4, so 4.1 is refused.
TEST_F(ContainersTest, OverProvisionSettings) {
  struct Case {
    const char* setting;
    const char* value;
    Container tenant;
    std::string message;
  };
  std::vector<Case> cases = {
      {"cpu_overprovision", "0", Tenant("a"), "CPU over-provision must be a positive number greater than zero"},
      {"memory_overprovision", "-5", Tenant("a"), "Memory over-provision must be a positive number greater than zero"},
      {"cpu_overprovision", "200", Tenant("a", 8), "nothing raised"},
      {"cpu_overprovision", "200", Tenant("a", 8.1), kNoCPU},
      {"memory_overprovision", "50", Tenant("a", 1, 4.1), kNoMemory},
      // A value that is no number leaves that resource unchecked.
      {"cpu_overprovision", "abc", Tenant("a", 100), "nothing raised"},
      {"memory_overprovision", "abc", Tenant("a", 1, 100), "nothing raised"},
  };
  // Several cases pass under the same name "a". That works because validation stores nothing; a
  // stored tenant would make the next one fail as a taken name.
  for (Case& c : cases) {
    // The old value is put back after the check, so that a case sees its own setting alone.
    // Without this the 200 percent for CPU, say, would still hold while the memory cases run.
    std::string before = GetSetting(db_, c.setting);
    SetSetting(db_, c.setting, c.value);
    EXPECT_EQ(ErrorOf([&] { c.tenant.ValidateHardwareParam(db_, capacity_); }), c.message)
        << c.setting << " = " << c.value;
    SetSetting(db_, c.setting, before);
  }
}

// The first tenant takes the whole host. Validating it again must leave its own row out of the
// sum, or 4 + 4 cores would be refused; it is recognised by the id that Create wrote into the
// record. The second tenant has no row yet, so even 0.1 core on top of the 4 is too much.
TEST_F(ContainersTest, AnExistingTenantIsNotCountedAgainstItself) {
  Container full = Tenant("full", 4, 8, 100);
  full.Create(db_, capacity_);
  EXPECT_EQ(ErrorOf([&] { full.ValidateHardwareParam(db_, capacity_); }), "nothing raised");
  Container other = Tenant("other", 0.1, 0.5, 4);
  EXPECT_EQ(ErrorOf([&] { other.ValidateHardwareParam(db_, capacity_); }), kNoCPU);
}

TEST_F(ContainersTest, APlanReplacesTheRecordsOwnLimits) {
  std::string small = PlanId("S");
  // Stops here if the plan is not in the database. With an empty id the tenant would be judged by
  // its own 6 cores, and the test would fail with a misleading CPU error.
  ASSERT_FALSE(small.empty());
  // Too large for the host on its own limits; the plan's fit.
  Container tenant = Tenant("planned", 6, 20, 500);
  tenant.resource_plan_id = small;
  std::string id = tenant.Create(db_, capacity_);
  // Create also writes the plan's limits into the caller's record, not just into the row, so the
  // record and the database agree afterwards.
  EXPECT_DOUBLE_EQ(tenant.cpu, 0.8);

  std::optional<Container> stored = FetchContainer(db_, apps_, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->resource_plan_id, small);
  EXPECT_DOUBLE_EQ(stored->cpu, 0.8);
  EXPECT_DOUBLE_EQ(stored->memory, 0.75);
  EXPECT_DOUBLE_EQ(stored->diskspace, 4);

  // An id that matches no plan is an error and does not fall back to the record's own limits,
  // although those would fit here. The count of 1 is the planned tenant from above.
  Container unknown = Tenant("unknown");
  unknown.resource_plan_id = "no-such-plan";
  EXPECT_EQ(ErrorOf([&] { unknown.Create(db_, capacity_); }), "Resource plan invalid");
  EXPECT_EQ(Count("containers"), 1);
}

// A name may have at most 64 characters: a letter plus 63 more passes, plus 64 more does not. A
// hyphen is accepted inside the name but not at its end, and an empty name has a message of its
// own.
TEST_F(ContainersTest, HostnameRules) {
  struct Case {
    std::string name;
    std::string message;
  };
  std::vector<Case> cases = {
      {"a", "nothing raised"},
      {"a1-b", "nothing raised"},
      {"a" + std::string(63, 'b'), "nothing raised"},
      {"1abc", kBadName},
      {"abc-", kBadName},
      {"a_b", kBadName},
      {"a" + std::string(64, 'b'), kBadName},
      {"", kEmptyName},
  };
  for (const Case& c : cases) {
    Container tenant = Tenant(c.name);
    EXPECT_EQ(ErrorOf([&] { tenant.ValidateHardwareParam(db_, capacity_); }), c.message) << '"' << c.name << '"';
  }
}

// Both racers ask for 0.5 of a core when exactly 0.5 is free. If the check and the insert were not
// one indivisible step, both could see 3.5 cores in use and be stored, giving 4.5 on a host of 4.
TEST_F(ContainersTest, TwoCreationsRacingForTheLastCore) {
  Create(Tenant("big", 3.5));
  // The count has to equal the number of threads. Each one waits until the other has arrived,
  // which brings the two creations as close together as possible.
  std::latch start(2);
  std::string errors[2];
  auto race = [&](int index) {
    start.arrive_and_wait();
    // Each thread writes its own array element, and the main thread reads them after both joins,
    // so the strings need no lock.
    errors[index] = ErrorOf([&] { Create(Tenant("racer" + std::to_string(index), 0.5)); });
  };
  std::thread first(race, 0);
  std::thread second(race, 1);
  first.join();
  second.join();

  // Either thread may win, so the results are sorted before comparing. The refusal comes first
  // because a capital "C" sorts before a small "n".
  Names outcomes = {errors[0], errors[1]};
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (Names{kNoCPU, "nothing raised"}));
  EXPECT_EQ(Count("containers"), 2);
  EXPECT_DOUBLE_EQ(GetAllocatedResources(db_, "").cpu, 4);
}

// Sets up one system owner, two resellers and four tenants: one running and one uninitialized
// tenant of the first reseller, a stopped one of the second, and a running one without an owner.
// The expected lists in the tests below follow from this mix, so another tenant or another status
// here changes many of them.
class VisibilityTest : public ContainersTest {
 protected:
  void SetUp() override {
    owner_ = AddSystemOwner("boss");
    reseller_ = AddReseller("alice");
    other_ = AddReseller("bob");
    alices_ = CreateWithStatus("alices", reseller_, "running");
    bobs_ = CreateWithStatus("bobs", other_, "stopped");
    orphan_ = CreateWithStatus("orphan", "", "running");
    fresh_ = CreateWithStatus("fresh", reseller_, "uninitialized");
  }

  std::string owner_, reseller_, other_;
  std::string alices_, bobs_, orphan_, fresh_;
};

// The system owner reaches every tenant, a reseller just their own, and both can fetch an
// uninitialized one by its id. An empty requester must not match the empty owner of the orphan, or
// a request without a user would see it.
TEST_F(VisibilityTest, GetContainer) {
  struct Case {
    std::string requester;
    std::string tenant;
    bool visible;
  };
  std::vector<Case> cases = {
      {owner_, bobs_, true},       {owner_, orphan_, true},
      {owner_, fresh_, true},      {reseller_, alices_, true},
      {reseller_, fresh_, true},   {reseller_, bobs_, false},
      {reseller_, orphan_, false}, {"nobody", alices_, false},
      {"", orphan_, false},        {owner_, "no-such-tenant", false},
  };
  for (const Case& c : cases) {
    std::optional<Container> found = GetContainer(db_, apps_, c.requester, c.tenant);
    EXPECT_EQ(found.has_value(), c.visible) << c.requester << " asks for " << c.tenant;
    if (found) {
      EXPECT_EQ(found->id, c.tenant);
    }
  }
  std::optional<Container> fetched = FetchContainer(db_, apps_, bobs_);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->name, "bobs");
  EXPECT_FALSE(FetchContainer(db_, apps_, "no-such-tenant"));
}

// ListContainers leaves out uninitialized tenants even for their owner. ListAllContainers takes no
// requester and includes them.
TEST_F(VisibilityTest, ListsHideUninitializedTenants) {
  EXPECT_EQ(NamesOf(ListContainers(db_, apps_, owner_)), (Names{"alices", "bobs", "orphan"}));
  EXPECT_EQ(NamesOf(ListContainers(db_, apps_, reseller_)), (Names{"alices"}));
  EXPECT_TRUE(ListContainers(db_, apps_, "nobody").empty());
  EXPECT_EQ(NamesOf(ListAllContainers(db_, apps_)), (Names{"alices", "bobs", "fresh", "orphan"}));
}

// The text is matched against the status as well as the name, regardless of case: "RUN" finds the
// two running tenants. The SQL wildcards keep their meaning, so "%" finds everything the requester
// may see and "b_b" finds "bobs". Unlike ListContainers, a search also returns uninitialized
// tenants.
TEST_F(VisibilityTest, FindContainers) {
  struct Case {
    std::string requester;
    std::string text;
    Names names;  // in byte order
  };
  std::vector<Case> cases = {
      {owner_, "RUN", {"alices", "orphan"}},
      {owner_, "%", {"alices", "bobs", "fresh", "orphan"}},
      {owner_, "b_b", {"bobs"}},
      {reseller_, "%", {"alices", "fresh"}},
      {reseller_, "uninit", {"fresh"}},
      {reseller_, "stopped", {}},
      {"nobody", "%", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NamesOf(FindContainers(db_, apps_, c.requester, c.text)), c.names)
        << c.requester << " searches " << c.text;
  }
}

// Which applications each tenant has, by name, as the readers show them.
using AppMaxima = std::map<std::string, std::map<std::string, int64_t>>;

// Reduces tenants to a map of name to application maxima, so that results compare regardless of
// order. Tenants with the same name would be merged into one entry.
AppMaxima AppsOf(const std::vector<Container>& tenants) {
  AppMaxima shown;
  for (const Container& tenant : tenants) {
    // Indexing creates the entry even if the tenant has no applications. The orphan therefore
    // shows up with an empty map, and a reader that dropped it would be noticed.
    auto& maxima = shown[tenant.name];
    for (const auto& [key, app] : tenant.apps) maxima[key] = app.max;
  }
  return shown;
}

// Lets the readers of a single tenant be compared like the lists; a tenant that was not found
// becomes an empty list.
std::vector<Container> AsList(const std::optional<Container>& tenant) {
  return tenant ? std::vector<Container>{*tenant} : std::vector<Container>{};
}

// The readers take the applications through the same clause as the tenants,
// with the clause's arguments bound again.
TEST_F(VisibilityTest, EachReaderGivesEachTenantItsOwnApplications) {
  EnableContainerApp(db_, alices_, "webdialer", 5);
  EnableContainerApp(db_, bobs_, "frontdesk", 3);
  EnableContainerApp(db_, bobs_, "webdialer", 7);
  EnableContainerApp(db_, fresh_, "desktop", 2);
  // Two tenants share the key "webdialer" with different maxima, 5 and 7, so rows handed to the
  // wrong tenant show up as a wrong number even where the keys agree.
  const std::map<std::string, int64_t> alices = {{"webdialer", 5}}, bobs = {{"frontdesk", 3}, {"webdialer", 7}},
                                       fresh = {{"desktop", 2}}, none;
  struct Case {
    std::string reader;
    std::function<std::vector<Container>()> read;
    AppMaxima expected;
  };
  std::vector<Case> cases = {
      {"owner gets bobs", [&] { return AsList(GetContainer(db_, apps_, owner_, bobs_)); }, {{"bobs", bobs}}},
      {"reseller gets alices", [&] { return AsList(GetContainer(db_, apps_, reseller_, alices_)); },
       {{"alices", alices}}},
      {"fetch fresh", [&] { return AsList(FetchContainer(db_, apps_, fresh_)); }, {{"fresh", fresh}}},
      {"fetch orphan", [&] { return AsList(FetchContainer(db_, apps_, orphan_)); }, {{"orphan", none}}},
      {"owner lists", [&] { return ListContainers(db_, apps_, owner_); },
       {{"alices", alices}, {"bobs", bobs}, {"orphan", none}}},
      {"reseller lists", [&] { return ListContainers(db_, apps_, reseller_); }, {{"alices", alices}}},
      {"all", [&] { return ListAllContainers(db_, apps_); },
       {{"alices", alices}, {"bobs", bobs}, {"fresh", fresh}, {"orphan", none}}},
      {"reseller finds", [&] { return FindContainers(db_, apps_, reseller_, "%"); },
       {{"alices", alices}, {"fresh", fresh}}},
  };
  for (const Case& c : cases) EXPECT_EQ(AppsOf(c.read()), c.expected) << c.reader;
}

// A read of some tenants reads no other tenant's application rows: one
// tenant's damaged row (a usage that is no number) does not stop the reads
// of the others, and a read of one tenant does not grow with all of them.
TEST_F(VisibilityTest, AReadLeavesTheOtherTenantsApplicationRowsAlone) {
  EnableContainerApp(db_, alices_, "webdialer", 5);
  EnableContainerApp(db_, bobs_, "frontdesk", 3);
  // Written with plain SQL because the setter for the usage takes a number and could not produce
  // such a row.
  db_.begin([&](Tx& tx) { tx.exec("update container_apps set usage = 'many' where container = ?", {bobs_}); });

  EXPECT_EQ(AppsOf(AsList(GetContainer(db_, apps_, reseller_, alices_))), (AppMaxima{{"alices", {{"webdialer", 5}}}}));
  EXPECT_EQ(AppsOf(AsList(FetchContainer(db_, apps_, alices_))), (AppMaxima{{"alices", {{"webdialer", 5}}}}));
  EXPECT_EQ(AppsOf(ListContainers(db_, apps_, reseller_)), (AppMaxima{{"alices", {{"webdialer", 5}}}}));
  // Reading the damaged tenant itself does raise the conversion error. This shows that the reads
  // above succeeded by not touching the row, not because bad values are ignored.
  EXPECT_THAT(ErrorOf([&] { FetchContainer(db_, apps_, bobs_); }), HasSubstr("as a number"));
}

// Lookups of an unknown id or name give an empty string instead of an error. IsContainerOwner goes
// by the owner stored with the tenant: it is false for the system owner, who may nevertheless read
// that tenant.
TEST_F(VisibilityTest, NamesIdsAndOwners) {
  std::map<std::string, std::string> names = ListContainerNames(db_);
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {alices_, "alices"}, {bobs_, "bobs"}, {orphan_, "orphan"}, {fresh_, "fresh"}}));
  EXPECT_EQ(GetContainerName(db_, bobs_), "bobs");
  EXPECT_EQ(GetContainerName(db_, "no-such-tenant"), "");
  EXPECT_EQ(ContainerID(db_, "orphan"), orphan_);
  EXPECT_EQ(ContainerID(db_, "nothing"), "");
  EXPECT_TRUE(IsContainerOwner(db_, reseller_, alices_));
  EXPECT_FALSE(IsContainerOwner(db_, reseller_, bobs_));
  EXPECT_FALSE(IsContainerOwner(db_, owner_, alices_));
}

TEST_F(ContainersTest, SingleFieldUpdates) {
  std::string id = AddContainer("before", "");
  std::string other = AddContainer("other", "");
  SetContainerAddress(db_, id, "10.1.2.3");
  SetContainerExtensions(db_, id, 42);
  SetContainerName(db_, id, "after");
  SetContainerOwner(db_, id, "r9");
  SetContainerSerial(db_, id, "SN1");
  SetContainerStatus(db_, id, "running");
  SetContainerSystemName(db_, id, "Sys");
  SetContainerVersion(db_, id, "5.2");
  // The limits are passed as disk, memory, CPU, the reverse of the Tenant helper above. The three
  // values differ, so a swap would be caught: 6 must come back as diskspace, 1.5 as memory and 0.7
  // as cpu.
  SetContainerResourceLimit(db_, id, "plan", 6, 1.5, 0.7);
  SetContainerDetails(db_, id, "Co", "Con", "Ph", "Addr", "e@x.test", "N");
  // Unknown ids change nothing.
  SetContainerStatus(db_, "no-such-tenant", "stopped");
  SetContainerDetails(db_, id, "Co2", "", "", "", "", "");

  std::optional<Container> stored = FetchContainer(db_, apps_, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ip4_address, "10.1.2.3");
  EXPECT_EQ(stored->extensions, 42);
  EXPECT_EQ(stored->name, "after");
  EXPECT_EQ(stored->reseller_id, "r9");
  EXPECT_EQ(stored->serial_number, "SN1");
  EXPECT_EQ(stored->status, "running");
  EXPECT_EQ(stored->system_name, "Sys");
  EXPECT_EQ(stored->version_number, "5.2");
  EXPECT_EQ(stored->resource_plan_id, "plan");
  EXPECT_DOUBLE_EQ(stored->diskspace, 6);
  EXPECT_DOUBLE_EQ(stored->memory, 1.5);
  EXPECT_DOUBLE_EQ(stored->cpu, 0.7);
  // The contact row is replaced as a whole.
  EXPECT_EQ(stored->company_name, "Co2");
  EXPECT_EQ(stored->contact_name, "");
  EXPECT_EQ(Count("container_details"), 1);

  // A second tenant guards against an update that is not limited to one id; its status must still
  // be the empty one it was added with.
  std::optional<Container> untouched = FetchContainer(db_, apps_, other);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->status, "");
  EXPECT_EQ(Count("containers"), 2);
}

// The scan function takes no owner, plan or contact data, so owner and plan are stored empty. A
// contact row is created all the same, as the last count shows.
TEST_F(ContainersTest, ScannedTenantsAreStoredAsFound) {
  std::string id =
      CreateContainerFromScan(db_, "found", "Found Ltd", "SN7", "running", "5.1", 17, "10.0.0.9", 2, 3, 40);
  std::optional<Container> stored = FetchContainer(db_, apps_, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "found");
  EXPECT_EQ(stored->system_name, "Found Ltd");
  EXPECT_EQ(stored->serial_number, "SN7");
  EXPECT_EQ(stored->status, "running");
  EXPECT_EQ(stored->version_number, "5.1");
  EXPECT_EQ(stored->extensions, 17);
  EXPECT_EQ(stored->ip4_address, "10.0.0.9");
  EXPECT_DOUBLE_EQ(stored->cpu, 2);
  EXPECT_DOUBLE_EQ(stored->memory, 3);
  EXPECT_DOUBLE_EQ(stored->diskspace, 40);
  EXPECT_EQ(stored->reseller_id, "");
  EXPECT_EQ(stored->resource_plan_id, "");
  EXPECT_EQ(Count("container_details"), 1);
}

// For "extensions" the usage shown is the tenant's own extension count, 12, and not the 3 stored
// in the application row; "webdialer" shows its stored 2. Of the four rows just two remain, since
// "not-an-app" is not in the catalogue and "teams" belongs to the other tenant.
TEST_F(ContainersTest, AppsShowTheTenantsExtensionCountAndOnlyCatalogueKeys) {
  std::string id = AddContainer("acme", "");
  std::string other = AddContainer("other", "");
  SetContainerExtensions(db_, id, 12);
  EnableContainerApp(db_, id, "extensions", 50);
  SetContainerAppUsage(db_, id, "extensions", 3);
  EnableContainerApp(db_, id, "webdialer", 5);
  SetContainerAppUsage(db_, id, "webdialer", 2);
  EnableContainerApp(db_, id, "not-an-app", 1);
  EnableContainerApp(db_, other, "teams", 4);

  std::optional<Container> stored = FetchContainer(db_, apps_, id);
  ASSERT_TRUE(stored);
  // Stops the test on a wrong size, because the lookups with at() below throw if a key is missing.
  ASSERT_EQ(stored->apps.size(), 2u);
  const ContainerApp& extensions = stored->apps.at("extensions");
  EXPECT_EQ(extensions.usage, 12);
  EXPECT_EQ(extensions.max, 50);
  EXPECT_TRUE(extensions.active);
  const ContainerApp& webdialer = stored->apps.at("webdialer");
  EXPECT_EQ(webdialer.usage, 2);
  EXPECT_EQ(webdialer.max, 5);
  EXPECT_TRUE(webdialer.active);
}

// Enabling an application again updates its row: the maximum goes from 5 to 9 while the usage of 3
// survives. Disabling only marks the row inactive, so IsAppInstalled has to go by that mark and
// not by whether a row exists.
TEST_F(ContainersTest, EnablingAgainKeepsOneRowAndDisablingKeepsIt) {
  std::string id = AddContainer("acme", "");
  EXPECT_FALSE(IsAppInstalled(db_, id, "frontdesk"));
  EnableContainerApp(db_, id, "frontdesk", 5);
  SetContainerAppUsage(db_, id, "frontdesk", 3);
  EnableContainerApp(db_, id, "frontdesk", 9);
  EXPECT_EQ(Count("container_apps"), 1);
  EXPECT_TRUE(IsAppInstalled(db_, id, "frontdesk"));
  // Taken as a copy, since the fetched tenant is a temporary that is gone at the end of the
  // statement.
  ContainerApp app = FetchContainer(db_, apps_, id)->apps.at("frontdesk");
  EXPECT_EQ(app.usage, 3);
  EXPECT_EQ(app.max, 9);

  DisableContainerApp(db_, id, "frontdesk");
  // The limit of a disabled application can still be changed, and doing so does not make it active
  // again.
  SetContainerAppLimit(db_, id, "frontdesk", 11);
  // No row for this app: nothing is added.
  SetContainerAppUsage(db_, id, "teams", 1);
  SetContainerAppLimit(db_, id, "teams", 1);
  EXPECT_EQ(Count("container_apps"), 1);
  EXPECT_FALSE(IsAppInstalled(db_, id, "frontdesk"));
  app = FetchContainer(db_, apps_, id)->apps.at("frontdesk");
  EXPECT_EQ(app.usage, 3);
  EXPECT_EQ(app.max, 11);
  EXPECT_FALSE(app.active);
}

// Gives two tenants the same set of rows and deletes one. The second shows that each delete is
// limited to the given id. A new table that refers to tenants needs an insert, a count and a
// higher table total here.
TEST_F(ContainersTest, DeleteRemovesEveryRowOfTheTenantAndKeepsItsEvents) {
  struct TenantRows {
    std::string id;
    std::string whitelist;
  };
  // The whitelist's id is made up front and kept beside the tenant's, because the mapping rows
  // refer to the whitelist alone. Once the whitelist is deleted, its leftover mappings could not
  // be found through the tenant.
  TenantRows tenants[2] = {{AddContainer("doomed", ""), CreateUUID()}, {AddContainer("kept", ""), CreateUUID()}};
  int64_t port = 10000;
  for (const TenantRows& tenant : tenants) {
    db_.begin([&](Tx& tx) {
      tx.exec("insert into whitelist_services (uuid, name, internal_port, container) values (?, 'own', 8080, ?)",
              {CreateUUID(), tenant.id});
      tx.exec("insert into container_whitelists (uuid, container, description, address) values (?, ?, '', '1.2.3.4')",
              {tenant.whitelist, tenant.id});
      tx.exec("insert into whitelist_service_mappings (whitelist, service) values (?, 'svc')", {tenant.whitelist});
      tx.exec("insert into network_mappings (container, external_port, internal_port) values (?, ?, 22)",
              {tenant.id, port++});
      tx.exec("insert into did_routing (uuid, pattern) values (?, '555')", {tenant.id});
    });
    SetContainerDetails(db_, tenant.id, "Co", "", "", "", "", "");
    EnableContainerApp(db_, tenant.id, "teams", 4);
    NoteContainerRename(db_, tenant.id, "renamed");
    NoteContainerRemoval(db_, tenant.id);
    db_.begin([&](Tx& tx) { tx.exec("insert into adopted_containers (uuid) values (?)", {tenant.id}); });
    CreateEvent(db_, "container-created", "", "", EventData{{"uuid", tenant.id}});
  }
  // Counted after all setup and before the delete, so any event the deletion removed would change
  // the total.
  int64_t events = Count("events");

  DeleteContainer(db_, tenants[0].id);
  DeleteContainer(db_, "no-such-tenant");

  // Rows referring to a tenant, by table.
  auto rows = [&](const TenantRows& tenant) {
    return db_.begin([&](Tx& tx) {
      std::map<std::string, int64_t> counts;
      // The key is the tenant's id for most tables but the whitelist's id for the service
      // mappings, so it is passed in with each query.
      auto count = [&](const std::string& table, const char* sql, const std::string& key) {
        tx.query(sql, {key}, [&](int64_t found) { counts[table] = found; });
      };
      count("whitelist_services", "select count(1) from whitelist_services where container = ?", tenant.id);
      count("whitelist_service_mappings", "select count(1) from whitelist_service_mappings where whitelist = ?",
            tenant.whitelist);
      count("container_whitelists", "select count(1) from container_whitelists where container = ?", tenant.id);
      count("network_mappings", "select count(1) from network_mappings where container = ?", tenant.id);
      count("container_details", "select count(1) from container_details where uuid = ?", tenant.id);
      count("containers", "select count(1) from containers where uuid = ?", tenant.id);
      count("container_apps", "select count(1) from container_apps where container = ?", tenant.id);
      count("did_routing", "select count(1) from did_routing where uuid = ?", tenant.id);
      count("container_renames", "select count(1) from container_renames where uuid = ?", tenant.id);
      count("container_removals", "select count(1) from container_removals where uuid = ?", tenant.id);
      count("adopted_containers", "select count(1) from adopted_containers where uuid = ?", tenant.id);
      return counts;
    });
  };
  std::map<std::string, int64_t> gone = rows(tenants[0]);
  std::map<std::string, int64_t> kept = rows(tenants[1]);
  // Ensures that all 11 tables were counted, as the loop below checks just the entries it finds in
  // the map.
  ASSERT_EQ(gone.size(), 11u);
  for (const auto& [table, count] : gone) {
    EXPECT_EQ(count, 0) << table;
    // The 1 for the kept tenant also proves that the setup filled this table. Without it, a 0 for
    // the deleted tenant could simply mean that nothing had been inserted.
    EXPECT_EQ(kept[table], 1) << table;
  }
  EXPECT_EQ(Count("events"), events);
}

// Global services are the rows whose container is empty: deleting the
// tenant "" would take all of them, the built-in ones too.
TEST_F(ContainersTest, DeleteRefusesTheEmptyIdAndKeepsTheGlobalServices) {
  AddContainer("kept", "");
  int64_t services = Count("whitelist_services");
  // With no services in the table to begin with, the comparison after the refused delete would
  // prove nothing.
  ASSERT_GT(services, 0);
  EXPECT_EQ(ErrorOf([&] { DeleteContainer(db_, ""); }), "Container id cannot be empty");
  EXPECT_EQ(Count("whitelist_services"), services);
  EXPECT_EQ(Count("containers"), 1);
}

// The address becomes a DNAT target and the proxy's backend.
TEST_F(ContainersTest, OnlyAPlainIPv4AddressOrNoneIsStoredForATenant) {
  std::string id = AddContainer("t1", "");
  SetContainerAddress(db_, id, "10.0.3.15");
  // The four forms are an address with further words after it, a network range, an IPv4 address in
  // IPv6 notation and a host name. Each is tried through the setter and through the scan, the two
  // calls here that take an address.
  for (const std::string& address : {"10.0.3.16 -j ACCEPT", "10.0.3.0/24", "::ffff:10.0.3.16", "web.example"}) {
    EXPECT_EQ(ErrorOf([&] { SetContainerAddress(db_, id, address); }), "Invalid IP Address " + address);
    EXPECT_EQ(ErrorOf([&] { CreateContainerFromScan(db_, "t2", "", "", "running", "", 0, address, 1, 1, 4); }),
              "Invalid IP Address " + address);
  }
  // The refused calls left the first address in place. An empty string is accepted afterwards and
  // clears it.
  EXPECT_EQ(FetchContainer(db_, apps_, id)->ip4_address, "10.0.3.15");
  SetContainerAddress(db_, id, "");
  EXPECT_EQ(FetchContainer(db_, apps_, id)->ip4_address, "");
  EXPECT_EQ(Count("containers"), 1);
}

// Apache matches host names regardless of case, so "ACME" would take over
// the site of "acme": every way a name is stored refuses both forms.
TEST_F(ContainersTest, NamesAreUniqueRegardlessOfCase) {
  std::string first = Create(Tenant("taken"));
  std::string second = Create(Tenant("free"));
  for (const char* name : {"taken", "TAKEN", "Taken"}) {
    // The message repeats the name as it was asked for, not as it is stored, so "TAKEN" is
    // reported in capitals although the row says "taken".
    std::string refusal = fmt::format("Tenant name {} is already taken", name);
    EXPECT_EQ(ErrorOf([&] { Create(Tenant(name)); }), refusal);
    EXPECT_EQ(ErrorOf([&] { CreateContainerFromScan(db_, name, "", "", "running", "", 0, "", 1, 1, 4); }), refusal);
    EXPECT_EQ(ErrorOf([&] { SetContainerName(db_, second, name); }), refusal);
    Container update = Tenant(name);
    // With the second tenant's id the record counts as an existing tenant being changed. Its own
    // row is no conflict, but the wanted name belongs to the first tenant, so validation has to
    // refuse it before anything is saved.
    update.id = second;
    EXPECT_EQ(ErrorOf([&] { update.ValidateHardwareParam(db_, capacity_); }), refusal);
  }
  EXPECT_EQ(Count("containers"), 2);
  EXPECT_EQ(Count("container_details"), 2);
  EXPECT_EQ(GetContainerName(db_, second), "free");
  EXPECT_EQ(GetContainerName(db_, first), "taken");
  // A tenant may change the case of its own name.
  SetContainerName(db_, first, "Taken");
  EXPECT_EQ(GetContainerName(db_, first), "Taken");
}

}  // namespace
}  // namespace kx::test
