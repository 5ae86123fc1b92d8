// Value-range searches against brute force, through every codec and every
// monotonic map, and the bitpacked range normalization examples.

#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "columnar_test_util.h"
#include "sorbix/columnar/u64_codec.h"

namespace sorbix::columnar {
namespace {

using testing::encode_values;

// The reference answer for a search, with both bounds inclusive. Doubles use the total order, as
// their codes do: a plain <= would put -0.0 inside [0.0, 1.0] and never match a NaN. With lo above
// hi nothing matches, which is also what the reader must return.
template <class T>
bool brute_in_range(T lo, T hi, T v) {
  if constexpr (std::is_same_v<T, double>) {
    return std::strong_order(lo, v) <= 0 && std::strong_order(v, hi) <= 0;
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return lo.into_timestamp_nanos() <= v.into_timestamp_nanos() &&
           v.into_timestamp_nanos() <= hi.into_timestamp_nanos();
  } else {
    return lo <= v && v <= hi;
  }
}

// Values and query bounds come from the same pool, so bounds often equal stored values exactly,
// where an off-by-one at an inclusive end would show.
template <class T>
T random_value(std::mt19937_64& rng, const std::vector<T>& pool) {
  return pool[rng() % pool.size()];
}

// T appears only in the return type, so callers name it: pool_of<T>(rng). There is no general
// body; a new type under test needs its own specialization.
template <class T>
std::vector<T> pool_of(std::mt19937_64& rng);

// Multiples of 7 up to 34,993, plus both ends of the u64 range, so that spans and bounds reach the
// extremes.
template <>
std::vector<std::uint64_t> pool_of(std::mt19937_64& rng) {
  std::vector<std::uint64_t> p = {0, 1, UINT64_MAX, UINT64_MAX - 1};
  for (int i = 0; i < 40; ++i) p.push_back(rng() % 5000 * 7);
  return p;
}
// Small values from -1000 to 1000 on both sides of zero, with the two extremes.
template <>
std::vector<std::int64_t> pool_of(std::mt19937_64& rng) {
  std::vector<std::int64_t> p = {std::numeric_limits<std::int64_t>::min(), -1, 0, 1,
                                 std::numeric_limits<std::int64_t>::max()};
  for (int i = 0; i < 40; ++i) p.push_back(static_cast<std::int64_t>(rng() % 2001) - 1000);
  return p;
}
// Eighths from -125 to 125 are exact in binary. Both zeros, both infinities and NaNs of either
// sign exercise the places where total order and ordinary comparison differ.
template <>
std::vector<double> pool_of(std::mt19937_64& rng) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> p = {-inf, inf, nan, -nan, -0.0, 0.0, -1.5, 1.5, 1e300, -1e-300};
  for (int i = 0; i < 40; ++i) p.push_back((static_cast<double>(rng() % 2001) - 1000.0) / 8.0);
  return p;
}
template <>
std::vector<bool> pool_of(std::mt19937_64&) {
  return {false, true};
}
// Whole seconds from 50 before to 49 after a base instant, together with the epoch and the
// smallest representable time, which stretches the span of the codes.
template <>
std::vector<DateTime> pool_of(std::mt19937_64& rng) {
  std::vector<DateTime> p = {DateTime::from_timestamp_nanos(std::numeric_limits<std::int64_t>::min()),
                             DateTime::from_timestamp_nanos(0)};
  for (int i = 0; i < 40; ++i) {
    p.push_back(DateTime::from_timestamp_nanos(1'700'000'000'000'000'000LL +
                                               static_cast<std::int64_t>(rng() % 100) * 1'000'000'000LL -
                                               50'000'000'000LL));
  }
  return p;
}
template <>
std::vector<std::uint32_t> pool_of(std::mt19937_64& rng) {
  std::vector<std::uint32_t> p = {0, UINT32_MAX};
  for (int i = 0; i < 40; ++i) p.push_back(static_cast<std::uint32_t>(rng() % 3000));
  return p;
}

// Encodes random values of T with each codec and compares the reader's searches with a scan of the
// original values. The seed fixes the values and queries, so a failure can be repeated.
template <class T>
void check_type(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::vector<T> pool = pool_of<T>(rng);
  // Sizes sit around the 512-row block of the blockwise codec: one short, exact, one over, and two
  // full blocks plus a single row.
  for (std::size_t n : {0u, 1u, 7u, 511u, 512u, 513u, 1025u}) {
    std::vector<T> values(n);
    std::vector<std::uint64_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) {
      values[i] = random_value(rng, pool);
      codes[i] = MonotonicMapping<T>::to_u64(values[i]);
    }
    // One codec per list, so the encoder cannot pick another and leave this one untested.
    for (const auto& codecs : {std::vector<CodecType>{CodecType::Bitpacked},
                               std::vector<CodecType>{CodecType::Linear},
                               std::vector<CodecType>{CodecType::BlockwiseLinear}}) {
      const std::vector<std::uint8_t> bytes = encode_values(codes, codecs);
      if (bytes.empty()) continue;  // linear below 512 values
      auto reader = load_u64_based_column_values<T>(OwnedBytes::copy_from(bytes));
      ASSERT_TRUE(reader);
      // Reused across queries: rows left from an earlier search would show up as a mismatch.
      std::vector<std::uint32_t> got;
      for (int q = 0; q < 30; ++q) {
        // The bounds are not sorted, so inverted ranges are tested too.
        const T lo = random_value(rng, pool);
        const T hi = random_value(rng, pool);
        const auto start = static_cast<std::uint32_t>(n == 0 ? 0 : rng() % (n + 1));
        // The end lies in [start, n], and the divisor is at least 1 because start is at most n.
        // For n = 7 and start = 5, it is 3 and the end is 5, 6 or 7.
        const auto end = static_cast<std::uint32_t>(start + (n == 0 ? 0 : rng() % (n + 1 - start)));
        (*reader)->get_row_ids_for_value_range(lo, hi, start, end, got);
        std::vector<std::uint32_t> want;
        for (std::uint32_t r = start; r < end; ++r) {
          if (brute_in_range<T>(lo, hi, values[r])) want.push_back(r);
        }
        ASSERT_EQ(got, want) << "codec " << static_cast<int>(codecs[0]) << " n " << n;
      }
    }
  }
}

TEST(RangeSearch, U64) { check_type<std::uint64_t>(1); }
TEST(RangeSearch, I64) { check_type<std::int64_t>(2); }
TEST(RangeSearch, F64) { check_type<double>(3); }
TEST(RangeSearch, Bool) { check_type<bool>(4); }
TEST(RangeSearch, DateTime) { check_type<DateTime>(5); }
TEST(RangeSearch, U32) { check_type<std::uint32_t>(6); }

// Ranges longer than one pass of the filter, starting and ending off any
// boundary.
TEST(RangeSearch, LongRanges) {
  std::mt19937_64 rng(14);
  // 70,001 rows make 136 full blocks of 512 and a last one of 369.
  std::vector<std::uint64_t> v(70'001);
  for (auto& x : v) x = rng() % 1000;
  for (CodecType codec : {CodecType::Bitpacked, CodecType::BlockwiseLinear}) {
    const CodecType one[] = {codec};
    auto reader = load_u64_based_column_values<std::uint64_t>(OwnedBytes::copy_from(encode_values(v, one)));
    ASSERT_TRUE(reader);
    std::vector<std::uint32_t> got;
    for (auto [start, end] : {std::pair<std::uint32_t, std::uint32_t>{0, 70'001}, {3, 69'990}, {16'383, 50'000}}) {
      (*reader)->get_row_ids_for_value_range(100, 300, start, end, got);
      std::vector<std::uint32_t> want;
      for (std::uint32_t r = start; r < end; ++r) {
        if (v[r] >= 100 && v[r] <= 300) want.push_back(r);
      }
      ASSERT_EQ(got, want) << start;
    }
  }
}

// Steady columns (timestamps, counters) let the blockwise search skip or take
// whole blocks: rising, falling, gcd-spaced and flat runs against brute force.
TEST(RangeSearch, SteadyColumns) {
  std::mt19937_64 rng(15);
  std::vector<std::vector<std::uint64_t>> columns(5, std::vector<std::uint64_t>(20'000));
  for (std::size_t i = 0; i < 20'000; ++i) {
    columns[0][i] = 1'700'000'000'000'000'000ULL + 1'000'000 * i + rng() % 5000;
    // Falls by 5 to 9 per row and stays far from zero, so nothing wraps.
    columns[1][i] = UINT64_MAX - 7 * i - rng() % 3;
    // Each value repeats for three rows, and all are multiples of 1000.
    columns[2][i] = 1000 * (i / 3);
    columns[3][i] = 42;
    // Every 1500th row, 14 in all, holds a random 64-bit outlier that breaks an otherwise straight
    // line.
    columns[4][i] = i % 1500 == 0 ? rng() : 5 * i;
  }
  for (const auto& v : columns) {
    const CodecType one[] = {CodecType::BlockwiseLinear};
    auto reader = load_u64_based_column_values<std::uint64_t>(OwnedBytes::copy_from(encode_values(v, one)));
    ASSERT_TRUE(reader);
    std::vector<std::uint32_t> got;
    for (int q = 0; q < 40; ++q) {
      // Bounds land on a stored value or up to 2 outside it. Either may wrap, as 0 - 2 does in the
      // stepped column; the swap then restores lo <= hi, and the brute-force scan uses the same
      // final bounds. In the flat column every query includes 42, so every row asked for must be
      // returned.
      std::uint64_t lo = v[rng() % v.size()] - rng() % 3;
      std::uint64_t hi = v[rng() % v.size()] + rng() % 3;
      if (lo > hi) std::swap(lo, hi);
      const auto start = static_cast<std::uint32_t>(rng() % 20'000);
      const auto end = static_cast<std::uint32_t>(start + rng() % (20'001 - start));
      (*reader)->get_row_ids_for_value_range(lo, hi, start, end, got);
      std::vector<std::uint32_t> want;
      for (std::uint32_t r = start; r < end; ++r) {
        if (v[r] >= lo && v[r] <= hi) want.push_back(r);
      }
      ASSERT_EQ(got, want) << q;
    }
  }
}

TEST(RangeSearch, I64StraddlesSignBit) {
  std::vector<std::uint64_t> codes;
  // Row r holds r - 20, so -5 is at row 15 and 5 at row 25. The codes cross 2^63 at row 20.
  for (std::int64_t v = -20; v <= 20; ++v) codes.push_back(i64_to_u64(v));
  auto reader = load_u64_based_column_values<std::int64_t>(
      OwnedBytes::copy_from(encode_values(codes, kColumnValuesCodecs)));
  ASSERT_TRUE(reader);
  std::vector<std::uint32_t> rows;
  (*reader)->get_row_ids_for_value_range(-5, 5, 0, 41, rows);
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows.front(), 15u);
  EXPECT_EQ(rows.back(), 25u);
}

TEST(RangeSearch, BitpackedNormalization) {
  // With minimum 10 and gcd 20 these are steps 0, 1 and 2. For [11, 49] the lower bound must round
  // up, 1/20 to 1, and the upper down, 39/20 to 1; rounding the lower one down would let in row 0.
  const std::vector<std::uint64_t> v = {10, 30, 50};
  auto reader = load_u64_based_column_values<std::uint64_t>(
      OwnedBytes::copy_from(encode_values(v, kColumnValuesCodecs)));
  ASSERT_TRUE(reader);
  // The stale 99 must be gone after the first search.
  std::vector<std::uint32_t> rows = {99};
  (*reader)->get_row_ids_for_value_range(11, 49, 0, 3, rows);
  EXPECT_EQ(rows, std::vector<std::uint32_t>{1});
  (*reader)->get_row_ids_for_value_range(51, 100, 0, 3, rows);
  EXPECT_TRUE(rows.empty());
  (*reader)->get_row_ids_for_value_range(0, 9, 0, 3, rows);
  // The range ends below the minimum: an unsigned 9 - 10 would wrap to a huge upper bound and
  // match everything.
  EXPECT_TRUE(rows.empty());
  (*reader)->get_row_ids_for_value_range(30, 10, 0, 3, rows);
  EXPECT_TRUE(rows.empty());
  // A normalized lower bound at or past 2^32 on a narrow stream.
  const std::vector<std::uint64_t> w = {0, 1, 2};
  auto narrow = load_u64_based_column_values<std::uint64_t>(
      OwnedBytes::copy_from(encode_values(w, kColumnValuesCodecs)));
  (*narrow)->get_row_ids_for_value_range(1ULL << 32, UINT64_MAX, 0, 3, rows);
  // Cut to 32 bits, the lower bound would become 0 and match every row.
  EXPECT_TRUE(rows.empty());
  // The row range is cut to the values.
  (*narrow)->get_row_ids_for_value_range(0, 5, 1, 100, rows);
  // Returned ids count from the start of the column, not from the start of the requested range.
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace sorbix::columnar
