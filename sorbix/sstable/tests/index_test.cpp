// The block index: separators, the packed block address store, and lookups
// through the three index forms.

#include <gtest/gtest.h>

#include <random>

#include "sorbix/common/binary.h"
#include "sstable_test_util.h"

namespace sorbix::sstable {
namespace {

using testing::B;
using testing::Bytes;

// The separator is built in place from the last key of one block and the first key of the next.
// The cases fix both the shortening and the situations where the key must stay as it is.
TEST(ShortenSeparator, Examples) {
  struct Case {
    Bytes last;
    Bytes next;
    Bytes expected;
  };
  // In the first case the keys share "ab" and differ at 'c'. The byte after that, 'd', is raised
  // to 'e' and the rest dropped, giving "abce". A 0xff byte cannot be raised, so it is kept and
  // the next byte tried: {a, ff, 05} becomes {a, ff, 06}. With no byte left to raise, the key
  // stays whole.
  const std::vector<Case> cases = {
      {B("abcdef"), B("abz"), B("abce")},
      {B("ab"), B("abc"), B("ab")},
      {Bytes{'a', 'b', 0xff, 0xff}, B("ac"), Bytes{'a', 'b', 0xff, 0xff}},
      {B("a"), B("b"), B("a")},
      {Bytes{'a', 0xff, 0x05}, B("b"), Bytes{'a', 0xff, 0x06}},
      {B("a"), B("ab"), B("a")},
  };
  for (const Case& c : cases) {
    Bytes k = c.last;
    shorten_separator(k, c.next);
    EXPECT_EQ(k, c.expected);
  }
}

TEST(ShortenSeparator, StaysBetweenLastAndNextKey) {
  std::mt19937_64 rng(21);
  const auto keys = testing::random_keys(3000, rng, 10, 3);
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    Bytes k = keys[i];
    shorten_separator(k, keys[i + 1]);
    // Equality is allowed on this side only. A separator may be the block's own last key, but
    // reaching the next block's first key would send that key's lookup to the wrong block.
    ASSERT_LE(fst::compare_keys(keys[i], k), 0);
    ASSERT_LT(fst::compare_keys(k, keys[i + 1]), 0);
  }
}

// The order of the arguments is a precondition that stops the process, not an error the caller can
// handle.
TEST(ShortenSeparatorDeathTest, RefusesANextKeyThatIsNotGreater) {
  Bytes k = B("b");
  EXPECT_DEATH(shorten_separator(k, B("a")), "assertion failed: &left\\[\\.\\.\\] < right");
}

Bytes serialize(BlockAddrTableWriter& writer) {
  io::VecWriter out;
  EXPECT_TRUE(writer.serialize(out));
  return out.take();
}

Bytes serialize(const std::vector<BlockAddr>& addrs) {
  BlockAddrTableWriter writer;
  // Blocks must be added in table order, since a block is later known by its position alone.
  for (const auto& a : addrs) writer.write_block_meta(a);
  return serialize(writer);
}

TEST(BlockAddrTable, WorkedGroupOfTwoBlocks) {
  BlockAddrTableWriter writer;
  writer.write_block_meta({{0, 100}, 0});
  writer.write_block_meta({{100, 250}, 40});
  const Bytes bytes = serialize(writer);
  // An 8-byte length, one 36-byte group header, then 13 packed bits rounded up to 2 bytes: 6 + 1
  // for block 1's start and ordinal, and 6 for the end of the range.
  ASSERT_EQ(bytes.size(), 8u + 36u + 2u);
  // The length covers the group headers only, not the packed bits after them.
  EXPECT_EQ(load_u64_le(bytes.data()), 36u);
  const std::uint8_t* m = bytes.data() + 8;
  EXPECT_EQ(load_u64_le(m), 0u);       // offset
  EXPECT_EQ(load_u64_le(m + 8), 0u);   // R
  EXPECT_EQ(load_u64_le(m + 16), 0u);  // O
  EXPECT_EQ(load_u32_le(m + 24), 117u);
  EXPECT_EQ(load_u32_le(m + 28), 40u);
  EXPECT_EQ(m[32], 1);  // ordinal width
  EXPECT_EQ(m[33], 6);  // range width
  // Counts the blocks after the group's first one, whose values stand in the header itself. Two
  // blocks give 1, and a full group of 128 gives 127.
  EXPECT_EQ(load_u16_le(m + 34), 1u);
  EXPECT_EQ(bytes[44], 0x4f);
  EXPECT_EQ(bytes[45], 0x18);

  auto table = BlockAddrTable::open(OwnedBytes::copy_from(bytes));
  ASSERT_TRUE(table);
  // The end, 100, is not stored separately: it is block 1's start, so the blocks given to the
  // writer must be contiguous.
  EXPECT_EQ(table->get(0), (BlockAddr{{0, 100}, 0}));
  EXPECT_EQ(table->get(1), (BlockAddr{{100, 250}, 40}));
  EXPECT_EQ(table->get(2), std::nullopt);
  EXPECT_EQ(table->locate_with_ord(0), 0u);
  EXPECT_EQ(table->locate_with_ord(39), 0u);
  EXPECT_EQ(table->locate_with_ord(40), 1u);
  // An ordinal past the end still yields the last block, as the table does not know how many keys
  // that block holds.
  EXPECT_EQ(table->locate_with_ord(1000), 1u);
}

// Contiguous blocks with random sizes and key counts.
std::vector<BlockAddr> random_addrs(std::size_t n, std::mt19937_64& rng, std::uint64_t max_len) {
  std::vector<BlockAddr> addrs;
  std::uint64_t pos = rng() % 1000;
  std::uint64_t ord = rng() % 1000;
  for (std::size_t i = 0; i < n; ++i) {
    // With max_len 1 the remainder is 0 and each block is exactly 6 bytes long; larger limits give
    // uneven sizes and so wider packed values.
    const std::uint64_t len = 6 + rng() % max_len;
    addrs.push_back({{pos, pos + len}, ord});
    pos += len;
    // The step is at least 1, so first ordinals strictly increase and each one identifies a single
    // block.
    ord += 1 + rng() % 200;
  }
  return addrs;
}

TEST(BlockAddrTable, RoundTripsEveryGroupShape) {
  std::mt19937_64 rng(4);
  // The sizes lie on both sides of the 128-block group limit, so last groups of one block, of 127
  // and of a full 128 all occur.
  for (const std::size_t n : {1u, 2u, 3u, 127u, 128u, 129u, 255u, 256u, 1000u}) {
    for (const std::uint64_t max_len : {1ull, 4000ull, 1ull << 40}) {
      const auto addrs = random_addrs(n, rng, max_len);
      const Bytes bytes = serialize(addrs);
      auto table = BlockAddrTable::open(OwnedBytes::copy_from(bytes));
      ASSERT_TRUE(table);
      EXPECT_EQ(table->num_groups(), (n + 127) / 128);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(table->get(i), addrs[i]) << "n=" << n << " block " << i;
        ASSERT_EQ(table->locate_with_ord(addrs[i].first_ordinal), i);
        // The following ordinal is still in block i unless that block holds one key, in which case
        // it is the first of block i + 1.
        ASSERT_EQ(table->locate_with_ord(addrs[i].first_ordinal + 1),
                  i + 1 < n && addrs[i + 1].first_ordinal == addrs[i].first_ordinal + 1 ? i + 1 : i);
      }
      EXPECT_EQ(table->get(n), std::nullopt);
      EXPECT_EQ(table->locate_with_ord(UINT64_MAX), n - 1);
    }
  }
}

