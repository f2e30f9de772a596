/*
 * Runs SQL through DB::begin against a SQLite file in a temporary directory and checks what is
 * committed, what is rolled back and how column values reach the row handlers. Fixture tests start
 * from the empty items table made in SetUp. A body passed to begin gets a Tx, and whatever the
 * body returns, begin returns. Most checks read in a begin call of their own, so they see what
 * outlived the writing transaction. An error raised in a body or by a statement is expected at the
 * caller as a WrappedError, with nothing of that transaction kept.
 */
#include "store/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kx::test {
namespace {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.begin([](Tx& tx) {
      // The unique name gives the tests a constraint to break on purpose; amount and flag accept
      // NULL, so inserts may leave them out.
      tx.exec("create table items (name varchar(255) not null unique, amount float, flag tinyint(1))");
    });
  }

  int64_t Count() {
    return db_.begin([](Tx& tx) {
      int64_t count = 0;
      // The handler runs while the transaction is open and copies the value out by reference.
      tx.query("select count(1) from items", {}, [&](int64_t rows) { count = rows; });
      return count;
    });
  }

  TempDir dir_;
  Config config_;
  // Members are initialised in declaration order, so db_ has to stay below config_ and dir_, which
  // its initialiser uses. Destruction runs in reverse and ends db_ before the directory object.
  DB db_{config_, dir_ / "store.sqlite"};
};

// Both inserts are valid and run before the throw, so a count of 0 shows that they were undone.
TEST_F(DbTest, RaisingBodyLeavesNothingAndReleasesTheLock) {
  EXPECT_THROW(db_.begin([](Tx& tx) {
    tx.exec("insert into items (name) values (?)", {"a"});
    tx.exec("insert into items (name) values (?)", {"b"});
    throw NewError("Displayname must be unique");
  }),
               WrappedError);
  EXPECT_EQ(Count(), 0);

  // The next operation, from another thread, goes ahead.
  std::thread other([&] { db_.begin([](Tx& tx) { tx.exec("insert into items (name) values ('c')"); }); });
  // The count below needs the other thread's insert to be finished; a lock still held after the
  // exception would show as a hang here, not as a failed expectation.
  other.join();
  EXPECT_EQ(Count(), 1);
}

TEST_F(DbTest, FailingStatementRollsBackTheWholeTransaction) {
  try {
    db_.begin([](Tx& tx) {
      tx.exec("insert into items (name) values ('a')");
      // Breaks the unique constraint after the first insert has succeeded; that first row has to
      // go too, which gives the count of 0.
      tx.exec("insert into items (name) values ('a')");
    });
    FAIL() << "the duplicate went in";
  } catch (const WrappedError& error) {
    // Only a part is compared, because SQLite's message goes on to name the column.
    EXPECT_NE(std::string(error.what()).find("UNIQUE constraint failed"), std::string::npos) << error.what();
  }
  EXPECT_EQ(Count(), 0);
}

TEST_F(DbTest, QueryFailureNamesTheStatement) {
  try {
    db_.begin([](Tx& tx) { tx.query("select name from nowhere", {}, [](int64_t) {}); });
    FAIL();
  } catch (const WrappedError& error) {
    // Compared in full: SQLite's own message, a colon, then the text of the statement.
    EXPECT_EQ(std::string(error.what()), "no such table: nowhere: select name from nowhere");
  }
}

