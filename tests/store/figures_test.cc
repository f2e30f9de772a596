/*
 * Fills a store with four tenants and three failed logins, then checks that ReadStoreFigures
 * counts tenants by status, counts the event log and reports the size of the database file.
 */
#include "store/figures.h"

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "store/containers.h"
#include "store/events.h"
#include "store/store_fixture.h"

namespace kx::test {
namespace {

using FiguresTest = StoreTest;

TEST_F(FiguresTest, CountsTenantsByStateAndTheEventLog) {
  std::string owner = AddReseller("alice");
  // Taken before the containers are added, so the sum below holds only if adding them and setting
  // their status write no events.
  int64_t events_before = Count("events");
  SetContainerStatus(db_, AddContainer("a", owner), "running");
  SetContainerStatus(db_, AddContainer("b", owner), "running");
  SetContainerStatus(db_, AddContainer("c", owner), "stopped");
  // It has to be counted as "unknown", not left out.
  AddContainer("d", owner);  // no status yet
  for (int i = 0; i < 3; ++i) CreateEvent(db_, "client-login-failed", "", "203.0.113.7", EventData{});

  StoreFigures figures = ReadStoreFigures(db_);
  EXPECT_EQ(figures.tenants_by_status,
            (std::map<std::string, int64_t>{{"running", 2}, {"stopped", 1}, {"unknown", 1}}));
  EXPECT_EQ(figures.events, events_before + 3);
  // The pages in use, which a file holding no more than its pages matches.
  EXPECT_GT(figures.size_bytes, 0);
  EXPECT_EQ(figures.size_bytes, static_cast<int64_t>(std::filesystem::file_size(db_.Path())));
}

}  // namespace
}  // namespace kx::test
