/*
 * Reads a table's columns and indexes from the SQL text SQLite keeps, and changes them through a
 * Schema object. Adding a column and changing indexes use plain statements; other changes rebuild
 * the table: a new one is created, the rows are copied, the old one is dropped and the new one
 * takes its name. The maps columns_ and indexes_ mirror the database and are the source for each
 * rebuild, so every change must update them along with the table. All of it runs in the caller's
 * transaction.
 */
#include "store/schema.h"

#include <algorithm>
#include <ctime>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error.h"
#include "core/util.h"

namespace kx {

namespace {

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

// For "varchar(255) not null default 0" the datatype is "varchar(255)", nullable is false and
// defaulted is true. An empty definition has an empty datatype and is nullable.
column_type parse_column_definition(const std::string& definition) {
  // Both keywords need white space before them, which a definition always
  // has: it starts with the type.
  std::vector<std::string> words = Words(definition);
  return column_type{
      .definition = definition,
      .nullable = Regex(R"((?i)\snot\s+null)", definition).empty(),
      .defaulted = !Regex(R"((?i)\sdefault\s)", definition).empty(),
      .datatype = words.empty() ? std::string() : words.front(),
  };
}

Schema::Schema(Tx& tx, std::string name) : tx_(tx), name_(std::move(name)) {}

Schema parse_schema(Tx& tx, const std::string& table) {
  Schema schema(tx, table);
  // The indexes SQLite makes itself for primary keys and unique constraints have a null sql, which
  // the condition drops. They come back with the table definition and must not be created again.
  // An unknown table gives a Schema without columns.
  tx.query("select type, sql from sqlite_master where tbl_name = ? and sql != ''", {table},
           [&](std::string type, std::string sql) {
             if (type == "table") schema.parse_table(sql);
             if (type == "index") schema.parse_index(sql);
           });
  return schema;
}

// The Schema holds a reference to the transaction and lives only for this call, so `change` must
// not keep it.
void alter(Tx& tx, const std::string& table, const std::function<void(Schema&)>& change) {
  Schema schema = parse_schema(tx, table);
  change(schema);
}

// Only what lies inside the outer parentheses and after them is read, so the
// quoted name SQLite writes after a rename does not matter.
void Schema::parse_table(const std::string& statement) {
  size_t open = statement.find('(');
  size_t close = statement.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    throw NewError("Parse error: {}", statement);
  }
  // Table options such as "without rowid" are kept, since a rebuild must write them again.
  extra_ = Trim(std::string_view(statement).substr(close + 1));
  for (const std::string& piece : Explode(Trim(std::string_view(statement).substr(open + 1, close - open - 1)), ",")) {
    std::vector<std::string> words = Words(piece);
    if (words.empty()) continue;
    // Foreign key clauses are not columns; as they are not kept, a rebuilt table has none.
    if (words.size() >= 2 && words[0] == "foreign" && words[1] == "key") continue;
    // Joined by single spaces, so line breaks and tabs of the original statement do not survive
    // into later ones.
    std::string definition = fmt::format("{}", fmt::join(words.begin() + 1, words.end(), " "));
    columns_[words[0]] = parse_column_definition(definition);
  }
}

void Schema::parse_index(const std::string& statement) {
  std::vector<std::string> found = Regex(R"((?i)^create(\s+unique)?\s+index\s+([a-z_]+)\s+on\s+(.*))", statement);
  if (found.empty()) throw NewError("Parse error: {}", statement);
  // The definition is everything after "on", table name included, as in "events (user)". AddIndex
  // expects the same form.
  indexes_[found[2]] = index_type{.definition = found[3], .unique = !found[1].empty()};
}

bool Schema::HasColumn(const std::string& column) const { return columns_.contains(column); }

// False for a missing column as well, so false alone does not prove a "not null".
bool Schema::IsNullable(const std::string& column) const {
  auto found = columns_.find(column);
  return found != columns_.end() && found->second.nullable;
}

bool Schema::HasDefault(const std::string& column) const {
  auto found = columns_.find(column);
  return found != columns_.end() && found->second.defaulted;
}

bool Schema::IsType(const std::string& column, const std::string& datatype) const {
  auto found = columns_.find(column);
  return found != columns_.end() && found->second.datatype == datatype;
}

bool Schema::HasIndex(const std::string& index) const { return indexes_.contains(index); }

// Goes by the name alone: an existing column is left as it is, even if its definition differs.
void Schema::AddColumn(const std::string& column, const std::string& definition) {
  if (HasColumn(column)) return;
  tx_.exec("alter table " + name_ + " add column " + column + " " + definition);
  columns_[column] = parse_column_definition(definition);
}

void Schema::ModifyColumn(const std::string& column, const std::string& definition) {
  if (!HasColumn(column)) return;
  // The rebuild looks the column up in columns_ under its old name, so the map changes only
  // afterwards.
  rebuild({.column = column, .new_name = column, .definition = definition});
  columns_[column] = parse_column_definition(definition);
}

void Schema::RenameColumn(const std::string& column, const std::string& new_name) {
  auto found = columns_.find(column);
  if (found == columns_.end()) return;
  // A copy, because the erase below ends the life of the entry that `found` points to.
  column_type kept = found->second;
  rebuild({.column = column, .new_name = new_name, .definition = kept.definition});
  columns_.erase(column);
  columns_[new_name] = std::move(kept);
}

void Schema::RemoveColumn(const std::string& column) {
  if (!HasColumn(column)) return;
  // Without a new name the column is left out of both the new table and the copy.
  rebuild({.column = column, .new_name = std::nullopt, .definition = ""});
  columns_.erase(column);
}

bool Schema::IsPrimaryKey(const std::string& entry) {
  return re2::RE2::PartialMatch(entry, *Compile(R"((?i)\bprimary\s+key\b)"));
}

void Schema::RemoveRowID() {
  std::string options = extra_;
  // Any earlier clause is removed first, so the option stands there once however often this runs.
  re2::RE2::GlobalReplace(&options, *Compile(R"((?i)without\s+rowid)"), "");
  extra_ = options + " without rowid";
  // This change names no column, so all are carried over unaltered and only the options differ.
  rebuild({});
}

void Schema::AddIndex(const std::string& index, const std::string& definition, bool unique) {
  if (HasIndex(index)) return;
  index_type spec{.definition = definition, .unique = unique};
  create_index(index, spec);
  indexes_[index] = std::move(spec);
}

void Schema::RemoveIndex(const std::string& index) {
  if (!HasIndex(index)) return;
  tx_.exec("drop index " + index);
  indexes_.erase(index);
}

void Schema::ModifyIndex(const std::string& index, const std::string& definition, bool unique) {
  if (!HasIndex(index)) return;
  // The old index has to go first: AddIndex does nothing while the name is still listed.
  RemoveIndex(index);
  AddIndex(index, definition, unique);
}

void Schema::RenameIndex(const std::string& index, const std::string& new_name) {
  auto found = indexes_.find(index);
  if (found == indexes_.end()) return;
  // Copied, since RemoveIndex erases the entry. SQLite has no statement to rename an index, so it
  // is dropped and created anew.
  index_type kept = found->second;
  RemoveIndex(index);
  AddIndex(new_name, kept.definition, kept.unique);
}

// The order is fixed: rows are copied while both tables exist, and the indexes come last, as their
// definitions name the final table and their names are taken until the old table is dropped.
void Schema::rebuild(const rebuild_type& change) {
  std::string temporary = recreate_table(change);
  migrate_data(temporary, change);
  replace_with(temporary);
  create_indexes();
}

// The primary key goes first: SQLite 3.40's integrity check reports every
// NOT NULL column of a WITHOUT ROWID table whose key comes later as holding
// NULL values, on every row, though none does.
std::string Schema::recreate_table(const rebuild_type& change) {
  // The table is renamed back before the transaction ends, so the second is
  // unique enough.
  std::string temporary = name_ + std::to_string(std::time(nullptr));
  std::vector<std::string> entries;
  for (const auto& [column, spec] : columns_) {
    if (column != change.column) {
      entries.push_back(column + " " + spec.definition);
    } else if (change.new_name) {
      entries.push_back(*change.new_name + " " + change.definition);
    }
  }
  // Stable, so the other columns keep their order among themselves.
  std::stable_partition(entries.begin(), entries.end(), IsPrimaryKey);
  tx_.exec(fmt::format("create table {} (\n\t\t\t{}\n\t\t) {}", temporary, fmt::join(entries, ",\n\t\t\t"), extra_));
  return temporary;
}

// The two lists run in step: renaming "user" to "owner" puts "owner" in the targets where the
// sources have "user". Both are spelled out because the new table may order its columns
// differently.
void Schema::migrate_data(const std::string& temporary, const rebuild_type& change) {
  std::vector<std::string> targets;
  std::vector<std::string> sources;
  for (const auto& [column, spec] : columns_) {
    if (column != change.column) {
      targets.push_back(column);
      sources.push_back(column);
    } else if (change.new_name) {
      targets.push_back(*change.new_name);
      sources.push_back(column);
    }
  }
  tx_.exec(fmt::format("insert into {} ({})\n\t\tselect {} from {}", temporary, fmt::join(targets, ", "),
                       fmt::join(sources, ", "), name_));
}

void Schema::replace_with(const std::string& temporary) {
  // The old table must be gone before its name can be given to the new one.
  tx_.exec("drop table " + name_);
  tx_.exec("alter table " + temporary + " rename to " + name_);
}

// Dropping the old table dropped its indexes with it.
void Schema::create_indexes() {
  for (const auto& [index, spec] : indexes_) create_index(index, spec);
}

void Schema::create_index(const std::string& index, const index_type& spec) {
  tx_.exec((spec.unique ? "create unique index " : "create index ") + index + " on " + spec.definition);
}

}  // namespace kx
