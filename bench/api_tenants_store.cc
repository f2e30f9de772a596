// The store's side of bench/api_tenants (and the seeding of bench/api_mixed
// and bench/ws_many):
//
//   api_tenants_store seed <file> <tenants> [mixed]
//       starts the store on a new file as the daemon does (DB::Init, phony
//       mode: the administrator without password) and stores that many
//       running tenants with contact data, in one transaction. With "mixed"
//       each tenant also has what one provisioned through the API has: the
//       "extensions" application, a service of its own that one whitelist
//       entry may reach (with its forwarded port) and a DID route; and holds
//       only a sliver of the host (0.001 CPU, 0.001 GB memory, 0.01 GB
//       disk), and the external interface is set: tenants can then be
//       created and changed beside a thousand of them on the phony host's
//       100 GB of disk
//   api_tenants_store baseline <file> <threads> <seconds>
//       the baseline: what the API's token check writes, as bare SQLite
//       transactions. Each thread opens its own connection to the file, as
//       the store opens its one (same flags, same busy timeout, no other
//       setting), and repeats: BEGIN; renew one session; log one
//       "client-authenticated" event; COMMIT. Prints the transactions.
//
// The baseline's file should be a copy of a seeded one, so that it has the
// daemon's schema, indexes and rows.
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/config.h"
#include "core/host.h"
#include "core/uuid.h"
#include "store/access.h"
#include "store/containers.h"
#include "store/did_routes.h"
#include "store/db.h"
#include "store/settings.h"
#include "timed_run.h"

namespace {

// The statements of the token check (LoginSession), word for word.
constexpr const char* kRenewSession = "update sessions set accessed = ? where id = ?";
constexpr const char* kLogEvent = "insert into events(type, timestamp, data, user, remote_address) values (?,?,?,?,?)";
constexpr const char* kSessionId = "0123456789abcdef0123456789abcdef";
constexpr int kBusyTimeoutMs = 5000;  // the store's

// What a tenant provisioned through the API has beside its record.
void Provision(kx::Tx& tx, const std::string& id, int number, int64_t extensions) {
  kx::enable_container_app(tx, id, "extensions", extensions);
  kx::WhitelistServices services = {{.Name = "SIP", .InternalPort = 5060}};
  kx::Whitelist whitelist = {{.Description = "office", .Address = fmt::format("192.0.2.{}", number % 250 + 1),
                              .Enabled = {true}}};
  kx::set_container_whitelist(tx, id, services, whitelist);
  kx::set_container_did_routes(tx, id, {{.UUID = id, .Pattern = fmt::format("31205{:06}", number)}});
}

void Seed(const std::string& file, int tenants, bool mixed) {
  kx::Config config("bench", false, true);
  kx::Host host(std::filesystem::absolute(file).parent_path().string());
  kx::DB db(config, file);
  db.Init(host);
  db.begin([&](kx::Tx& tx) {
    for (int i = 1; i <= tenants; ++i) {
      std::string id = kx::CreateUUID();
      int64_t extensions = 10 + i % 50;
      kx::create_container_from_scan(tx, id, fmt::format("tenant-{}", i), fmt::format("V{}", 1000000 + i),
                                     fmt::format("SN{}", 1000000 + i), "running", "5.1.x", extensions,
                                     fmt::format("10.1.{}.{}", i / 250, i % 250 + 2), mixed ? 0.001 : 2,
                                     mixed ? 0.001 : 4, mixed ? 0.01 : 40);
      kx::set_container_details(tx, id, fmt::format("Company {}", i), fmt::format("Contact {}", i),
                                fmt::format("+31 20 555 {:04}", i), fmt::format("Street {}", i),
                                fmt::format("tenant{}@example.com", i), "");
      if (mixed) Provision(tx, id, i, extensions);
    }
    if (mixed) kx::set_setting(tx, "interface", "eth0");
  });
}

void Check(sqlite3* connection, int result, int expected = SQLITE_OK) {
  if (result != expected) throw std::runtime_error(fmt::format("{} ({})", sqlite3_errmsg(connection), result));
}

sqlite3* Open(const std::string& file) {
  sqlite3* connection = nullptr;
  int result = sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (result != SQLITE_OK) {
    std::string reason = connection ? sqlite3_errmsg(connection) : sqlite3_errstr(result);
    sqlite3_close_v2(connection);
    throw std::runtime_error("cannot open " + file + ": " + reason);
  }
  sqlite3_busy_timeout(connection, kBusyTimeoutMs);
  return connection;
}

// One connection's prepared statements, reused for every transaction.
class Writer : public kx::bench::Worker {
 public:
  // `timeouts` counts, over all writers, the transactions given up because
  // the database stayed locked past the busy timeout.
  Writer(std::string file, std::string user, std::atomic<uint64_t>& timeouts)
      : file_(std::move(file)), user_(std::move(user)), timeouts_(timeouts) {}
  ~Writer() override {
    sqlite3_finalize(renew_);
    sqlite3_finalize(log_);
    sqlite3_close_v2(connection_);
  }

