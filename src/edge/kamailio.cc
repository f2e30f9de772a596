/*
 * Rewrites the proxy's dialplan table from the store's DID routes, over a MySQL connection opened
 * afresh for each rewrite. ApplyDID takes the lock, reads the setting and either hands over to
 * Apply or empties the table itself; both ways commit first and reload the proxy last. Apply joins
 * two lookups, route to container name in the store and container name to domain id from
 * DomainIds, and writes each match through one prepared Statement. Failures travel as exceptions,
 * so closing and rolling back are left to destructors.
 */
#include "edge/kamailio.h"

#include <mysql.h>

#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <re2/re2.h>

#include "core/error.h"
#include "store/containers.h"
#include "store/did_patterns.h"
#include "store/did_routes.h"
#include "store/settings.h"

namespace kx {

namespace {

// The placeholders are filled by position from the vector in Apply, so a column added or moved
// here must be added or moved there too.
constexpr const char* kInsertRow =
    "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) VALUES( ?, ?, ?, ?, "
    "?, ?, ?, ? )";
// Shell-style wildcard matching of the dial-plan module.
constexpr const char* kWildcardMatch = "2";

// The client library sets itself up on first use, which must not happen in
// two threads at once.
void InitClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// A prepared statement, closed with the object. Parameters and result
// columns are all text; the server converts them to the columns' types.
class Statement {
 public:
  Statement(MYSQL* connection, std::string_view sql) : statement_(mysql_stmt_init(connection)) {
    // Without a statement handle only the connection can report the error; once the handle exists,
    // a failed prepare is recorded on the statement instead. The "{}" keeps braces in the server's
    // text from being read as format fields.
    if (!statement_) throw NewError("{}", mysql_error(connection));
    if (mysql_stmt_prepare(statement_, sql.data(), sql.size()) != 0) throw NewError("{}", Error());
  }
  ~Statement() { mysql_stmt_close(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  std::string Error() const { return mysql_stmt_error(statement_); }

  // Runs the statement with the values; false when the server refuses it.
  bool Execute(const std::vector<std::string>& values) {
    std::vector<MYSQL_BIND> binds(values.size());
    // The binds point into values and lengths, so neither may move before mysql_stmt_execute
    // returns; lengths is therefore sized up front and never grown.
    std::vector<unsigned long> lengths(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      lengths[i] = values[i].size();
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      // The client's struct has one non-const pointer for input and output alike; a parameter is
      // only read, so the cast does not let values change.
      binds[i].buffer = const_cast<char*>(values[i].data());
      binds[i].buffer_length = lengths[i];
      binds[i].length = &lengths[i];
    }
    // A query without placeholders, such as the one in DomainIds, has nothing to bind.
    if (!binds.empty() && mysql_stmt_bind_param(statement_, binds.data()) != 0) return false;
    return mysql_stmt_execute(statement_) == 0;
  }

  // Every row of the executed query, NULL as empty text.
  std::vector<std::vector<std::string>> Rows() {
    // Each row is read in two steps because the cell sizes are unknown beforehand. The columns are
    // bound without buffers, so the fetch yields only lengths and NULL flags; then each string is
    // sized and filled by itself. A domain of 11 bytes sets its length to 11, and the string is
    // resized to 11 before mysql_stmt_fetch_column writes into it.
    unsigned columns = mysql_stmt_field_count(statement_);
    std::vector<MYSQL_BIND> binds(columns);
    std::vector<unsigned long> lengths(columns);
    std::vector<my_bool> nulls(columns);
    for (unsigned i = 0; i < columns; ++i) {
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(statement_, binds.data()) != 0) throw NewError("{}", Error());
    std::vector<std::vector<std::string>> rows;
    while (true) {
      int fetched = mysql_stmt_fetch(statement_);
      // Reading on to the end also frees the connection: with rows still pending, the next command
      // on it would be refused as out of sync.
      if (fetched == MYSQL_NO_DATA) return rows;
      // Truncation is the normal outcome here, since the bound buffers have no room for text.
      if (fetched != 0 && fetched != MYSQL_DATA_TRUNCATED) throw NewError("{}", Error());
      std::vector<std::string>& row = rows.emplace_back(columns);
      for (unsigned i = 0; i < columns; ++i) {
        // The row starts as empty strings, so a NULL or empty cell is already right.
        if (nulls[i] || lengths[i] == 0) continue;
        row[i].resize(lengths[i]);
        MYSQL_BIND column{};
        column.buffer_type = MYSQL_TYPE_STRING;
        column.buffer = row[i].data();
        column.buffer_length = lengths[i];
        if (mysql_stmt_fetch_column(statement_, &column, i, 0) != 0) throw NewError("{}", Error());
      }
    }
  }

 private:
  MYSQL_STMT* statement_;
};

void Run(MYSQL* connection, const char* sql) {
  if (mysql_query(connection, sql) != 0) throw NewError("{}", mysql_error(connection));
}

// Rolls back on every way out unless committed.
class Transaction {
 public:
  explicit Transaction(MYSQL* connection) : connection_(connection) { Run(connection_, "START TRANSACTION"); }
  ~Transaction() {
    // The result is ignored because this may run while another exception is unwinding, when a
    // second throw would end the process.
    if (!committed_) mysql_rollback(connection_);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void Commit() {
    if (mysql_commit(connection_) != 0) throw NewError("{}", mysql_error(connection_));
    // Set only after the server accepted the commit, so a refused one is still followed by a
    // rollback.
    committed_ = true;
  }

 private:
  MYSQL* connection_;
  bool committed_ = false;
};

// Container name to the did of its proxy domain, for every container the
// container host lists; empty for those without a domain row.
std::map<std::string, std::string> DomainIds(MYSQL* connection, const LXC& lxc) {
  std::map<std::string, std::string> domains;
  // Indexing creates the entry with an empty did. The loop below uses find instead, so domain rows
  // that belong to no listed container add nothing.
  for (const container& listed : lxc.Containers()) domains[listed.Name];
  Statement select(connection, "SELECT domain, did FROM domain");
  if (!select.Execute({})) throw NewError("{}", select.Error());
  for (const std::vector<std::string>& row : select.Rows()) {
    if (auto known = domains.find(row[0]); known != domains.end()) known->second = row[1];
  }
  return domains;
}

}  // namespace

mysql_source ParseMysqlSource(std::string_view text) {
  // "kam@tcp(db:3307)/proxy?x=1" gives user "kam", no password, protocol "tcp", address "db:3307"
  // and database "proxy". The password ends at the first "@", so it cannot contain one.
  static const re2::RE2 kSource(R"(([^:@]*)(?::([^@]*))?@(unix|tcp)\(([^)]*)\)/([^?]*)(?:\?.*)?)");
  mysql_source source;
  std::string protocol;
  std::string address;
  if (!re2::RE2::FullMatch(text, kSource, &source.user, &source.password, &protocol, &address, &source.database)) {
    throw NewError("The dial-plan database connection text is not of the form user@unix(socket)/database");
  }
  if (protocol == "unix") {
    source.socket = address;
    return source;
  }
  source.host = address;
  // The last colon starts the port unless a "]" follows it: "db:3307" splits, while "[::1]" stays
  // whole and leaves the port at 0.
  if (size_t colon = address.rfind(':'); colon != std::string::npos && address.find(']', colon) == std::string::npos) {
    source.host = address.substr(0, colon);
    std::string_view digits = std::string_view(address).substr(colon + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), source.port);
    // The end check catches "33x6", where parsing stops at the "x"; an empty port, as in "db:",
    // already gives an error code.
    if (error != std::errc() || end != digits.data() + digits.size() || source.port > 65535) {
      throw NewError("The dial-plan database port is not a port number");
    }
  }
  return source;
}

DialPlanDB::~DialPlanDB() { mysql_close(handle_); }

std::unique_ptr<DialPlanDB> Kamailio::OpenDB() const {
  mysql_source source = ParseMysqlSource(host_.Mysql());
  InitClientLibrary();
  MYSQL* handle = mysql_init(nullptr);
  if (!handle) throw NewError("mysql: out of memory");
  // Owned before connecting, so the throws below close the handle after its message has been
  // copied out.
  auto db = std::make_unique<DialPlanDB>(handle);
  const char* socket = source.socket.empty() ? nullptr : source.socket.c_str();
  // The client library uses a socket path only when the host is "localhost".
  const char* host = source.socket.empty() ? source.host.c_str() : "localhost";
  if (!mysql_real_connect(handle, host, source.user.c_str(), source.password.c_str(), source.database.c_str(),
                          source.port, socket, 0)) {
    throw NewError("{}", mysql_error(handle));
  }
  if (mysql_ping(handle) != 0) throw NewError("{}", mysql_error(handle));
  return db;
}

void Kamailio::kamailioReload() const {
  for (const char* command : {"dispatcher.reload", "domain.reload", "dialplan.reload"}) {
    util_.Execute("/usr/sbin/kamcmd", {command});
  }
}

void Kamailio::ApplyDID() const {
  if (config_.Phony()) return;
  std::lock_guard lock(apply_mutex_);
  CountApply(applies_, failures_, [&] {
    if (GetSetting(db_, "did_routes_enabled") == "1") return Apply();
    std::unique_ptr<DialPlanDB> dialplan = OpenDB();
    {
      Transaction transaction(dialplan->Handle());
      Run(dialplan->Handle(), "DELETE FROM dialplan");
      // The commit must come before the reload: the proxy reads over its own connection and would
      // otherwise load the old rows again.
      transaction.Commit();
    }
    kamailioReload();
  });
}

// Takes no lock itself; ApplyDID holds apply_mutex_ around the call.
void Kamailio::Apply() const {
  if (config_.Phony()) return;
  std::unique_ptr<DialPlanDB> dialplan = OpenDB();
  MYSQL* connection = dialplan->Handle();
  // Gathered before the transaction begins, so a failed container listing raises before any row is
  // touched.
  std::map<std::string, std::string> domains = DomainIds(connection, lxc_);
  {
    // Declared before the insert statement so that on a throw the statement is closed first and
    // the rollback follows.
    Transaction transaction(connection);
    Statement insert(connection, kInsertRow);
    Run(connection, "DELETE FROM dialplan");
    for (const DIDRoute& route : GetDIDRouting(db_)) {
      auto domain = domains.find(GetContainerName(db_, route.UUID));
      if (domain == domains.end()) continue;
      std::string priority = std::to_string(DIDPatternPriority(route.Pattern));
      if (!insert.Execute({"1", priority, kWildcardMatch, route.Pattern, "0", "", "", domain->second})) {
        throw NewError("failed to insert row. Error: {}", insert.Error());
      }
    }
    transaction.Commit();
  }
  kamailioReload();
}

}  // namespace kx
