// Damaged values blocks: fixed error texts, and every truncation and bit flip
// of real blocks either fails to open or reads inside its bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "columnar_test_util.h"
#include "sorbix/columnar/u64_codec.h"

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

// Each cut is copied into a buffer of exactly its length, so a read past it
// is caught by the sanitizer.
TEST(ValuesDamage, EveryTruncationIsSafe) {
  for (const auto& block : sample_blocks()) {
    ASSERT_FALSE(block.empty());
    for (std::size_t len = 0; len < block.size(); ++len) {
      auto r = load_u64_based_column_values<std::uint64_t>(
          OwnedBytes::copy_from(std::span(block).first(len)));
      if (r) touch_all(**r);
    }
  }
}

TEST(ValuesDamage, BitFlipsAreSafe) {
  std::mt19937 rng(4);
  for (const auto& block : sample_blocks()) {
    const std::size_t bits = block.size() * 8;
    const std::size_t flips = std::min<std::size_t>(bits, 600);
    for (std::size_t i = 0; i < flips; ++i) {
      std::vector<std::uint8_t> damaged = block;
      const std::size_t bit = bits <= 600 ? i : rng() % bits;
      damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      auto r = load_u64_based_column_values<std::uint64_t>(OwnedBytes::copy_from(damaged));
      if (r) touch_all(**r);
    }
  }
}

}  // namespace
}  // namespace sorbix::columnar
