/*
 * Tests the variable-width bit stream of BitPacker and BitUnpacker and the range filter over
 * decoded values. pack_all builds streams from random_values, and the tests read them back by
 * index or by value range and compare with the input or with model_ids. Edge cases cover each
 * supported width, reads past the end, bit addresses beyond 32 bits and bounds wider than the
 * elements. The last test compares the two filter variants directly.
 */
#include "sorbix/bitpacker/bitpacker.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>
#include <vector>

#include "filter_vec.h"

namespace sorbix::bitpacker {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Uses one packer for the whole stream, because neighbouring values can share a byte; close comes
// after the last write to finish the stream.
Bytes pack_all(const std::vector<std::uint64_t>& values, std::uint8_t num_bits) {
  Bytes out;
  BitPacker packer;
  for (std::uint64_t v : values) packer.write(v, num_bits, out);
  packer.close(out);
  return out;
}

std::vector<std::uint64_t> random_values(std::size_t n, std::uint8_t num_bits, std::mt19937_64& rng) {
  // num_bits must be a supported width, since constructing a BitUnpacker with another one, such as
  // 57, aborts.
  const std::uint64_t mask = BitUnpacker(num_bits).mask();
  std::vector<std::uint64_t> values(n);
  for (auto& v : values) v = rng() & mask;
  return values;
}

// Supported widths are 0 to 56 and then 64.
std::vector<std::uint8_t> valid_widths() {
  std::vector<std::uint8_t> widths;
  for (unsigned b = 0; b <= 56; ++b) widths.push_back(static_cast<std::uint8_t>(b));
  widths.push_back(64);
  return widths;
}

TEST(BitPacker, ThreeSmallValuesShareOneByte) {
  // The first value takes the lowest bits: 0 | 1 << 2 | 2 << 4 = 4 + 32 = 0x24.
  const Bytes bytes = pack_all({0, 1, 2}, 2);
  EXPECT_EQ(bytes, Bytes{0x24});
  const BitUnpacker unpacker(2);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(unpacker.get(i, bytes), i);
}

TEST(BitPacker, RoundTripsEveryWidthAndLengthWithoutPadding) {
  std::mt19937_64 rng(1);
  for (std::uint8_t b : valid_widths()) {
    // The lengths sit on and around multiples of 8 and 64, so streams end both on and off byte
    // boundaries.
    for (std::size_t n : {0, 1, 7, 8, 9, 63, 64, 65, 200}) {
      const auto values = random_values(n, b, rng);
      const Bytes bytes = pack_all(values, b);
      // The size is the bit count rounded up to whole bytes: 7 values of 3 bits are 21 bits and
      // take 3 bytes.
      ASSERT_EQ(bytes.size(), (n * b + 7) / 8) << int(b) << " " << n;
      const BitUnpacker unpacker(b);
      for (std::size_t i = 0; i < n; ++i) {
        // The last elements go through the short-read path.
        ASSERT_EQ(unpacker.get(i, bytes), values[i]) << int(b) << " " << n << " " << i;
      }
    }
  }
}

TEST(BitPacker, WidthRules) {
  EXPECT_EQ(compute_num_bits(0), 0);
  EXPECT_EQ(compute_num_bits(1), 1);
  EXPECT_EQ(compute_num_bits(255), 8);
  EXPECT_EQ(compute_num_bits((std::uint64_t{1} << 56) - 1), 56);
  // One more than the largest 56-bit value needs 57 bits, which is not supported, so the width
  // jumps to 64.
  EXPECT_EQ(compute_num_bits(std::uint64_t{1} << 56), 64);
  EXPECT_EQ(compute_num_bits(~std::uint64_t{0}), 64);
  EXPECT_FALSE(BitUnpacker::create(57).has_value());
  EXPECT_FALSE(BitUnpacker::create(63).has_value());
  EXPECT_FALSE(BitUnpacker::create(65).has_value());
  EXPECT_EQ(BitUnpacker(64).mask(), ~std::uint64_t{0});
  // At width 0 every element is 0, whatever the index or the bytes.
  EXPECT_EQ(BitUnpacker(0).get(12345, Bytes{0xFF, 0xFF}), 0u);
  // The pattern is a regular expression, hence the escaped star and bars.
  EXPECT_DEATH(BitUnpacker{57}, "num_bits <= 7 \\* 8 \\|\\| num_bits == 64");
}

TEST(BitUnpacker, ReadsPastTheEndAsZeroInsteadOfOutside) {
  const Bytes bytes = pack_all({5, 6, 7}, 8);
  const BitUnpacker unpacker(8);
  EXPECT_EQ(unpacker.get(2, bytes), 7u);
  // Index 3 is the first element past the three stored bytes.
  EXPECT_EQ(unpacker.get(3, bytes), 0u);
  EXPECT_EQ(unpacker.get(1u << 30, bytes), 0u);
  EXPECT_EQ(unpacker.get(0, {}), 0u);
}

// Bit addresses are 64-bit: an element whose bit address is past 2^32 is
// read where it is, not at the address cut to 32 bits. The mapping is sparse,
// so only the touched pages take memory.
TEST(BitUnpacker, BitAddressesPast4GiBits) {
  // 2^29 bytes are 2^32 bits; the extra 64 leave room for the marked element and for the range
  // that ends 40 elements after it.
  const std::size_t len = (std::size_t{1} << 29) + 64;
  void* map = mmap(nullptr, len, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) GTEST_SKIP() << "cannot map 512 MiB";
  auto* bytes = static_cast<std::uint8_t*>(map);
  const std::uint64_t idx = (std::uint64_t{1} << 29) + 5;  // bit 2^32 + 40
  bytes[idx] = 0xAB;
  // Decoy: bit address 2^32 + 40 cut to 32 bits is bit 40, which is byte 5, so a truncating reader
  // would return 0x11.
  bytes[5] = 0x11;
  const std::span<const std::uint8_t> data(bytes, len);
  EXPECT_EQ(BitUnpacker(8).get(idx, data), 0xABu);
  std::vector<std::uint32_t> ids;
  BitUnpacker(8).get_ids_for_value_range(0xAB, 0xAB, static_cast<std::uint32_t>(idx - 40),
                                         static_cast<std::uint32_t>(idx + 40), data, ids);
  // Untouched bytes of the anonymous mapping read as zero, so only the marked element can match
  // 0xAB.
  EXPECT_EQ(ids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(idx)});
  munmap(map, len);
}