TEST(BlockAddrTable, LastGroupOfOneBlockHoldsOnlyTheEnd) {
  std::mt19937_64 rng(8);
  const Bytes bytes = serialize(random_addrs(129, rng, 4000));
  // 129 blocks make two groups, 128 + 1, hence two headers of 36 bytes.
  ASSERT_EQ(load_u64_le(bytes.data()), 72u);
  const std::uint8_t* g1 = bytes.data() + 8 + 36;
  EXPECT_EQ(load_u16_le(g1 + 34), 0u);
  EXPECT_EQ(load_u16_le(bytes.data() + 8 + 34), 127u);
  // The second group's packed area: just the end value in wr bits.
  const std::uint64_t g1_offset = load_u64_le(g1);
  // A group's offset counts from the start of the packed area, which follows the 8-byte length and
  // 72 bytes of headers. What remains after group 1's offset must be its range width in bits,
  // rounded up to bytes.
  EXPECT_EQ(bytes.size() - (8 + 72 + g1_offset), (g1[33] + 7u) / 8u);
}

TEST(BlockAddrTable, DamageGivesNoBlockAndNeverReadsOutside) {
  std::mt19937_64 rng(12);
  const auto addrs = random_addrs(200, rng, 4000);
  const Bytes bytes = serialize(addrs);

  // Headers cut short: refused at open.
  for (std::size_t cut : {0u, 7u, 8u, 20u, 8u + 36u + 1u}) {
    // Cuts at 0 and 7 break the length field itself. The others leave it intact but supply fewer
    // than the 72 header bytes it announces; 45, for example, leaves 37.
    auto t = BlockAddrTable::open(OwnedBytes::copy_from(std::span<const std::uint8_t>(bytes.data(), cut)));
    EXPECT_FALSE(t) << cut;
  }
  // Packed bits cut: lookups past the cut give none, earlier ones still work.
  for (std::size_t cut = 8 + 72; cut < bytes.size(); ++cut) {
    auto t = BlockAddrTable::open(OwnedBytes::copy_from(std::span<const std::uint8_t>(bytes.data(), cut)));
    ASSERT_TRUE(t);
    // The bound is inclusive, so the index one past the last block is also tried on each cut
    // table.
    for (std::size_t i = 0; i <= addrs.size(); ++i) {
      const auto got = t->get(i);
      if (got) {
        (void)t->locate_with_ord(got->first_ordinal);
      }
    }
    // Block 199 is the last and needs bits near the end. It must be gone once more than 8 bytes
    // are cut; for smaller cuts either answer is accepted.
    EXPECT_FALSE(t->get(199).has_value() && cut < bytes.size() - 8) << cut;
  }
  // Widths above 56 (damage only): none.
  Bytes wide = bytes;
  // Byte 33 of the first group's header is its range width.
  wide[8 + 33] = 60;
  auto t = BlockAddrTable::open(OwnedBytes::copy_from(wide));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->get(5), std::nullopt);
  (void)t->locate_with_ord(addrs[5].first_ordinal);
  // A group offset past the packed area: none.
  Bytes far = bytes;
  // Group 1's header begins 36 bytes after group 0's, and its first 8 bytes are the offset.
  store_u64_le(far.data() + 8 + 36, 1u << 30);
  t = BlockAddrTable::open(OwnedBytes::copy_from(far));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->get(130), std::nullopt);
  // Block 3 is in group 0, whose header is untouched: damage to one group must not affect lookups
  // in another.
  EXPECT_TRUE(t->get(3).has_value());
}

