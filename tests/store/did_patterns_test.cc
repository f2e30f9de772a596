#include "store/did_patterns.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kx::test {
namespace {

TEST(DIDPatternsTest, OverlapIsDecidedOnTheNumbersMatchedNotOnTheText) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      // Plain numbers.
      {"15551234", "15551234", true},
      {"15551234", "15551235", false},
      {"1555", "15551234", false},
      {"sales", "Sales", false},
      // A run of any characters, empty too.
      {"*", "15551234", true},
      {"1555*", "1555", true},
      {"1555*", "1556", false},
      {"*4", "15551234", true},
      {"*5", "15551234", false},
      {"*1", "2*", true},
      {"1*2", "2*1", false},
      {"*12*", "*21*", true},
      {"12*", "1?3", true},
      {"12*", "2?3", false},
      // One character: lengths must agree.
      {"???", "12", false},
      {"???", "123", true},
      {"???", "12*", true},
      {"1?", "1", false},
      {"??*", "?", false},
      {"1555????", "1555*", true},
      // Sets and ranges.
      {"[0-4]5", "35", true},
      {"[0-4]5", "55", false},
      {"[0-4]5", "[5-9]5", false},
      {"[0-4]5", "[4-9]5", true},
      {"[^0-4]5", "35", false},
      {"[^0-4]5", "55", true},
      {"[!0-4]5", "55", true},
      {"[^0-9]", "[0-9]", false},
      {"[a-c]", "B", false},
      {"[]]", "]", true},
      {"[^]]", "]", false},
      {"[1-]", "-", true},
      {"[-1]", "-", true},
      {"[13579]*", "2*", false},
      // A backslash makes the next character plain; a [ without ] is plain.
      {"1\\*", "1*", true},
      {"1\\*", "12", false},
      {"1\\*", "1\\?", false},
      {"1[2", "1[2", true},
      {"1[2", "12", false},
      // Read wider than the proxy may: never fewer numbers.
      {"[4-0]5", "35", true},
      {"[[:digit:]]5", "abc", true},
      {"[\\]]", "7", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DIDPatternsOverlap(c.a, c.b), c.overlap) << c.a << " / " << c.b;
    EXPECT_EQ(DIDPatternsOverlap(c.b, c.a), c.overlap) << c.b << " / " << c.a;
  }
}

// Every text up to `length` characters drawn from `characters`.
std::vector<std::string> Texts(const std::string& characters, size_t length) {
  std::vector<std::string> texts{""};
  for (size_t from = 0; length-- > 0;) {
    size_t to = texts.size();
    for (size_t at = from; at < to; ++at) {
      for (char c : characters) texts.push_back(texts[at] + c);
    }
    from = to;
  }
  return texts;
}

// A number up to the length that both patterns match as the proxy's
// matcher (fnmatch without flags) reads them; empty when there is none.
std::optional<std::string> CommonNumber(const std::string& a, const std::string& b,
                                        const std::vector<std::string>& numbers) {
  for (const std::string& number : numbers) {
    if (fnmatch(a.c_str(), number.c_str(), 0) == 0 && fnmatch(b.c_str(), number.c_str(), 0) == 0) return number;
  }
  return std::nullopt;
}

// Random patterns of `count` pieces.
class RandomPatterns {
 public:
  explicit RandomPatterns(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  std::string operator()(size_t count) {
    std::string pattern;
    for (size_t n = 1 + random_() % count; n > 0; --n) pattern += pieces_[random_() % pieces_.size()];
    return pattern;
  }

 private:
  std::vector<std::string> pieces_;
  std::mt19937 random_{34};
};

// The proxy's own matcher as the judge of whole patterns: two patterns
// overlap exactly when some number both match. Three pieces a pattern
// leave a common number of at most five characters when there is one.
TEST(DIDPatternsTest, AgreesWithTheProxysMatcher) {
  const std::vector<std::string> numbers = Texts("12-!^]x", 5);
  RandomPatterns pattern({"1", "2", "-", "!", "^", "*", "?", "[12]", "[!1]", "[^2]", "[1-2]", "[]1]", "[-2]",
                          "[!]]"});
  for (int round = 0; round < 300; ++round) {
    std::string a = pattern(3);
    std::string b = pattern(3);
    std::optional<std::string> common = CommonNumber(a, b, numbers);
    EXPECT_EQ(DIDPatternsOverlap(a, b), common.has_value()) << a << " / " << b << " both match " << common.value_or("");
  }
}

// Any text a client may send, half-written sets too: a number both match is
// always seen as an overlap (the reader may see more).
TEST(DIDPatternsTest, NeverMissesANumberTheProxysMatcherFindsForAnyText) {
  const std::vector<std::string> numbers = Texts("12-!^[]?*x", 4);
  RandomPatterns pattern({"1", "2", "-", "!", "^", "*", "?", "[", "]", "\\"});
  for (int round = 0; round < 300; ++round) {
    std::string a = pattern(4);
    std::string b = pattern(4);
    std::optional<std::string> common = CommonNumber(a, b, numbers);
    if (common) {
      EXPECT_TRUE(DIDPatternsOverlap(a, b)) << a << " / " << b << " both match " << *common;
    }
  }
}

TEST(DIDPatternsTest, PlainNumbersComeFirstThenTheMoreSpecificWildcards) {
  EXPECT_EQ(DIDPatternPriority("15551234"), 0);
  EXPECT_EQ(DIDPatternPriority("+4930"), 0);
  std::vector<std::string> ordered = {"15551234", "1555123?", "1555*", "15[5]*", "1*", "?*", "*"};
  for (size_t at = 1; at < ordered.size(); ++at) {
    EXPECT_LE(DIDPatternPriority(ordered[at - 1]), DIDPatternPriority(ordered[at])) << ordered[at];
    EXPECT_GT(DIDPatternPriority(ordered[at]), 0) << ordered[at];
  }
  EXPECT_LT(DIDPatternPriority("1555*"), DIDPatternPriority("1*"));
  EXPECT_EQ(DIDPatternPriority("1555*"), DIDPatternPriority("15[5]5*"));
  EXPECT_GT(DIDPatternPriority(std::string(2000, '1') + "*"), 0);
}

TEST(DIDPatternsTest, TheIndexFindsAnotherOwnersOverlapWhereverItsPrefixIs) {
  DIDPatternIndex index;
  index.Add("15551234", "bob");
  index.Add("4930*", "bob");
  index.Add("1556?", "carol");
  index.Add("?99", "carol");
  struct Case {
    std::string pattern;
    std::string owner;
    std::string found;  // empty: none
  } cases[] = {
      {"*", "alice", "?99"},  // an empty prefix reaches every other
      {"1555*", "alice", "15551234"},
      {"15551234", "alice", "15551234"},
      {"155512?4", "alice", "15551234"},
      {"49301", "alice", "4930*"},     // a shorter prefix begins this one
      {"4*0", "alice", "4930*"},
      {"15561", "alice", "1556?"},
      {"1556", "alice", ""},
      {"199", "alice", "?99"},
      {"1299", "alice", ""},
      {"4930*", "bob", ""},  // a tenant's patterns may overlap each other
      {"15551234", "bob", ""},
      {"2*1", "alice", ""},
      {"[0-3]*", "carol", "15551234"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index.OverlapOfOther(c.pattern, c.owner).value_or(""), c.found) << c.pattern << " of " << c.owner;
  }
}

}  // namespace
}  // namespace kx::test
