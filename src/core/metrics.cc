/*
 * Keeps metric figures in memory and writes them out as a text page for a scraper. A MetricFamily
 * checks its names and buckets when built, then holds one series per set of label values, which
 * Add, Set and Observe update under the family's own lock. Metrics holds pointers to families, so
 * these must live as long as pages are made. Page first runs the collectors, which can refresh
 * figures that are read on demand, and then has each family write itself in the order of
 * registration.
 */
#include "core/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"

namespace kx {

namespace {

// Compared by range because isalpha depends on the locale and is undefined for negative char
// values.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Metric names may hold colons too; label names may not, and those
// beginning with "__" are the format's own.
bool ValidName(std::string_view name, bool colons) {
  auto allowed = [&](char c) { return IsNameChar(c) || (colons && c == ':'); };
  return !name.empty() && (IsNameStart(name.front()) || (colons && name.front() == ':')) &&
         std::all_of(name.begin(), name.end(), allowed);
}

// A histogram may not bring its own "le" label: WriteTo adds one to each bucket line, and the name
// would then appear twice.
void CheckNames(const std::string& name, const std::vector<std::string>& labels, bool histogram) {
  if (!ValidName(name, true)) throw NewError("invalid metric name \"{}\"", name);
  for (const std::string& label : labels) {
    if (!ValidName(label, false) || label.starts_with("__") || (histogram && label == "le")) {
      throw NewError("invalid label name \"{}\" of metric {}", label, name);
    }
  }
}

std::string_view TypeName(MetricFamily::Type type) {
  switch (type) {
    case MetricFamily::Type::counter: return "counter";
    case MetricFamily::Type::gauge: return "gauge";
    case MetricFamily::Type::histogram: return "histogram";
  }
  return "untyped";
}

// `{a="1",b="2"}`, with `extra` (a bucket's le) last; empty for no labels.
std::string LabelText(const std::vector<std::string>& names, const MetricFamily::LabelValues& values,
                      const std::string& extra = "") {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!text.empty()) text += ',';
    text += fmt::format("{}=\"{}\"", names[i], EscapeLabelValue(values[i]));
  }
  // The extra label arrives already quoted and is not escaped here. Without other labels it yields
  // {le="5"}, with no leading comma.
  if (!extra.empty()) text += text.empty() ? extra : "," + extra;
  return text.empty() ? text : "{" + text + "}";
}

// One pass over the input, so the backslashes added here are not escaped again. Quotes matter only
// in label values, which are written between quotes; help text is not.
std::string Escape(std::string_view text, bool quote) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '"' && quote) {
      escaped += "\\\"";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) { return Escape(value, true); }
std::string EscapeHelp(std::string_view help) { return Escape(help, false); }

std::string FormatSampleValue(double value) {
  // fmt would write "nan" and "inf", which differ from the spellings used on the page.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest text that reads back as the same double.
  return fmt::format("{}", value);
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  std::ifstream status("/proc/self/status");
  if (!status) throw NewError("cannot read /proc/self/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    int64_t value = 0;
    // Lines whose second field is text fail to parse and leave the value at 0, which is harmless
    // because their keys match neither test below.
    fields >> key >> value;
    if (key == "VmRSS:") figures.resident_bytes = value * 1024;  // in kB
    if (key == "Threads:") figures.threads = value;
  }
  // The count includes the two descriptors opened here: the status file, still in scope, and the
  // directory listing itself.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++figures.open_files;
  }
  rlimit limit{};
  // When the limit is unlimited or cannot be read, the field keeps its initial value.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    figures.max_open_files = static_cast<int64_t>(limit.rlim_cur);
  }
  return figures;
}

// The steady clock keeps durations right when the system time is changed.
double SecondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

MetricFamily::MetricFamily(std::string name, std::string help, Type type, std::vector<std::string> labels,
                           std::span<const double> buckets)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      labels_(std::move(labels)),
      buckets_(buckets.begin(), buckets.end()) {
  CheckNames(name_, labels_, type_ == Type::histogram);
  // A histogram must have buckets and other types must have none. Bounds must strictly rise, so
  // {1, 5, 5} is refused, and be finite, because WriteTo adds the +Inf bucket itself.
  if ((type_ == Type::histogram) == buckets_.empty() || !std::is_sorted(buckets_.begin(), buckets_.end()) ||
      std::adjacent_find(buckets_.begin(), buckets_.end()) != buckets_.end() ||
      std::any_of(buckets_.begin(), buckets_.end(), [](double bound) { return !std::isfinite(bound); })) {
    throw NewError("invalid buckets for metric {}", name_);
  }
  // A family without labels has a single series, made now so that the page shows it as 0 before
  // the first update. Labelled series appear on first use.
  if (labels_.empty()) series_[{}].in_bucket.resize(buckets_.size() + 1);
}

