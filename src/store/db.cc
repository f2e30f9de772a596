/*
 * Runs SQL on a single SQLite connection and reuses prepared statements between runs. A Tx call
 * writes its debug trace, then builds a Prepared, which leases a statement from the cache, binds
 * the arguments and is stepped to the end; its destructor hands the lease back, also when an error
 * is thrown. Query rows go to a handler, and Column converts their cells strictly, raising on a
 * storage class it does not accept. DB owns the connection, opened on first use, and the cache;
 * both are shared state that relies on the store's lock. Statements must be finalized before the
 * connection is closed.
 */
#include "store/db.h"

#include <sqlite3.h>

#include <chrono>

#include <fmt/format.h>

#include "core/log.h"
#include "store/patches.h"

namespace kx {

// The kept statements by text. Only the holder of the store's lock uses them.
class Statements {
 public:
  // A cached statement and whether a run holds it now. Leases point straight at this entry, which
  // works because a std::map does not move its nodes when others are inserted.
  struct Kept {
    sqlite3_stmt* statement;
    bool in_use;
  };
  // One run's statement; `kept` is null for a statement of its own.
  struct Lease {
    sqlite3_stmt* statement;
    Kept* kept;
  };

  Statements() = default;
  ~Statements();
  // A copy would finalize the same statements a second time.
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;

  // The text's statement for one run; raises when the text does not prepare.
  Lease Take(sqlite3* connection, std::string_view sql);
  // Ends the run.
  void Give(const Lease& lease) noexcept;
  // Finalizes every kept statement; none may be running.
  void Clear() noexcept;

 private:
  // The transparent comparator lets a lookup take the string_view as it is, without building a
  // std::string for each run.
  std::map<std::string, Kept, std::less<>> kept_;
};

namespace {

// The program's own statement texts are a few hundred at most; past this
// many, a text's statement is finalized after each run.
constexpr size_t kStatementsKept = 512;

// One run of a statement, with its arguments bound. The statement is the
// kept one for its text when that is free (a statement may run again inside
// one of its own row handlers), else a new one that ends with the run.
class Prepared {
 public:
  Prepared(sqlite3* connection, Statements& statements, std::string_view sql, const SqlArgs& args)
      : connection_(connection), statements_(statements), lease_(statements.Take(connection, sql)) {
    // When a constructor throws, the object's destructor does not run, so a failed bind has to
    // return the lease here; otherwise the kept statement would stay marked in use.
    try {
      BindAll(args);
    } catch (...) {
      statements_.Give(lease_);
      throw;
    }
  }
  ~Prepared() { statements_.Give(lease_); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  // One step: true while there is a row.
  bool Step() {
    int result = sqlite3_step(lease_.statement);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    throw NewError("{}", sqlite3_errmsg(connection_));
  }
  sqlite3_stmt* Get() const { return lease_.statement; }

  // Makes the statement ready to run again with other arguments.
  void Rebind(const SqlArgs& args) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes first. Clearing makes a parameter the new arguments do not cover null instead of
    // keeping the last run's value.
    sqlite3_reset(lease_.statement);
    sqlite3_clear_bindings(lease_.statement);
    BindAll(args);
  }

 private:
  void BindAll(const SqlArgs& args) {
    // SQLite counts parameters from 1: args[0] goes to position 1.
    for (size_t i = 0; i < args.size(); ++i) Bind(static_cast<int>(i + 1), args[i]);
  }

  void Bind(int position, const SqlArg& arg) {
    sqlite3_stmt* statement = lease_.statement;
    int result = std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return sqlite3_bind_null(statement, position);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the argument need not outlive the
            // call. The explicit size means the text needs no terminating zero.
            return sqlite3_bind_text64(statement, position, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else if constexpr (std::is_same_v<T, Secret>) {
            return sqlite3_bind_text64(statement, position, value.value.data(), value.value.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(statement, position, value);
          } else {
            return sqlite3_bind_double(statement, position, value);
          }
        },
        arg.Get());
    if (result != SQLITE_OK) throw NewError("{}", sqlite3_errmsg(connection_));
  }

