/*
 * Brings a database up to date by running the patch registered for its stored level, then the
 * next, until a level has none. The level is stored after each patch, in the same transaction as
 * the patch's own changes, so the two cannot disagree.
 */
#include "store/patches.h"


#include "core/util.h"
#include "store/settings.h"

namespace kx {

void patch_T6511(Tx& tx) {
  // SQLite cannot change a table's primary key in place, so the rows move to a new table that then
  // takes the old name.
  tx.exec("drop table if exists \"new_container_apps\"");
  tx.exec(
      "create table \"new_container_apps\" (\n"
      "\t\t\"container\" varchar(255) not null,\n"
      "\t\t\"name\" varchar(255) not null,\n"
      "\t\t\"usage\" integer not null default 0,\n"
      "\t\t\"max\" integer not null default 0,\n"
      "\t\t\"status\" tinyint(1) not null default 0,\n"
      "\t\tprimary key (\"container\", \"name\")\n"
      "\t)");
  // Of several rows for one app of one tenant, the first copied survives.
  tx.exec(
      "insert or ignore into \"new_container_apps\" select\n"
      "\t\t\"container\", \"name\", \"usage\", 0, \"status\"\n"
      "\t\tfrom \"container_apps\"");
  tx.exec("drop table \"container_apps\"");
  tx.exec("alter table \"new_container_apps\" rename to \"container_apps\"");
}

// After patch_T6511, which copies each row with a max of 0, this turns every max into -1.
void patch_T8350(Tx& tx) { tx.exec("update \"container_apps\" set \"max\" = \"max\" - 1 where \"max\" = 0"); }

int64_t version(Tx& tx) {
  std::string text = get_setting(tx, "version");
  if (text.empty()) return 100;
  try {
    return ParseInt(text);
  } catch (const std::exception&) {
    return -1;
  }
}

void apply_patches(Tx& tx, const DB& db) {
  // With patches at 100 and 101 only, a database without a version runs both, stores 101 and then
  // 102, and stops there.
  for (int64_t level = version(tx);; ) {
    auto patch = db.patches().find(level);
    if (patch == db.patches().end()) return;
    patch->second(tx);
    ++level;
    set_setting(tx, "version", level);
  }
}

}  // namespace kx
