// The store: one SQLite file behind one process-wide lock. Every store
// operation is one transaction; statements are fixed text with positional
// parameters, and every value from outside is bound, never spliced in.
//
// Public operations take the DB and open their own transaction:
//   std::string GetSetting(DB& db, const std::string& name);
// their in-transaction twins take the open transaction and may be combined
// inside one body:
//   std::string get_setting(Tx& tx, const std::string& name);
// A body never calls a public operation (the lock is not re-entrant) and
// never posts to the manager's event loop.
//
// Each statement text is parsed once: its prepared statement is kept for
// the next run of the same text (reset, with its arguments cleared), since
// most of a request's time would otherwise go into parsing the same SQL
// again. The start's one-off statements are let go once the start is done.
//
// Rows are read through typed handlers whose parameters say how to convert
// each column:
//   tx.query("select uuid, cpu, running from containers", {},
//            [&](std::string uuid, double cpu, bool running) { ... });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/host.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kx {

class Statements;

// A value that must not appear in the debug trace (a password hash, a
// session id); it is bound like any text.
struct Secret {
  std::string value;
};

// One statement parameter.
class SqlArg {
 public:
  using Value = std::variant<std::nullptr_t, std::string, int64_t, double, Secret>;

  SqlArg(std::nullptr_t) : value_(nullptr) {}
  SqlArg(std::string text) : value_(std::move(text)) {}
  SqlArg(std::string_view text) : value_(std::string(text)) {}
  SqlArg(const char* text) : value_(std::string(text)) {}
  SqlArg(Secret secret) : value_(std::move(secret)) {}
  SqlArg(double number) : value_(number) {}
  // Booleans are stored as 1 and 0.
  SqlArg(bool flag) : value_(int64_t{flag ? 1 : 0}) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  SqlArg(T number) : value_(static_cast<int64_t>(number)) {}

  const Value& Get() const { return value_; }
  // The form shown in the debug trace.
  std::string Shown() const;

 private:
  Value value_;
};

using SqlArgs = std::vector<SqlArg>;

// What a data-changing statement did.
struct InsertResult {
  int64_t last_insert_id = 0;
  int64_t rows_affected = 0;
};

// One column of the current result row, converted to what a row handler's
// parameter asks for.
class Column {
 public:
  Column(sqlite3_stmt* statement, int index) : statement_(statement), index_(index) {}

  template <typename T>
  T As() const;

 private:
  bool IsNull() const;
  bool AsBool() const;
  int64_t AsInteger() const;
  double AsReal() const;
  std::string AsText() const;

  sqlite3_stmt* statement_;
  int index_;
};

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// The parameter types of a row handler.
template <typename F>
struct handler_parameters : handler_parameters<decltype(&F::operator())> {};
template <typename C, typename R, typename... A>
struct handler_parameters<R (C::*)(A...) const> {
  using types = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A>
struct handler_parameters<R (C::*)(A...)> {
  using types = std::tuple<std::decay_t<A>...>;
};

}  // namespace detail

template <typename T>
T Column::As() const {
  if constexpr (detail::is_optional<T>::value) {
    if (IsNull()) return std::nullopt;
    return As<typename T::value_type>();
  } else {
    if (IsNull()) return T{};
    if constexpr (std::is_same_v<T, bool>) {
      return AsBool();
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<T>(AsInteger());
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(AsReal());
    } else {
      static_assert(std::is_same_v<T, std::string>, "row handlers take text, numbers, booleans or optionals of them");
      return AsText();
    }
  }
}

// The store's clock: Unix seconds (UTC), as sessions and events are
// stamped.
using Clock = std::function<int64_t()>;
int64_t SystemUnixNow();

// An open transaction. Only a DB makes one; it lives for one body.
class Tx {
 public:
  Tx(const Config& config, const Clock& clock, sqlite3* connection, Statements& statements)
      : config_(config), clock_(clock), connection_(connection), statements_(statements) {}
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Runs a statement that returns no rows.
  void exec(std::string_view sql, const SqlArgs& args = {});
  // Runs a data-changing statement and reports its effect.
  InsertResult insert(std::string_view sql, const SqlArgs& args = {});
  // Runs one statement that returns no rows once per argument list, in
  // order, preparing it only once (for conversions that rewrite many rows).
  void exec_each(std::string_view sql, const std::vector<SqlArgs>& each_args);

