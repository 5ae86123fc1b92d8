/*
 * Converts instants, held as signed 64-bit nanoseconds from the Unix epoch, to and from calendar
 * fields, RFC 3339 text and coarser units. Parsing fills a CivilDateTime and hands it to from_utc,
 * which validates the fields, counts days and removes the zone offset. Formatting goes the other
 * way through to_civil and writes UTC. Scaling up to nanoseconds is checked, so a value outside
 * the range gives nullopt instead of wrapping.
 */
#include "sorbix/common/datetime.h"

#include <fmt/core.h>

namespace sorbix {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// For seconds the limit is about 9.22 billion either side of the epoch, since the product must fit
// in 64 bits.
std::optional<DateTime> scaled(std::int64_t value, std::int64_t factor) noexcept {
  std::int64_t nanos;
  if (__builtin_mul_overflow(value, factor, &nanos)) return std::nullopt;
  return DateTime::from_timestamp_nanos(nanos);
}

bool is_leap(std::int64_t year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month indexes the table, so it must be 1 to 12. from_utc tests that first and relies on ||
// stopping there.
std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) noexcept {
  static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::string_view precision_name(DateTimePrecision precision) noexcept {
  switch (precision) {
    case DateTimePrecision::Seconds: return "seconds";
    case DateTimePrecision::Milliseconds: return "milliseconds";
    case DateTimePrecision::Microseconds: return "microseconds";
    case DateTimePrecision::Nanoseconds: return "nanoseconds";
  }
  return "seconds";
}

// Searches through precision_name, so the names are kept in one place. The match is exact,
// including case, and the enum values must be the codes 0 to 3.
std::optional<DateTimePrecision> precision_from_name(std::string_view name) noexcept {
  for (std::uint8_t code = 0; code <= 3; ++code) {
    const auto p = static_cast<DateTimePrecision>(code);
    if (precision_name(p) == name) return p;
  }
  return std::nullopt;
}

std::optional<DateTimePrecision> precision_from_code(std::uint8_t code) noexcept {
  if (code > 3) return std::nullopt;
  return static_cast<DateTimePrecision>(code);
}

std::int64_t precision_unit_nanos(DateTimePrecision precision) noexcept {
  switch (precision) {
    case DateTimePrecision::Seconds: return 1'000'000'000;
    case DateTimePrecision::Milliseconds: return 1'000'000;
    case DateTimePrecision::Microseconds: return 1'000;
    case DateTimePrecision::Nanoseconds: return 1;
  }
  return 1;
}

// Howard Hinnant's days_from_civil / civil_from_days.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) noexcept {
  // Years are counted from March, which puts the leap day at the end. January and February belong
  // to the year before, so 1970-01-01 has y = 1969.
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  // Division rounds toward zero, so negative years are shifted first to round down. That keeps yoe
  // in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::uint32_t>(y - era * 400);
  const std::uint32_t mp = (month + 9) % 12;
  // The fraction gives the days before month mp, where March is 0. January is 10, and (153 * 10 +
  // 2) / 5 = 306 days come before it.
  const std::uint32_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146,097 days, and 719,468 days lie between 0000-03-01 and the epoch. For
  // 1970-01-01, doe is 135,080 and 4 * 146,097 + 135,080 - 719,468 = 0.
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

void civil_from_days(std::int64_t days, std::int64_t& year, std::uint32_t& month, std::uint32_t& day) noexcept {
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<std::uint32_t>(z - era * 146'097);
  // Takes out the leap days before dividing by 365. Day 1460 is the leap day that ends year 3:
  // (1460 - 1) / 365 = 3, where 1460 / 365 would give 4.
  const std::uint32_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint32_t mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  // Months 10 and 11 counted from March are January and February, so they also move the year
  // forward by one.
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

std::optional<DateTime> DateTime::from_timestamp_micros(std::int64_t micros) noexcept {
  return scaled(micros, 1'000);
}
std::optional<DateTime> DateTime::from_timestamp_millis(std::int64_t millis) noexcept {
  return scaled(millis, 1'000'000);
}
std::optional<DateTime> DateTime::from_timestamp_secs(std::int64_t secs) noexcept {
  return scaled(secs, kNanosPerSecond);
}

std::optional<DateTime> DateTime::from_utc(const CivilDateTime& local, std::int32_t utc_offset_seconds) noexcept {
  if (local.month < 1 || local.month > 12 || local.day < 1 || local.day > days_in_month(local.year, local.month) ||
      local.hour > 23 || local.minute > 59 || local.second > 59 || local.nanosecond > 999'999'999) {
    return std::nullopt;
  }
  // Years this far out overflow the day arithmetic and never fit anyway.
  if (local.year < -1'000'000 || local.year > 1'000'000) return std::nullopt;
  const std::int64_t days = days_from_civil(local.year, local.month, local.day);
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 01:00 at +3600 is
  // 00:00 UTC.
  const std::int64_t secs = days * kSecondsPerDay + local.hour * 3600 + local.minute * 60 + local.second -
                            static_cast<std::int64_t>(utc_offset_seconds);
  // Before the epoch the whole seconds alone may fall below the range while
  // the instant does not (1677-09-21T00:12:43.145224192Z), so a negative
  // count is built from one second later minus the missing fraction.
  std::int64_t whole = secs;
  std::int64_t frac = static_cast<std::int64_t>(local.nanosecond);
  // A quarter second before the epoch arrives as -1 s plus 750,000,000 ns and becomes 0 s minus
  // 250,000,000 ns, the same instant.
  if (secs < 0 && frac > 0) {
    whole += 1;
    frac -= kNanosPerSecond;
  }
  std::int64_t nanos;
  if (__builtin_mul_overflow(whole, kNanosPerSecond, &nanos)) return std::nullopt;
  if (__builtin_add_overflow(nanos, frac, &nanos)) return std::nullopt;
  return DateTime(nanos);
}

namespace {

// A reading position over the text. Both methods move pos only on success, and digits also leaves
// its output alone on failure.
struct Parser {
  std::string_view s;
  std::size_t pos = 0;

  bool digits(std::size_t n, std::uint32_t& out) {
    // pos never passes the end of the text, so this subtraction cannot wrap.
    if (s.size() - pos < n) return false;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    pos += n;
    out = v;
    return true;
  }
  bool expect(char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  }
};

}  // namespace

std::optional<DateTime> DateTime::parse_rfc3339(std::string_view text) noexcept {
  Parser p{text};
  CivilDateTime civil;
  std::uint32_t year = 0;
  if (!p.digits(4, year) || !p.expect('-') || !p.digits(2, civil.month) || !p.expect('-') ||
      !p.digits(2, civil.day)) {
    return std::nullopt;
  }
  civil.year = year;
  if (p.pos >= text.size() || (text[p.pos] != 'T' && text[p.pos] != 't' && text[p.pos] != ' ')) return std::nullopt;
  ++p.pos;
  if (!p.digits(2, civil.hour) || !p.expect(':') || !p.digits(2, civil.minute) || !p.expect(':') ||
      !p.digits(2, civil.second)) {
    return std::nullopt;
  }
  if (p.pos < text.size() && text[p.pos] == '.') {
    ++p.pos;
    std::size_t n = 0;
    std::uint32_t frac = 0;
    while (p.pos < text.size() && text[p.pos] >= '0' && text[p.pos] <= '9') {
      // Digits after the ninth are read but dropped without rounding, which also keeps frac within
      // 32 bits.
      if (n < 9) {
        frac = frac * 10 + static_cast<std::uint32_t>(text[p.pos] - '0');
        ++n;
      }
      ++p.pos;
    }
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight times to give
    // 500,000,000.
    for (std::size_t i = n; i < 9; ++i) frac *= 10;
    civil.nanosecond = frac;
  }
  if (p.pos >= text.size()) return std::nullopt;
  std::int32_t offset = 0;
  const char zone = text[p.pos];
  if (zone == 'Z' || zone == 'z') {
    ++p.pos;
  } else if (zone == '+' || zone == '-') {
    ++p.pos;
    std::uint32_t oh = 0;
    std::uint32_t om = 0;
    if (!p.digits(2, oh) || !p.expect(':') || !p.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    // "+05:30" gives 5 * 3600 + 30 * 60 = 19,800 seconds.
    offset = static_cast<std::int32_t>(oh * 3600 + om * 60);
    if (zone == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  if (p.pos != text.size()) return std::nullopt;
  // A leap second (":60", which RFC 3339 allows) has no instant of its own
  // here: it is read as the next second, so "23:59:60Z" is the following
  // midnight and a stamped line keeps its place after the ones of ":59".
  const bool leap = civil.second == 60;
  // from_utc refuses second 60, so it gets 59 and the missing second is added to the result. A
  // fraction is kept.
  if (leap) civil.second = 59;
  auto instant = from_utc(civil, offset);
  if (!instant || !leap) return instant;
  std::int64_t nanos;
  if (__builtin_add_overflow(instant->into_timestamp_nanos(), kNanosPerSecond, &nanos)) return std::nullopt;
  return DateTime(nanos);
}

DateTime DateTime::truncate(DateTimePrecision precision) const noexcept {
  const std::int64_t unit = precision_unit_nanos(precision);
  // Division rounds toward zero, so an instant before the epoch moves later: -1.5 s cut to seconds
  // is -1 s.
  return DateTime(nanos_ / unit * unit);
}

CivilDateTime DateTime::to_civil() const noexcept {
  std::int64_t secs = nanos_ / kNanosPerSecond;
  std::int64_t sub = nanos_ % kNanosPerSecond;
  // A remainder takes the sign of the dividend, so a negative one borrows from the next larger
  // unit. -1 ns becomes second -1 with 999,999,999 ns, then day -1 at 23:59:59.
  if (sub < 0) {
    sub += kNanosPerSecond;
    --secs;
  }
  std::int64_t days = secs / kSecondsPerDay;
  std::int64_t sod = secs % kSecondsPerDay;
  if (sod < 0) {
    sod += kSecondsPerDay;
    --days;
  }
  CivilDateTime civil;
  civil_from_days(days, civil.year, civil.month, civil.day);
  civil.hour = static_cast<std::uint32_t>(sod / 3600);
  civil.minute = static_cast<std::uint32_t>(sod / 60 % 60);
  civil.second = static_cast<std::uint32_t>(sod % 60);
  civil.nanosecond = static_cast<std::uint32_t>(sub);
  return civil;
}

std::optional<std::string> DateTime::to_rfc3339() const {
  const CivilDateTime c = to_civil();
  // The format has room for four year digits. 64-bit nanoseconds reach from 1677 to 2262, well
  // inside that.
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                c.second);
  // Trailing zeros are cut, so 500,000,000 is written as ".5". The value is not zero here, so a
  // digit is always left to stop the loop.
  if (c.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace sorbix
