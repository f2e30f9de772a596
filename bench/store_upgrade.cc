// The store's start on a large database, for bench/store_upgrade:
//
//   store_upgrade write <file> <events>  writes the worst-case database of the
//                                        first versions with that many more events
//   store_upgrade init <file>            starts the store on the file once (DB::Init)
//   store_upgrade copy <file>            the baseline: SQLite copies every table's
//                                        rows once, in one transaction it rolls back
//
// The timed modes print "seconds=S max_rss_kb=K": the wall time of the work
// and the process's peak resident memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/host.h"
#include "store/db.h"
#include "support/old_database.h"
#include "support/temp_dir.h"

namespace {

void Report(std::chrono::steady_clock::time_point start) {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.3f max_rss_kb=%ld\n", seconds, usage.ru_maxrss);
}

// A table of the same rows per table, as one rebuild of each would write.
// Rolled back, so the file stays as it was.
void CopyEveryTable(kx::DB& db) {
  struct Rollback {};
  try {
    db.begin([](kx::Tx& tx) {
      std::vector<std::string> tables;
      tx.query("select name from sqlite_master where type = 'table' and name not like 'sqlite_%'", {},
               [&](std::string name) { tables.push_back(name); });
      for (const std::string& table : tables) {
        tx.exec("create table \"copy of " + table + "\" as select * from \"" + table + "\"");
      }
      throw Rollback{};
    });
  } catch (const Rollback&) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: store_upgrade write <file> <events> | init <file> | copy <file>\n");
    return 2;
  }
  try {
    const std::string& mode = args[0];
    const std::string& file = args[1];
    if (mode == "write" && args.size() == 3) {
      kx::test::WriteOldDatabase(file, kx::test::OldGeneration::kWorstCase, std::stoll(args[2]));
      return 0;
    }
    // Phony mode: the administrator the first start of an empty file makes
    // needs no password file; the host root is a scratch directory.
    kx::Config config("bench", false, true);
    kx::test::TempDir root;
    kx::Host host(root.Path().string());
    kx::DB db(config, file);
    auto start = std::chrono::steady_clock::now();
    if (mode == "init") {
      db.Init(host);
    } else if (mode == "copy") {
      CopyEveryTable(db);
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
    Report(start);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
