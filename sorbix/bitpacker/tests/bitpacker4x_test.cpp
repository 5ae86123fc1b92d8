/*
 * Checks BitPacker4x against a slow model of the block format that sets one bit at a time.
 * Generated values go through pack and unpack, which map a test mode to the matching packer calls,
 * and the results are compared with model_layout and stored_of. Most checks loop over all_packers,
 * so the scalar and SSE2 variants must yield identical bytes. Further tests cover hand-computed
 * blocks, refused widths and lengths, and the default choice of implementation.
 */
#include "sorbix/bitpacker/bitpacker4x.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace sorbix::bitpacker {
namespace {

using Values = std::array<std::uint32_t, BLOCK_LEN>;
using Bytes = std::vector<std::uint8_t>;

// Selects the packer call in pack and unpack and the delta rule in the model.
enum class Mode { Plain, Sorted, Strict };

// The layout written out bit by bit: value i is in lane i % 4 at place i / 4;
// bit p of a lane's stream is bit p % 32 of its word p / 32, and word w of
// lane j is the u32 at byte 16 * w + 4 * j.
Bytes model_layout(const Values& stored, unsigned b) {
  Bytes out(16 * b, 0);
  for (unsigned i = 0; i < 128; ++i) {
    const unsigned lane = i % 4;
    const unsigned place = i / 4;
    for (unsigned k = 0; k < b; ++k) {
      if (((stored[i] >> k) & 1) == 0) continue;
      const unsigned p = place * b + k;
      // Stored integer 5 at b = 3 has lane 1 and place 1, so its bit 0 is stream bit 3 and lands
      // in byte 4, bit 3.
      const unsigned byte = 16 * (p / 32) + 4 * lane + (p % 32) / 8;
      out[byte] |= static_cast<std::uint8_t>(1u << (p % 8));
    }
  }
  return out;
}

// Model of the delta step: each value minus its predecessor, with initial before the first, and
// one less again in strict mode. Unsigned wrap-around is intended.
Values stored_of(Mode mode, std::uint32_t initial, const Values& y) {
  Values x{};
  std::uint32_t prev = initial;
  for (unsigned i = 0; i < 128; ++i) {
    x[i] = mode == Mode::Plain ? y[i] : y[i] - prev - (mode == Mode::Strict ? 1u : 0u);
    prev = y[i];
  }
  return x;
}

// Values whose stored integers, in the mode, are random with exactly width b
// (the top bit set somewhere when b > 0).
Values values_with_width(Mode mode, std::uint32_t initial, unsigned b, std::mt19937& rng) {
  Values x{};
  // Shifting a 32-bit value by 32 is undefined, so the full width gets its own mask.
  const std::uint32_t mask = b == 32 ? ~0u : (1u << b) - 1;
  for (auto& v : x) v = static_cast<std::uint32_t>(rng()) & mask;
  // Random bits alone might leave the top bit clear everywhere, and the packer would then rightly
  // report a width below b.
  if (b > 0) x[rng() % 128] |= 1u << (b - 1);
  Values y{};
  std::uint32_t prev = initial;
  for (unsigned i = 0; i < 128; ++i) {
    // Inverts stored_of. The sum may wrap, so y need not be ascending; the round trip relies only
    // on arithmetic modulo 2^32.
    y[i] = mode == Mode::Plain ? x[i] : prev + x[i] + (mode == Mode::Strict ? 1u : 0u);
    prev = y[i];
  }
  return y;
}

struct Packed {
  std::uint8_t num_bits;
  Bytes bytes;
};

// Asks the packer for the width and compresses with exactly that width. Sorted mode dereferences
// initial, so the caller must supply it; strict mode passes the optional on.
Packed pack(const BitPacker4x& packer, Mode mode, std::optional<std::uint32_t> initial,
            const Values& y) {
  std::array<std::uint8_t, MAX_BLOCK_BYTES> scratch{};
  std::size_t len = 0;
  std::uint8_t b = 0;
  switch (mode) {
    case Mode::Plain:
      b = packer.num_bits(y);
      len = packer.compress(y, scratch, b);
      break;
    case Mode::Sorted:
      b = packer.num_bits_sorted(*initial, y);
      len = packer.compress_sorted(*initial, y, scratch, b);
      break;
    case Mode::Strict:
      b = packer.num_bits_strictly_sorted(initial, y);
      len = packer.compress_strictly_sorted(initial, y, scratch, b);
      break;
  }
  // Keeps only the bytes the packer reports as written, so a wrong length shows up when the bytes
  // are compared.
  return {b, Bytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(len))};
}