TEST_F(DbTest, BooleansReadFromIntegers) {
  db_.begin([](Tx& tx) {
    int n = 0;
    // The names 0 to 4 follow the order of the flags, so ordering by name gives them back as NULL,
    // 0, -1, 1, 2.
    for (const SqlArg& flag : {SqlArg(nullptr), SqlArg(0), SqlArg(-1), SqlArg(1), SqlArg(2)}) {
      tx.exec("insert into items (name, flag) values (?, ?)", {std::to_string(n++), flag});
    }
  });
  std::vector<bool> flags;
  std::vector<std::optional<bool>> optional_flags;
  db_.begin([&](Tx& tx) {
    // The column is selected twice so that one row is read both as a plain and as an optional
    // boolean.
    tx.query("select flag, flag from items order by name", {}, [&](bool flag, std::optional<bool> optional) {
      flags.push_back(flag);
      optional_flags.push_back(optional);
    });
  });
  // Of these values only those above zero read as true: -1 gives false and 2 gives true. NULL is
  // false for a plain bool but nullopt for an optional one.
  EXPECT_EQ(flags, (std::vector<bool>{false, false, false, true, true}));
  EXPECT_EQ(optional_flags, (std::vector<std::optional<bool>>{std::nullopt, false, false, true, true}));
}

TEST_F(DbTest, ColumnConversions) {
  db_.begin([](Tx& tx) {
    // Starts at -1 so that the 0.0 expected below can only come from the handler.
    double sum = -1;
    tx.query("select sum(amount) from items", {}, [&](double total) { sum = total; });
    EXPECT_EQ(sum, 0.0);  // SQLite sums an empty table to NULL

    // An integer parameter cuts a real toward zero (2.9 to 2, -2.9 to -2), and an integer widens
    // to double. NULL becomes an empty string or an empty optional, and the blob's two bytes
    // arrive unchanged as hi.
    tx.query("select 2.9, -2.9, 7, null, 'text', x'6869', null", {},
             [](int64_t down, int64_t up, double seven, std::string empty, std::string text, std::string blob,
                std::optional<double> absent) {
               EXPECT_EQ(down, 2);
               EXPECT_EQ(up, -2);
               EXPECT_EQ(seven, 7.0);
               EXPECT_EQ(empty, "");
               EXPECT_EQ(text, "text");
               EXPECT_EQ(blob, "hi");
               EXPECT_FALSE(absent.has_value());
             });
  });
}

TEST_F(DbTest, MismatchedRowsRaise) {
  struct Case {
    std::string name;
    std::function<void(Tx&)> read;
  };
  // Conversions that raise: an integer may be read as a double, but a real is no boolean and an
  // integer is no string. The last case gives two columns to a handler with one parameter, so the
  // counts have to agree as well.
  for (const Case& c : std::vector<Case>{
           {"real as boolean", [](Tx& tx) { tx.query("select 1.0", {}, [](bool) {}); }},
           {"text as number", [](Tx& tx) { tx.query("select 'x'", {}, [](double) {}); }},
           {"number as text", [](Tx& tx) { tx.query("select 5", {}, [](std::string) {}); }},
           {"too few parameters", [](Tx& tx) { tx.query("select 1, 2", {}, [](int64_t) {}); }},
       }) {
    EXPECT_THROW(db_.begin(c.read), WrappedError) << c.name;
  }
}

TEST_F(DbTest, InsertReportsRowIdAndRowsAffected) {
  InsertResult first = db_.begin([](Tx& tx) { return tx.insert("insert into items (name) values ('a')"); });
  InsertResult second = db_.begin([](Tx& tx) { return tx.insert("insert into items (name) values ('b')"); });
  EXPECT_EQ(first.rows_affected, 1);
  // The ids follow on from each other even though each insert has its own transaction.
  EXPECT_EQ(second.last_insert_id, first.last_insert_id + 1);
  InsertResult none = db_.begin([](Tx& tx) {
    // The table has rows by now, so the condition is false and the select yields nothing: the
    // insert succeeds with 0 rows affected.
    return tx.insert("insert into items (name) select 'c' where not exists (select null from items)");
  });
  EXPECT_EQ(none.rows_affected, 0);
}

TEST_F(DbTest, ValuesAreBoundNotSpliced) {
  // Pasted between quotes, this text would end the string and drop the table. Bound as a
  // parameter, it is stored character for character.
  std::string hostile = "x'); drop table items; --";
  db_.begin([&](Tx& tx) { tx.exec("insert into items (name) values (?)", {hostile}); });
  std::string stored;
  db_.begin([&](Tx& tx) { tx.query("select name from items", {}, [&](std::string name) { stored = name; }); });
  EXPECT_EQ(stored, hostile);
}

