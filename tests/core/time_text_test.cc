#include "core/time_text.h"

#include <gtest/gtest.h>

#include "support/environment.h"

namespace kx {
namespace {

constexpr std::time_t kMorning = 1705312800;  // 2024-01-15 10:00:00 UTC
constexpr std::time_t kLate = 1705361400;     // 2024-01-15 23:30:00 UTC

// Each zone gives its own text, whichever zone the host is in; late in the
// UTC day the local one is already the next day.
TEST(TimeText, WritesTheMomentInTheZoneAsked) {
  struct Case {
    std::time_t when;
    const char* format;
    TimeZone zone;
    std::string text;
  };
  const Case cases[] = {
      {kMorning, "%Y%m%d-%H%M%S", TimeZone::utc, "20240115-100000"},
      {kMorning, "%Y-%m-%d", TimeZone::utc, "2024-01-15"},
      {kLate, "%H:%M", TimeZone::utc, "23:30"},
      {kMorning, "%Y-%m-%dT%H:%M:%S", TimeZone::local, "2024-01-15T12:00:00"},
      {kLate, "%Y-%m-%dT%H:%M:%S", TimeZone::local, "2024-01-16T01:30:00"},
      {kLate, "%Y/%m/%d %H:%M:%S ", TimeZone::local, "2024/01/16 01:30:00 "},
  };
  {
    test::ScopedEnvironment zone("TZ", "XYZ-2");  // two hours east of UTC
    tzset();
    for (const Case& c : cases) EXPECT_EQ(TimeText(c.when, c.format, c.zone), c.text) << c.format;
  }
  tzset();
}

TEST(TimeText, ATextTooLongForItsBufferIsEmpty) {
  EXPECT_EQ(TimeText(kMorning, "%Y-%m-%d %Y-%m-%d %Y-%m-%d %Y-%m-%d %Y-%m-%d %Y-%m-%d", TimeZone::utc), "");
}

}  // namespace
}  // namespace kx
