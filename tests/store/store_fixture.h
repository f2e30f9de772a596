// A fresh database file as the daemon's first start leaves it, for every
// test, and the few helpers the store tests share for writing rows directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/host.h"
#include "core/system.h"
#include "core/util.h"
#include "core/uuid.h"
#include "store/db.h"
#include "support/temp_dir.h"

namespace kx::test {

// A host of a chosen size.
class FixedHost : public System {
 public:
  FixedHost(const Util& util, const Host& host, int processors, int64_t kilobytes)
      : System(util, host), processors_(processors), kilobytes_(kilobytes) {}
  int Processors() const override { return processors_; }
  int64_t Memory() const override { return kilobytes_; }

 private:
  int processors_;
  int64_t kilobytes_;
};

class StoreTest : public ::testing::Test {
 protected:
  // The schema of a first start; it seeds the administrator "admin" too, so
  // tests add their own users rather than count on an empty table.
  StoreTest() { db_.Init(host_); }

  // A user row written directly, as only the first start makes system
  // owners. A displayname of nullopt is stored as NULL.
  std::string AddUser(const std::string& username, bool system_owner, const std::string& password_hash = "",
                      const std::optional<std::string>& displayname = std::nullopt) {
    std::string id = CreateUUID();
    SqlArg shown = displayname ? SqlArg(*displayname) : SqlArg(nullptr);
    db_.begin([&](Tx& tx) {
      tx.exec("insert into users (uuid, username, password, is_system_owner, displayname) values (?,?,?,?,?)",
              {id, username, password_hash, system_owner, shown});
    });
    return id;
  }
  std::string AddSystemOwner(const std::string& username) { return AddUser(username, true, "", username); }
  std::string AddReseller(const std::string& username) { return AddUser(username, false, "", username); }

  std::string AddContainer(const std::string& name, const std::string& owner) {
    std::string id = CreateUUID();
    db_.begin([&](Tx& tx) { tx.exec("insert into containers (uuid, name, owner) values (?,?,?)", {id, name, owner}); });
    return id;
  }

  // Rows of a table; `table` is a constant of the test.
  int64_t Count(const std::string& table) {
    return db_.begin([&](Tx& tx) {
      int64_t count = 0;
      tx.query("select count(1) from " + table, {}, [&](int64_t rows) { count = rows; });
      return count;
    });
  }

  // Events as stored, oldest first.
  struct StoredEvent {
    std::string type;
    int64_t timestamp = 0;
    std::string data;
    std::string user;
    std::string remote_address;
  };
  std::vector<StoredEvent> StoredEvents() {
    return db_.begin([&](Tx& tx) {
      std::vector<StoredEvent> events;
      tx.query("select type, timestamp, data, user, remote_address from events order by id", {},
               [&](std::string type, int64_t timestamp, std::string data, std::string user, std::string remote) {
                 events.push_back({type, timestamp, data, user, remote});
               });
      return events;
    });
  }

  TempDir dir_;
  Host host_{dir_.Path().string()};  // the administrator's password file lands in dir_
  Config config_;
  DB db_{config_, dir_ / "kx-server.sqlite"};
};

}  // namespace kx::test