// One statement run with each argument list: nothing of one run's
// arguments carries over to the next, and a failing run raises.
TEST_F(DbTest, ExecEachRunsTheStatementOncePerArgumentList) {
  db_.begin([](Tx& tx) {
    // The second list is one value short; its amount has to be NULL, not the 1.5 bound by the run
    // before.
    tx.exec_each("insert into items (name, amount) values (?, ?)", {{"a", 1.5}, {"b"}, {"c", 3}});
    // With no argument lists the statement runs zero times and nothing is raised.
    tx.exec_each("insert into items (name) values (?)", {});
  });
  std::vector<std::string> rows;
  db_.begin([&](Tx& tx) {
    // coalesce makes NULL visible as a word, so a row compares as one string. The float column
    // turns the integer 3 into 3.0.
    tx.query("select name || ' ' || coalesce(amount, 'null') from items order by name", {},
             [&](std::string row) { rows.push_back(row); });
  });
  EXPECT_EQ(rows, (std::vector<std::string>{"a 1.5", "b null", "c 3.0"}));

  // The list starting with d is valid, but a clashes with a stored row. The rollback takes d away
  // again and the count stays at 3.
  EXPECT_THROW(
      db_.begin([](Tx& tx) { tx.exec_each("insert into items (name) values (?)", {{"d"}, {"a"}, {"e"}}); }),
      WrappedError);
  EXPECT_EQ(Count(), 3);
}

TEST_F(DbTest, TableExistsAndEmpty) {
  db_.begin([](Tx& tx) {
    EXPECT_TRUE(tx.table_exists("items"));
    EXPECT_FALSE(tx.table_exists("missing"));
    EXPECT_TRUE(tx.table_empty("items"));
    // The new row counts at once for table_empty, within the same uncommitted transaction.
    tx.exec("insert into items (name) values ('a')");
    EXPECT_FALSE(tx.table_empty("items"));
  });
}

TEST_F(DbTest, TransactionsFromManyThreadsAreSerialised) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads run, and the unique
    // names are built from it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        db_.begin([&](Tx& tx) {
          // Read, then write what was read plus one: lost updates would show
          // if two transactions overlapped.
          double amount = 0;
          tx.query("select coalesce(max(amount), 0) from items", {}, [&](double found) { amount = found; });
          tx.exec("insert into items (name, amount) values (?, ?)",
                  {std::to_string(t) + "-" + std::to_string(i), amount + 1});
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  double highest = 0;
  db_.begin([&](Tx& tx) { tx.query("select max(amount) from items", {}, [&](double found) { highest = found; }); });
  // 8 threads with 25 transactions each add one to the highest amount 200 times; two that read the
  // same maximum would leave it lower.
  EXPECT_EQ(highest, 200.0);
}

// Statements are kept between runs: nothing of one run (its arguments, its
// failure, the rows it left unread) reaches the next run of the same text.
TEST_F(DbTest, EachRunOfAStatementStartsAfresh) {
  const char* insert = "insert into items (name, amount) values (?, ?)";
  db_.begin([&](Tx& tx) {
    tx.exec(insert, {"a", 1.5});
    tx.exec(insert, {"b"});  // no amount: NULL, not a's
  });
  // The name a is taken, so this run fails with its arguments already bound; the next run of the
  // same text has to succeed regardless.
  EXPECT_THROW(db_.begin([&](Tx& tx) { tx.exec(insert, {"a", 2}); }), WrappedError);
  db_.begin([&](Tx& tx) { tx.exec(insert, {"c", 3}); });

  const char* rows_text = "select name || ' ' || coalesce(amount, 'null') from items order by name";
  // The handler throws at the first of three rows and leaves the others unread. The query after it
  // has to begin at a again.
  EXPECT_THROW(db_.begin([&](Tx& tx) { tx.query(rows_text, {}, [](std::string) { throw NewError("enough"); }); }),
               WrappedError);
  std::vector<std::string> rows;
  db_.begin([&](Tx& tx) { tx.query(rows_text, {}, [&](std::string row) { rows.push_back(row); }); });
  EXPECT_EQ(rows, (std::vector<std::string>{"a 1.5", "b null", "c 3.0"}));
}

