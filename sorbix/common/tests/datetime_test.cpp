/*
 * Tests a timestamp kept as signed 64-bit nanoseconds since the Unix epoch, and its conversions to
 * coarser units, civil date fields and RFC 3339 text. Fixed tables cover the edges and seeded
 * random loops cover the space between them. Conversions that can leave the representable range,
 * roughly 1677 to 2262, return nullopt instead of wrapping. Most tests convert one way and then
 * back, so the two directions are checked against each other.
 */
#include "sorbix/common/datetime.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace sorbix {
namespace {

constexpr std::int64_t kSec = 1'000'000'000;

// Name and code must map back to the same precision, so the three lookups have to stay in step.
// Names are case-sensitive, and 4 is the first code without a precision.
TEST(DateTimePrecisionTest, NamesCodesAndUnits) {
  struct Case {
    DateTimePrecision p;
    std::uint8_t code;
    const char* name;
    std::int64_t unit;
  };
  const Case cases[] = {
      {DateTimePrecision::Seconds, 0, "seconds", 1'000'000'000},
      {DateTimePrecision::Milliseconds, 1, "milliseconds", 1'000'000},
      {DateTimePrecision::Microseconds, 2, "microseconds", 1'000},
      {DateTimePrecision::Nanoseconds, 3, "nanoseconds", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(c.p), c.code);
    EXPECT_EQ(precision_name(c.p), c.name);
    EXPECT_EQ(precision_from_name(c.name), c.p);
    EXPECT_EQ(precision_from_code(c.code), c.p);
    EXPECT_EQ(precision_unit_nanos(c.p), c.unit);
  }
  EXPECT_EQ(precision_from_code(4), std::nullopt);
  EXPECT_EQ(precision_from_name("Seconds"), std::nullopt);
}

// Truncation drops the remainder in both directions: -1.5 s becomes -1 s, where rounding down
// would give -2 s. Because the magnitude never grows, even the smallest 64-bit value can be
// truncated without overflow.
TEST(DateTimeTest, TruncateTowardZero) {
  struct Case {
    std::int64_t nanos;
    DateTimePrecision p;
    std::int64_t want;
  };
  const Case cases[] = {
      {-1'500'000'000, DateTimePrecision::Seconds, -1'000'000'000},
      {1'500'000'000, DateTimePrecision::Seconds, 1'000'000'000},
      {1'234'567'891, DateTimePrecision::Milliseconds, 1'234'000'000},
      {1'234'567'891, DateTimePrecision::Microseconds, 1'234'567'000},
      {-1'234'567'891, DateTimePrecision::Microseconds, -1'234'567'000},
      {1'234'567'891, DateTimePrecision::Nanoseconds, 1'234'567'891},
      {std::numeric_limits<std::int64_t>::min(), DateTimePrecision::Seconds,
       std::numeric_limits<std::int64_t>::min() / kSec * kSec},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateTime::from_timestamp_nanos(c.nanos).truncate(c.p).into_timestamp_nanos(), c.want) << c.nanos;
  }
}

TEST(DateTimeTest, UnitConversionsRefuseOverflow) {
  EXPECT_EQ(DateTime::from_timestamp_micros(1'500)->into_timestamp_nanos(), 1'500'000);
  EXPECT_EQ(DateTime::from_timestamp_secs(-2)->into_timestamp_nanos(), -2 * kSec);
  EXPECT_EQ(DateTime::from_timestamp_millis(3)->into_timestamp_nanos(), 3'000'000);
  // The largest 64-bit value divided by 1000 is the last microsecond count that fits; one more
  // overflows when multiplied by 1000.
  EXPECT_EQ(DateTime::from_timestamp_micros(std::numeric_limits<std::int64_t>::max() / 1000 + 1), std::nullopt);
  EXPECT_EQ(DateTime::from_timestamp_micros(std::numeric_limits<std::int64_t>::min()), std::nullopt);
  // 9.3 billion seconds is 9.3e18 ns, just above the limit of about 9.22e18.
  EXPECT_EQ(DateTime::from_timestamp_secs(9'300'000'000), std::nullopt);
  // Reading a coarser unit also rounds toward zero, so -1,999 ns is -1 microsecond and not -2.
  EXPECT_EQ(DateTime::from_timestamp_nanos(-1'999).into_timestamp_micros(), -1);
  EXPECT_EQ(DateTime::from_timestamp_nanos(-1'999'999'999).into_timestamp_secs(), -1);

  std::mt19937_64 rng(5);
  for (int i = 0; i < 1000; ++i) {
    // Dividing by 1000 first guarantees that the conversion back to nanoseconds fits, so each of
    // these values must be accepted.
    const auto micros = static_cast<std::int64_t>(rng()) / 1000;
    auto dt = DateTime::from_timestamp_micros(micros);
    ASSERT_TRUE(dt);
    ASSERT_EQ(dt->into_timestamp_micros(), micros);
  }
}

// The fraction has no trailing zeros and is left out when zero: 120,000 ns prints as .00012.
// Before the epoch the fraction still counts forward, so -1 ns is .999999999 of the previous
// second. At the minimum, the whole second is -9,223,372,037, which in nanoseconds lies below the
// 64-bit range until the fraction is added, so parsing must not fail on that intermediate value.
TEST(DateTimeTest, Rfc3339Text) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {951'782'400 * kSec, "2000-02-29T00:00:00Z"},
      {1'700'000'000 * kSec + 120'000, "2023-11-14T22:13:20.00012Z"},
      {std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
      {std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
  };
  for (const Case& c : cases) {
    const auto dt = DateTime::from_timestamp_nanos(c.nanos);
    EXPECT_EQ(dt.to_rfc3339(), c.text);
    EXPECT_EQ(DateTime::parse_rfc3339(c.text), dt) << c.text;
  }
}

TEST(DateTimeTest, FromUtcAndParsing) {
  // 2024-03-10T12:00:00+02:00 is 10:00 UTC.
  const auto local = DateTime::from_utc({2024, 3, 10, 12, 0, 0, 0}, 2 * 3600);
  const auto utc = DateTime::from_utc({2024, 3, 10, 10, 0, 0, 0});
  ASSERT_TRUE(local && utc);
  EXPECT_EQ(*local, *utc);
  EXPECT_EQ(DateTime::parse_rfc3339("2024-03-10T12:00:00+02:00"), utc);
  EXPECT_EQ(DateTime::parse_rfc3339("2024-03-10t05:30:00-04:30"), utc);
  // A space may replace the T, and lower-case t and z are accepted.
  EXPECT_EQ(DateTime::parse_rfc3339("2024-03-10 10:00:00z"), utc);
  // Fraction digits after the ninth are dropped, not rounded.
  EXPECT_EQ(DateTime::parse_rfc3339("2024-03-10T10:00:00.1234567891Z")->into_timestamp_nanos() % kSec, 123'456'789);

  // Besides malformed text this covers well-formed dates that cannot be stored: 2023 has no 29
  // February, and the years 2300 and 1600 lie outside the range.
  for (const char* bad : {"", "2024-03-10", "2024-03-10T10:00:00", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-03-10T24:00:00Z", "2024-03-10T10:60:00Z", "2024-03-10T10:00:00.Z",
                          "2024-03-10T10:00:00+0200", "2024-03-10T10:00:00Zjunk", "2300-01-01T00:00:00Z",
                          "1600-01-01T00:00:00Z"}) {
    EXPECT_EQ(DateTime::parse_rfc3339(bad), std::nullopt) << bad;
  }
  // The last representable instant falls on 11 April 2262, so the next midnight is already too
  // late. The huge year must be refused without overflowing the day arithmetic.
  EXPECT_EQ(DateTime::from_utc({2262, 4, 12, 0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(DateTime::from_utc({1'000'000'000, 1, 1, 0, 0, 0, 0}), std::nullopt);
}

// Second 60 is read as second 59 plus one, with the fraction kept. For 1969-12-31T23:59:60.5Z that
// is -0.5 s plus 1 s, or 0.5 s after the epoch, so the sum may change sign.
TEST(DateTimeTest, LeapSecondIsTheNextSecond) {
  struct Case {
    const char* leap;
    const char* next;
  };
  const Case cases[] = {
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"2016-12-31T23:59:60.25Z", "2017-01-01T00:00:00.25Z"},
      {"2017-01-01T00:59:60+01:00", "2017-01-01T00:00:00Z"},
      {"2015-06-30T19:59:60-04:00", "2015-07-01T00:00:00Z"},
      {"1969-12-31T23:59:60Z", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:60.5Z", "1970-01-01T00:00:00.5Z"},
  };
  for (const auto& c : cases) {
    const auto next = DateTime::parse_rfc3339(c.next);
    ASSERT_TRUE(next) << c.next;
    EXPECT_EQ(DateTime::parse_rfc3339(c.leap), next) << c.leap;
  }
  // Second 61 and minute 60 stay invalid. The last text is a valid leap form, but it lies past the
  // final representable second, 23:47:16 on that day.
  for (const char* bad : {"2016-12-31T23:59:61Z", "2016-12-31T23:60:60Z", "2262-04-11T23:47:60.854775807Z"}) {
    EXPECT_EQ(DateTime::parse_rfc3339(bad), std::nullopt) << bad;
  }

  // Over random instants: ":60" is always ":59" plus one second.
  std::mt19937_64 rng(60);
  for (int i = 0; i < 2'000; ++i) {
    // Instants stay within 4 billion seconds of the epoch, far inside the range, so the conversion
    // has a value and adding one second later cannot overflow.
    CivilDateTime civil = DateTime::from_timestamp_secs(static_cast<std::int64_t>(rng() % 8'000'000'000ULL) -
                                                        4'000'000'000LL)->to_civil();
    civil.second = 59;
    civil.nanosecond = static_cast<std::uint32_t>(rng() % 1'000'000'000);
    const auto at59 = DateTime::from_utc(civil);
    ASSERT_TRUE(at59);
    const std::string text = *at59->to_rfc3339();
    // Searches from the end because the minute can be 59 too: in 10:59:59 the first match would be
    // the minute. The text after the match, fraction and Z, is kept.
    const std::size_t colon = text.rfind(":59");
    ASSERT_NE(colon, std::string::npos) << text;
    const std::string leap = text.substr(0, colon) + ":60" + text.substr(colon + 3);
    EXPECT_EQ(DateTime::parse_rfc3339(leap), DateTime::from_timestamp_nanos(at59->into_timestamp_nanos() + kSec))
        << leap;
  }
}

// Any 64-bit value is a valid instant, so raw random bits cover dates on both sides of the epoch,
// and the civil fields must keep full nanosecond precision to restore them.
TEST(DateTimeTest, CivilRoundTripOverTheRange) {
  std::mt19937_64 rng(9);
  for (int i = 0; i < 20'000; ++i) {
    const auto dt = DateTime::from_timestamp_nanos(static_cast<std::int64_t>(rng()));
    const CivilDateTime civil = dt.to_civil();
    ASSERT_EQ(DateTime::from_utc(civil), dt);
  }
}

}  // namespace
}  // namespace sorbix
