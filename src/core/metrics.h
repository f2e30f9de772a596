// Figures the daemon keeps about itself, and the page that shows them in
// Prometheus's text exposition format (version 0.0.4), for the metrics
// listener.
//
// Each subsystem owns the families it updates (the task runner its tasks',
// the manager its clients' and requests'), so that nothing needs a central
// list of every figure; the composition root hands them all to one Metrics,
// which writes the page. Every update is safe from any thread: the I/O
// threads, the handler pool, the task runner and the scan loop all count.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

// Upper bounds of duration buckets, in seconds: for requests (a ping to a
// slow host command), and for tasks and scan passes (seconds to many minutes).
inline constexpr double kRequestSecondsBuckets[] = {0.001, 0.005, 0.025, 0.1, 0.5, 2.5, 10, 60};
inline constexpr double kTaskSecondsBuckets[] = {0.1, 0.5, 1, 5, 15, 60, 300, 900, 3600};

// One named figure with a series per set of label values: a counter (only
// rises), a gauge (any value), or a histogram (observations counted in
// fixed buckets, with their sum). A family without labels has its one
// series, at 0, from the start, so that a rate reads 0 rather than nothing.
//
// The updates are const: counting changes nothing its owner means, and the
// owners that count are often const themselves (a site writer counting its
// reloads).
class MetricFamily {
 public:
  enum class Type { counter, gauge, histogram };
  using LabelValues = std::vector<std::string>;

  // `labels` are the label names, in the order every update gives their
  // values; `buckets` a histogram's upper bounds, rising ("+Inf" is added).
  // Raises for a name, label name or bucket list the format does not allow.
  MetricFamily(std::string name, std::string help, Type type, std::vector<std::string> labels = {},
               std::span<const double> buckets = {});
  MetricFamily(const MetricFamily&) = delete;
  MetricFamily& operator=(const MetricFamily&) = delete;

  // Each raises for the wrong number of label values, or an update that
  // does not fit the type (a counter going down, a gauge observed).
  void Add(const LabelValues& values = {}, double amount = 1) const;  // counter or gauge
  void Set(const LabelValues& values, double value) const;            // gauge
  void Observe(const LabelValues& values, double value) const;        // histogram
  // Forgets every series: for a gauge filled afresh before each page, so
  // that a label value no longer seen goes away.
  void Clear() const;

  // A counter's or gauge's value, or a histogram's observation count; 0 for
  // a series never updated.
  double Value(const LabelValues& values = {}) const;
  const std::string& Name() const { return name_; }

  // Appends the HELP and TYPE lines and every series, in label order.
  void WriteTo(std::string& page) const;

 private:
  struct Series {
    double value = 0;                 // a counter's or gauge's; a histogram's sum
    std::vector<uint64_t> in_bucket;  // a histogram's, not cumulative; the last is +Inf
    uint64_t count = 0;               // a histogram's observations
  };

  // The series of the values, made when missing; the lock is held.
  Series& Find(const LabelValues& values) const;
  void CheckType(Type wanted, std::string_view update) const;

  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> labels_;
  const std::vector<double> buckets_;
  mutable std::mutex mutex_;
  mutable std::map<LabelValues, Series> series_;
};

using MetricFamilies = std::vector<const MetricFamily*>;

// The whole page: the families of every subsystem, and the figures read
// only as the page is written (the store's, the process's).
class Metrics {
 public:
  // Reads figures into gauges just before each page is written, on the
  // thread that writes it (a handler pool thread: it may read the store).
  // What a collector raises is logged, and the page is written without
  // whatever that collector had not filled in.
  using Collector = std::function<void()>;

  // The families must outlive this object; they appear in the order added.
  void Add(const MetricFamilies& families);
  void Add(const MetricFamily& family) { Add(MetricFamilies{&family}); }
  void OnScrape(Collector collect);

  // Runs the collectors and writes every family. One page at a time, so
  // that two scrapes never clear and fill a gauge across each other.
  std::string Page();

 private:
  std::mutex mutex_;
  MetricFamilies families_;
  std::vector<Collector> collectors_;
};

// Runs `apply`, counting it in `applies` and, when it raises, in `failures`
// too; what it raises goes on.
template <typename Apply>
void CountApply(const MetricFamily& applies, const MetricFamily& failures, Apply apply) {
  applies.Add();
  try {
    apply();
  } catch (...) {
    failures.Add();
    throw;
  }
}

// The process's own figures. They come from /proc/self, which is this
// process whatever the host root is, so not through the host seam.
struct ProcessFigures {
  int64_t resident_bytes = 0;
  int64_t threads = 0;
  int64_t open_files = 0;
  int64_t max_open_files = 0;  // the soft limit; 0 when unlimited
};
// Raises when /proc cannot be read.
ProcessFigures ReadProcessFigures();

// Seconds from `since` until now, for a duration histogram.
double SecondsSince(std::chrono::steady_clock::time_point since);

// A label value or HELP text as the format writes it: backslash and line
// feed escaped, and in a label value the double quote too.
std::string EscapeLabelValue(std::string_view value);
std::string EscapeHelp(std::string_view help);
// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN".
std::string FormatSampleValue(double value);

}  // namespace kx