  void Prepare() override {
    connection_ = Open(file_);
    Check(connection_, sqlite3_prepare_v2(connection_, kRenewSession, -1, &renew_, nullptr));
    Check(connection_, sqlite3_prepare_v2(connection_, kLogEvent, -1, &log_, nullptr));
  }

  uint64_t RunUntil(kx::bench::Clock::time_point end) override {
    uint64_t transactions = 0;
    while (kx::bench::Clock::now() < end) {
      if (Transaction()) {
        ++transactions;
      } else {
        ++timeouts_;
      }
    }
    return transactions;
  }

 private:
  // False, with the transaction rolled back, when the database stayed
  // locked: the busy handler does not queue the waiting connections, so one
  // may lose every turn while the others commit.
  bool Transaction() {
    int64_t now = std::time(nullptr);
    sqlite3_bind_int64(renew_, 1, now);
    sqlite3_bind_text(renew_, 2, kSessionId, -1, SQLITE_STATIC);
    sqlite3_bind_text(log_, 1, "client-authenticated", -1, SQLITE_STATIC);
    sqlite3_bind_int64(log_, 2, now);
    sqlite3_bind_text(log_, 3, "null", -1, SQLITE_STATIC);
    sqlite3_bind_text(log_, 4, user_.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(log_, 5, "127.0.0.1", -1, SQLITE_STATIC);
    int result = Exec("BEGIN");
    if (result == SQLITE_OK) result = Step(renew_);
    if (result == SQLITE_OK) result = Step(log_);
    if (result == SQLITE_OK) result = Exec("COMMIT");
    if (result == SQLITE_OK) return true;
    std::string error = fmt::format("{} ({})", sqlite3_errmsg(connection_), result);
    sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (result == SQLITE_BUSY) return false;
    throw std::runtime_error(error);
  }

  // SQLITE_OK once the statement has run.
  static int Step(sqlite3_stmt* statement) {
    int result = sqlite3_step(statement);
    sqlite3_reset(statement);
    return result == SQLITE_DONE ? SQLITE_OK : result;
  }

  int Exec(const char* sql) { return sqlite3_exec(connection_, sql, nullptr, nullptr, nullptr); }

  const std::string file_;
  const std::string user_;
  std::atomic<uint64_t>& timeouts_;
  sqlite3* connection_ = nullptr;
  sqlite3_stmt* renew_ = nullptr;
  sqlite3_stmt* log_ = nullptr;
};

std::string QueryText(sqlite3* connection, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  Check(connection, sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr));
  std::string text;
  if (sqlite3_step(statement) == SQLITE_ROW) text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  return text;
}

// The administrator's session, which every thread renews, as the daemon's
// clients all use one token. Returns the administrator's id.
std::string OpenSession(const std::string& file) {
  sqlite3* connection = Open(file);
  std::string user = QueryText(connection, "select uuid from users where username = 'admin'");
  sqlite3_stmt* insert = nullptr;
  Check(connection, sqlite3_prepare_v2(connection,
                                       "insert or replace into sessions(id, user, created, accessed) "
                                       "values (?, ?, strftime('%s'), strftime('%s'))",
                                       -1, &insert, nullptr));
  sqlite3_bind_text(insert, 1, kSessionId, -1, SQLITE_STATIC);
  sqlite3_bind_text(insert, 2, user.c_str(), -1, SQLITE_STATIC);
  int result = sqlite3_step(insert);
  sqlite3_finalize(insert);
  std::fprintf(stderr, "baseline: journal_mode %s, synchronous %s, busy timeout %d ms\n",
               QueryText(connection, "pragma journal_mode").c_str(), QueryText(connection, "pragma synchronous").c_str(),
               kBusyTimeoutMs);
  sqlite3_close_v2(connection);
  if (user.empty() || result != SQLITE_DONE) throw std::runtime_error("cannot open the administrator's session");
  return user;
}

void Baseline(const std::string& file, int threads, int seconds) {
  std::string user = OpenSession(file);
  std::atomic<uint64_t> timeouts{0};
  std::vector<std::unique_ptr<kx::bench::Worker>> writers;
  for (int i = 0; i < threads; ++i) writers.push_back(std::make_unique<Writer>(file, user, timeouts));
  kx::bench::TimedResult result = kx::bench::RunTogether(writers, seconds);
  std::printf("threads=%d transactions=%llu busy_timeouts=%llu seconds=%.2f transactions_per_s=%.1f\n", threads,
              static_cast<unsigned long long>(result.operations), static_cast<unsigned long long>(timeouts.load()),
              result.seconds, result.PerSecond());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if ((args.size() == 3 || (args.size() == 4 && args[3] == "mixed")) && args[0] == "seed") {
      Seed(args[1], std::stoi(args[2]), args.size() == 4);
      return 0;
    }
    if (args.size() == 4 && args[0] == "baseline") {
      Baseline(args[1], std::stoi(args[2]), std::stoi(args[3]));
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "api_tenants_store: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: api_tenants_store seed <file> <tenants> [mixed] | baseline <file> <threads> <seconds>\n");
  return 2;
}