// A range past the stream is cut to the elements the bytes hold; the bits
// that pad the last byte read as zeros.
std::vector<std::uint32_t> model_ids(const std::vector<std::uint64_t>& values, std::uint64_t lo,
                                     std::uint64_t hi, std::uint32_t start, std::uint32_t end,
                                     std::uint64_t num_elements) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = start; id < end && id < num_elements; ++id) {
    const std::uint64_t v = id < values.size() ? values[id] : 0;
    if (lo <= v && v <= hi) ids.push_back(id);
  }
  return ids;
}

TEST(BitUnpacker, ValueRangeMatchesModel) {
  std::mt19937_64 rng(3);
  for (std::uint8_t b : valid_widths()) {
    const auto values = random_values(300, b, rng);
    const Bytes bytes = pack_all(values, b);
    const BitUnpacker unpacker(b);
    const std::uint64_t mask = unpacker.mask();
    for (int round = 0; round < 20; ++round) {
      // There are 300 values, so start and end can both lie past them, and start can exceed end,
      // which must give an empty result.
      const auto start = static_cast<std::uint32_t>(rng() % 310);
      const auto end = static_cast<std::uint32_t>(rng() % 320);
      std::uint64_t lo = rng() & mask;
      std::uint64_t hi = rng() & mask;
      // Every third round leaves lo above hi when they were drawn that way, to cover the range
      // that matches nothing.
      if (lo > hi && round % 3 != 0) std::swap(lo, hi);
      // For narrower widths this upper bound exceeds any element and must act as no upper limit.
      if (round == 1) hi = ~std::uint64_t{0};
      // The old contents are absent from the expected ids, so the call must replace them rather
      // than append.
      std::vector<std::uint32_t> ids{99, 98};
      unpacker.get_ids_for_value_range(lo, hi, start, end, bytes, ids);
      ASSERT_EQ(ids, model_ids(values, lo, hi, start, end, unpacker.num_elements(bytes)))
          << int(b) << " [" << start << "," << end << ") [" << lo << "," << hi << "]";
    }
  }
}

TEST(BitUnpacker, LowerBoundBeyond32BitsMatchesNothingForNarrowWidths) {
  const Bytes bytes = pack_all({1, 2, 3, 4}, 32);
  std::vector<std::uint32_t> ids{1};
  // Cut to 32 bits, the lower bound 2^32 would become 0 and all four elements would match.
  BitUnpacker(32).get_ids_for_value_range(std::uint64_t{1} << 32, ~std::uint64_t{0}, 0, 4, bytes,
                                          ids);
  EXPECT_TRUE(ids.empty());
}

TEST(FilterVec, Avx2MatchesScalarForEveryLength) {
  if (!filter_vec::avx2_available()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(5);
  // Lengths 0 to 100 cover inputs shorter than one group of eight and every possible remainder
  // after full groups.
  for (std::size_t n = 0; n <= 100; ++n) {
    // The ranges are an ordinary one, one that accepts everything, one that straddles bit 31,
    // where a signed comparison would go wrong, and an empty one.
    for (auto [lo, hi] : {std::pair<std::uint32_t, std::uint32_t>{10, 20},
                          {0, UINT32_MAX}, {0x7FFFFFF0u, 0x80000010u}, {5, 4}}) {
      std::vector<std::uint32_t> values(n);
      for (auto& v : values) {
        // Half the values are about 0 to 29 and half lie between 0x7FFFFFE0 and 0x8000001F, so the
        // first and third ranges get both hits and misses.
        v = rng() % 2 ? rng() % 30 : static_cast<std::uint32_t>(0x7FFFFFE0u + rng() % 64);
      }
      auto scalar = values;
      auto avx2 = values;
      filter_vec::filter_in_place_scalar(lo, hi, 1000, scalar);
      filter_vec::filter_in_place_avx2(lo, hi, 1000, avx2);
      ASSERT_EQ(avx2, scalar) << n << " " << lo << " " << hi;
    }
  }
}

}  // namespace
}  // namespace sorbix::bitpacker
