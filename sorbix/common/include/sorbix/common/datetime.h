#pragma once
// DateTime: a UTC instant as signed 64-bit nanoseconds since 1970-01-01T00:00Z.
// Conversions that cannot be held in that range (about 1677-09-21 to
// 2262-04-11) return std::nullopt instead of wrapping.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorbix {

// The unit a timestamp is cut to; the code is its stored byte, the name its
// JSON form.
enum class DateTimePrecision : std::uint8_t { Seconds = 0, Milliseconds = 1, Microseconds = 2, Nanoseconds = 3 };

// "seconds", "milliseconds", "microseconds", "nanoseconds".
std::string_view precision_name(DateTimePrecision precision) noexcept;
std::optional<DateTimePrecision> precision_from_name(std::string_view name) noexcept;
std::optional<DateTimePrecision> precision_from_code(std::uint8_t code) noexcept;
// Nanoseconds per unit: 1e9, 1e6, 1e3, 1.
std::int64_t precision_unit_nanos(DateTimePrecision precision) noexcept;

// A calendar date and time of day (proleptic Gregorian).
struct CivilDateTime {
  std::int64_t year = 1970;
  std::uint32_t month = 1;   // 1..12
  std::uint32_t day = 1;     // 1..31
  std::uint32_t hour = 0;    // 0..23
  std::uint32_t minute = 0;  // 0..59
  std::uint32_t second = 0;  // 0..59
  std::uint32_t nanosecond = 0;  // 0..999'999'999

  friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

class DateTime {
 public:
  constexpr DateTime() noexcept = default;

  static constexpr DateTime from_timestamp_nanos(std::int64_t nanos) noexcept { return DateTime(nanos); }
  static std::optional<DateTime> from_timestamp_micros(std::int64_t micros) noexcept;
  static std::optional<DateTime> from_timestamp_millis(std::int64_t millis) noexcept;
  static std::optional<DateTime> from_timestamp_secs(std::int64_t secs) noexcept;
  // The instant of a local date-time at utc_offset_seconds east of UTC: the
  // offset is subtracted to move it to UTC. Invalid fields (month 13, Feb 30,
  // ...) or an instant outside the range give nullopt.
  static std::optional<DateTime> from_utc(const CivilDateTime& local, std::int32_t utc_offset_seconds = 0) noexcept;
  // RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; 't', ' '
  // and 'z' are accepted too. Fraction digits past nine are dropped. A leap
  // second (second 60) is read as the next second.
  static std::optional<DateTime> parse_rfc3339(std::string_view text) noexcept;

  constexpr std::int64_t into_timestamp_nanos() const noexcept { return nanos_; }
  // Divisions toward zero.
  constexpr std::int64_t into_timestamp_micros() const noexcept { return nanos_ / 1'000; }
  constexpr std::int64_t into_timestamp_millis() const noexcept { return nanos_ / 1'000'000; }
  constexpr std::int64_t into_timestamp_secs() const noexcept { return nanos_ / 1'000'000'000; }

  // Divides by the unit, dropping the remainder toward zero, and multiplies
  // back: -1.5 s cut to seconds is -1 s.
  DateTime truncate(DateTimePrecision precision) const noexcept;

  // The UTC calendar fields of this instant.
  CivilDateTime to_civil() const noexcept;

  // "1970-01-01T00:00:01.5Z": the fraction only when not zero, trailing zeros
  // removed. nullopt when the year lies outside 0..9999.
  std::optional<std::string> to_rfc3339() const;

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  constexpr explicit DateTime(std::int64_t nanos) noexcept : nanos_(nanos) {}
  std::int64_t nanos_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) noexcept;
void civil_from_days(std::int64_t days, std::int64_t& year, std::uint32_t& month, std::uint32_t& day) noexcept;

}  // namespace sorbix
