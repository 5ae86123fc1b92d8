// Damaged tables: errors, never crashes or reads outside the bytes given.
// Run under AddressSanitizer to make the last point count.

#include <gtest/gtest.h>

#include <random>

#include "sorbix/common/binary.h"
#include "sorbix/sstable/block_reader.h"
#include "sstable_test_util.h"

namespace sorbix::sstable {
namespace {

using testing::B;
using testing::Bytes;

// Range values, compressible keys: several blocks, zstd and raw.
Bytes sample_table(std::size_t n = 3000) {
  std::vector<std::pair<Bytes, ByteRange>> entries;
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char key[40];
    std::snprintf(key, sizeof key, "field.%05zu.%s", i, i % 3 ? "text" : "n");
    entries.push_back({B(key), {at, at + i % 50}});
    at += i % 50;
  }
  return testing::write_range_table(entries);
}

// Does everything a reader can do with a table; a damaged one may fail at
// any step but must not crash.
bool exercise(const Bytes& bytes) {
  auto dict = RangeDictionary::from_bytes(OwnedBytes::copy_from(bytes));
  if (!dict) return true;
  bool refused = false;
  if (auto stream = dict->stream()) {
    std::size_t n = 0;
    while (stream->advance() && n < 100000) ++n;
    refused = stream->error().has_value();
  } else {
    refused = true;
  }
  if (auto stream = dict->range().ge("field.01").lt("field.02").into_stream()) {
    while (stream->advance()) {
    }
  }
  for (const char* k : {"field.00000.n", "field.01234.text", "zzz", ""}) (void)dict->get(k);
  Bytes key;
  for (std::uint64_t ord : {0ull, 1ull, 1500ull, 2999ull}) (void)dict->ord_to_term(ord, key);
  return refused;
}

TEST(DamagedTable, EveryTruncation) {
  const Bytes table = sample_table(600);
  std::size_t accepted = 0;
  for (std::size_t cut = 0; cut < table.size(); ++cut) {
    if (!exercise(Bytes(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(cut)))) ++accepted;
  }
  EXPECT_EQ(accepted, 0u);
}

TEST(DamagedTable, TruncatedDataBehindAValidFooter) {
  // A readable footer over blocks that stop early: the stream fails, it does
  // not just end.
  const Bytes table = sample_table();
  const std::uint64_t index_offset = load_u64_le(table.data() + table.size() - 20);
  for (std::uint64_t cut : {index_offset / 3, index_offset / 2 + 1, index_offset - 5}) {
    Bytes damaged(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(cut));
    // A table without index over the cut data.
    write_u64_le(0, damaged);
    write_u64_le(cut, damaged);
    write_u64_le(3000, damaged);
    write_u32_le(3, damaged);
    auto dict = testing::open_table<RangeSSTable>(damaged);
    auto stream = dict.stream();
    ASSERT_TRUE(stream);
    while (stream->advance()) {
    }
    ASSERT_TRUE(stream->error()) << cut;
    EXPECT_EQ(stream->error()->kind(), io::ErrorKind::UnexpectedEof);
    EXPECT_FALSE(stream->advance());
  }
}

TEST(DamagedTable, RandomByteFlips) {
  const Bytes table = sample_table();
  std::mt19937_64 rng(17);
  std::size_t refused = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = table;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    if (exercise(damaged)) ++refused;
  }
  // Most of the bytes are zstd frames and lengths, whose damage is found; a
  // reader that takes any bytes fails here.
  EXPECT_GT(refused, 1500u);
}

// Offsets and lengths of the blocks of a table's data region.
std::vector<std::pair<std::size_t, std::uint32_t>> blocks_of(const Bytes& table) {
  std::vector<std::pair<std::size_t, std::uint32_t>> blocks;
  std::size_t pos = 0;
  while (std::uint32_t len = load_u32_le(table.data() + pos)) {
    blocks.emplace_back(pos, len);
    pos += 4 + len;
  }
  return blocks;
}

TEST(DamagedTable, BadZstdFrameMidStreamIsAnErrorTheCallerSees) {
  const Bytes table = sample_table();
  const auto blocks = blocks_of(table);
  ASSERT_GT(blocks.size(), 3u);
  const auto [pos, len] = blocks[2];
  ASSERT_EQ(table[pos + 4], 1) << "sample blocks are compressed";
  Bytes damaged = table;
  // Scramble the middle of the frame (its header stays readable).
  for (std::size_t i = pos + 5 + 8; i < pos + 4 + len - 4; i += 3) damaged[i] ^= 0x5a;
  auto dict = testing::open_table<RangeSSTable>(damaged);
  auto stream = dict.stream();
  ASSERT_TRUE(stream);
  std::size_t n = 0;
  while (stream->advance()) ++n;
  ASSERT_TRUE(stream->error());
  EXPECT_FALSE(stream->status());
  EXPECT_LT(n, 3000u);
}

