// One reconciliation pass over many simulated running tenants, against the
// same host commands run alone. bench/scan builds and runs it.
//
//   scan_pass TENANTS ROUNDS WORKERS...    (tenants 1 to 999, workers 1 to 32)
//
// The tenants live in a real store file and in the host simulator with the
// same facts, except that every tenth has an old version in the store before
// each pass: a pass stores and tells those changes and nothing else. Each
// round times, one after the other:
// - the baseline: "lxc list --format json" and the ten probes of every
//   tenant, run one after the other through Util::Run;
// - Scanner::scan_containers() once for each number of probe workers.
// Prints a markdown table of the medians over the rounds to standard output,
// each measurement as it is taken to standard error.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/config.h"
#include "core/error.h"
#include "core/host.h"
#include "core/system.h"
#include "core/util.h"
#include "edge/apache.h"
#include "edge/firewall.h"
#include "edge/kamailio.h"
#include "lxd/apps.h"
#include "lxd/lxc.h"
#include "scan/scan.h"
#include "store/containers.h"
#include "store/db.h"
#include "support/environment.h"
#include "support/host_simulator.h"
#include "support/temp_dir.h"
#include "tasks/tasks.h"
#include "tenants/tenants.h"

namespace kx::bench {
namespace {

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr char kCurrentVersion[] = "5.1.0";
constexpr char kOldVersion[] = "5.0.9";
constexpr int kStaleEvery = 10;  // every tenth tenant's stored version is old

// The probe command lines of one tenant, in the scan's order.
std::vector<Args> ProbesOf(const std::string& name) {
  std::vector<Args> probes{{"/usr/bin/orvil", "system-name"},
                           {"/bin/cat", "/etc/vorn/serial"},
                           {"/bin/cat", "/etc/vorn/vorn-version"},
                           {"/usr/bin/mysql", "zarocore", "-BNe", "select count(1) from zaro_extensions"}};
  for (const char* metric :
       {"rooms", "wallboard-count", "callvista-agents", "supervision-users", "webdialer", "desktop"}) {
    probes.push_back({"/usr/bin/orvil", "metric", metric});
  }
  for (Args& probe : probes) probe.insert(probe.begin(), {"exec", name, "--"});
  return probes;
}

// What one measurement took: wall time, and the processor time of this
// process (the driver or the scan, all threads) and of the host programs it
// ran. Processor times hold still when other work on the machine slows the
// wall clock.
struct Sample {
  double wall = 0;
  double own_cpu = 0;
  double programs_cpu = 0;
};

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Times the work; the host programs count once reaped, which Util does
// before it returns.
template <typename Work>
Sample Measure(Work&& work) {
  double own = CpuSeconds(RUSAGE_SELF);
  double programs = CpuSeconds(RUSAGE_CHILDREN);
  auto start = Clock::now();
  work();
  return {std::chrono::duration<double>(Clock::now() - start).count(), CpuSeconds(RUSAGE_SELF) - own,
          CpuSeconds(RUSAGE_CHILDREN) - programs};
}

struct Tenant {
  std::string name;
  std::string id;
  bool stale = false;
};

// Everything the daemon wires for a pass, over a scratch root that holds the
// host simulator and the store.
class Bench {
 public:
  explicit Bench(int tenant_count) {
    db_.Init(host_);
    AddTenants(tenant_count);
  }

  // The probe commands alone; raises when one fails, as then the two sides
  // would not run the same work.
  Sample TimeBaseline() {
    sim_.ClearCalls();
    Sample sample = Measure([&] {
      RunAlone({"list", "--format", "json"});
      for (const Tenant& tenant : tenants_) {
        for (const Args& probe : ProbesOf(tenant.name)) RunAlone(probe);
      }
    });
    CheckCalls();
    return sample;
  }

  // One pass with the number of probe workers; raises unless it stored and
  // told exactly the stale versions.
  Sample TimePass(int workers) {
    MakeStale();
    sim_.ClearCalls();
    told_ = 0;
    Scanner scanner(config_, db_, tasks_, lxc_, apache_, firewall_, kamailio_, apps_, tenants_ops_, notify_,
                    {.probe_workers = workers});
    Sample sample = Measure([&] { scanner.scan_containers(); });
    CheckCalls();
    CheckStored();
    return sample;
  }