  sqlite3* connection_;
  Statements& statements_;
  Statements::Lease lease_;
};

const char* StorageClassName(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

}  // namespace

Statements::~Statements() { Clear(); }

Statements::Lease Statements::Take(sqlite3* connection, std::string_view sql) {
  // Example: a row handler runs the very query that called it. The text is found but in use, so
  // the inner run gets a statement of its own with a null `kept`, and Give finalizes it; the outer
  // run keeps its place in its rows.
  auto found = kept_.find(sql);
  if (found != kept_.end() && !found->second.in_use) {
    found->second.in_use = true;
    return {found->second.statement, &found->second};
  }
  // Kept only if the text is new and there is room: with 512 entries, a further text is prepared
  // afresh on each run.
  bool keep = found == kept_.end() && kept_.size() < kStatementsKept;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(connection, sql.data(), static_cast<int>(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                         &statement, nullptr) != SQLITE_OK) {
    throw NewError("{}", sqlite3_errmsg(connection));
  }
  if (!keep) return {statement, nullptr};
  Kept& kept = kept_.emplace(std::string(sql), Kept{statement, true}).first->second;
  return {statement, &kept};
}

void Statements::Give(const Lease& lease) noexcept {
  if (!lease.kept) {
    sqlite3_finalize(lease.statement);
    return;
  }
  // Whatever the run left (a failure, rows not read) ends here, so the kept
  // statement holds no lock and no argument into the next run.
  sqlite3_reset(lease.statement);
  sqlite3_clear_bindings(lease.statement);
  lease.kept->in_use = false;
}

void Statements::Clear() noexcept {
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.statement);
  kept_.clear();
}

int64_t SystemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The argument as the debug trace prints it; a Secret appears as a fixed mask that does not reveal
// its length either.
std::string SqlArg::Shown() const {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return value;
        } else if constexpr (std::is_same_v<T, Secret>) {
          return "********";
        } else {
          return fmt::format("{}", value);
        }
      },
      value_);
}

bool Column::IsNull() const { return sqlite3_column_type(statement_, index_) == SQLITE_NULL; }

// Null raises as well, so a nullable column needs IsNull first. Positive integers are true; 0 and
// negative ones are false.
bool Column::AsBool() const {
  int type = sqlite3_column_type(statement_, index_);
  if (type != SQLITE_INTEGER) {
    throw NewError("cannot read column {} ({}) as a boolean", index_, StorageClassName(type));
  }
  return sqlite3_column_int64(statement_, index_) > 0;
}

int64_t Column::AsInteger() const {
  int type = sqlite3_column_type(statement_, index_);
  if (type == SQLITE_INTEGER) return sqlite3_column_int64(statement_, index_);
  // Toward zero, as a cast does.
  if (type == SQLITE_FLOAT) return static_cast<int64_t>(sqlite3_column_double(statement_, index_));
  throw NewError("cannot read column {} ({}) as a number", index_, StorageClassName(type));
}

double Column::AsReal() const {
  int type = sqlite3_column_type(statement_, index_);
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(statement_, index_));
  if (type == SQLITE_FLOAT) return sqlite3_column_double(statement_, index_);
  throw NewError("cannot read column {} ({}) as a number", index_, StorageClassName(type));
}

std::string Column::AsText() const {
  int type = sqlite3_column_type(statement_, index_);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
    throw NewError("cannot read column {} ({}) as text", index_, StorageClassName(type));
  }
  // The value is fetched before its size is asked, the order SQLite advises, since fetching may
  // convert it. A zero-length blob comes back as a null pointer, which ends as empty text.
  const void* bytes = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(statement_, index_))
                                          : sqlite3_column_blob(statement_, index_);
  int size = sqlite3_column_bytes(statement_, index_);
  return bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(size)) : std::string();
}

void Tx::Trace(std::string_view operation, std::string_view sql, const SqlArgs& args) const {
  // Leaves before any argument is formatted, so tracing costs next to nothing when debug is off.
  if (!config_.Debug()) return;
  std::string shown;
  for (const auto& arg : args) {
    if (!shown.empty()) shown += ' ';
    shown += arg.Shown();
  }
  LogLine(fmt::format("db.{}({}, [{}])", operation, sql, shown));
}

void Tx::exec(std::string_view sql, const SqlArgs& args) {
  Trace("exec", sql, args);
  Prepared statement(connection_, statements_, sql, args);
  // Rows are discarded, but stepping on to the end is what completes the statement.
  while (statement.Step()) {
  }
}