TEST(DamagedTable, FrameClaimingAHugeContentSizeIsRefused) {
  // A zstd frame header announcing far more than its 16 bytes could ever
  // decompress to: refused before any allocation of that size, whether the
  // claim is absurd (2^40) or merely a megabyte.
  for (const std::uint64_t claimed : {std::uint64_t{1} << 40, std::uint64_t{1} << 20}) {
    Bytes block = {0, 0, 0, 0, 1};
    Bytes frame = {0x28, 0xb5, 0x2f, 0xfd,  // magic
                   0xe0};                   // 8-byte content size, single segment
    write_u64_le(claimed, frame);
    for (std::uint8_t b : {0x01, 0x00, 0x00}) frame.push_back(b);  // a last raw block of 0 bytes
    block.insert(block.end(), frame.begin(), frame.end());
    store_u32_le(block.data(), static_cast<std::uint32_t>(frame.size() + 1));
    BlockReader reader(OwnedBytes::copy_from(block));
    auto r = reader.read_block();
    ASSERT_FALSE(r) << claimed;
    EXPECT_EQ(r.error().message(), "SSTable corruption") << claimed;
  }
}

TEST(BlockReader, LengthsAndMarkers) {
  struct Case {
    Bytes input;
    bool ok;
    bool more;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, true, false, ""},
      {{1, 0}, false, false, "failed to read block_len"},
      {{0, 0, 0, 0, 9, 9}, true, false, ""},             // end-of-blocks marker
      {{1, 0, 0, 0, 0}, true, false, ""},                // empty payload
      {{5, 0, 0, 0, 0, 1, 2}, false, false, "failed to read block content"},
      {{2, 0, 0, 0}, false, false, "failed to read block content"},  // compression byte missing
      {{2, 0, 0, 0, 0, 0x00}, true, true, ""},
  };
  for (const Case& c : cases) {
    BlockReader reader(OwnedBytes::copy_from(c.input));
    auto r = reader.read_block();
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.more);
    } else {
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(r.error().kind(), io::ErrorKind::UnexpectedEof);
    }
    // Once ended (or failed), a reader stays ended.
    if (!c.more) {
      EXPECT_FALSE(*reader.read_block());
    }
  }
}

TEST(DeltaReader, DamagedEntriesAreCorruption) {
  const std::vector<Bytes> payloads = {
      {0x01, 0x80},        // long header cut in its VInt
      {0x01, 0x00, 0x05},  // add 5, no suffix bytes
      {0x30, 'a'},         // add 3, one byte
  };
  for (const Bytes& p : payloads) {
    Bytes block(4);
    store_u32_le(block.data(), static_cast<std::uint32_t>(p.size() + 1));
    block.push_back(0);
    block.insert(block.end(), p.begin(), p.end());
    DeltaReader<VoidValueReader> reader(OwnedBytes::copy_from(block));
    auto r = reader.advance();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "SSTable corruption");
  }
  // More keys than range values.
  Bytes block = {0, 0, 0, 0, 0, 0x02, 0x00, 0x05, 0x10, 'a', 0x10, 'b'};
  store_u32_le(block.data(), static_cast<std::uint32_t>(block.size() - 4));
  DeltaReader<RangeValueReader> reader(OwnedBytes::copy_from(block));
  ASSERT_TRUE(*reader.advance());
  EXPECT_EQ(reader.value(), (ByteRange{0, 5}));
  EXPECT_FALSE(reader.advance());
  // A range count beyond the block is refused without allocating for it.
  Bytes huge = {0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x10, 'a'};
  store_u32_le(huge.data(), static_cast<std::uint32_t>(huge.size() - 4));
  DeltaReader<RangeValueReader> huge_reader(OwnedBytes::copy_from(huge));
  EXPECT_FALSE(huge_reader.advance());
}

TEST(DamagedTable, KeepLongerThanTheCurrentKeyEndsTheStreamWithAnError) {
  // A block whose first entry keeps 3 bytes of a key that does not exist.
  Bytes table = {3, 0, 0, 0, 0, 0x13, 'a'};
  write_u32_le(0, table);
  write_u64_le(0, table);
  write_u64_le(7, table);
  write_u64_le(1, table);
  write_u32_le(3, table);
  auto dict = testing::open_table<VoidSSTable>(table);
  auto stream = dict.stream();
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->advance());
  ASSERT_TRUE(stream->error());
  EXPECT_EQ(stream->error()->message(), "SSTable corruption");
}

}  // namespace
}  // namespace sorbix::sstable

namespace sorbix::sstable {
namespace {

TEST(DamagedTable, IndexNamingABlockItCannotPlaceIsAnError) {
  std::mt19937_64 rng(3);
  const auto keys = testing::keys_for_blocks(5, rng);
  Bytes table = testing::write_void_table(keys);
  const std::uint64_t index_offset = load_u64_le(table.data() + table.size() - 20);
  const std::uint64_t fst_len = load_u64_le(table.data() + table.size() - 28);
  // Group 0's range width: above 56, so no block of the group decodes.
  table[index_offset + fst_len + 8 + 33] = 60;
  auto dict = testing::open_table<VoidSSTable>(table);
  auto ord = dict.term_ord(keys[7]);
  ASSERT_FALSE(ord);
  EXPECT_EQ(ord.error().message(), "SSTable corruption");
  auto stream = dict.range().ge(keys[7]).into_stream();
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "SSTable corruption");
  Bytes key;
  EXPECT_FALSE(dict.ord_to_term(7, key));
  // A whole-table stream needs no index and still reads every key.
  auto all = dict.stream();
  ASSERT_TRUE(all);
  EXPECT_EQ(testing::drain(*all).size(), keys.size());
}

}  // namespace
}  // namespace sorbix::sstable
