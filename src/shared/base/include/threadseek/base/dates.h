#pragma once
// Small helpers shared by indexing and the command line: file times as the
// indexer compares them, and the date argument.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "threadseek/base/error.h"
#include "sorbix/common/datetime.h"

namespace threadseek {

// The file's modification time (following links) in whole seconds. A time
// before 1970 is an error; one past the range of DateTime gives the current
// time. Errors are the bare OS error.
Result<sorbix::DateTime> file_modified_time(const std::filesystem::path& path);
// The same from the modification time in seconds of a stat already taken, so
// that one stat can give both a file's size and its time.
Result<sorbix::DateTime> modified_time_from_seconds(std::int64_t seconds);

// The system clock now, to the nanosecond.
sorbix::DateTime now_utc();

// A calendar date "YYYY-MM-DD" (four-digit year; month and day of one or two
// digits) as 00:00:00 UTC of that day; none when malformed, not a real day,
// or outside the range of DateTime.
std::optional<sorbix::DateTime> parse_calendar_date(std::string_view text) noexcept;

// Absent stays absent; otherwise an RFC 3339 date-time with an offset, else a
// calendar date. Fails with "Invalid date '{}': use YYYY-MM-DD or ISO 8601";
// an instant outside the range of DateTime is no date either.
Result<std::optional<sorbix::DateTime>> parse_date_argument(std::optional<std::string_view> text);

}  // namespace threadseek
