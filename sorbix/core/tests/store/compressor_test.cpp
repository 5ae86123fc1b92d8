/*
 * Checks how doc store blocks are compressed and how the footer behind them is encoded. Blocks go
 * through compress_block and come back through Decompressor, first intact, then with a wrong
 * length, cut short or with single bits flipped. The footer is compared byte by byte with a
 * hand-written tail, then fed damaged input. Refusals are matched on error kind, and on the
 * message where the test fixes one.
 */
#include <gtest/gtest.h>

#include <random>

#include "sorbix/common/write.h"
#include "sorbix/store/compressor.h"
#include "store/doc_store_footer.h"

namespace sorbix::store {
namespace {

// Same size and seed give the same bytes, so a failing case can be repeated.
std::vector<std::uint8_t> sample(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  // Compressible: short words from a small alphabet.
  for (auto& b : out) b = static_cast<std::uint8_t>('a' + rng() % 6);
  return out;
}

TEST(Compressor, NamesAndIds) {
  EXPECT_EQ(compressor_name(Compressor::None), "none");
  EXPECT_EQ(compressor_name(Compressor::Lz4), "lz4");
  EXPECT_EQ(compressor_from_name("lz4"), Compressor::Lz4);
  EXPECT_EQ(compressor_from_name("none"), Compressor::None);
  // An unknown name or id yields nullopt rather than falling back to a default compressor.
  EXPECT_EQ(compressor_from_name("zstd"), std::nullopt);
  EXPECT_EQ(compressor_from_id(0), Compressor::None);
  EXPECT_EQ(compressor_from_id(1), Compressor::Lz4);
  EXPECT_EQ(compressor_from_id(2), std::nullopt);
}

TEST(Compressor, RoundTrips) {
  // Size 0 matters for Lz4: even an empty block must carry its four length bytes.
  for (std::size_t n : {0u, 1u, 17u, 16384u, 100000u}) {
    for (Compressor c : {Compressor::None, Compressor::Lz4}) {
      SCOPED_TRACE(testing::Message() << n << " " << compressor_name(c));
      const auto block = sample(n, static_cast<unsigned>(n));
      std::vector<std::uint8_t> stored;
      ASSERT_TRUE(compress_block(c, block, stored));
      // An Lz4 block opens with the uncompressed length as a 32-bit number. The size check comes
      // first because the memcpy reads four bytes.
      if (c == Compressor::Lz4) {
        ASSERT_GE(stored.size(), 4u);
        std::uint32_t len = 0;
        std::memcpy(&len, stored.data(), 4);
        EXPECT_EQ(len, n);
      }
      auto back = Decompressor::decompress(compressor_id(c), stored);
      ASSERT_TRUE(back) << back.error().debug();
      EXPECT_EQ(*back, block);
    }
  }
}

TEST(Decompressor, RefusesDamagedLz4Blocks) {
  std::vector<std::uint8_t> good;
  ASSERT_TRUE(compress_block(Compressor::Lz4, sample(1000, 3), good));
  // Replaces only the length prefix; the compressed data behind it still unpacks to 1000 bytes. So
  // 1001 claims one byte too many and 999 one too few.
  auto with_len = [&](std::uint32_t len) {
    auto b = good;
    std::memcpy(b.data(), &len, 4);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> block;
    std::string text;  // empty: any text
  };
  // The first three blocks are written out by hand: one cannot hold the prefix, two hold nothing
  // after it. A huge claimed length must end in the same error as one that is off by a single
  // byte.
  const std::vector<Case> cases = {
      {"shorter than the length", {1, 0, 0}, ""},
      {"length only, zero", {0, 0, 0, 0}, "lz4 block is empty: expected at least one sequence"},
      {"length only, nonzero", {5, 0, 0, 0}, "lz4 block is empty: expected at least one sequence"},
      {"length larger than the data", with_len(1001), "doc store block not completely decompressed, data corruption"},
      {"length far beyond what the bytes can hold", with_len(0xFFFFFFF0u),
       "doc store block not completely decompressed, data corruption"},
      {"length smaller than the data", with_len(999), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decompressor::decompress(1, c.block);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), io::ErrorKind::InvalidData);
    // The kind is checked for every case, the wording only where the case gives one.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
}

TEST(Decompressor, NoneCopiesAnything) {
  const std::vector<std::uint8_t> none, two{1, 2};
  EXPECT_EQ(Decompressor::decompress(0, none)->size(), 0u);
  // Only id 1 means Lz4 here; 7 is no known compressor, yet its bytes come back unchanged.
  // Rejecting unknown ids is left to compressor_from_id and the footer.
  EXPECT_EQ(*Decompressor::decompress(7, two), two) << "any id but 1";
}

TEST(Decompressor, TruncationsAndBitFlipsAreErrorsOrExactLength) {
  std::vector<std::uint8_t> good;
  ASSERT_TRUE(compress_block(Compressor::Lz4, sample(600, 9), good));
  std::vector<std::uint8_t> out;
  // Stops before the full size, so each prefix tried lacks at least one byte and must fail.
  for (std::size_t len = 0; len < good.size(); ++len) {
    auto st = Decompressor::decompress_into(1, std::span(good).first(len), out);
    EXPECT_FALSE(st) << len;
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      auto bytes = good;
      bytes[i] ^= static_cast<std::uint8_t>(1u << bit);
      std::uint32_t len = 0;
      // Read after the flip, since a flip in the first four bytes changes the length the block
      // claims.
      std::memcpy(&len, bytes.data(), 4);
      // A flip may still decode, for instance when it only alters a literal byte. Wrong content is
      // accepted then, but the output must be exactly as long as the prefix says.
      if (Decompressor::decompress_into(1, bytes, out)) {
        EXPECT_EQ(out.size(), len);
      }
    }
  }
}

TEST(DocStoreFooter, BytesAndExtract) {
  io::VecWriter w;
  ASSERT_TRUE(w.write_all(std::vector<std::uint8_t>(300, 0xEE)));
  ASSERT_TRUE(DocStoreFooter(300, Compressor::Lz4).serialize(w));
  // Version 1 in four bytes, the offset in eight, then the compressor id, lowest byte first: 300
  // is 0x012C and so appears as 2C 01. Zeros pad the 13 bytes to 28.
  std::vector<std::uint8_t> expected_tail = {0x01, 0, 0, 0, 0x2C, 0x01, 0, 0, 0, 0, 0, 0, 0x01};
  expected_tail.resize(28, 0);
  const auto& data = w.data();
  ASSERT_EQ(data.size(), 328u);
  EXPECT_EQ(std::vector<std::uint8_t>(data.end() - 28, data.end()), expected_tail);

  auto got = DocStoreFooter::extract(FileSlice::from_vec(data));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, DocStoreFooter(300, Compressor::Lz4));
  // The second part is the data without the footer: 328 - 28 = 300 bytes.
  EXPECT_EQ(got->second.len(), 300u);
}

