#pragma once
// UTC instants as the conversation records carry them, and the two strict text
// forms the program reads: RFC 3339 date-times and plain "YYYY-MM-DD" dates.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace threadseek {

// A UTC instant with nanosecond precision, held as signed 64-bit nanoseconds
// since the Unix epoch (so it spans 1677-09-21 to 2262-04-11).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// An RFC 3339 date-time with an offset: "YYYY-MM-DD", then "T", "t" or a space,
// then "hh:mm:ss" with an optional fraction of any length (kept to the
// nanosecond, further digits dropped), then "Z", "z" or "+hh:mm"/"-hh:mm".
// Every field is range-checked (month, day of that month, hour, minute, second
// 0-60, offset); an instant outside the range of UtcTime gives none, like any
// other text that is no such date-time.
std::optional<UtcTime> parse_rfc3339(std::string_view text) noexcept;

// A calendar date "YYYY-MM-DD" (four-digit year; month and day of one or two
// digits), taken as 00:00:00 UTC of that day. None when malformed, not a real
// day, or outside the range of UtcTime.
std::optional<UtcTime> parse_calendar_date(std::string_view text) noexcept;

}  // namespace threadseek