 private:
  // The simulator's containers are written in one step, each a copy of one
  // added the ordinary way with its own facts put in: adding them one by one
  // would start the simulator once per tenant.
  void AddTenants(int count) {
    sim_.AddContainer("template");
    const Json model = sim_.State().at("containers").at("template");
    Json containers = Json::object();
    for (int number = 1; number <= count; ++number) {
      Tenant tenant{.name = fmt::format("t{:03}", number), .stale = number % kStaleEvery == 0};
      std::string address = fmt::format("10.99.{}.{}", number / 250, 10 + number % 250);
      std::string serial = fmt::format("V{:07}", 1000000 + number);
      Json& container = containers[tenant.name] = model;
      container.update(Json{{"name", tenant.name},
                            {"ipv4", address},
                            {"serial", serial},
                            {"system_name", serial},
                            {"version", kCurrentVersion},
                            {"extensions", number % 50},
                            {"metrics", {{"rooms", number % 7}, {"desktop", 2}}}});
      tenant.id = CreateContainerFromScan(db_, tenant.name, serial, serial, "running", kCurrentVersion,
                                          number % 50, address, 1, 1, 10);
      tenants_.push_back(std::move(tenant));
    }
    sim_.Set("containers", containers);
  }

  void MakeStale() {
    for (const Tenant& tenant : tenants_) {
      if (tenant.stale) SetContainerVersion(db_, tenant.id, kOldVersion);
    }
  }

  void RunAlone(const Args& args) {
    ProcessResult result = util_.Run("/usr/bin/lxc", args);
    if (!result.Succeeded()) throw NewError("lxc {}: {} {}", args.back(), result.PlainFailure(), result.err);
  }

  // Both sides must have run the listing and ten probes a tenant.
  void CheckCalls() const {
    std::ifstream log(sim_.Root() + "/sim/calls.jsonl");
    size_t calls = std::count(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>(), '\n');
    size_t expected = 1 + 10 * tenants_.size();
    if (calls != expected) throw NewError("{} host calls, expected {}", calls, expected);
  }

  void CheckStored() {
    size_t stale = std::count_if(tenants_.begin(), tenants_.end(), [](const Tenant& t) { return t.stale; });
    if (told_ != stale) throw NewError("the pass told {} changes, expected {}", told_, stale);
    for (const Tenant& tenant : tenants_) {
      std::optional<Container> stored = FetchContainer(db_, apps_, tenant.id);
      if (!stored || stored->version_number != kCurrentVersion) throw NewError("{} was not updated", tenant.name);
    }
  }