// Returns nullopt when the packer refuses the input. On success it also checks that the bytes
// consumed are 16 * b, four 32-bit words for each bit of width.
std::optional<Values> unpack(const BitPacker4x& packer, Mode mode,
                             std::optional<std::uint32_t> initial, const Bytes& bytes,
                             std::uint8_t b) {
  Values out{};
  std::optional<std::size_t> read;
  switch (mode) {
    case Mode::Plain: read = packer.decompress(bytes, out, b); break;
    case Mode::Sorted: read = packer.decompress_sorted(*initial, bytes, out, b); break;
    case Mode::Strict: read = packer.decompress_strictly_sorted(initial, bytes, out, b); break;
  }
  if (!read) return std::nullopt;
  EXPECT_EQ(*read, 16u * b);
  return out;
}

std::vector<BitPacker4x> all_packers() {
  std::vector<BitPacker4x> packers{BitPacker4x::scalar()};
  // Where SSE2 is not available the loops still run, with the scalar packer alone.
  if (auto sse2 = BitPacker4x::sse2()) packers.push_back(*sse2);
  return packers;
}

// Every implementation, width and mode: the model's bytes, the model's
// width, and the values back.
TEST(BitPacker4x, MatchesTheLayoutModelForEveryWidthModeAndImplementation) {
  std::mt19937 rng(42);
  for (Mode mode : {Mode::Plain, Mode::Sorted, Mode::Strict}) {
    for (unsigned b = 0; b <= 32; ++b) {
      for (int round = 0; round < 4; ++round) {
        std::optional<std::uint32_t> initial;
        // Sorted mode needs an initial value in every round; strict mode alternates between rounds
        // with and without one.
        if (mode == Mode::Sorted || (mode == Mode::Strict && round % 2 == 1)) {
          initial = static_cast<std::uint32_t>(rng());
        }
        // A missing initial acts as -1, that is UINT32_MAX: the first strict delta is y[0] -
        // UINT32_MAX - 1, which wraps to y[0].
        const std::uint32_t y_minus_1 = initial.value_or(UINT32_MAX);
        const Values y = values_with_width(mode, y_minus_1, b, rng);
        const Bytes expected = model_layout(stored_of(mode, y_minus_1, y), b);
        for (const auto& packer : all_packers()) {
          SCOPED_TRACE(testing::Message() << packer.name() << " mode " << static_cast<int>(mode)
                                          << " b " << b << " round " << round);
          const Packed packed = pack(packer, mode, initial, y);
          // A wrong width would make the byte comparison meaningless, so the test stops here
          // first.
          ASSERT_EQ(packed.num_bits, b);
          ASSERT_EQ(packed.bytes, expected);
          const auto back = unpack(packer, mode, initial, packed.bytes, packed.num_bits);
          ASSERT_TRUE(back.has_value());
          ASSERT_EQ(*back, y);
        }
      }
    }
  }
}

// A width larger than needed is allowed and decodes the same values.
TEST(BitPacker4x, WiderThanNeededRoundTrips) {
  std::mt19937 rng(7);
  const Values y = values_with_width(Mode::Plain, 0, 5, rng);
  for (const auto& packer : all_packers()) {
    // Starts at 5, the exact width of these values, since a smaller one would cut off their top
    // bits.
    for (std::uint8_t b = 5; b <= 32; ++b) {
      std::array<std::uint8_t, MAX_BLOCK_BYTES> scratch{};
      ASSERT_EQ(packer.compress(y, scratch, b), 16u * b);
      const Bytes bytes(scratch.begin(), scratch.begin() + 16 * b);
      EXPECT_EQ(bytes, model_layout(y, b));
      EXPECT_EQ(unpack(packer, Mode::Plain, std::nullopt, bytes, b), y);
    }
  }
}

