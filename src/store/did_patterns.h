// DID patterns as the SIP proxy reads them: shell-style wildcards matched
// against the whole dialled number (fnmatch without flags). `*` takes any
// run of characters, `?` one character, `[...]` one character of a set with
// ranges (`[0-4]`), negated by a leading `!` or `^`, where `]` first is a
// member; `\` makes the next character plain; a `[` without its `]` is a
// plain character. What this reader does not model, it reads as matching
// more numbers than the proxy would, never fewer: a pattern holding "[:",
// "[=" or "[." (character classes), or a `\` anywhere after a `[`, counts as
// matching every number.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kx {

// Whether some number matches both patterns.
bool DIDPatternsOverlap(std::string_view a, std::string_view b);

// A plain number: the pattern matches itself alone.
bool DIDPatternIsLiteral(std::string_view pattern);

// The dial-plan priority of the pattern's row; the proxy tries lower values
// first. A plain number comes first (0); a wildcard pattern comes after
// every plain number, the more plain characters it has the earlier, so that
// where patterns of two tenants overlap (a store written before overlaps
// were refused) the more specific one takes the number.
int DIDPatternPriority(std::string_view pattern);

// Patterns of several owners, for finding the pattern of another owner that
// a new pattern overlaps. Only patterns whose plain prefixes agree are
// compared, so a host's many plain numbers cost a lookup each.
class DIDPatternIndex {
 public:
  void Add(const std::string& pattern, const std::string& owner);
  // A pattern of an owner other than `owner` that overlaps `pattern`.
  std::optional<std::string> OverlapOfOther(const std::string& pattern, const std::string& owner) const;

 private:
  struct Entry {
    std::string pattern;
    std::string owner;
  };
  // By the plain text every matching number starts with.
  std::multimap<std::string, Entry, std::less<>> by_prefix_;
};

}  // namespace kx
