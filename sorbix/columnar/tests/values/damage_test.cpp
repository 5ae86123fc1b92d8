// Damaged values blocks: fixed error texts; every truncation of a real block
// is refused, and every bit flip is refused or read as a plain decoder of
// the format reads it, always inside its bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "columnar_test_util.h"
#include "sorbix/columnar/u64_codec.h"
#include "sorbix/common/binary.h"

namespace sorbix::columnar {
namespace {

using testing::ErrorCase;

using testing::encode_values;
using testing::touch_all;

TEST(ValuesDamage, ErrorTable) {
  const std::vector<ErrorCase> cases = {
      {"empty", {}, io::ErrorKind::InvalidData, "Failed to read codec type"},
      {"codec 3", {3, 0x80, 0x81, 0x80, 0x80}, io::ErrorKind::InvalidData, "Failed to read codec type"},
      {"codec 2 alone", {2}, io::ErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"gcd 0", {0, 0x80, 0x80, 0x80, 0x80}, io::ErrorKind::InvalidData, "GCD of 0 is forbidden"},
      {"header cut", {0, 0x85, 0x81}, io::ErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"bitpacked stream short", {0, 0x85, 0x81, 0x82, 0x85, 0x24}, io::ErrorKind::InvalidData, "Invalid data"},
      {"linear no width", {1, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80}, io::ErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"linear width 57", {1, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80, 57}, io::ErrorKind::InvalidData, "Invalid data"},
      {"blockwise no length", {2, 0x80, 0x81, 0x80, 0x81, 0, 0}, io::ErrorKind::InvalidData, "Invalid data"},
      {"blockwise length past bytes", {2, 0x80, 0x81, 0x80, 0x81, 9, 0, 0, 0}, io::ErrorKind::InvalidData,
       "Invalid data"},
      {"blockwise table cut", {2, 0x80, 0x81, 0x80, 0x81, 0x80, 1, 0, 0, 0}, io::ErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"blockwise no width", {2, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 2, 0, 0, 0}, io::ErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"blockwise width 60", {2, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 60, 3, 0, 0, 0},
       io::ErrorKind::InvalidData, "Invalid data"},
      {"blockwise residuals short", {2, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 8, 3, 0, 0, 0},
       io::ErrorKind::InvalidData, "Invalid data"},
  };
  testing::expect_errors(cases, [](OwnedBytes b) { return load_u64_based_column_values<std::uint64_t>(std::move(b)); });
}

std::vector<std::vector<std::uint8_t>> sample_blocks() {
  std::mt19937_64 rng(9);
  std::vector<std::uint64_t> random(700);
  for (auto& v : random) v = rng() >> 20;
  std::vector<std::uint64_t> ramp(1100);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 100 + 9 * i + rng() % 4;
  std::vector<std::uint32_t> offsets(600);
  for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = static_cast<std::uint32_t>(3 * i + (i % 2));
  std::vector<std::uint64_t> offsets64(offsets.begin(), offsets.end());
  return {
      encode_values(random, std::vector<CodecType>{CodecType::Bitpacked}),
      encode_values(ramp, std::vector<CodecType>{CodecType::BlockwiseLinear}),
      encode_values(offsets64, std::vector<CodecType>{CodecType::Linear}),
      encode_values(std::vector<std::uint64_t>{5, 6, 7}, kColumnValuesCodecs),
  };
}

// A plain decoder of values blocks, written from the format's description
// and sharing no code with the reader: what a block holds, or nothing where
// the reader must refuse it. The blocks carry no checksum, so a flipped bit
// in a value, a slope or a minimum gives another valid block; the reader
// must then read exactly what this decoder reads.
class ModelBlock {
 public:
  static std::optional<std::vector<std::uint64_t>> decode(std::span<const std::uint8_t> bytes) {
    ModelBlock m(bytes);
    return m.values();
  }