TEST(DocStoreFooter, Refusals) {
  // Builds a footer with any field values, including ones the real serializer would not be given.
  // Bytes 13 to 27 stay zero.
  auto footer_bytes = [](std::uint32_t version, std::uint64_t offset, std::uint8_t id) {
    std::vector<std::uint8_t> b(28, 0);
    std::memcpy(b.data(), &version, 4);
    std::memcpy(b.data() + 4, &offset, 8);
    b[12] = id;
    return b;
  };
  struct Case {
    std::vector<std::uint8_t> bytes;
    io::ErrorKind kind;
    std::string text;
  };
  // Each case breaks one thing: 27 bytes is one short of a footer, and offset 1 points past a
  // store that has no bytes before its footer.
  const std::vector<Case> cases = {
      {std::vector<std::uint8_t>(27, 0), io::ErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27)."},
      {footer_bytes(2, 0, 1), io::ErrorKind::InvalidData, "actual doc store version: 2, expected: 1"},
      {footer_bytes(1, 0, 2), io::ErrorKind::InvalidData, "unknown compressor id 2"},
      {footer_bytes(1, 1, 0), io::ErrorKind::InvalidData,
       "doc store skip index offset 1 is past the end of the data (0 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = DocStoreFooter::extract(FileSlice::from_vec(c.bytes));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

}  // namespace
}  // namespace sorbix::store