TEST_F(DbTest, AStatementRunsAgainInsideItsOwnRowHandler) {
  db_.begin([](Tx& tx) { tx.exec_each("insert into items (name) values (?)", {{"a"}, {"b"}}); });
  const char* others = "select name from items where name != ? order by name";
  std::vector<std::string> pairs;
  db_.begin([&](Tx& tx) {
    tx.query(others, {""}, [&](std::string outer) {
      // Runs the same text while the outer query is still between rows, so the two cannot share
      // arguments or position. For the outer a the inner run gives b, and for b it gives a.
      tx.query(others, {outer}, [&](std::string inner) { pairs.push_back(outer + inner); });
    });
  });
  EXPECT_EQ(pairs, (std::vector<std::string>{"ab", "ba"}));
}

// A kept statement reads the table as it is now, even rebuilt with other
// columns, and fails once the table is gone.
TEST_F(DbTest, KeptStatementsFollowSchemaChanges) {
  const char* read = "select name from items";
  db_.begin([&](Tx& tx) {
    tx.exec("insert into items (name) values ('old')");
    // Runs the text once before the rebuild, so that a kept statement from the old table can
    // exist.
    tx.query(read, {}, [](std::string) {});
  });
  db_.begin([](Tx& tx) {
    tx.exec("drop table items");
    // name moves from the first column to the third; a read that held on to the old position would
    // miss it.
    tx.exec("create table items (id integer primary key, note text, name text)");
    tx.exec("insert into items (note, name) values ('note', 'rebuilt')");
  });
  std::vector<std::string> names;
  db_.begin([&](Tx& tx) { tx.query(read, {}, [&](std::string name) { names.push_back(name); }); });
  EXPECT_EQ(names, std::vector<std::string>{"rebuilt"});

  db_.begin([](Tx& tx) { tx.exec("drop table items"); });
  EXPECT_THROW(db_.begin([&](Tx& tx) { tx.query(read, {}, [](std::string) {}); }), WrappedError);
}

// More texts than the store keeps statements for: the others are prepared
// for each run.
TEST_F(DbTest, EveryTextRunsWhateverTheNumberOfTexts) {
  int64_t sum = 0;
  db_.begin([&](Tx& tx) {
    for (int round = 0; round < 2; ++round) {
      // The second round meets texts that have all run before, kept or not.
      for (int i = 0; i < 1000; ++i) tx.query("select " + std::to_string(i), {}, [&](int64_t n) { sum += n; });
    }
  });
  // The numbers 0 to 999 add up to 499500, so two rounds give 999000.
  EXPECT_EQ(sum, 2 * 999 * 1000 / 2);
}

TEST(Db, UnopenableFileRaisesOnTheFirstTransaction) {
  TempDir dir;
  Config config;
  // The constructor does not raise for a missing directory; the error comes with begin, even
  // though the body is empty.
  DB db(config, dir / "missing-directory/store.sqlite");
  EXPECT_THROW(db.begin([](Tx&) {}), WrappedError);
}

TEST(Db, SecretsAreMaskedInTheTrace) {
  // A secret shows as asterisks only, while other arguments show their value, a boolean as 1.
  EXPECT_EQ(SqlArg(Secret{"0123abcd"}).Shown(), "********");
  EXPECT_EQ(SqlArg("plain").Shown(), "plain");
  EXPECT_EQ(SqlArg(42).Shown(), "42");
  EXPECT_EQ(SqlArg(true).Shown(), "1");
}

}  // namespace
}  // namespace kx::test
