/*
 * Pins down the Prometheus text format that a MetricFamily writes, along with its rules for
 * labels, buckets and metric types. Samples go in through Add, Set or Observe, are kept per
 * combination of label values, and come out through WriteTo or Value. Metrics holds pointers to
 * families and, for each Page, runs the OnScrape collectors before it writes the families, so
 * gauges can be refreshed just in time. The last tests hand a whole page to promtool and compare
 * process figures with what this process is known to have.
 */
#include "core/metrics.h"

#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/promtool.h"
#include "support/raised.h"

namespace kx {
namespace {

using ::testing::HasSubstr;
using Type = MetricFamily::Type;
using test::ErrorOf;

// Two ascending, finite upper bounds. A histogram built on them writes three bucket lines,
// le="0.5", le="2" and le="+Inf", the last of which the family adds itself.
constexpr double kBuckets[] = {0.5, 2};

// WriteTo fills a string passed by reference. Starting from an empty one makes the result this
// family's text alone, so tests can compare it whole.
std::string PageOf(const MetricFamily& family) {
  std::string page;
  family.WriteTo(page);
  return page;
}

TEST(MetricFamily, WritesCountersWithTheirLabelsEscaped) {
  MetricFamily requests("kx_requests_total", "Requests, by \"action\"\nand C:\\ outcome.", Type::counter,
                        {"action", "outcome"});
  // Add without an amount counts 1. The next call has the same label values and joins the same
  // series, giving 1 + 2 = 3 on a single line.
  requests.Add({"ping", "success"});
  requests.Add({"ping", "success"}, 2);
  // Holds the three characters a label value must escape: quote, backslash and newline. Help text
  // differs, as only its backslash and newline are escaped and its quotes stay bare.
  requests.Add({"say \"hi\"\\\nbye", "error"});
  EXPECT_EQ(PageOf(requests),
            "# HELP kx_requests_total Requests, by \"action\"\\nand C:\\\\ outcome.\n"
            "# TYPE kx_requests_total counter\n"
            "kx_requests_total{action=\"ping\",outcome=\"success\"} 3\n"
            "kx_requests_total{action=\"say \\\"hi\\\"\\\\\\nbye\",outcome=\"error\"} 1\n");
}

TEST(MetricFamily, WritesHistogramsWithCumulativeBuckets) {
  MetricFamily durations("kx_duration_seconds", "Durations.", Type::histogram, {"name"}, kBuckets);
  // On a bound counts as within it; beyond the last only in +Inf.
  for (double seconds : {0.25, 0.5, 1.0, 30.0}) durations.Observe({"scan"}, seconds);
  // Buckets are cumulative: 0.25 and 0.5 give 2 for le="0.5", 1.0 raises le="2" to 3, and 30.0
  // shows up only in +Inf, making 4. The sum is 0.25 + 0.5 + 1 + 30 = 31.75.
  EXPECT_EQ(PageOf(durations),
            "# HELP kx_duration_seconds Durations.\n"
            "# TYPE kx_duration_seconds histogram\n"
            "kx_duration_seconds_bucket{name=\"scan\",le=\"0.5\"} 2\n"
            "kx_duration_seconds_bucket{name=\"scan\",le=\"2\"} 3\n"
            "kx_duration_seconds_bucket{name=\"scan\",le=\"+Inf\"} 4\n"
            "kx_duration_seconds_sum{name=\"scan\"} 31.75\n"
            "kx_duration_seconds_count{name=\"scan\"} 4\n");
  // For a histogram, Value gives the number of observations, not their sum.
  EXPECT_EQ(durations.Value({"scan"}), 4);
}

TEST(MetricFamily, HasItsOneSeriesAtZeroFromTheStartWithoutLabels) {
  MetricFamily passes("kx_passes_total", "Passes.", Type::counter);
  MetricFamily durations("kx_pass_seconds", "Durations.", Type::histogram, {}, kBuckets);
  EXPECT_THAT(PageOf(passes), HasSubstr("\nkx_passes_total 0\n"));
  EXPECT_THAT(PageOf(durations), HasSubstr("\nkx_pass_seconds_bucket{le=\"+Inf\"} 0\nkx_pass_seconds_sum 0\n"
                                           "kx_pass_seconds_count 0\n"));
  // A labelled family has no series until one is counted.
  MetricFamily tenants("kx_tenants", "Tenants.", Type::gauge, {"state"});
  EXPECT_EQ(PageOf(tenants), "# HELP kx_tenants Tenants.\n# TYPE kx_tenants gauge\n");
}

TEST(MetricFamily, ClearForgetsGaugesNoLongerSeen) {
  MetricFamily tenants("kx_tenants", "Tenants.", Type::gauge, {"state"});
  tenants.Set({"running"}, 2);
  tenants.Set({"stopped"}, 1);
  // Without the Clear, the "stopped" series would stay on the page at 1, though nothing sets it
  // any more.
  tenants.Clear();
  tenants.Set({"running"}, 3);
  EXPECT_EQ(PageOf(tenants), "# HELP kx_tenants Tenants.\n# TYPE kx_tenants gauge\nkx_tenants{state=\"running\"} 3\n");
  MetricFamily queued("kx_queued", "Queued.", Type::gauge);
  // A gauge accepts a negative amount, unlike a counter. It stands at 5 - 2 = 3 before the Clear,
  // which resets an unlabelled family to 0 instead of removing its one series.
  queued.Add({}, 5);
  queued.Add({}, -2);
  queued.Clear();
  EXPECT_THAT(PageOf(queued), HasSubstr("\nkx_queued 0\n"));
}

TEST(MetricFamily, RefusesWhatTheFormatOrTheTypeDoesNotAllow) {
  struct Case {
    const char* what;
    std::function<void()> operation;
    const char* error;
  };
  MetricFamily counter("kx_c_total", "C.", Type::counter, {"a"});
  MetricFamily gauge("kx_g", "G.", Type::gauge);
  const double unsorted[] = {2, 1};
  const double infinite[] = {1, std::numeric_limits<double>::infinity()};
  // Each operation is wrapped in a function so that nothing throws while the table is built;
  // ErrorOf runs them one at a time below. The error texts are fragments, matched as substrings.
  std::vector<Case> cases = {
      {"name with a dash", [] { MetricFamily("kx-c", "", Type::counter); }, "invalid metric name \"kx-c\""},
      {"name starting with a digit", [] { MetricFamily("1kx", "", Type::counter); }, "invalid metric name"},
      {"empty name", [] { MetricFamily("", "", Type::counter); }, "invalid metric name"},
      {"label with a colon", [] { MetricFamily("kx", "", Type::counter, {"a:b"}); }, "invalid label name \"a:b\""},
      {"reserved label", [] { MetricFamily("kx", "", Type::counter, {"__name"}); }, "invalid label name"},
      {"le on a histogram", [&] { MetricFamily("kx", "", Type::histogram, {"le"}, kBuckets); }, "invalid label name"},
      {"histogram without buckets", [] { MetricFamily("kx", "", Type::histogram); }, "invalid buckets"},
      {"buckets on a counter", [&] { MetricFamily("kx", "", Type::counter, {}, kBuckets); }, "invalid buckets"},
      {"unsorted buckets", [&] { MetricFamily("kx", "", Type::histogram, {}, unsorted); }, "invalid buckets"},
      {"infinite bucket", [&] { MetricFamily("kx", "", Type::histogram, {}, infinite); }, "invalid buckets"},
      {"too few label values", [&] { counter.Add({}); }, "takes 1 label values, not 0"},
      {"too many label values", [&] { counter.Add({"x", "y"}); }, "takes 1 label values, not 2"},
      {"counter going down", [&] { counter.Add({"x"}, -1); }, "cannot fall"},
      {"counter set", [&] { counter.Set({"x"}, 1); }, "Set of counter metric"},
      {"gauge observed", [&] { gauge.Observe({}, 1); }, "Observe of gauge metric"},
  };
  for (const Case& c : cases) EXPECT_THAT(ErrorOf(c.operation), HasSubstr(c.error)) << c.what;
  // The refused Add of -1 and the refused Set both named the series "x", and neither may leave a
  // trace in its value.
  EXPECT_EQ(counter.Value({"x"}), 0);
}

TEST(MetricFamily, CountsEveryUpdateFromManyThreads) {
  MetricFamily counter("kx_c_total", "C.", Type::counter, {"thread"});
  MetricFamily durations("kx_d_seconds", "D.", Type::histogram, {}, kBuckets);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable t is captured by value because it changes while the threads run. With t %
    // 2, two threads share each of the series "0" and "1", so updates compete within a series as
    // well as between them.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        counter.Add({std::to_string(t % 2)});
        durations.Observe({}, 1);
        // The page is thrown away. Writing it here makes reads of the series overlap with the
        // other threads' updates.
        std::string page;
        counter.WriteTo(page);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads of 1000 rounds each make 4000. One lost update would show in the total.
  EXPECT_EQ(counter.Value({"0"}) + counter.Value({"1"}), 4000);
  EXPECT_EQ(durations.Value(), 4000);
}

TEST(MetricFamily, FormatsSampleValuesAsTheParserReadsThem) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers carry no decimal point, and 1234567890123 is still written in full while 1e21
  // takes an exponent. Infinities and NaN need the exact spellings +Inf, -Inf and NaN.
  for (const Case& c : std::vector<Case>{{0, "0"},
                                         {3, "3"},
                                         {-2, "-2"},
                                         {0.005, "0.005"},
                                         {1234567890123, "1234567890123"},
                                         {1e21, "1e+21"},
                                         {std::numeric_limits<double>::infinity(), "+Inf"},
                                         {-std::numeric_limits<double>::infinity(), "-Inf"},
                                         {std::nan(""), "NaN"}}) {
    EXPECT_EQ(FormatSampleValue(c.value), c.text);
  }
}

TEST(Metrics, RunsTheCollectorsBeforeWritingAndSurvivesAFailingOne) {
  MetricFamily first("kx_first", "First.", Type::gauge);
  MetricFamily second("kx_second_total", "Second.", Type::counter);
  Metrics metrics;
  // Pointers are handed over, so the families are declared before metrics and outlive it. Their
  // order here is their order on the page.
  metrics.Add(MetricFamilies{&first, &second});
  int scrapes = 0;
  // Registered ahead of the working collector on purpose: if its exception ended the round,
  // kx_first would never be set.
  metrics.OnScrape([] { throw std::runtime_error("store gone"); });
  metrics.OnScrape([&] { first.Set({}, ++scrapes); });
  // Each Page runs the collectors once, so scrapes is 1 here and 2 in the next call. The match
  // also shows that the second family directly follows the first.
  EXPECT_THAT(metrics.Page(), HasSubstr("\nkx_first 1\n# HELP kx_second_total"));
  EXPECT_THAT(metrics.Page(), HasSubstr("\nkx_first 2\n"));
}

TEST(Metrics, PassesPrometheusOwnChecker) {
  MetricFamily requests("kx_requests_total", "Requests \\ by \"action\"\nand outcome.", Type::counter,
                        {"action", "outcome"});
  requests.Add({"we\"ird\\\naction", "error"});
  // An empty label value is a value like any other and makes a series of its own.
  requests.Add({"", "success"});
  MetricFamily tenants("kx_tenants", "Tenants.", Type::gauge, {"state"});
  tenants.Set({"running"}, 2);
  MetricFamily durations("kx_request_duration_seconds", "Durations.", Type::histogram, {"action"},
                         kRequestSecondsBuckets);
  durations.Observe({"ping"}, 0.0004);
  // Such a long duration, next to a tiny one, puts samples at both ends of the bucket range.
  durations.Observe({"ping"}, 1e9);
  // A labelled family with nothing counted writes its HELP and TYPE lines alone, which the checker
  // has to accept too.
  MetricFamily empty("kx_empty_total", "Nothing yet.", Type::counter, {"name"});
  Metrics metrics;
  metrics.Add(MetricFamilies{&requests, &tenants, &durations, &empty});
  std::string page = metrics.Page();

  // An empty result means promtool could not be run, which skips the test instead of failing it.
  std::optional<test::PromtoolResult> checked = test::RunPromtool("check metrics", page);
  if (!checked) GTEST_SKIP() << test::kNoPromtool;
  EXPECT_EQ(checked->status, 0) << checked->output << "\n" << page;
}

TEST(ProcessFigures, ReadsThisProcess) {
  ProcessFigures figures = ReadProcessFigures();
  // 1 << 20 is one mebibyte, a floor that a running test binary easily exceeds.
  EXPECT_GT(figures.resident_bytes, 1 << 20);
  EXPECT_GE(figures.threads, 1);
  // Standard input, output and error at least.
  EXPECT_GE(figures.open_files, 3);

  // The thread blocks on the future, so it surely still exists when the figures are read again.
  // The promise must be fulfilled before the join, or the join would wait forever.
  std::promise<void> release;
  std::thread waiting([done = release.get_future()] { done.wait(); });
  EXPECT_EQ(ReadProcessFigures().threads, figures.threads + 1);
  release.set_value();
  waiting.join();
}

}  // namespace
}  // namespace kx
