/*
 * Parses RFC 3339 timestamps and plain calendar dates into UtcTime, as nanoseconds since
 * 1970-01-01 UTC. Both parsers check the fields first, turn the date into a day number with
 * days_from_civil, and pass the seconds to make_time, which refuses overflow. Malformed text and
 * fields out of range give an empty optional.
 */
#include "threadseek/shared/time.h"

#include <cstddef>

namespace threadseek {
namespace {

// Reads exactly `count` ASCII digits at `pos`.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) noexcept {
  // Makes the reads below stay inside the text. The result is stored only after all digits have
  // passed.
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

bool is_leap(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month has to be 1 to 12, since it indexes the table; callers test that first in the same
// condition.
int days_in_month(int year, int month) noexcept {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a valid proleptic Gregorian date.
std::int64_t days_from_civil(int year, int month, int day) noexcept {
  // Counts years from March, so a leap day is the last day of its year and January and February
  // belong to the year before.
  const int y = year - (month <= 2 ? 1 : 0);
  // Rounds down for negative years too: y = -1 gives era -1 and yoe 399, keeping yoe within 0 to
  // 399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  // Days since 1 March; the fraction reproduces the month lengths. 1 April has mp 1, and 155 / 5
  // gives 31.
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. That date gives era
  // 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// seconds * 1e9 + nanos, or none when it leaves the signed 64-bit range.
std::optional<UtcTime> make_time(std::int64_t seconds, std::int64_t nanos) noexcept {
  std::int64_t scaled = 0;
  std::int64_t total = 0;
  // Signed 64-bit nanoseconds reach only about 292 years either side of 1970, so a valid date such
  // as 1600-01-01 ends here without a value.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &scaled) ||
      __builtin_add_overflow(scaled, nanos, &total)) {
    return std::nullopt;
  }
  return UtcTime(std::chrono::nanoseconds(total));
}

// "YYYY-MM-DD" with fixed widths, as RFC 3339 requires.
bool read_date(std::string_view text, int& year, int& month, int& day) noexcept {
  if (!read_digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' ||
      !read_digits(text, 5, 2, month) || text[7] != '-' || !read_digits(text, 8, 2, day)) {
    return false;
  }
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view text) noexcept {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // 20 bytes is the shortest form, 19 for date and time plus a zone letter, so the fixed positions
  // up to text[19] can be read.
  if (!read_date(text, year, month, day) || text.size() < 20) return std::nullopt;
  const char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!read_digits(text, 11, 2, hour) || text[13] != ':' || !read_digits(text, 14, 2, minute) ||
      text[16] != ':' || !read_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    // The first digit is worth 100,000,000 ns, so ".25" gives 250,000,000. After nine digits the
    // scale is 0, and further digits are accepted but add nothing.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;

  std::int64_t offset_seconds = 0;
  const char zone = text[pos];
  if (zone == 'Z' || zone == 'z') {
    ++pos;
  } else if (zone == '+' || zone == '-') {
    int off_hour = 0, off_minute = 0;
    if (!read_digits(text, pos + 1, 2, off_hour) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !read_digits(text, pos + 4, 2, off_minute) || off_hour > 23 || off_minute > 59) {
      return std::nullopt;
    }
    // Subtracted below to reach UTC: 12:00+02:00 has offset 7200 and becomes 10:00.
    offset_seconds = (off_hour * 3600 + off_minute * 60) * (zone == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // A leap second (:60) counts as the first second of the next minute.
  const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 +
                               minute * 60 + second - offset_seconds;
  return make_time(seconds, nanos);
}

std::optional<UtcTime> parse_calendar_date(std::string_view text) noexcept {
  int year = 0;
  if (!read_digits(text, 0, 4, year) || text.size() < 7 || text[4] != '-') return std::nullopt;
  std::size_t pos = 5;
  auto read_small = [&](int& out) {
    const std::size_t first = pos;
    int value = 0;
    // One or two digits are taken, so "2024-3-5" parses, while "2024-123-1" stops before the 3,
    // where a dash is required.
    while (pos < text.size() && pos - first < 2 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    out = value;
    return pos > first;
  };
  int month = 0, day = 0;
  if (!read_small(month) || pos >= text.size() || text[pos] != '-') return std::nullopt;
  ++pos;
  if (!read_small(day) || pos != text.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  return make_time(days_from_civil(year, month, day) * 86400, 0);
}

}  // namespace threadseek
