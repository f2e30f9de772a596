#include "store/did_patterns.h"

#include <algorithm>
#include <bitset>
#include <utility>
#include <vector>

namespace kx {
namespace {

constexpr std::string_view kSpecial = "*?[\\";

// The characters a dialled number may hold: any byte but NUL.
using CharSet = std::bitset<256>;

// One step of a pattern: a run of any characters, or one character of a set.
struct Step {
  bool star = false;
  CharSet chars;
};
using Steps = std::vector<Step>;

CharSet AnyChar() { return CharSet().set().reset(0); }

Step AnyRun() { return {.star = true, .chars = {}}; }

CharSet OneChar(char c) { return CharSet().set(static_cast<unsigned char>(c)); }

// The set that opens with the `[` at `at`, and the position after its `]`;
// nothing when no `]` closes it. A reversed range takes every character
// between its ends.
std::optional<std::pair<CharSet, size_t>> BracketSet(std::string_view pattern, size_t at) {
  size_t next = at + 1;
  bool negated = next < pattern.size() && (pattern[next] == '!' || pattern[next] == '^');
  if (negated) ++next;
  CharSet set;
  for (bool first = true; next < pattern.size(); first = false) {
    if (pattern[next] == ']' && !first) return std::pair{negated ? AnyChar() & ~set : set, next + 1};
    auto low = static_cast<unsigned char>(pattern[next]);
    auto high = low;
    if (next + 2 < pattern.size() && pattern[next + 1] == '-' && pattern[next + 2] != ']') {
      high = static_cast<unsigned char>(pattern[next + 2]);
      next += 2;
    }
    for (unsigned c = std::min(low, high); c <= std::max(low, high); ++c) set.set(c);
    ++next;
  }
  return std::nullopt;
}

// Sets whose reading differs between matchers (a class, or a backslash
// within the brackets) make the pattern read as `*`.
bool HasUncertainSet(std::string_view pattern) {
  for (std::string_view cls : {"[:", "[=", "[."}) {
    if (pattern.find(cls) != std::string_view::npos) return true;
  }
  size_t open = pattern.find('[');
  return open != std::string_view::npos && pattern.find('\\', open) != std::string_view::npos;
}

Steps ParsePattern(std::string_view pattern) {
  if (HasUncertainSet(pattern)) return {AnyRun()};
  Steps steps;
  for (size_t at = 0; at < pattern.size();) {
    char c = pattern[at];
    if (c == '*') {
      if (steps.empty() || !steps.back().star) steps.push_back(AnyRun());
      ++at;
    } else if (c == '?') {
      steps.push_back({.chars = AnyChar()});
      ++at;
    } else if (c == '\\' && at + 1 < pattern.size()) {
      steps.push_back({.chars = OneChar(pattern[at + 1])});
      at += 2;
    } else if (auto set = c == '[' ? BracketSet(pattern, at) : std::nullopt) {
      steps.push_back({.chars = set->first});
      at = set->second;
    } else {
      steps.push_back({.chars = OneChar(c)});
      ++at;
    }
  }
  return steps;
}

// Whether the two step lists accept a common text: a search of the pairs of
// positions (one in each list) that some common beginning reaches.
bool StepsOverlap(const Steps& a, const Steps& b) {
  const size_t width = b.size() + 1;
  std::vector<bool> reached((a.size() + 1) * width);
  std::vector<std::pair<size_t, size_t>> pending;
  auto reach = [&](size_t i, size_t j) {
    if (!reached[i * width + j]) {
      reached[i * width + j] = true;
      pending.emplace_back(i, j);
    }
  };
  reach(0, 0);
  while (!pending.empty()) {
    auto [i, j] = pending.back();
    pending.pop_back();
    if (i == a.size() && j == b.size()) return true;
    bool star_a = i < a.size() && a[i].star;
    bool star_b = j < b.size() && b[j].star;
    // A run may be empty; a character both runs take leads back to the same pair.
    if (star_a) reach(i + 1, j);
    if (star_b) reach(i, j + 1);
    if (i == a.size() || j == b.size() || (star_a && star_b)) continue;
    if (star_a) {
      if (b[j].chars.any()) reach(i, j + 1);
    } else if (star_b) {
      if (a[i].chars.any()) reach(i + 1, j);
    } else if ((a[i].chars & b[j].chars).any()) {
      reach(i + 1, j + 1);
    }
  }
  return false;
}

// The plain text at the start of every number the pattern matches.
std::string_view PlainPrefix(std::string_view pattern) {
  return pattern.substr(0, std::min(pattern.find_first_of(kSpecial), pattern.size()));
}

}  // namespace

bool DIDPatternsOverlap(std::string_view a, std::string_view b) {
  return StepsOverlap(ParsePattern(a), ParsePattern(b));
}

bool DIDPatternIsLiteral(std::string_view pattern) {
  return pattern.find_first_of(kSpecial) == std::string_view::npos;
}

int DIDPatternPriority(std::string_view pattern) {
  // Past this many plain characters wildcard patterns share one priority.
  constexpr int kLevels = 1000;
  if (DIDPatternIsLiteral(pattern)) return 0;
  int plain = 0;
  for (const Step& step : ParsePattern(pattern)) plain += !step.star && step.chars.count() == 1;
  return 1 + kLevels - std::min(plain, kLevels);
}

void DIDPatternIndex::Add(const std::string& pattern, const std::string& owner) {
  by_prefix_.emplace(std::string(PlainPrefix(pattern)), Entry{pattern, owner});
}

std::optional<std::string> DIDPatternIndex::OverlapOfOther(const std::string& pattern,
                                                           const std::string& owner) const {
  auto overlapping = [&](const Entry& entry) { return entry.owner != owner && DIDPatternsOverlap(pattern, entry.pattern); };
  // A number both match starts with both prefixes, so one prefix begins the
  // other: first those that begin this pattern's own (itself included).
  std::string_view prefix = PlainPrefix(pattern);
  for (size_t length = 0; length <= prefix.size(); ++length) {
    auto [from, to] = by_prefix_.equal_range(prefix.substr(0, length));
    for (auto at = from; at != to; ++at) {
      if (overlapping(at->second)) return at->second.pattern;
    }
  }
  // Then the longer prefixes this one begins; a plain number has no others.
  if (DIDPatternIsLiteral(pattern)) return std::nullopt;
  for (auto at = by_prefix_.upper_bound(prefix); at != by_prefix_.end() && at->first.starts_with(prefix); ++at) {
    if (overlapping(at->second)) return at->second.pattern;
  }
  return std::nullopt;
}

}  // namespace kx
