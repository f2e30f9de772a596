/*
 * Covers how passwords are hashed, verified, scored and generated, and the random bytes and base64
 * helpers beside them. PasswordHash makes a salted Argon2id string, and VerifyPassword takes that
 * or a plain SHA-256 hex digest, reporting both whether the password matches and whether the
 * stored form should be replaced. CheckStrength gives a score that IsStrongPassword compares with
 * a threshold. The expected scores can be worked out by hand from the number of distinct
 * characters and the byte length.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sodium.h>

#include "core/util.h"

namespace kx {
namespace {

constexpr char kShaOfAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(PasswordHash, IsArgon2idWithASaltOfItsOwn) {
  std::string first = PasswordHash("abc");
  std::string second = PasswordHash("abc");
  EXPECT_TRUE(first.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << first;
  // Equal passwords must give different strings, as each call draws a new salt. Both still verify
  // because the salt is stored within the string.
  EXPECT_NE(first, second);
  for (const std::string& stored : {first, second}) {
    PasswordMatch check = VerifyPassword("abc", stored);
    EXPECT_TRUE(check.match);
    EXPECT_FALSE(check.outdated);
  }
}

// An Argon2id hash made with lower cost figures than the daemon's own.
std::string CheapHash(const std::string& password) {
  // Libsodium must be initialised before use; a negative result means failure, while 0 and 1 are
  // both success. The empty string returned on failure matches no password, so the cases that
  // expect a match would fail visibly.
  if (sodium_init() < 0) return "";
  char hash[crypto_pwhash_STRBYTES];
  // One pass over 8192 bytes of memory, against the two passes over 19456 KiB that PasswordHash
  // uses. The output is NUL-terminated, so the array converts to a string directly.
  if (crypto_pwhash_str(hash, password.data(), password.size(), 1, 8192) != 0) return "";
  return hash;
}

TEST(VerifyPassword, ChecksEitherStoredFormAndTellsWhichToReplace) {
  // The explicit length keeps all three bytes. Built from the literal alone, the string would end
  // at the NUL and be just "a", the very password that must not match below.
  const std::string with_nul("a\0b", 3);
  struct Case {
    std::string what;
    std::string password;
    std::string stored;
    bool match;
    bool outdated;
  };
  // A hash is reported as outdated only together with a match: a wrong password against an old
  // form gives false for both. Hex digests are compared in lower case only, and an empty stored
  // value matches nothing, not even an empty password.
  for (const Case& c : {
           Case{"current hash", with_nul, PasswordHash(with_nul), true, false},
           Case{"current hash, cut at the NUL", "a", PasswordHash(with_nul), false, false},
           Case{"current hash, wrong password", "abd", PasswordHash("abc"), false, false},
           Case{"empty password", "", PasswordHash(""), true, false},
           Case{"earlier SHA-256", "abc", kShaOfAbc, true, true},
           Case{"earlier SHA-256, wrong password", "abd", kShaOfAbc, false, false},
           Case{"earlier SHA-256 in upper case", "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", false, false},
           Case{"earlier SHA-256 of the empty password",
                "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true, true},
           Case{"cheaper hash", "abc", CheapHash("abc"), true, true},
           Case{"cheaper hash, wrong password", "abd", CheapHash("abc"), false, false},
           Case{"no password stored", "", "", false, false},
           Case{"no password stored, any given", "abc", "", false, false},
           Case{"broken hash", "abc", "$argon2id$v=19$m=19456,t=2,p=1$broken", false, false},
       }) {
    PasswordMatch check = VerifyPassword(c.password, c.stored);
    EXPECT_EQ(check.match, c.match) << c.what;
    EXPECT_EQ(check.outdated, c.outdated) << c.what;
  }
}

struct StrengthCase {
  std::string text;
  int64_t score;
};

class CheckStrengthTest : public ::testing::TestWithParam<StrengthCase> {};

// The bits are the base-2 logarithm of the number of distinct characters, rounded up. "abc" has 3,
// so 2 bits * 3 bytes = 6; "abcde" has 5, so 3 * 5 = 15; a single repeated character needs 0 bits
// and scores 0 at any length.
TEST_P(CheckStrengthTest, IsBitsPerDistinctCharacterTimesByteLength) {
  EXPECT_EQ(CheckStrength(GetParam().text), GetParam().score);
}

// Scores jump where the distinct count passes a power of two: 16 characters give 4 * 16 = 64, 17
// give 5 * 17 = 85. In "ab\xff\xfe\x80" the three bad bytes count as one character, so 3 distinct
// make 2 bits * 5 bytes = 10.
INSTANTIATE_TEST_SUITE_P(
    Texts, CheckStrengthTest,
    ::testing::Values(
        StrengthCase{"", 0}, StrengthCase{"aaaaaaaa", 0}, StrengthCase{"ab", 2},
        StrengthCase{"abc", 6}, StrengthCase{"abcd", 8}, StrengthCase{"abcde", 15},
        StrengthCase{"abcdefghijklm", 52}, StrengthCase{"abcdefghijklmn", 56},
        StrengthCase{"abcdefghijklmnop", 64}, StrengthCase{"abcdefghijklmnopq", 85},
        // Multi-byte characters count once but weigh their bytes.
        StrengthCase{"a\xc3\xa9", 3}, StrengthCase{"\xf0\x9f\x98\x80" "a", 5},
        // Bytes outside valid UTF-8, together with a real U+FFFD, are one
        // character: stray, truncated, overlong and surrogate forms alike.
        StrengthCase{"a\xff\xfe", 3}, StrengthCase{"\xff\xef\xbf\xbd", 0},
        StrengthCase{"ab\xff\xfe\x80", 10}, StrengthCase{"\xe2\x82\xac\xe2\x82", 5},
        StrengthCase{"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", 0}));

TEST(IsStrongPassword, NeedsAScoreOfAtLeast55) {
  // Length can make up for little variety: two distinct characters give 1 bit per byte, so 55
  // bytes are just enough. The pairs sit closely on both sides of the threshold.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"b" + std::string(53, 'a'), false},  // 54
      {"b" + std::string(54, 'a'), true},   // 55
      {"abcde" + std::string(13, 'a'), false},  // 3 bits * 18 bytes = 54
      {"abcdefghijklm", false},  // 52
      {"abcdefghijklmn", true},  // 56
  };
  for (const auto& [text, strong] : cases) {
    EXPECT_EQ(IsStrongPassword(text), strong) << text << " scores " << CheckStrength(text);
  }
}

TEST(GeneratePassword, GivesBase64CharactersWithoutPadding) {
  static const re2::RE2 kBase64Characters("[A-Za-z0-9+/]*");
  // Lengths that are not multiples of 4, such as 14, would end in "=" if whole base64 output were
  // returned. Length 0 must give an empty string, which the pattern also accepts.
  for (size_t length : {0, 1, 2, 3, 4, 5, 14, 15, 16, 64}) {
    std::string password = GeneratePassword(length);
    EXPECT_EQ(password.size(), length);
    EXPECT_TRUE(re2::RE2::FullMatch(password, kBase64Characters)) << password;
  }
}

TEST(GeneratePassword, DiffersBetweenCalls) {
  EXPECT_NE(GeneratePassword(14), GeneratePassword(14));
}

TEST(RandomBytes, GivesTheCountAskedForAndNewBytesEachTime) {
  for (size_t count : {0, 1, 16, 4096}) EXPECT_EQ(RandomBytes(count).size(), count);
  // Compared at 32 bytes, where a chance repeat is negligible; single bytes would often be equal.
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

TEST(Base64Encode, UsesTheStandardAlphabetWithPadding) {
  // The bytes fb ff split into the six-bit values 62, 63 and 60, which gives "+/8" and one "=", so
  // both non-alphanumeric characters of the alphabet are covered.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},           {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foobar", "Zm9vYmFy"},  {"\xfb\xff", "+/8="},
      {std::string(1, '\0'), "AA=="},
  };
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(Base64Encode(bytes), encoded) << encoded;
}

}  // namespace
}  // namespace kx
