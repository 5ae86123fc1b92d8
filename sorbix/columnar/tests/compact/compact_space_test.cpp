// The compact-space codec: the byte and range examples, round trips and
// range searches against brute force, and damaged blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "columnar_test_util.h"
#include "sorbix/columnar/compact_space.h"

namespace sorbix::columnar {
namespace {

using testing::hex;

constexpr uint128_t kMax = ~uint128_t{0};

std::vector<Ipv6Addr> addrs(const std::vector<uint128_t>& values) {
  std::vector<Ipv6Addr> out;
  for (uint128_t v : values) out.push_back(u128_to_ipv6(v));
  return out;
}

// A failed write is recorded but does not stop the caller, which still gets whatever bytes were
// written.
std::vector<std::uint8_t> write(const std::vector<Ipv6Addr>& values) {
  io::VecWriter out;
  EXPECT_TRUE(write_column_values_with_header(SpanIterable<Ipv6Addr>(values), out));
  return out.take();
}

CompactSpaceCompressor train(const std::vector<uint128_t>& values) {
  const std::vector<Ipv6Addr> a = addrs(values);
  auto c = CompactSpaceCompressor::train_from(SpanIterable<Ipv6Addr>(a));
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Copied into a vector so that the ranges compare with == against a literal list.
std::vector<CompactRange> ranges_of(const CompactSpaceCompressor& c) {
  return {c.space().ranges().begin(), c.space().ranges().end()};
}

TEST(CompactSpaceBytes, EmptyColumn) {
  // 80 is count 0 (the high bit ends a VInt) and 01 the codec. No data follows, so the footer
  // starts at once: 8 reserved bytes, three VInts for min, max and count, the bit width 01, then
  // three bytes for the ranges. That makes 8 + 3 + 1 + 3 = 15, the 0F in the closing four-byte
  // length.
  EXPECT_EQ(hex(write({})),
            "80 01 00 00 00 00 00 00 00 00 80 80 80 01 81 80 80 0F 00 00 00");
}

TEST(CompactSpaceBytes, ThreeValuesOfWidthThree) {
  // 10, 11, 13: one range 10..=13, codes 1, 2, 4 in 3 bits each: 9 bits, 2 bytes.
  const std::vector<std::uint8_t> bytes = write(addrs({10, 11, 13}));
  // Codes are packed from the lowest bit up: 1 + (2 << 3) + (4 << 6) = 273 = 0x111, stored low
  // byte first as 11 01. The leading 83 is count 3 with its end bit.
  EXPECT_EQ(hex(std::span(bytes).first(4)), "83 01 11 01");
}

// The third number of a range is the code of its first value. Codes start at 1, so the widths
// follow from the last code: two runs of 100 end at code 200 and need 8 bits, and 10..=13 ends at
// code 4 and needs 3. An empty column still gets the one range 0..=0.
TEST(CompactSpaceBuild, Examples) {
  struct Case {
    std::vector<uint128_t> values;
    std::vector<CompactRange> ranges;
    std::uint8_t bit_width;
  };
  std::vector<uint128_t> two_runs;
  for (uint128_t v = 0; v < 100; ++v) two_runs.push_back(v);
  for (uint128_t v = 10000; v < 10100; ++v) two_runs.push_back(v);
  const uint128_t v = (uint128_t{0xFFFF} << 32) | 0x0A000001;  // ::ffff:10.0.0.1
  // The pairs {0, max} and {0, 1000} show both sides of the cost rule. Cutting the first gap saves
  // over a hundred bits a value. Cutting the second would bring 10 bits down to 2, only 16 bits
  // saved over two values, so the range stays whole.
  const std::vector<Case> cases = {
      {{}, {{0, 0, 1}}, 1},
      {{v, v, v}, {{v, v, 1}}, 1},
      {{10, 13}, {{10, 13, 1}}, 3},
      {{0, kMax}, {{0, 0, 1}, {kMax, kMax, 2}}, 2},
      {two_runs, {{0, 99, 1}, {10000, 10099, 101}}, 8},
      {{0, 1000}, {{0, 1000, 1}}, 10},
  };
  for (const Case& c : cases) {
    const CompactSpaceCompressor compressor = train(c.values);
    EXPECT_EQ(ranges_of(compressor), c.ranges) << c.values.size();
    EXPECT_EQ(compressor.bit_width(), c.bit_width) << c.values.size();
  }
  const CompactSpaceCompressor one = train({v, v});
  EXPECT_EQ(one.space().value_to_code(v).value, 1u);
}

TEST(CompactSpace, CodesAndPositions) {
  // Twenty values: cutting 7..=99 saves 4 bits a value, more than a range costs.
  std::vector<uint128_t> values;
  // Uncut, 5..=101 holds 97 codes and needs 7 bits; cut, the 4 codes need 3. Over twenty values
  // that is 80 bits saved, so the repeats are what make the cut pay.
  for (int i = 0; i < 5; ++i) values.insert(values.end(), {5, 6, 100, 101});
  const CompactSpaceCompressor c = train(values);
  // Ranges 5..=6 (codes 1, 2) and 100..=101 (codes 3, 4).
  EXPECT_EQ(c.space().value_to_code(6).found, true);
  EXPECT_EQ(c.space().value_to_code(100).value, 3u);
  // On a miss, value is not a code but the number of ranges that lie below the probe: 0 for 4, 1
  // for 50 and 2 for 102. Callers must check found before using it as a code.
  const auto below = c.space().value_to_code(4);
  EXPECT_FALSE(below.found);
  EXPECT_EQ(below.value, 0u);
  const auto between = c.space().value_to_code(50);
  EXPECT_FALSE(between.found);
  EXPECT_EQ(between.value, 1u);
  EXPECT_EQ(c.space().value_to_code(102).value, 2u);
  // Code 4 falls in the range whose first code is 3, so it maps to 100 + (4 - 3) = 101.
  EXPECT_EQ(c.space().code_to_value(4), 101u);
  EXPECT_EQ(c.space().code_to_value(1), 5u);
}

TEST(CompactSpace, RoundTripAndRangeSearch) {
  std::mt19937_64 rng(31);
  for (std::size_t n : {1u, 3u, 100u, 1000u, 5000u}) {
    // Clusters of IPv4-mapped addresses and a few IPv6 ones.
    std::vector<uint128_t> values(n);
    for (auto& x : values) {
      const std::uint64_t pick = rng() % 10;
      x = pick < 6 ? ((uint128_t{0xFFFF} << 32) | (0x0A000000 + rng() % 300))
          : pick < 9 ? ((uint128_t{0xFFFF} << 32) | (0xC0A80000 + rng() % 50000))
                     : ((uint128_t{0x20010DB8} << 96) | rng());
    }
    const std::vector<Ipv6Addr> a = addrs(values);
    const std::vector<std::uint8_t> bytes = write(a);
    auto column = open_u128_column_values(OwnedBytes::copy_from(bytes));
    ASSERT_TRUE(column) << column.error().message();
    auto codes = open_u128_column_codes(OwnedBytes::copy_from(bytes));
    ASSERT_TRUE(codes);
    ASSERT_EQ((*column)->num_vals(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ((*column)->get_val(static_cast<RowId>(i)), a[i]);
    EXPECT_EQ(ipv6_to_u128((*column)->min_value()), *std::min_element(values.begin(), values.end()));
    EXPECT_EQ(ipv6_to_u128((*column)->max_value()), *std::max_element(values.begin(), values.end()));
    // The smallest stored value opens the first range, so its code is 1 whatever the address is.
    EXPECT_EQ((*codes)->min_value(), 1u);
    std::vector<RowId> got;
    for (int q = 0; q < 60; ++q) {
      // Each bound is a stored value moved by -1, 0 or +1, which puts many bounds on or just
      // beside the edge of a range. The bounds may come out reversed; the model then wants no rows
      // and the reader must agree.
      uint128_t lo = values[rng() % n] + (rng() % 3) - 1;
      uint128_t hi = values[rng() % n] + (rng() % 3) - 1;
      if (q % 5 == 0) std::swap(lo, hi);
      const auto start = static_cast<RowId>(rng() % (n + 1));
      // The end can lie up to three rows past the last one. The model clamps it to n, and the
      // reader has to do the same.
      const auto end = static_cast<RowId>(start + rng() % (n + 1 - start + 3));
      (*column)->get_row_ids_for_value_range(u128_to_ipv6(lo), u128_to_ipv6(hi), start, end, got);
      std::vector<RowId> want;
      for (RowId r = start; r < std::min<RowId>(end, static_cast<RowId>(n)); ++r) {
        if (lo <= values[r] && values[r] <= hi) want.push_back(r);
      }
      // The vector is reused across queries, so equality also proves that each search replaces the
      // old contents.
      ASSERT_EQ(got, want) << n << " q " << q;
    }
    // The code view searches codes.
    (*codes)->get_row_ids_for_value_range(0, UINT64_MAX, 0, static_cast<RowId>(n), got);
    EXPECT_EQ(got.size(), n);
  }
}

// Both 10 and 500 lie in the gap between 2 and 1,000,000, where no stored value exists. A search
// must not round such bounds outwards to a neighbouring value.
TEST(CompactSpace, SearchInsideOneCut) {
  const std::vector<Ipv6Addr> a = addrs({0, 1, 2, 1'000'000, 1'000'001});
  auto column = open_u128_column_values(OwnedBytes::copy_from(write(a)));
  ASSERT_TRUE(column);
  // A stale entry, to show that a search with no hits still clears the output.
  std::vector<RowId> rows = {7};
  (*column)->get_row_ids_for_value_range(u128_to_ipv6(10), u128_to_ipv6(500), 0, 5, rows);
  EXPECT_TRUE(rows.empty());
  (*column)->get_row_ids_for_value_range(u128_to_ipv6(500), u128_to_ipv6(10), 0, 5, rows);
  EXPECT_TRUE(rows.empty());
  (*column)->get_row_ids_for_value_range(u128_to_ipv6(10), u128_to_ipv6(5'000'000), 0, 5, rows);
  // The lower bound lies in the gap and the upper one past the last value, so they must close in
  // on 1,000,000 and 1,000,001, which are rows 3 and 4.
  EXPECT_EQ(rows, (std::vector<RowId>{3, 4}));
}

TEST(CompactSpaceDamage, ErrorTable) {
  std::vector<std::uint8_t> valid = write(addrs({10, 11, 13}));
  std::vector<std::uint8_t> codec2 = valid;
  codec2[1] = 2;
  std::vector<std::uint8_t> count_mismatch = valid;
  // The header now says 4 values while the footer still says 3.
  count_mismatch[0] = 0x84;
  std::vector<std::uint8_t> long_footer = valid;
  // Low byte of the footer length: 0x7F claims 127 bytes, more than the whole block has.
  long_footer[long_footer.size() - 4] = 0x7F;
  // Codes 1 and 2 take 2 bits each, so the data is one byte. This is the 1 in the offset below,
  // after the two header bytes.
  std::vector<std::uint8_t> wide = write(addrs({0, 1}));
  // bit width byte: after 8 reserved, min 80, max 81, count 82
  wide[2 + 1 + 8 + 3] = 40;
  // The error kind depends on where reading stops. A lone byte after the header cannot hold the
  // four-byte footer length and gives InvalidData, while a length of 2 fits its block but runs out
  // inside the reserved bytes and gives UnexpectedEof.
  testing::expect_errors(
      {
          {"empty", {}, io::ErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
          {"no codec", {0x80}, io::ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
          {"codec 2", codec2, io::ErrorKind::InvalidData, "Unknown code `2.`"},
          {"no footer length", {0x80, 0x01, 0x00}, io::ErrorKind::InvalidData, "Invalid data"},
          {"footer past bytes", long_footer, io::ErrorKind::InvalidData, "Invalid data"},
          {"footer short", {0x80, 0x01, 0, 0, 2, 0, 0, 0}, io::ErrorKind::UnexpectedEof,
           "failed to fill whole buffer"},
          {"counts differ", count_mismatch, io::ErrorKind::InvalidData, "Invalid data"},
          {"width above 32", wide, io::ErrorKind::InvalidData, "Invalid data"},
      },
      [](OwnedBytes b) { return open_u128_column_values(std::move(b)); });
}

TEST(CompactSpaceDamage, TruncationsAndBitFlipsAreSafe) {
  // A hundred addresses three apart plus one far value, so that the damage also reaches a footer
  // describing widely spread data.
  std::vector<uint128_t> values;
  for (uint128_t v = 0; v < 300; v += 3) values.push_back((uint128_t{0xFFFF} << 32) | (0x0A000000 + v));
  values.push_back(uint128_t{1} << 100);
  const std::vector<std::uint8_t> bytes = write(addrs(values));
  // Damage may leave a block that still opens, for example when only a packed code changes, so
  // success is not a failure here. What opens is read through, and a crash or sanitizer report is
  // what fails the test.
  auto check = [](const std::vector<std::uint8_t>& b) {
    auto column = open_u128_column_values(OwnedBytes::copy_from(b));
    if (column) testing::touch_all(**column);
    auto codes = open_u128_column_codes(OwnedBytes::copy_from(b));
    if (codes) testing::touch_all(**codes);
  };
  for (std::size_t len = 0; len < bytes.size(); ++len) {
    check(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(len)));
  }
  // Flips one bit at a time over the whole block, header, data, footer and footer length alike.
  for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    std::vector<std::uint8_t> damaged = bytes;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    check(damaged);
  }
}

}  // namespace
}  // namespace sorbix::columnar