void MetricFamily::CheckType(Type wanted, std::string_view update) const {
  // Gauges accept Add as well as Set, and may go down through a negative amount.
  bool fits = type_ == wanted || (wanted == Type::counter && type_ == Type::gauge);
  if (!fits) throw NewError("{} of {} metric {}", update, TypeName(type_), name_);
}

// Called with the lock held. The reference is good only while it stays held, since Clear drops the
// series.
MetricFamily::Series& MetricFamily::Find(const LabelValues& values) const {
  if (values.size() != labels_.size()) {
    throw NewError("metric {} takes {} label values, not {}", name_, labels_.size(), values.size());
  }
  Series& series = series_[values];
  // An empty vector marks a series just made. The extra slot takes values above the last bound.
  if (series.in_bucket.empty()) series.in_bucket.resize(buckets_.size() + 1);
  return series;
}

void MetricFamily::Add(const LabelValues& values, double amount) const {
  CheckType(Type::counter, "Add");
  // Written as a negation so that NaN, for which every comparison is false, is refused as well.
  if (type_ == Type::counter && !(amount >= 0)) throw NewError("counter {} cannot fall", name_);
  std::lock_guard lock(mutex_);
  Find(values).value += amount;
}

void MetricFamily::Set(const LabelValues& values, double value) const {
  CheckType(Type::gauge, "Set");
  std::lock_guard lock(mutex_);
  Find(values).value = value;
}

void MetricFamily::Observe(const LabelValues& values, double value) const {
  CheckType(Type::histogram, "Observe");
  // Each bucket counts what no lower bucket took; WriteTo adds them up.
  size_t bucket = std::lower_bound(buckets_.begin(), buckets_.end(), value) - buckets_.begin();
  std::lock_guard lock(mutex_);
  Series& series = Find(values);
  ++series.in_bucket[bucket];
  ++series.count;
  series.value += value;
}

void MetricFamily::Clear() const {
  std::lock_guard lock(mutex_);
  series_.clear();
  if (labels_.empty()) series_[{}].in_bucket.resize(buckets_.size() + 1);
}

double MetricFamily::Value(const LabelValues& values) const {
  std::lock_guard lock(mutex_);
  // Looked up without Find, so that asking for an unknown series does not add it to the page.
  auto found = series_.find(values);
  if (found == series_.end()) return 0;
  return type_ == Type::histogram ? static_cast<double>(found->second.count) : found->second.value;
}

void MetricFamily::WriteTo(std::string& page) const {
  page += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name_, EscapeHelp(help_), name_, TypeName(type_));
  // Held for the whole family, so that a histogram's buckets, sum and count on one page agree.
  std::lock_guard lock(mutex_);
  for (const auto& [values, series] : series_) {
    if (type_ != Type::histogram) {
      page += fmt::format("{}{} {}\n", name_, LabelText(labels_, values), FormatSampleValue(series.value));
      continue;
    }
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= buckets_.size(); ++i) {
      // With bounds {1, 5} and slots {2, 3, 1}, the lines read 2, 5 and 6, the last being equal to
      // the count.
      cumulative += series.in_bucket[i];
      std::string bound = i < buckets_.size() ? FormatSampleValue(buckets_[i]) : "+Inf";
      page += fmt::format("{}_bucket{} {}\n", name_, LabelText(labels_, values, "le=\"" + bound + "\""), cumulative);
    }
    page += fmt::format("{}_sum{} {}\n", name_, LabelText(labels_, values), FormatSampleValue(series.value));
    page += fmt::format("{}_count{} {}\n", name_, LabelText(labels_, values), series.count);
  }
}

void Metrics::Add(const MetricFamilies& families) {
  std::lock_guard lock(mutex_);
  families_.insert(families_.end(), families.begin(), families.end());
}

void Metrics::OnScrape(Collector collect) {
  std::lock_guard lock(mutex_);
  collectors_.push_back(std::move(collect));
}

std::string Metrics::Page() {
  std::lock_guard lock(mutex_);
  // Collectors run with the registry locked, so they may update families but must not call Add,
  // OnScrape or Page on it.
  for (const Collector& collect : collectors_) {
    try {
      collect();
    } catch (...) {
      // One failing collector does not cost the page: its families are written with whatever
      // values they hold.
      Logf("Cannot read figures for the metrics page: {}", ErrorText(std::current_exception()));
    }
  }
  std::string page;
  for (const MetricFamily* family : families_) family->WriteTo(page);
  return page;
}

}  // namespace kx
