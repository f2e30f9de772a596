/*
 * Drives the schema editor against a real SQLite file: the stored CREATE statements are parsed
 * into columns, options and indexes, changes are made through alter(), and the outcome is read
 * back by plain SQL, so that a wrong record in the Schema object cannot hide a wrong table. Each
 * helper runs its own transaction and has committed before the next one looks. AddColumn works in
 * place, while changing or removing a column rebuilds the table, which has to carry over rows,
 * indexes and the without rowid option. Expectations inside an Alter callback check that the
 * object follows its own changes at once.
 */
#include "store/schema.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/temp_dir.h"

namespace kx::test {
namespace {

class SchemaTest : public ::testing::Test {
 protected:
  // Init is not called, so the file starts without tables and each test sees only what it creates.
  SchemaTest() : db_(config_, dir_ / "schema.sqlite") {}

  void Exec(const std::string& sql) {
    db_.begin([&](Tx& tx) { tx.exec(sql); });
  }

  void Alter(const std::string& table, const std::function<void(Schema&)>& change) {
    db_.begin([&](Tx& tx) { alter(tx, table, change); });
  }

  // The row callback takes a single string, so a query has to select one column; several values
  // are joined with ||.
  std::vector<std::string> Strings(const std::string& sql) {
    std::vector<std::string> values;
    db_.begin([&](Tx& tx) { tx.query(sql, {}, [&](std::string value) { values.push_back(value); }); });
    return values;
  }

  // The stored statement of a table or index.
  std::string StoredSql(const std::string& name) {
    std::vector<std::string> found = Strings("select sql from sqlite_master where name = '" + name + "'");
    return found.empty() ? "" : found.front();
  }

  column_type Column(const std::string& table, const std::string& column) {
    // The table is parsed anew on each call, so this shows what was stored and not what an earlier
    // Schema recorded; at() throws for an unknown column.
    return db_.begin([&](Tx& tx) { return parse_schema(tx, table).columns().at(column); });
  }

