/*
 * Tests where the reset token comes from and how it is compared. LoadOrCreateResetToken, used at
 * start-up, and ReadResetToken, used by the command, both prefer the KX_SERVER_RESET_TOKEN
 * variable and then the file under the host's root; only the first creates a missing or empty
 * file. Every test gets its own temporary root, so no token carries over from one to the next.
 */
#include "core/reset_token.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/util.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace kx::test {
namespace {

class ResetTokenTest : public ::testing::Test {
 protected:
  std::string TokenFile() const { return root_ / "var/lib/kx-server/reset_token"; }

  // The mask removes the file type bits from st_mode and keeps the permissions along with the
  // set-id and sticky bits, so results compare directly with values such as 0600.
  static unsigned Mode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  TempDir root_;
  // Built from root_, which must therefore be declared before it: members are initialised in order
  // of declaration.
  Host host_{root_.Path().string()};
  // Keeps a value from the surrounding environment out of the tests, where it would win over the
  // file.
  ScopedEnvironment no_override_{"KX_SERVER_RESET_TOKEN", nullptr};
};

TEST_F(ResetTokenTest, FirstLoadCreatesAPrivateRandomToken) {
  std::string token = LoadOrCreateResetToken(host_);
  EXPECT_EQ(token.size(), 22u);
  // 22 lower-case hex digits of 4 bits each hold 88 bits.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(ReadFile(TokenFile()), token);
  EXPECT_EQ(Mode(TokenFile()), 0600u);
  EXPECT_EQ(Mode(root_ / "var/lib/kx-server"), 0700u);
}

TEST_F(ResetTokenTest, LaterLoadsAndTheCommandSeeTheSameToken) {
  std::string token = LoadOrCreateResetToken(host_);
  EXPECT_EQ(LoadOrCreateResetToken(host_), token);
  EXPECT_EQ(ReadResetToken(host_), token);
  // Another root gets another token, which shows that the equal results above come from the stored
  // file and not from a fixed value.
  EXPECT_NE(LoadOrCreateResetToken(Host((root_ / "elsewhere"))), token);
}

TEST_F(ResetTokenTest, ExistingFileIsTrimmedAndItsDirectoryLeftAlone) {
  WriteTestFile(TokenFile(), "  0123456789abcdef012345\n", 0600);
  ::chmod((root_ / "var/lib/kx-server").c_str(), 0755);
  EXPECT_EQ(LoadOrCreateResetToken(host_), "0123456789abcdef012345");
  EXPECT_EQ(ReadResetToken(host_), "0123456789abcdef012345");
  // Mode 0700 is given to a directory that the call creates itself; one that already exists keeps
  // the mode it has.
  EXPECT_EQ(Mode(root_ / "var/lib/kx-server"), 0755u);
}

TEST_F(ResetTokenTest, EmptyFileIsReplacedAtStartUpButRefusedByTheCommand) {
  WriteTestFile(TokenFile(), "\n", 0600);
  // Must come before the load, which fills the file. A lone newline is nothing once trimmed, so it
  // counts as no token.
  EXPECT_THROW(ReadResetToken(host_), WrappedError);
  std::string token = LoadOrCreateResetToken(host_);
  EXPECT_EQ(token.size(), 22u);
  EXPECT_EQ(ReadResetToken(host_), token);
}

TEST_F(ResetTokenTest, EnvironmentWinsAndNothingIsWritten) {
  ScopedEnvironment override("KX_SERVER_RESET_TOKEN", "from-the-environment");
  EXPECT_EQ(LoadOrCreateResetToken(host_), "from-the-environment");
  EXPECT_EQ(ReadResetToken(host_), "from-the-environment");
  // Not even the parent directories may appear when the variable supplies the token.
  EXPECT_FALSE(std::filesystem::exists(root_ / "var"));
}

TEST_F(ResetTokenTest, EmptyEnvironmentValueIsNoOverride) {
  ScopedEnvironment override("KX_SERVER_RESET_TOKEN", "");
  EXPECT_EQ(LoadOrCreateResetToken(host_).size(), 22u);
}

TEST_F(ResetTokenTest, CommandWithoutATokenRaisesWithoutCreatingOne) {
  try {
    ReadResetToken(host_);
    FAIL() << "no error";
  } catch (const WrappedError& error) {
    // The message has to name the file that was looked for, so that whoever runs the command knows
    // where a token was expected.
    EXPECT_NE(std::string(error.what()).find(TokenFile()), std::string::npos) << error.what();
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "var"));
}

TEST(SameToken, MatchesEqualNonEmptyTextsOnly) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // The pairs differ in the last character, the first, the length either way, and case. Two empty
  // texts do not match, so a missing token cannot be met by giving none, and the final pair shows
  // that bytes after a NUL still count.
  for (const Case& c : std::vector<Case>{
           {"0123456789abcdef012345", "0123456789abcdef012345", true},
           {"0123456789abcdef012345", "0123456789abcdef012346", false},
           {"0123456789abcdef012345", "1123456789abcdef012345", false},
           {"0123456789abcdef012345", "0123456789abcdef01234", false},
           {"0123456789abcdef01234", "0123456789abcdef012345", false},
           {"0123456789abcdef012345", "0123456789ABCDEF012345", false},
           {"", "0123456789abcdef012345", false},
           {"0123456789abcdef012345", "", false},
           {"", "", false},
           {std::string("a\0b", 3), std::string("a\0c", 3), false},
       }) {
    EXPECT_EQ(SameToken(c.a, c.b), c.same) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace kx::test
