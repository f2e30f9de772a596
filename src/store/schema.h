// The table rebuild engine. SQLite adds a column in place but cannot change,
// rename or drop one, nor turn a table into a WITHOUT ROWID table; the
// start-up upgrades need all of these on databases of any older form. A
// Schema reads one table's CREATE TABLE and CREATE INDEX statements back from
// sqlite_master, answers questions about its columns and indexes, and makes
// each change either in place or by rebuilding the table under a temporary
// name, copying the rows across and creating the indexes again.
//
// The engine reads only statements whose column list is plain column
// definitions without commas inside them (FOREIGN KEY clauses are skipped);
// a table-level PRIMARY KEY or UNIQUE clause is beyond it. It is used only
// inside the start-up transaction.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "store/db.h"

namespace kx {

// One column as its CREATE TABLE statement declares it.
struct column_type {
  std::string definition;  // all after the name, words joined by single blanks
  bool nullable = true;    // no NOT NULL in the definition
  bool defaulted = false;  // a DEFAULT in the definition
  std::string datatype;    // the definition's first word ("varchar(255)")
};

// One index that has SQL text (SQLite's own indexes for PRIMARY KEY and
// UNIQUE have none and come back with the constraints in a rebuild).
struct index_type {
  std::string definition;  // all after ON ("containers(name)")
  bool unique = false;
};

class Schema {
 public:
  // An empty schema of the table; parse_schema fills it.
  Schema(Tx& tx, std::string name);

  // Questions; an unknown column is not nullable, has no default and no type.
  bool HasColumn(const std::string& column) const;
  bool IsNullable(const std::string& column) const;
  bool HasDefault(const std::string& column) const;
  // The declared type equals `datatype` exactly, case included.
  bool IsType(const std::string& column, const std::string& datatype) const;
  bool HasIndex(const std::string& index) const;

  // Each change does nothing when its column or index is (for AddColumn and
  // AddIndex: is already) known, so an upgrade step may run at every start.
  // A column added in place must be nullable or have a default when the
  // table has rows; SQLite refuses it otherwise.
  void AddColumn(const std::string& column, const std::string& definition);
  // These three rebuild the table; the rows are copied as they are and the
  // new definition's affinity applies to them.
  void ModifyColumn(const std::string& column, const std::string& definition);
  void RenameColumn(const std::string& column, const std::string& new_name);
  void RemoveColumn(const std::string& column);
  // Rebuilds the table as a WITHOUT ROWID table (unchanged if it is one).
  void RemoveRowID();

  // AddIndex of a known name runs nothing, even with another definition:
  // ModifyIndex replaces one.
  void AddIndex(const std::string& index, const std::string& definition, bool unique);
  void RemoveIndex(const std::string& index);
  void ModifyIndex(const std::string& index, const std::string& definition, bool unique);
  void RenameIndex(const std::string& index, const std::string& new_name);

  // Reading, as parse_schema does for each statement of the table.
  void parse_table(const std::string& statement);
  // Raises "Parse error: %s" for a statement it cannot read, which includes
  // every index whose name has characters other than letters and '_'.
  void parse_index(const std::string& statement);

  const std::string& name() const { return name_; }
  // The table options after the column list ("without rowid", or empty).
  const std::string& extra() const { return extra_; }
  const std::map<std::string, column_type>& columns() const { return columns_; }
  const std::map<std::string, index_type>& indexes() const { return indexes_; }

 private:
  // A rebuild changes at most one column: `column` takes `new_name` and
  // `definition`, or is left out when `new_name` is absent.
  struct rebuild_type {
    std::optional<std::string> column;
    std::optional<std::string> new_name;
    std::string definition;
  };

  void rebuild(const rebuild_type& change);
  // Whether a column entry ("name definition") declares the primary key.
  static bool IsPrimaryKey(const std::string& entry);
  std::string recreate_table(const rebuild_type& change);
  void migrate_data(const std::string& temporary, const rebuild_type& change);
  void replace_with(const std::string& temporary);
  void create_indexes();
  void create_index(const std::string& index, const index_type& spec);

  Tx& tx_;
  std::string name_;
  std::string extra_;
  // Keyed by name, so a rebuilt table lists its columns in name order;
  // nothing relies on column positions.
  std::map<std::string, column_type> columns_;
  std::map<std::string, index_type> indexes_;
};

// Reads the table's CREATE TABLE and CREATE INDEX statements (triggers and
// views are skipped). A table that does not exist gives an empty schema.
Schema parse_schema(Tx& tx, const std::string& table);

// What a column definition says: nullable unless it has NOT NULL, defaulted
// when it has DEFAULT, and its first word as the type.
column_type parse_column_definition(const std::string& definition);

// Reads the table's schema afresh and hands it to the change.
void alter(Tx& tx, const std::string& table, const std::function<void(Schema&)>& change);

}  // namespace kx
