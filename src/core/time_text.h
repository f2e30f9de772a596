// A moment as text, for names that sort by time: snapshots, capture files,
// the schedule's day and the log's stamp.
#pragma once

#include <ctime>
#include <string>

namespace kx {

enum class TimeZone { utc, local };

// `when` written by strftime's `format` in UTC or the host's local time.
// The text must fit 63 bytes; a longer one comes back empty.
std::string TimeText(std::time_t when, const char* format, TimeZone zone);

}  // namespace kx