TEST(SSTableIndex, FormsByBlockCount) {
  std::mt19937_64 rng(31);
  for (const std::size_t blocks : {1u, 2u, 128u, 129u}) {
    const auto keys = testing::keys_for_blocks(blocks, rng);
    const Bytes table = testing::write_void_table(keys);
    auto dict = testing::open_table<VoidSSTable>(table);
    const SSTableIndex& index = dict.index();
    EXPECT_EQ(index.form(), blocks < 2 ? SSTableIndex::Form::V3NoIndex : SSTableIndex::Form::V3);
    EXPECT_EQ(testing::count_blocks(dict), blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
      // Blocks hold four keys each, so block b covers ordinals 4b to 4b + 3.
      const Bytes& first = keys[4 * b];
      const Bytes& last = keys[4 * b + 3];
      ASSERT_EQ(*index.locate_with_key(first), b);
      ASSERT_EQ(*index.locate_with_key(last), b);
      ASSERT_EQ(index.get_block(b)->first_ordinal, blocks < 2 ? 0u : 4 * b);
      ASSERT_EQ(index.locate_with_ord(4 * b + 2), blocks < 2 ? 0u : b);
    }
    // Above the last key: no block (a table without index has only block 0).
    Bytes above(1001, 0xff);
    // Without an index, block 0 is the answer even for a key that is not there, so a located block
    // does not prove that the key exists.
    EXPECT_EQ(*index.locate_with_key(above), blocks < 2 ? std::optional<std::uint64_t>(0) : std::nullopt);
    if (blocks == 129) {
      // The first ordinal of group 1's first block takes the exact path.
      EXPECT_EQ(index.locate_with_ord(128 * 4), 128u);
    }
  }
}