 private:
  explicit ModelBlock(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::uint64_t> vint() {
    std::uint64_t v = 0;
    for (unsigned i = 0; pos_ < bytes_.size(); ++i) {
      const std::uint8_t b = bytes_[pos_++];
      // Ten bytes at most; the tenth holds bit 63 alone.
      if (i == 9) return (b & 0xFE) == 0x80 ? std::optional(v | std::uint64_t{b & 1u} << 63) : std::nullopt;
      v |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if (b & 0x80) return v;
    }
    return std::nullopt;
  }
  static bool valid_width(std::uint64_t w) { return w <= 56 || w == 64; }
  static std::uint64_t width(std::uint64_t a) {
    if (a >= (std::uint64_t{1} << 56)) return 64;
    return a == 0 ? 0 : 64 - static_cast<std::uint64_t>(__builtin_clzll(a));
  }
  // The w-bit value at index i of the packed stream starting at `at`.
  std::uint64_t packed(std::size_t at, std::uint64_t w, std::uint64_t i) const {
    std::uint64_t v = 0;
    for (std::uint64_t bit = 0; bit < w; ++bit) {
      const std::uint64_t b = i * w + bit;
      if ((bytes_[at + b / 8] >> (b % 8)) & 1u) v |= std::uint64_t{1} << bit;
    }
    return v;
  }
  static std::uint64_t packed_len(std::uint64_t rows, std::uint64_t w) { return (rows * w + 7) / 8; }
  static std::uint64_t eval(std::uint64_t slope, std::uint64_t intercept, std::uint64_t x) {
    const auto shifted = static_cast<std::int64_t>(slope * x) >> 32;
    return intercept + static_cast<std::uint64_t>(shifted);
  }

  std::optional<std::vector<std::uint64_t>> values() {
    if (bytes_.empty() || bytes_[0] > 2) return std::nullopt;
    const std::uint8_t codec = bytes_[pos_++];
    const auto min = vint(), gcd = vint(), amplitude = vint(), stated_rows = vint();
    if (!min || !gcd || !amplitude || !stated_rows || *gcd == 0) return std::nullopt;
    // Row ids are 32 bits: the count is taken modulo 2^32.
    const std::optional<std::uint64_t> rows = static_cast<std::uint32_t>(*stated_rows);
    std::vector<std::uint64_t> out;
    if (codec == 0) {
      const std::uint64_t w = width(*amplitude);
      if (bytes_.size() - pos_ < packed_len(*rows, w)) return std::nullopt;
      for (std::uint64_t i = 0; i < *rows; ++i) out.push_back(*min + *gcd * packed(pos_, w, i));
    } else if (codec == 1) {
      const auto slope = vint(), intercept = vint();
      if (!slope || !intercept || pos_ >= bytes_.size()) return std::nullopt;
      const std::uint64_t w = bytes_[pos_++];
      if (!valid_width(w) || bytes_.size() - pos_ < packed_len(*rows, w)) return std::nullopt;
      for (std::uint64_t i = 0; i < *rows; ++i) out.push_back(eval(*slope, *intercept, i) + packed(pos_, w, i));
    } else {
      if (bytes_.size() - pos_ < 4) return std::nullopt;
      const std::size_t end = bytes_.size() - 4;
      const std::uint64_t table_len = load_u32_le(bytes_.data() + end);
      if (table_len > end - pos_) return std::nullopt;
      const std::size_t data = pos_;
      const std::size_t data_end = end - table_len;
      pos_ = data_end;
      ModelBlock table(bytes_.first(end));
      table.pos_ = data_end;
      std::size_t at = data;
      for (std::uint64_t first = 0; first < *rows; first += 512) {
        const auto slope = table.vint(), intercept = table.vint();
        if (!slope || !intercept || table.pos_ >= end) return std::nullopt;
        const std::uint64_t w = bytes_[table.pos_++];
        const std::uint64_t n = std::min<std::uint64_t>(512, *rows - first);
        if (!valid_width(w) || data_end - at < packed_len(n, w)) return std::nullopt;
        for (std::uint64_t j = 0; j < n; ++j) out.push_back(*min + *gcd * (eval(*slope, *intercept, j) + packed(at, w, j)));
        at += packed_len(n, w);
      }
    }
    return out;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Opens a damaged block (copied into a buffer of exactly its length, so a
// read past it is caught by the sanitizer) and compares it with the model:
// refused by both, or read alike by both. Returns whether it was refused.
bool refused_as_the_model_says(std::span<const std::uint8_t> damaged) {
  const auto expected = ModelBlock::decode(damaged);
  auto r = load_u64_based_column_values<std::uint64_t>(OwnedBytes::copy_from(damaged));
  EXPECT_EQ(r.has_value(), expected.has_value()) << testing::hex(damaged.first(std::min<std::size_t>(damaged.size(), 24)));
  if (!r) return true;
  touch_all(**r);
  if (!expected) return false;
  EXPECT_EQ((*r)->num_vals(), expected->size());
  if ((*r)->num_vals() != expected->size()) return false;
  for (std::uint32_t row = 0; row < expected->size(); ++row) {
    if ((*r)->get_val(row) != (*expected)[row]) {
      ADD_FAILURE() << "row " << row << ": " << (*r)->get_val(row) << " where the model reads " << (*expected)[row];
      break;
    }
  }
  return false;
}

TEST(ValuesDamage, TheModelReadsTheUndamagedBlocks) {
  for (const auto& block : sample_blocks()) {
    EXPECT_TRUE(ModelBlock::decode(block).has_value());
    EXPECT_FALSE(refused_as_the_model_says(block));
  }
}

// A block states its row count and widths, so a block cut anywhere lacks
// bytes its rows need: every truncation is refused.
TEST(ValuesDamage, EveryTruncationIsRefused) {
  for (const auto& block : sample_blocks()) {
    ASSERT_FALSE(block.empty());
    for (std::size_t len = 0; len < block.size(); ++len) {
      EXPECT_TRUE(refused_as_the_model_says(std::span(block).first(len))) << "cut at " << len;
    }
  }
}

// A flipped bit either breaks the block's structure (refused) or gives
// another valid block, read as the model reads it. Some of each occur.
TEST(ValuesDamage, BitFlipsAreRefusedOrReadAsTheModelReads) {
  std::mt19937 rng(4);
  std::size_t refused = 0, read = 0;
  for (const auto& block : sample_blocks()) {
    const std::size_t bits = block.size() * 8;
    const std::size_t flips = std::min<std::size_t>(bits, 600);
    for (std::size_t i = 0; i < flips; ++i) {
      std::vector<std::uint8_t> damaged = block;
      const std::size_t bit = bits <= 600 ? i : rng() % bits;
      damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      ++(refused_as_the_model_says(damaged) ? refused : read);
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(read, 0u);
}

}  // namespace
}  // namespace sorbix::columnar