  test::TempDir dir_;
  test::HostSimulator sim_{dir_.Path().string()};
  test::ScopedEnvironment path_{"PATH", sim_.SearchPath().c_str()};
  Config config_;
  Host host_{dir_.Path().string()};
  DB db_{config_, dir_ / "kx-server.sqlite"};
  Util util_{config_, host_};
  System system_{util_, host_};
  LXC lxc_{config_, util_, host_};
  Apps apps_;
  Apache apache_{config_, util_, host_, db_, apps_, system_};
  Firewall firewall_{config_, util_, host_, db_};
  Kamailio kamailio_{config_, util_, host_, db_, lxc_};
  SystemCapacity capacity_{system_, lxc_};
  size_t told_ = 0;
  Tasks::Notifier notify_ = [this](std::string_view, const std::string&, const Json&) { ++told_; };
  Tasks tasks_{config_, notify_};
  Tenants tenants_ops_{db_, tasks_, host_, lxc_, apache_, firewall_, kamailio_, apps_, capacity_, notify_};
  std::vector<Tenant> tenants_;
};

std::string PassName(int workers) {
  return fmt::format("scan pass, {} probe worker{}", workers, workers == 1 ? "" : "s");
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

template <typename Field>
std::vector<double> Column(const std::vector<Sample>& samples, Field field) {
  std::vector<double> values;
  for (const Sample& sample : samples) values.push_back(sample.*field);
  return values;
}

// The median of the per-round wall-time ratios a/b, and their range.
std::string RatioCells(const std::vector<Sample>& a, const std::vector<Sample>& b) {
  std::vector<double> ratios;
  for (size_t i = 0; i < a.size(); ++i) ratios.push_back(a[i].wall / b[i].wall);
  auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  return fmt::format("{:.2f} | {:.2f} – {:.2f}", Median(ratios), *low, *high);
}

void PrintTable(size_t tenants, const std::vector<Sample>& baseline, const std::map<int, std::vector<Sample>>& passes) {
  fmt::print(
      "| run ({} tenants) | wall s | ratio to baseline | range | ratio to 1 worker | range "
      "| own CPU s | host programs CPU s |\n",
      tenants);
  fmt::print("|---|---:|---:|---:|---:|---:|---:|---:|\n");
  auto row = [&](const std::string& what, const std::vector<Sample>& samples, const std::string& to_sequential) {
    fmt::print("| {} | {:.1f} | {} | {} | {:.2f} | {:.1f} |\n", what, Median(Column(samples, &Sample::wall)),
               RatioCells(samples, baseline), to_sequential, Median(Column(samples, &Sample::own_cpu)),
               Median(Column(samples, &Sample::programs_cpu)));
  };
  row("probe commands alone (baseline)", baseline, "|");
  for (const auto& [workers, samples] : passes) {
    row(PassName(workers), samples,
        workers == 1 ? "|" : RatioCells(samples, passes.at(1)));
  }
}

int Main(int argc, char** argv) {
  auto usage = [] {
    fmt::print(stderr, "usage: scan_pass TENANTS ROUNDS WORKERS...  (tenants 1 to 999, workers 1 to {})\n",
               Scanner::kMaxProbeWorkers);
    return 2;
  };
  if (argc < 4) return usage();
  int tenant_count = std::atoi(argv[1]);
  int rounds = std::atoi(argv[2]);
  std::vector<int> worker_counts;
  for (int i = 3; i < argc; ++i) worker_counts.push_back(std::atoi(argv[i]));
  auto [fewest, most] = std::minmax_element(worker_counts.begin(), worker_counts.end());
  if (tenant_count < 1 || tenant_count > 999 || rounds < 1 || *fewest < 1 || *most > Scanner::kMaxProbeWorkers) {
    return usage();
  }
  // The sequential pass is what the others are compared with.
  if (std::find(worker_counts.begin(), worker_counts.end(), 1) == worker_counts.end()) worker_counts.push_back(1);

  Bench bench(tenant_count);
  std::vector<Sample> baseline;
  std::map<int, std::vector<Sample>> passes;
  // Each round runs the baseline and the passes in turn, every other round
  // backwards, so that a machine that grows busier or quieter during the
  // run weighs on both sides alike.
  std::vector<int> order{0};  // 0: the baseline
  order.insert(order.end(), worker_counts.begin(), worker_counts.end());
  for (int round = 1; round <= rounds; ++round) {
    for (int workers : order) {
      Sample sample = workers == 0 ? bench.TimeBaseline() : bench.TimePass(workers);
      (workers == 0 ? baseline : passes[workers]).push_back(sample);
      fmt::print(stderr, "round {}: {} {:.2f} s (own CPU {:.2f} s, host programs {:.2f} s)\n", round,
                 workers == 0 ? "baseline" : PassName(workers), sample.wall, sample.own_cpu, sample.programs_cpu);
    }
    std::reverse(order.begin(), order.end());
  }
  PrintTable(tenant_count, baseline, passes);
  return 0;
}

}  // namespace
}  // namespace kx::bench

int main(int argc, char** argv) {
  try {
    return kx::bench::Main(argc, argv);
  } catch (const std::exception& error) {
    fmt::print(stderr, "scan_pass: {}\n", error.what());
    return 1;
  }
}