TEST(SSTableIndex, KeyBetweenLastKeyAndSeparatorLocatesThatBlock) {
  // Block 0 ends with "abcdef...", block 1 starts with "abz": separator "abce".
  Bytes last = B("abcdef");
  last.resize(5000, 'x');
  // The 5000-byte key fills block 0, which makes "abz" the first key of block 1.
  const Bytes table = testing::write_void_table({B("a"), last, B("abz")});
  auto dict = testing::open_table<VoidSSTable>(table);
  // This key is absent and sorts after block 0's last key, yet it is below the separator, so the
  // search still goes to block 0.
  EXPECT_EQ(*dict.index().locate_with_key(B("abcdz")), 0u);
  EXPECT_EQ(*dict.index().locate_with_key(B("abce")), 0u);
  // Just above the separator but below "abz": a gap key goes to the later block.
  EXPECT_EQ(*dict.index().locate_with_key(B("abcea")), 1u);
  EXPECT_EQ(*dict.index().locate_with_key(B("abz")), 1u);
  // The last block has no following key to shorten against, so its separator is "abz" itself and
  // anything greater has no block.
  EXPECT_EQ(*dict.index().locate_with_key(B("abza")), std::nullopt);
}

// A test-only writer of version 2 index values (this system reads the form,
// never writes it).
class BlockAddrValueWriter {
 public:
  void write(const BlockAddr& a) { addrs_.push_back(a); }
  // Writes the count, the first block's start, then a length and an ordinal step per block. Blocks
  // {0, 100} at ordinal 0 and {100, 250} at 40 become 2, 0, 100, 0, 150, 40. Later starts are
  // implied by the lengths, so the blocks must be contiguous and their ordinals must not decrease.
  void serialize_block(std::vector<std::uint8_t>& out) const {
    write_sstable_vint(addrs_.size(), out);
    // An empty list has no first block to read, so its start is written as 0.
    write_sstable_vint(addrs_.empty() ? 0 : addrs_[0].byte_range.start, out);
    std::uint64_t ord = 0;
    for (const auto& a : addrs_) {
      write_sstable_vint(a.byte_range.len(), out);
      write_sstable_vint(a.first_ordinal - ord, out);
      ord = a.first_ordinal;
    }
  }
  void clear() { addrs_.clear(); }

 private:
  std::vector<BlockAddr> addrs_;
};

