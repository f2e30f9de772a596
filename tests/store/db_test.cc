#include "store/db.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kx::test {
namespace {

TEST(DbPlaceholder, OpensAFile) {
  TempDir dir;
  Config config;
  DB db(config, dir / "test.sqlite");
  db.begin([](Tx& tx) { tx.exec("create table t (a integer)"); });
  EXPECT_TRUE(db.begin([](Tx& tx) { return tx.table_exists("t"); }));
}

}  // namespace
}  // namespace kx::test