  // Runs a query and calls the handler once per row, in SQLite's order.
  // The handler's parameter count must equal the column count; each column
  // is converted to its parameter's type (text, integer, floating point,
  // boolean, or an optional of one of them; NULL gives the empty value).
  template <typename Handler>
  void query(std::string_view sql, const SqlArgs& args, Handler&& handler) {
    using Types = typename detail::handler_parameters<std::decay_t<Handler>>::types;
    RunQuery(sql, args, std::tuple_size_v<Types>, [&](sqlite3_stmt* statement) {
      CallWithRow<Types>(handler, statement, std::make_index_sequence<std::tuple_size_v<Types>>{});
    });
  }

  // The table has SQL text in sqlite_master (its own or an index's).
  bool table_exists(std::string_view table);
  // The table holds no row. `table` must be a constant of the program.
  bool table_empty(std::string_view table);

  const Config& config() const { return config_; }
  // The current time in Unix seconds, from the store's clock.
  int64_t Now() const { return clock_(); }

 private:
  template <typename Types, typename Handler, size_t... I>
  static void CallWithRow(Handler& handler, sqlite3_stmt* statement, std::index_sequence<I...>) {
    handler(Column(statement, static_cast<int>(I)).template As<std::tuple_element_t<I, Types>>()...);
  }

  void RunQuery(std::string_view sql, const SqlArgs& args, size_t columns,
                const std::function<void(sqlite3_stmt*)>& each_row);
  void Trace(std::string_view operation, std::string_view sql, const SqlArgs& args) const;

  const Config& config_;
  const Clock& clock_;
  sqlite3* connection_;
  Statements& statements_;
};

class DB {
 public:
  using Patch = std::function<void(Tx&)>;

  // Opens nothing yet: the file is opened by the first transaction.
  DB(const Config& config, std::string path);
  // The daemon keeps its database open for good; tests close it here.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Creates, upgrades and seeds the schema and applies the patches, all in
  // one transaction.
  void Init(const Host& host);

  // Runs the body as one transaction under the store's lock and returns what
  // the body returns. Anything the body raises rolls the transaction back,
  // releases the lock and reaches the caller unchanged.
  template <typename Body>
  auto begin(Body&& body) -> std::invoke_result_t<Body, Tx&> {
    std::lock_guard lock(mutex_);
    Tx tx(config_, clock_, connect(), *statements_);
    return do_transaction(tx, std::forward<Body>(body));
  }

  // Lets go of the kept statements (those of the start, which run once).
  void ForgetStatements();

  const std::string& Path() const { return path_; }
  // Replaces the clock (tests that need exact ages of sessions and events).
  // Call it before the store is shared between threads.
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  // The numbered patches, each run once per database.
  const std::map<int64_t, Patch>& patches() const { return patches_; }

 private:
  template <typename Body>
  auto do_transaction(Tx& tx, Body&& body) -> std::invoke_result_t<Body, Tx&> {
    Statement(tx, "BEGIN");
    bool committed = false;
    struct RollbackUnlessCommitted {
      DB& db;
      Tx& tx;
      bool& committed;
      ~RollbackUnlessCommitted() {
        if (!committed) db.Rollback();
      }
    } guard{*this, tx, committed};
    if constexpr (std::is_void_v<std::invoke_result_t<Body, Tx&>>) {
      body(tx);
      Statement(tx, "COMMIT");
      committed = true;
    } else {
      auto result = body(tx);
      Statement(tx, "COMMIT");
      committed = true;
      return result;
    }
  }

  sqlite3* connect();
  void Statement(Tx& tx, const char* sql);
  void Rollback() noexcept;

  const Config& config_;
  const std::string path_;
  std::mutex mutex_;
  sqlite3* connection_ = nullptr;
  // The connection's prepared statements, kept between transactions.
  std::unique_ptr<Statements> statements_;
  std::map<int64_t, Patch> patches_;
  Clock clock_ = SystemUnixNow;
};

}  // namespace kx
