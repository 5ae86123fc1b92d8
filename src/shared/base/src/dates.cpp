/*
 * Gives times as sorbix::DateTime from the system clock, a file's modification time or the text of
 * a date argument. Clock and file times start as counts since 1970; text is tried as RFC 3339
 * first and as a bare calendar date second.
 */
#include "threadseek/base/dates.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/core.h>

namespace threadseek {

sorbix::DateTime now_utc() {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return sorbix::DateTime::from_timestamp_nanos(nanos);
}

Result<sorbix::DateTime> file_modified_time(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(os_error(errno));
  // Whole seconds only: the nanosecond part of st_mtim is dropped.
  return modified_time_from_seconds(info.st_mtim.tv_sec);
}

Result<sorbix::DateTime> modified_time_from_seconds(std::int64_t seconds) {
  if (seconds < 0) return fail("modification time is before 1970-01-01 00:00:00 UTC");
  // A count that from_timestamp_secs turns down is no error: the result is then the current time,
  // cut to whole seconds.
  if (auto time = sorbix::DateTime::from_timestamp_secs(seconds)) return *time;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return sorbix::DateTime::from_timestamp_nanos(
      std::chrono::duration_cast<std::chrono::seconds>(now).count() * 1'000'000'000);
}

std::optional<sorbix::DateTime> parse_calendar_date(std::string_view text) noexcept {
  std::size_t pos = 0;
  // Stops after max_digits digits even if more follow, so "20240-01-01" gives 2024 and dash then
  // fails on the "0".
  auto number = [&](std::size_t min_digits, std::size_t max_digits, std::uint32_t& out) {
    const std::size_t first = pos;
    std::uint32_t value = 0;
    while (pos < text.size() && pos - first < max_digits && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++pos;
    }
    out = value;
    return pos - first >= min_digits;
  };
  auto dash = [&] { return pos < text.size() && text[pos++] == '-'; };
  std::uint32_t year = 0;
  sorbix::CivilDateTime civil;
  if (!number(4, 4, year) || !dash() || !number(1, 2, civil.month) || !dash() || !number(1, 2, civil.day) ||
      pos != text.size()) {
    return std::nullopt;
  }
  civil.year = year;
  return sorbix::DateTime::from_utc(civil);
}

// No argument is a success holding an empty optional; text that neither form accepts is an error.
Result<std::optional<sorbix::DateTime>> parse_date_argument(std::optional<std::string_view> text) {
  if (!text) return std::optional<sorbix::DateTime>();
  if (auto instant = sorbix::DateTime::parse_rfc3339(*text)) return instant;
  if (auto day = parse_calendar_date(*text)) return day;
  return fail(fmt::format("Invalid date '{}': use YYYY-MM-DD or ISO 8601", *text));
}

}  // namespace threadseek