InsertResult Tx::insert(std::string_view sql, const SqlArgs& args) {
  Trace("insert", sql, args);
  Prepared statement(connection_, statements_, sql, args);
  while (statement.Step()) {
  }
  // The row id belongs to the connection, not to this statement: if the insert was ignored, it is
  // still that of an earlier insert. The change count of 0 tells the two apart.
  return {sqlite3_last_insert_rowid(connection_), sqlite3_changes64(connection_)};
}

// Runs one statement once per argument list, in order, taking a single lease for them all. The
// constructor has bound the first list already, so rebinding starts with the second. A failing run
// raises and the remaining lists are not run.
void Tx::exec_each(std::string_view sql, const std::vector<SqlArgs>& each_args) {
  if (each_args.empty()) return;
  Trace("exec", sql, each_args.front());
  Prepared statement(connection_, statements_, sql, each_args.front());
  for (size_t i = 0; i < each_args.size(); ++i) {
    if (i > 0) {
      Trace("exec", sql, each_args[i]);
      statement.Rebind(each_args[i]);
    }
    while (statement.Step()) {
    }
  }
}

void Tx::RunQuery(std::string_view sql, const SqlArgs& args, size_t columns,
                  const std::function<void(sqlite3_stmt*)>& each_row) {
  Trace("query", sql, args);
  // Held in an optional so that the try covers only preparing and binding: those errors get the
  // SQL text appended, while errors from stepping or from the row handler pass through unchanged.
  std::optional<Prepared> statement;
  try {
    statement.emplace(connection_, statements_, sql, args);
  } catch (const WrappedError& error) {
    throw NewError("{}: {}", error.what(), sql);
  }
  // Compared before the first step, so a mismatch raises even when the query would find no rows.
  size_t found = static_cast<size_t>(sqlite3_column_count(statement->Get()));
  if (found != columns) {
    throw NewError("the query returns {} columns, its row handler takes {}: {}", found, columns, sql);
  }
  while (statement->Step()) each_row(statement->Get());
}

bool Tx::table_exists(std::string_view table) {
  bool exists = false;
  // Indexes and triggers carry their table's name in tbl_name too, so several rows may match; the
  // handler merely sets the flag again.
  query("select 1 from sqlite_master where tbl_name = ? and sql != ''", {table}, [&](int64_t) { exists = true; });
  return exists;
}

bool Tx::table_empty(std::string_view table) {
  int64_t count = 0;
  // A table name cannot be a bound parameter, hence it is formatted into the text.
  query(fmt::format("select count(1) from {}", table), {}, [&](int64_t rows) { count = rows; });
  return count == 0;
}

DB::DB(const Config& config, std::string path)
    : config_(config), path_(std::move(path)), statements_(std::make_unique<Statements>()) {
  patches_[100] = patch_T6511;
  patches_[101] = patch_T8350;
}

DB::~DB() {
  // Goes first because sqlite3_close_v2 puts off the real close while statements remain
  // unfinalized. If nothing was ever opened, both calls do nothing.
  statements_->Clear();
  sqlite3_close_v2(connection_);
}

void DB::ForgetStatements() {
  std::lock_guard lock(mutex_);
  statements_->Clear();
}

sqlite3* DB::connect() {
  // Later calls return the same connection. A failed open leaves connection_ unset, so the next
  // call tries again.
  if (connection_) return connection_;
  sqlite3* opened = nullptr;
  int result = sqlite3_open_v2(path_.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                               nullptr);
  if (result != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails. It holds the message, so that is
    // copied before the handle is closed.
    std::string reason = opened ? sqlite3_errmsg(opened) : sqlite3_errstr(result);
    sqlite3_close_v2(opened);
    throw NewError("cannot open database {}: {}", path_, reason);
  }
  // Waits up to 5000 ms for a lock held by another connection before reporting the database busy.
  sqlite3_busy_timeout(opened, 5000);
  connection_ = opened;
  return connection_;
}

void DB::Statement(Tx& tx, const char* sql) {
  Prepared statement(connection_, *statements_, sql, {});
  while (statement.Step()) {
  }
}

// The result is ignored: after some errors SQLite has already rolled back by itself, and this then
// fails without effect.
void DB::Rollback() noexcept { sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr); }

}  // namespace kx