  TempDir dir_;
  Config config_;
  DB db_;
};

TEST_F(SchemaTest, ParseColumnDefinition) {
  struct Case {
    std::string definition;
    bool nullable;
    bool defaulted;
    std::string datatype;
  };
  // The datatype is the first word. A column counts as nullable until not null is found, in upper
  // or lower case and with more than one space between the words; the second case covers both.
  const std::vector<Case> cases = {
      {"varchar(255) not null default ''", false, true, "varchar(255)"},
      {"integer NOT   NULL", false, false, "integer"},
      {"float not null default 0.0", false, true, "float"},
      {"varchar(255) DEFAULT 'x'", true, true, "varchar(255)"},
      {"text", true, false, "text"},
      {"integer not null primary key", false, false, "integer"},
      // The keywords count only as words of their own.
      {"notnull_type defaulted", true, false, "notnull_type"},
  };
  for (const Case& c : cases) {
    column_type parsed = parse_column_definition(c.definition);
    EXPECT_EQ(parsed.definition, c.definition);
    EXPECT_EQ(parsed.nullable, c.nullable) << c.definition;
    EXPECT_EQ(parsed.defaulted, c.defaulted) << c.definition;
    EXPECT_EQ(parsed.datatype, c.datatype) << c.definition;
  }
}

TEST_F(SchemaTest, ReadsColumnsOptionsAndIndexes) {
  Exec(
      "create table t (\n"
      "\tuuid varchar(255)   not null primary key,\n"
      "\tname varchar(255) not null,\n"
      "\tnote text,\n"
      "\tforeign key (name) references other(name)\n"
      ") without rowid");
  Exec("create unique index t_name on t(name)");
  Exec("CREATE INDEX T_Note ON t(note)");
  db_.begin([](Tx& tx) {
    Schema schema = parse_schema(tx, "t");
    EXPECT_EQ(schema.name(), "t");
    EXPECT_EQ(schema.extra(), "without rowid");
    // The foreign key line is a table constraint and must not count as a fourth column.
    ASSERT_EQ(schema.columns().size(), 3u);
    // Reading from a table folds the three spaces of the statement into one, so definitions can be
    // compared as text.
    EXPECT_EQ(schema.columns().at("uuid").definition, "varchar(255) not null primary key");
    EXPECT_TRUE(schema.HasColumn("note"));
    EXPECT_TRUE(schema.IsNullable("note"));
    EXPECT_FALSE(schema.IsNullable("name"));
    EXPECT_TRUE(schema.IsType("name", "varchar(255)"));
    EXPECT_FALSE(schema.IsType("name", "VARCHAR(255)"));
    EXPECT_FALSE(schema.HasDefault("name"));
    // An unknown column answers no to everything.
    EXPECT_FALSE(schema.HasColumn("missing"));
    EXPECT_FALSE(schema.IsNullable("missing"));
    EXPECT_FALSE(schema.HasDefault("missing"));
    // An unknown column must not pass for one whose type is empty.
    EXPECT_FALSE(schema.IsType("missing", ""));
    ASSERT_EQ(schema.indexes().size(), 2u);
    EXPECT_TRUE(schema.indexes().at("t_name").unique);
    EXPECT_EQ(schema.indexes().at("t_name").definition, "t(name)");
    EXPECT_FALSE(schema.indexes().at("T_Note").unique);
    EXPECT_EQ(schema.indexes().at("T_Note").definition, "t(note)");
    // The primary key's own index has no SQL text and is not seen.
    EXPECT_EQ(schema.indexes().count("sqlite_autoindex_t_1"), 0u);
  });
}

TEST_F(SchemaTest, IndexNamesOutsideLettersAndUnderscoreAreParseErrors) {
  Exec("create table t (a integer)");
  // The 2 is what the parser does not take. It throws here and does not skip the index, which a
  // rebuild would otherwise lose without a word.
  Exec("create index t_a2 on t(a)");
  try {
    db_.begin([](Tx& tx) { parse_schema(tx, "t"); });
    FAIL() << "no error raised";
  } catch (const WrappedError& error) {
    // SQLite stores the opening CREATE INDEX in capitals and the rest as typed, hence the mixed
    // case; the index comparisons further down use lower() for the same reason.
    EXPECT_EQ(error.Error(), "Parse error: CREATE INDEX t_a2 on t(a)");
  }
}

// SQLite writes the new name in double quotes after "alter table ... rename
// to", which is how every rebuilt table is stored.
TEST_F(SchemaTest, ReadsATableRenamedBySqlite) {
  Exec("create table plans_new (uuid varchar(255) not null primary key, memory integer not null) without rowid");
  Exec("alter table plans_new rename to plans");
  // rfind with position 0 matches only at the start. This checks that the quoted name is really
  // there, or the test could pass without meeting it.
  ASSERT_EQ(StoredSql("plans").rfind("CREATE TABLE \"plans\"", 0), 0u) << StoredSql("plans");
  db_.begin([](Tx& tx) {
    Schema schema = parse_schema(tx, "plans");
    EXPECT_EQ(schema.extra(), "without rowid");
    EXPECT_TRUE(schema.IsType("memory", "integer"));
    EXPECT_TRUE(schema.HasColumn("uuid"));
  });
}

TEST_F(SchemaTest, ModifyColumnKeepsRowsAndTableOptions) {
  Exec(
      "create table plans (uuid varchar(255) not null primary key, name varchar(255) not null,"
      " memory integer not null) without rowid");
  Exec("insert into plans values ('a', 'S', 512), ('b', 'M', 768), ('c', 'L', 1)");
  Alter("plans", [](Schema& schema) {
    schema.ModifyColumn("memory", "float not null");
    // The schema knows the new definition at once.
    EXPECT_TRUE(schema.IsType("memory", "float"));
  });

  // The copy into a float column turns the integers into reals: 512 comes out as 512.0, and typeof
  // proves that the stored value changed and not just the declaration.
  EXPECT_EQ(Strings("select uuid || ' ' || name || ' ' || memory || ' ' || typeof(memory) from plans order by uuid"),
            (std::vector<std::string>{"a S 512.0 real", "b M 768.0 real", "c L 1.0 real"}));
  std::string sql = StoredSql("plans");
  EXPECT_TRUE(sql.ends_with("without rowid")) << sql;
  column_type memory = Column("plans", "memory");
  EXPECT_EQ(memory.definition, "float not null");
  EXPECT_FALSE(memory.nullable);
  // Running the step again finds nothing to do.
  Alter("plans", [](Schema& schema) { EXPECT_FALSE(schema.IsType("memory", "integer")); });
}

TEST_F(SchemaTest, RenamedColumnIsChangedAndCopiedUnderItsNewName) {
  Exec("create table containers (uuid varchar(255) not null primary key, description varchar(255), old integer)");
  Exec("insert into containers values ('a', 'first', 1), ('b', '', 2)");
  Alter("containers", [](Schema& schema) {
    // From here on the schema answers to system_name only, and the change below has to use that
    // name; under the old one it would count as unknown and do nothing.
    schema.RenameColumn("description", "system_name");
    EXPECT_FALSE(schema.HasColumn("description"));
    EXPECT_TRUE(schema.IsNullable("system_name"));
    schema.ModifyColumn("system_name", "varchar(255) not null default ''");
  });
  // Leaves out system_name, so the row is accepted only if the new default reached the table; it
  // shows up as c= below.
  Exec("insert into containers (uuid, old) values ('c', 3)");
  // A later rebuild in another step copies the column under its new name.
  Alter("containers", [](Schema& schema) { schema.RemoveColumn("old"); });

  EXPECT_EQ(Strings("select name from pragma_table_info('containers') order by name"),
            (std::vector<std::string>{"system_name", "uuid"}));
  EXPECT_EQ(Strings("select uuid || '=' || system_name from containers order by uuid"),
            (std::vector<std::string>{"a=first", "b=", "c="}));
  EXPECT_EQ(Column("containers", "system_name").definition, "varchar(255) not null default ''");
}

TEST_F(SchemaTest, RemoveColumnRecreatesTheIndexes) {
  Exec(
      "create table containers (uuid varchar(255) not null primary key, name varchar(255) not null,"
      " owner varchar(255) not null default '', authorized_hosts text) without rowid");
  Exec("create unique index containers_name on containers(name)");
  Exec("create index containers_owner on containers(owner)");
  Exec("insert into containers values ('a', 'one', 'r', 'x'), ('b', 'two', 'r', 'y')");
  // SQLite drops a table's indexes together with the table, so a rebuild has to create them again
  // from what the schema recorded.
  Alter("containers", [](Schema& schema) { schema.RemoveColumn("authorized_hosts"); });

  EXPECT_EQ(Strings("select uuid || ' ' || name || ' ' || owner from containers order by uuid"),
            (std::vector<std::string>{"a one r", "b two r"}));
  EXPECT_EQ(Strings("select name from pragma_table_info('containers') order by name"),
            (std::vector<std::string>{"name", "owner", "uuid"}));
  // Indexes that SQLite makes itself have NULL as their sql; NULL != '' is not true, so they drop
  // out.
  EXPECT_EQ(Strings("select name || ' ' || lower(sql) from sqlite_master where type = 'index' and sql != ''"
                    " order by name"),
            (std::vector<std::string>{"containers_name create unique index containers_name on containers(name)",
                                      "containers_owner create index containers_owner on containers(owner)"}));
  // The name one belongs to row a, and owner has a default, so the unique index is the one thing
  // that can refuse this row.
  EXPECT_THROW(Exec("insert into containers (uuid, name) values ('c', 'one')"), WrappedError);
}

// SQLite 3.40's integrity check takes the NOT NULL columns of a WITHOUT
// ROWID table whose key comes later for NULL values; a rebuild puts the key
// first, whatever the order before.
TEST_F(SchemaTest, ARebuiltTableHasItsKeyFirstAndPassesSqlitesCheck) {
  Exec(
      "create table resource_limits (cpu float not null, name varchar(255) not null, uuid varchar(255) not null "
      "primary key) without rowid");
  Exec("insert into resource_limits values (1.0, 'S', 'a'), (2.0, 'M', 'b')");
  Alter("resource_limits", [](Schema& schema) { schema.ModifyColumn("name", "varchar(255) not null default ''"); });
  EXPECT_EQ(Strings("select name from pragma_table_info('resource_limits') order by cid"),
            (std::vector<std::string>{"uuid", "cpu", "name"}));
  EXPECT_EQ(Strings("select uuid || ' ' || name || ' ' || cpu from resource_limits order by uuid"),
            (std::vector<std::string>{"a S 1.0", "b M 2.0"}));
  EXPECT_EQ(Strings("pragma integrity_check"), std::vector<std::string>{"ok"});
}

TEST_F(SchemaTest, RemoveRowIDMakesAWithoutRowidTableWithTheSameRows) {
  Exec("create table container_details (uuid varchar(255) not null primary key, notes text)");
  Exec("insert into container_details values ('a', 'x'), ('b', null)");
  // Reading rowid works now and must throw after the change, which proves the conversion by
  // behaviour and not only by the stored text.
  ASSERT_EQ(Strings("select cast(rowid as text) from container_details").size(), 2u);
  Alter("container_details", [](Schema& schema) { schema.RemoveRowID(); });

  EXPECT_TRUE(StoredSql("container_details").ends_with("without rowid")) << StoredSql("container_details");
  // A NULL operand makes the whole || result NULL; coalesce keeps the row readable and shows that
  // NULL was not copied as empty text.
  EXPECT_EQ(Strings("select uuid || '=' || coalesce(notes, 'NULL') from container_details order by uuid"),
            (std::vector<std::string>{"a=x", "b=NULL"}));
  EXPECT_THROW(Strings("select cast(rowid as text) from container_details"), WrappedError);

  // Once more: still one "without rowid".
  Alter("container_details", [](Schema& schema) { schema.RemoveRowID(); });
  db_.begin([](Tx& tx) { EXPECT_EQ(parse_schema(tx, "container_details").extra(), "without rowid"); });
}

TEST_F(SchemaTest, ChangesOfKnownOrUnknownNamesRunNothing) {
  Exec("create table t (a integer, b integer)");
  Exec("create index t_a on t(a)");
  std::vector<std::string> before = Strings("select sql from sqlite_master order by name");
  Alter("t", [](Schema& schema) {
    // Every name here is either taken, for the two Add calls, or unknown, for the others. A known
    // name is left alone even though the definition differs, so a step that adds can be run twice.
    schema.AddIndex("t_a", "t(b)", true);
    schema.AddColumn("a", "text not null");
    schema.ModifyColumn("missing", "text");
    schema.RenameColumn("missing", "other");
    schema.RemoveColumn("missing");
    schema.RemoveIndex("missing");
    schema.ModifyIndex("missing", "t(a)", false);
    schema.RenameIndex("missing", "other");
    EXPECT_FALSE(schema.indexes().at("t_a").unique);
  });
  EXPECT_EQ(Strings("select sql from sqlite_master order by name"), before);
}

TEST_F(SchemaTest, IndexChanges) {
  Exec("create table events (id integer not null primary key, type string not null, user_id integer)");
  Exec("create index user_id on events(user_id)");
  Exec("create index events_kind on events(type)");
  Alter("events", [](Schema& schema) {
    schema.AddIndex("events_pair", "events(type, user_id)", true);
    // Has to come before RemoveColumn as well: until this line events_pair names user_id, and the
    // rebuild could not create it again.
    schema.ModifyIndex("events_pair", "events(type)", false);
    schema.RenameIndex("events_kind", "events_type");
    schema.RemoveIndex("user_id");
    // The rebuild creates the remaining indexes again; none of them may name
    // the removed column.
    schema.RemoveColumn("user_id");
    EXPECT_FALSE(schema.HasIndex("events_kind"));
    EXPECT_FALSE(schema.HasIndex("user_id"));
  });
  EXPECT_EQ(Strings("select name || ' ' || lower(sql) from sqlite_master where type = 'index' order by name"),
            (std::vector<std::string>{"events_pair create index events_pair on events(type)",
                                      "events_type create index events_type on events(type)"}));
}

TEST_F(SchemaTest, AddColumnIsInPlaceAndRecorded) {
  Exec("create table users (uuid varchar(255) not null primary key, username varchar(255)) without rowid");
  Exec("insert into users values ('a', 'admin')");
  Alter("users", [](Schema& schema) {
    schema.AddColumn("displayname", "varchar(255)");
    // SQLite adds a not null column to a filled table only with a default that is not NULL; the
    // row already there then reads as ''.
    schema.AddColumn("email", "varchar(255) not null default ''");
    EXPECT_TRUE(schema.HasDefault("email"));
    EXPECT_TRUE(schema.IsNullable("displayname"));
  });
  EXPECT_EQ(Strings("select name from pragma_table_info('users')"),
            (std::vector<std::string>{"uuid", "username", "displayname", "email"}));
  EXPECT_EQ(Strings("select email from users"), std::vector<std::string>{""});
}

// A rebuild that the new definition rejects fails the whole transaction,
// which leaves the table as it was.
TEST_F(SchemaTest, RejectedRowsLeaveTheTableAsItWas) {
  Exec("create table t (uuid varchar(255) not null primary key, note text)");
  Exec("insert into t values ('a', null)");
  std::string before = StoredSql("t");
  // Copying row a puts NULL into a not null column. The exception leaves begin(), which rolls back
  // what the rebuild had already made.
  EXPECT_THROW(Alter("t", [](Schema& schema) { schema.ModifyColumn("note", "text not null"); }), WrappedError);
  EXPECT_EQ(StoredSql("t"), before);
  // A half-finished rebuild would show up here as an extra table.
  EXPECT_EQ(Strings("select name from sqlite_master"), std::vector<std::string>({"t", "sqlite_autoindex_t_1"}));
  EXPECT_EQ(Strings("select uuid from t"), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace kx::test