TEST(BitPacker4x, ByteExamples) {
  for (const auto& packer : all_packers()) {
    SCOPED_TRACE(packer.name());
    Values zeros{};
    Packed p = pack(packer, Mode::Plain, std::nullopt, zeros);
    EXPECT_EQ(p.num_bits, 0);
    EXPECT_TRUE(p.bytes.empty());
    EXPECT_EQ(unpack(packer, Mode::Plain, std::nullopt, {}, 0), zeros);

    // With no initial, 0, 1, 2 and so on have only zero strict deltas, so the block needs no bytes
    // at all.
    Values ramp{};
    for (unsigned i = 0; i < 128; ++i) ramp[i] = i;
    p = pack(packer, Mode::Strict, std::nullopt, ramp);
    EXPECT_EQ(p.num_bits, 0);
    EXPECT_EQ(unpack(packer, Mode::Strict, std::nullopt, {}, 0), ramp);

    Values from100{};
    for (unsigned i = 0; i < 128; ++i) from100[i] = 100 + i;
    // The first delta is 100 - 99 - 1 = 0, and the following ones are zero too.
    p = pack(packer, Mode::Strict, 99u, from100);
    EXPECT_EQ(p.num_bits, 0);
    EXPECT_EQ(unpack(packer, Mode::Strict, 99u, {}, 0), from100);

    Values same{};
    same.fill(77);
    // Zero deltas in sorted mode repeat the initial value, so 128 copies of 77 come back from
    // empty input.
    EXPECT_EQ(unpack(packer, Mode::Sorted, 77u, {}, 0), same);

    Values alternating{};
    for (unsigned i = 0; i < 128; ++i) alternating[i] = i % 2;
    p = pack(packer, Mode::Plain, std::nullopt, alternating);
    EXPECT_EQ(p.num_bits, 1);
    // Value i sits in lane i % 4, so lanes 1 and 3 receive only ones and lanes 0 and 2 only zeros.
    // At width 1 the 32 places of a lane fill one word.
    EXPECT_EQ(p.bytes, (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));

    Values top{};
    // i * 0x01010101 puts i in each byte; as i is at most 127, bit 31 is set only by the OR, which
    // forces width 32. Each integer then fills a whole word, in input order.
    for (unsigned i = 0; i < 128; ++i) top[i] = 0x80000000u | (i * 0x01010101u);
    p = pack(packer, Mode::Plain, std::nullopt, top);
    EXPECT_EQ(p.num_bits, 32);
    ASSERT_EQ(p.bytes.size(), 512u);
    for (unsigned i = 0; i < 128; ++i) {
      std::uint32_t word;
      std::memcpy(&word, p.bytes.data() + 4 * i, 4);
      EXPECT_EQ(word, top[i]) << i;
    }
  }
}

TEST(BitPacker4x, RefusesBadWidthsAndShortInputBeforeReading) {
  for (const auto& packer : all_packers()) {
    Values out{};
    out.fill(5);
    const Bytes bytes(16 * 32, 0xAB);
    struct Case {
      std::size_t len;
      std::uint8_t b;
      bool ok;
    };
    // A block needs 16 * b bytes, so 15 is one short for width 1 and 511 one short for width 32.
    // Widths 33 and 255 are refused on the width itself, and width 0 accepts empty input.
    for (const Case c : {Case{0, 0, true}, Case{15, 1, false}, Case{16, 1, true},
                         Case{511, 32, false}, Case{512, 32, true}, Case{512, 33, false},
                         Case{512, 255, false}}) {
      const std::span<const std::uint8_t> in(bytes.data(), c.len);
      EXPECT_EQ(packer.decompress(in, out, c.b).has_value(), c.ok) << c.len << " " << int(c.b);
      EXPECT_EQ(packer.decompress_sorted(3, in, out, c.b).has_value(), c.ok);
      EXPECT_EQ(packer.decompress_strictly_sorted(std::nullopt, in, out, c.b).has_value(), c.ok);
    }
  }
}

TEST(BitPacker4x, DefaultIsTheVectorPathWhereBuilt) {
  if (BitPacker4x::sse2()) {
    // Compares packer objects, so this checks which implementation was chosen, not what it
    // outputs.
    EXPECT_EQ(BitPacker4x(), *BitPacker4x::sse2());
  } else {
    EXPECT_EQ(BitPacker4x(), BitPacker4x::scalar());
  }
}

}  // namespace
}  // namespace sorbix::bitpacker