// The same table with its index rewritten in version 2.
Bytes to_v2(const Bytes& v3, std::size_t entries_per_index_block) {
  auto dict = testing::open_table<VoidSSTable>(v3);
  // The footer is the last 20 bytes: index offset and term count as 8 bytes each, then a 4-byte
  // version.
  const std::uint64_t index_offset = load_u64_le(v3.data() + v3.size() - 20);
  const std::uint64_t num_terms = load_u64_le(v3.data() + v3.size() - 12);
  // The data blocks are copied unchanged and stay at the same offsets, which keeps the addresses
  // taken from the old index valid.
  Bytes out(v3.begin(), v3.begin() + static_cast<std::ptrdiff_t>(index_offset));
  io::VecWriter inner;
  {
    DeltaWriter<BlockAddrValueWriter> delta(inner);
    const std::uint64_t n = testing::count_blocks(dict);
    Bytes prev;
    for (std::uint64_t b = 0; b < n; ++b) {
      const BlockAddr addr = *dict.index().get_block(b);
      // Separator: the block's last key (found by walking the table).
      Bytes last;
      // A block ends one ordinal before the next begins; the last block ends at the table's final
      // term.
      const std::uint64_t last_ord = b + 1 < n ? dict.index().get_block(b + 1)->first_ordinal - 1 : num_terms - 1;
      EXPECT_TRUE(*dict.ord_to_term(last_ord, last));
      // Only the bytes that differ from the previous separator are written. After a flush prev is
      // empty, so an index block's first key is stored in full and can be read without the block
      // before it.
      const std::size_t keep = prev.empty() ? 0 : common_prefix_len(prev, last);
      delta.write_suffix(keep, std::span<const std::uint8_t>(last).subspan(keep));
      delta.write_value(addr);
      prev = last;
      if ((b + 1) % entries_per_index_block == 0) {
        EXPECT_TRUE(delta.flush_block());
        prev.clear();
      }
    }
    // Writes out the entries left when the block count is not a multiple of
    // entries_per_index_block.
    EXPECT_TRUE(delta.flush_block());
    EXPECT_TRUE(delta.finish());
  }
  out.insert(out.end(), inner.data().begin(), inner.data().end());
  write_u64_le(index_offset, out);
  write_u64_le(num_terms, out);
  write_u32_le(2, out);
  return out;
}

TEST(SSTableIndex, Version2IndexReadsLikeVersion3) {
  std::mt19937_64 rng(77);
  const auto keys = testing::random_keys(6000, rng, 40, 26);
  const Bytes v3 = testing::write_void_table(keys);
  // With 1, a flush follows each separator and none shares a prefix; larger values exercise shared
  // prefixes and the final flush.
  for (const std::size_t per_block : {1u, 3u, 1000u}) {
    const Bytes v2 = to_v2(v3, per_block);
    auto dict = testing::open_table<VoidSSTable>(v2);
    ASSERT_EQ(dict.index().form(), SSTableIndex::Form::V2);
    auto d3 = testing::open_table<VoidSSTable>(v3);
    ASSERT_EQ(testing::count_blocks(dict), testing::count_blocks(d3));
    for (std::size_t i = 0; i < keys.size(); i += 7) {
      // Keys are sorted and distinct, so a key's position in the list is its ordinal.
      ASSERT_EQ(*dict.term_ord(keys[i]), i);
      Bytes k;
      ASSERT_TRUE(*dict.ord_to_term(i, k));
      ASSERT_EQ(k, keys[i]);
    }
    auto stream = dict.range().ge(keys[100]).lt(keys[4000]).into_stream();
    ASSERT_TRUE(stream);
    const auto items = testing::drain(*stream);
    // The range includes key 100 and excludes key 4000: 4000 - 100 = 3900.
    ASSERT_EQ(items.size(), 3900u);
    EXPECT_EQ(items.front().ord, 100u);
  }
  // A damaged inner table fails the open.
  Bytes bad = to_v2(v3, 3);
  const std::uint64_t index_offset = load_u64_le(bad.data() + bad.size() - 20);
  bad[index_offset + 5] = 0xff;  // a value-section count far beyond the block
  // Opened directly because open_table expects success, while here the failure itself is checked.
  auto dict = VoidDictionary::from_bytes(OwnedBytes::copy_from(bad));
  ASSERT_FALSE(dict);
  EXPECT_EQ(dict.error().message(), "SSTable corruption");
}

}  // namespace
}  // namespace sorbix::sstable
