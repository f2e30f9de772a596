// The daemon's first start on an empty database file, and a second start.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "store/db.h"
#include "support/daemon.h"
#include "support/ws_client.h"

namespace kx::test {
namespace {

// Starts the daemon on a database file under its own root and checks what the start leaves behind:
// the seeded rows, the password file and its permissions, the log and the exit status. The tests
// look at these from outside, through the file system and a second connection to the database.
// Snapshot turns the database into one text, so that the state after two starts can be compared
// with a single equality; the first one has to be taken before Restart.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  // The search resumes one character after the last match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// What a start may change: every schema statement and every row that
// matters for the seeds.
std::string Snapshot(const std::string& file) {
  Config config;
  DB db(config, file);
  return db.begin([](Tx& tx) {
    std::string snapshot;
    // SQLite stores a null sql for the indexes it makes itself; coalesce gives the callback a
    // string in that case. Ordering by name keeps the text the same whatever order the schema was
    // created in.
    tx.query("select type, name, coalesce(sql, '') from sqlite_master order by name", {},
             [&](std::string type, std::string name, std::string sql) { snapshot += type + " " + name + ": " + sql + "\n"; });
    tx.query("select uuid, username, displayname, password, is_system_owner from users", {},
             [&](std::string id, std::string name, std::string display, std::string hash, int64_t owner) {
               snapshot += "user " + id + " " + name + " " + display + " " + hash + " " + std::to_string(owner) + "\n";
             });
    tx.query("select uuid, name, internal_port, builtin, container from whitelist_services order by name", {},
             [&](std::string id, std::string name, int64_t port, int64_t builtin, std::string container) {
               // The brackets make an empty container visible: " SSH 22 1 []" is a builtin service
               // on port 22 with no container.
               snapshot += "service " + id + " " + name + " " + std::to_string(port) + " " +
                           std::to_string(builtin) + " [" + container + "]\n";
             });
    tx.query("select uuid, name, description, memory_type, memory, cpu, diskspace from resource_limits order by name",
             {},
             [&](std::string id, std::string name, std::string description, std::string type, double memory,
                 double cpu, double disk) {
               snapshot += "plan " + id + " " + name + " " + description + " " + type + " " +
                           std::to_string(memory) + " " + std::to_string(cpu) + " " + std::to_string(disk) + "\n";
             });
    tx.query("select name, value from settings order by name", {},
             [&](std::string name, std::string value) { snapshot += "setting " + name + "=" + value + "\n"; });
    return snapshot;
  });
}

TEST(StoreStart, FirstStartSeedsTheDatabaseAndASecondChangesNothing) {
  Daemon daemon({"store.sqlite"});
  std::string database = daemon.Root() / "store.sqlite";
  std::string password_file = daemon.Root() / "var/lib/kx-server/init_password";

  std::string password = Contents(password_file);
  // Fourteen characters and the newline checked next. A file that is absent reads as empty and
  // ends the test here, before back() is called on an empty string.
  ASSERT_EQ(password.size(), 15u);
  EXPECT_EQ(password.back(), '\n');
  struct stat info {};
  ASSERT_EQ(::stat(password_file.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((daemon.Root() / "var/lib/kx-server").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The password is never logged.
  EXPECT_EQ(daemon.Stderr().find(password.substr(0, 14)), std::string::npos);

  std::string first = Snapshot(database);
  for (const char* expected : {"user ", " admin admin ", "service ", " SSH 22 1 []", " SIP 5060 1 []",
                               " AMI 5038 1 []", " Web 0 1 []", "plan ", " S Up to 10 Extensions hard 0.750000 0.800000 4.000000",
                               " M Up to 30 Extensions hard 0.750000 1.000000 4.000000",
                               " L Up to 50 Extensions hard 1.000000 2.000000 5.000000",
                               "setting cpu_overprovision=100.0\nsetting memory_overprovision=100.0\nsetting version=102\n"}) {
    EXPECT_NE(first.find(expected), std::string::npos) << expected << "\n" << first;
  }
  // The leading newline ties the count to the start of a line. It also finds the first row,
  // because the schema lines come before it.
  EXPECT_EQ(Occurrences(first, "\nuser "), 1);
  EXPECT_EQ(Occurrences(first, "\nservice "), 4);
  EXPECT_EQ(Occurrences(first, "\nplan "), 3);

  daemon.Restart();
  WsClient client(daemon.Port());
  // A message received without asking shows that the restarted daemon serves clients before its
  // database is compared.
  EXPECT_TRUE(client.Receive().contains("version"));
  EXPECT_EQ(Snapshot(database), first);
  EXPECT_EQ(Contents(password_file), password);
}

TEST(StoreStart, PhonyModeWritesNoPasswordFile) {
  Daemon daemon({"-n", "store.sqlite"});
  EXPECT_FALSE(std::ifstream(daemon.Root() / "var/lib/kx-server/init_password").good());
  EXPECT_NE(Snapshot(daemon.Root() / "store.sqlite").find(" admin admin "), std::string::npos);
  // The admin is still seeded with -n, but no file holds the password, so the log has to name the
  // command that resets it.
  EXPECT_NE(daemon.Stderr().find("kx-server reset-password admin"), std::string::npos) << daemon.Stderr();
}

TEST(StoreStart, UnopenableDatabaseEndsTheStart) {
  // SQLite does not create missing directories, so the open fails. The constructor must not wait,
  // as this daemon is expected to exit instead of serving.
  Daemon daemon({"-n", "no/such/dir/store.sqlite"}, {}, FreePort(), /*wait=*/false);
  EXPECT_NE(daemon.WaitForExit(), 0);
  EXPECT_NE(daemon.Stderr().find("no/such/dir/store.sqlite"), std::string::npos) << daemon.Stderr();
}

}  // namespace
}  // namespace kx::test
