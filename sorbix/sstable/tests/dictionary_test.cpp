// Opening tables, lookups and range streams against a std::map model.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "sorbix/common/binary.h"
#include "sstable_test_util.h"

namespace sorbix::sstable {
namespace {

using testing::B;
using testing::Bytes;
using testing::Item;

// A table and the model it was written from.
struct Fixture {
  // Ascending and distinct, as the writer demands; a key's position is its ordinal, and values
  // runs parallel to it.
  std::vector<Bytes> keys;
  std::vector<ByteRange> values;
  Bytes table;
};

// Each range starts where the one before ended, because the writer stops on a gap. The first
// starts anywhere from 0 to 99, so nothing may assume that offsets begin at zero, and a length of
// 0 is possible, so empty ranges are covered too.
Fixture make_range_fixture(std::vector<Bytes> keys, std::mt19937_64& rng) {
  Fixture f;
  f.keys = std::move(keys);
  std::vector<std::pair<Bytes, ByteRange>> entries;
  std::uint64_t at = rng() % 100;
  for (const Bytes& k : f.keys) {
    const std::uint64_t len = rng() % 3000;
    f.values.push_back({at, at + len});
    entries.emplace_back(k, f.values.back());
    at += len;
  }
  f.table = testing::write_range_table(entries);
  return f;
}

// Finds the expected items by a plain scan, without blocks or index, and takes the position as the
// ordinal. With keys b, d, f, h and a lower bound excluding d, b compares below and d equal, so
// both are skipped and the result is f with 2 and h with 3.
std::vector<Item> model_range(const std::vector<Bytes>& keys, const Bound& lower, const Bound& upper) {
  std::vector<Item> items;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // An unbounded side is not asked for its key; the 1 counts every key as above the bound.
    const int lo = lower.is_unbounded() ? 1 : fst::compare_keys(keys[i], lower.key());
    if (lower.kind() == Bound::Kind::Included && lo < 0) continue;
    if (lower.kind() == Bound::Kind::Excluded && lo <= 0) continue;
    // Stopping here is right only because the keys ascend: once one exceeds the upper bound, so do
    // all later ones.
    if (upper.exceeded_by(keys[i])) break;
    items.push_back({keys[i], i});
  }
  return items;
}

// One draw in four gives no bound and one in four an existing key, so that included and excluded
// differ. The rest use a random key, which is usually absent. With no keys to pick from, case 1
// falls through to the random key as well.
Bound random_bound(const std::vector<Bytes>& keys, std::mt19937_64& rng) {
  Bytes key;
  switch (rng() % 4) {
    case 0:
      return Bound::unbounded();
    case 1:
      if (!keys.empty()) {
        key = keys[rng() % keys.size()];
        break;
      }
      [[fallthrough]];
    default:
      key = testing::random_keys(1, rng, 6, 5)[0];
  }
  return rng() % 2 ? Bound::included(key) : Bound::excluded(key);
}

template <SSTableKind K>
StreamerBuilder<K> with_bounds(const Dictionary<K>& dict, const Bound& lower, const Bound& upper) {
  // A side without a bound makes no call at all, so the builder's own default for that side is
  // what gets tested.
  auto b = dict.range();
  if (lower.kind() == Bound::Kind::Included) b.ge(lower.key());
  if (lower.kind() == Bound::Kind::Excluded) b.gt(lower.key());
  if (upper.kind() == Bound::Kind::Included) b.le(upper.key());
  if (upper.kind() == Bound::Kind::Excluded) b.lt(upper.key());
  return b;
}

// Checks one table in every way the model can answer: the whole stream, lookups in both
// directions, then ranges. A failed ASSERT only leaves this function, so callers go on with their
// next table.
void check_against_model(const Fixture& f) {
  auto dict = testing::open_table<RangeSSTable>(f.table);
  ASSERT_EQ(dict.num_terms(), f.keys.size());

  // Whole stream: keys, ordinals, values.
  auto all = dict.stream();
  ASSERT_TRUE(all);
  for (std::size_t i = 0; i < f.keys.size(); ++i) {
    ASSERT_TRUE(all->advance());
    ASSERT_EQ(Bytes(all->key().begin(), all->key().end()), f.keys[i]);
    ASSERT_EQ(all->term_ord(), i);
    ASSERT_EQ(all->value(), f.values[i]);
  }
  // advance() gives false both at the end and on damage; only error() tells the two apart.
  ASSERT_FALSE(all->advance());
  ASSERT_FALSE(all->error());

  // Lookups by key (present and absent) and by ordinal.
  std::mt19937_64 rng(f.keys.size());
  std::map<Bytes, std::size_t> model;
  for (std::size_t i = 0; i < f.keys.size(); ++i) model[f.keys[i]] = i;
  for (std::size_t i = 0; i < f.keys.size(); ++i) {
    ASSERT_EQ(*dict.term_ord(f.keys[i]), i);
    ASSERT_EQ(*dict.get(f.keys[i]), f.values[i]);
    Bytes k;
    ASSERT_TRUE(*dict.ord_to_term(i, k));
    ASSERT_EQ(k, f.keys[i]);
  }
  Bytes k;
  // The key count is the first ordinal out of range. That is a successful call with the answer
  // false, not an error.
  ASSERT_FALSE(*dict.ord_to_term(f.keys.size(), k));
  for (int probe = 0; probe < 500; ++probe) {
    Bytes q = testing::random_keys(1, rng, 8, 5)[0];
    // Every third probe is an existing key with one byte more, either 0 or 'b'. With 0 it is the
    // very next possible key, so a lookup that stops at a matching prefix is caught. The longer
    // key may itself be in the table, hence the model decides what to expect.
    if (!f.keys.empty() && probe % 3 == 0) {
      q = f.keys[rng() % f.keys.size()];
      q.push_back(static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : 'b'));
    }
    const auto it = model.find(q);
    const auto got = dict.term_ord(q);
    ASSERT_TRUE(got);
    // Two layers: the outer result says whether the lookup worked, the inner optional whether the
    // key exists.
    ASSERT_EQ(got->has_value(), it != model.end());
    if (it != model.end()) {
      ASSERT_EQ(**got, it->second);
    }
  }

  // Range streams.
  for (int r = 0; r < 200; ++r) {
    // The bounds are drawn independently, so the lower one may lie above the upper. The model then
    // yields nothing, and the stream must do the same without failing.
    const Bound lower = random_bound(f.keys, rng);
    const Bound upper = random_bound(f.keys, rng);
    auto stream = with_bounds(dict, lower, upper).into_stream();
    ASSERT_TRUE(stream);
    auto got = testing::drain(*stream);
    ASSERT_EQ(got, model_range(f.keys, lower, upper));
  }
}

TEST(DictionaryModel, RandomKeySets) {
  std::mt19937_64 rng(2024);
  for (const std::size_t n : {0u, 1u, 2u, 17u, 1000u, 20000u}) {
    for (const std::size_t max_len : {3u, 12u, 60u}) {
      // Only the sets of 1000 and 20000 keys are skipped; 17 keys still run at length 3.
      if (n > 100 && max_len == 3) continue;  // not enough distinct keys
      SCOPED_TRACE(::testing::Message() << "n=" << n << " max_len=" << max_len);
      check_against_model(make_range_fixture(testing::random_keys(n, rng, max_len, max_len > 20 ? 26 : 4), rng));
    }
  }
}

TEST(DictionaryModel, TablesOf1_2_128_129Blocks) {
  std::mt19937_64 rng(99);
  for (const std::size_t blocks : {1u, 2u, 128u, 129u}) {
    Fixture f = make_range_fixture(testing::keys_for_blocks(blocks, rng), rng);
    auto dict = testing::open_table<RangeSSTable>(f.table);
    // Guards the test itself: if the key generator or the block threshold changed, the counts
    // named in the list would no longer be what is tested.
    ASSERT_EQ(testing::count_blocks(dict), blocks);
    check_against_model(f);
  }
}

TEST(Dictionary, EmptyTable) {
  auto dict = testing::open_table<VoidSSTable>(testing::write_void_table({}));
  EXPECT_EQ(dict.num_terms(), 0u);
  EXPECT_EQ(dict.index().form(), SSTableIndex::Form::V3NoIndex);
  auto stream = dict.stream();
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->advance());
  EXPECT_FALSE(*dict.term_ord("a"));
  EXPECT_FALSE(*dict.term_ord(""));
}

// A table without an index cannot rule out a key by block, so the stream has to compare it: "n"
// passes over the only key, while "a" starts before it.
TEST(Dictionary, OneKeyTable) {
  auto dict = testing::open_table<VoidSSTable>(testing::write_void_table({B("m")}));
  EXPECT_EQ(dict.index().form(), SSTableIndex::Form::V3NoIndex);
  auto above = dict.range().ge("n").into_stream();
  ASSERT_TRUE(above);
  EXPECT_TRUE(testing::drain(*above).empty());
  auto below = dict.range().ge("a").into_stream();
  ASSERT_TRUE(below);
  EXPECT_EQ(testing::drain(*below), (std::vector<Item>{{B("m"), 0}}));
}

// With four keys to a block, block 5 starts at ordinal 20 and keys[22] is its third key. The
// stream must take 20 from the index and count the two keys it skips; counting from zero would
// give 2.
TEST(Dictionary, StreamFromALaterBlockCountsOrdinalsFromIt) {
  std::mt19937_64 rng(5);
  const auto keys = testing::keys_for_blocks(12, rng);
  auto dict = testing::open_table<VoidSSTable>(testing::write_void_table(keys));
  auto stream = dict.range().ge(keys[22]).into_stream();  // block 5
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->advance());
  EXPECT_EQ(stream->term_ord(), 22u);
  EXPECT_EQ(Bytes(stream->key().begin(), stream->key().end()), keys[22]);
}

TEST(Dictionary, PrefixStreamOfColumnKeys) {
  // Column keys: name, 0x00, type code.
  auto col = [](std::string name, std::uint8_t code) {
    Bytes k = B(name);
    k.push_back(0);
    k.push_back(code);
    return k;
  };
  // The wanted keys are those whose name is exactly "a". After the 'a' they hold 0x00, while "a.b"
  // holds 0x2e and "ab" 0x62, both at or above the 0x01 of the upper bound. So the half-open range
  // from a 00 to a 01 leaves the longer names out.
  const std::vector<Bytes> keys = {col("a", 0), col("a", 4), col("a.b", 5), col("ab", 1), col("b", 0)};
  auto dict = testing::open_table<VoidSSTable>(testing::write_void_table(keys));
  Bytes lo = B("a");
  lo.push_back(0);
  Bytes hi = B("a");
  hi.push_back(1);
  auto stream = dict.range().ge(lo).lt(hi).into_stream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(testing::drain(*stream), (std::vector<Item>{{keys[0], 0}, {keys[1], 1}}));
}

// Covers bounds on a key, between keys and outside them all. The absent c and g select d and f,
// just as their nearest neighbours inside the range would.
TEST(Dictionary, BoundsAtExistingKeys) {
  const std::vector<Bytes> keys = {B("b"), B("d"), B("f"), B("h")};
  auto dict = testing::open_table<VoidSSTable>(testing::write_void_table(keys));
  struct Case {
    Bound lower;
    Bound upper;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {Bound::excluded(B("d")), Bound::unbounded(), {"f", "h"}},
      {Bound::included(B("d")), Bound::unbounded(), {"d", "f", "h"}},
      {Bound::unbounded(), Bound::included(B("f")), {"b", "d", "f"}},
      {Bound::unbounded(), Bound::excluded(B("f")), {"b", "d"}},
      {Bound::included(B("c")), Bound::excluded(B("g")), {"d", "f"}},
      {Bound::included(B("z")), Bound::unbounded(), {}},
      {Bound::unbounded(), Bound::excluded(B("a")), {}},
  };
  for (const Case& c : cases) {
    auto stream = with_bounds(dict, c.lower, c.upper).into_stream();
    ASSERT_TRUE(stream);
    std::vector<std::string> got;
    for (const Item& it : testing::drain(*stream)) got.emplace_back(it.key.begin(), it.key.end());
    EXPECT_EQ(got, c.expected);
  }
}

// keys[30] lies in block 7 and keys[3] in block 0, so the slice can be found empty from the blocks
// alone. keys[2] and keys[1] share block 0, where only comparing the keys ends the stream.
TEST(Dictionary, CrossingBoundsSelectNothing) {
  // Lower block after upper block: an empty slice, no assertion.
  std::mt19937_64 rng(6);
  const auto keys = testing::keys_for_blocks(10, rng);
  auto dict = testing::open_table<VoidSSTable>(testing::write_void_table(keys));
  const auto slice = dict.slice_for_key_range(Bound::included(keys[30]), Bound::excluded(keys[3]));
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->len(), 0u);
  auto stream = dict.range().ge(keys[30]).lt(keys[3]).into_stream();
  ASSERT_TRUE(stream);
  EXPECT_TRUE(testing::drain(*stream).empty());
  // Same block, crossing keys.
  auto same = dict.range().ge(keys[2]).lt(keys[1]).into_stream();
  ASSERT_TRUE(same);
  EXPECT_TRUE(testing::drain(*same).empty());
}

TEST(Dictionary, SliceForKeyRangeCoversOnlyTheBlocksNeeded) {
  std::mt19937_64 rng(7);
  const auto keys = testing::keys_for_blocks(10, rng);
  auto dict = testing::open_table<VoidSSTable>(testing::write_void_table(keys));
  const SSTableIndex& index = dict.index();
  // At four keys to a block, keys[9] is in block 2 and keys[21] in block 5. The slice must begin
  // and end exactly on those blocks, both included.
  const auto slice = dict.slice_for_key_range(Bound::included(keys[9]), Bound::included(keys[21]));
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->start(), index.get_block(2)->byte_range.start);
  EXPECT_EQ(slice->end(), index.get_block(5)->byte_range.end);
  const auto all = dict.slice_for_key_range(Bound::unbounded(), Bound::unbounded());
  // The footer's index offset is the expected length, so an unbounded slice also takes in the
  // 4-byte end marker after the last block.
  EXPECT_EQ(all->len(), load_u64_le(testing::write_void_table(keys).data() +
                                    testing::write_void_table(keys).size() - 20));
}

// The version is the last field of the footer. The table comes by value, so the caller's copy
// keeps its own version.
Bytes set_footer_u32(Bytes table, std::uint32_t version) {
  store_u32_le(table.data() + table.size() - 4, version);
  return table;
}

TEST(DictionaryOpen, RefusesUnknownVersionsAndShortInput) {
  const Bytes table = testing::write_void_table({B("a"), B("b")});
  auto v4 = VoidDictionary::from_bytes(OwnedBytes::copy_from(set_footer_u32(table, 4)));
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error().kind(), io::ErrorKind::Other);
  EXPECT_EQ(v4.error().message(), "Unsuported sstable version, expected one of [2, 3], found 4");

  // One byte short of the 20 that hold the index offset, key count and version at the end of a
  // table.
  auto short_input = VoidDictionary::from_bytes(OwnedBytes::copy_from(std::span(table.data(), 19)));
  ASSERT_FALSE(short_input);
  EXPECT_EQ(short_input.error().kind(), io::ErrorKind::UnexpectedEof);
  EXPECT_EQ(short_input.error().message(), "failed to fill whole buffer");

  Bytes far = table;
  // The table has only 41 bytes: a 9-byte block, the 4-byte marker and the 28-byte footer. An
  // offset of 1000 therefore points outside it.
  store_u64_le(far.data() + far.size() - 20, 1000);
  auto far_dict = VoidDictionary::from_bytes(OwnedBytes::copy_from(far));
  ASSERT_FALSE(far_dict);
  EXPECT_EQ(far_dict.error().message(), "SSTable corruption");
}

TEST(DictionaryOpen, ZeroFstLengthMeansOneIndexlessRegion) {
  // Many blocks, but a footer that says "no index": every key still streams.
  std::mt19937_64 rng(8);
  const auto keys = testing::keys_for_blocks(6, rng);
  Bytes table = testing::write_void_table(keys);
  const std::uint64_t index_offset = load_u64_le(table.data() + table.size() - 20);
  // Cutting at the index offset keeps all blocks and their end marker and drops only the index.
  // The new footer follows in the writer's order: index length, index offset, key count, version.
  Bytes noindex(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(index_offset));
  write_u64_le(0, noindex);
  write_u64_le(index_offset, noindex);
  write_u64_le(keys.size(), noindex);
  write_u32_le(3, noindex);
  auto dict = testing::open_table<VoidSSTable>(noindex);
  EXPECT_EQ(dict.index().form(), SSTableIndex::Form::V3NoIndex);
  auto stream = dict.stream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(testing::drain(*stream).size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Without an index, the search has to run on across block boundaries and count ordinals from
    // the first block.
    ASSERT_EQ(*dict.term_ord(keys[i]), i);
    Bytes k;
    ASSERT_TRUE(*dict.ord_to_term(i, k));
    ASSERT_EQ(k, keys[i]);
  }
}

TEST(Dictionary, UnknownCompressionByteReadsAsRaw) {
  Bytes table = testing::write_void_table({B("a"), B("b")});
  ASSERT_EQ(table[4], 0);
  // Byte 4 follows the block length and names the compression. The payload was stored raw, so it
  // stays readable when the 0 becomes a 2; only 1 stands for zstd.
  table[4] = 2;
  auto dict = testing::open_table<VoidSSTable>(table);
  auto stream = dict.stream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(testing::drain(*stream), (std::vector<Item>{{B("a"), 0}, {B("b"), 1}}));
}

// The dictionary is gone when the inner scope closes, and the stream is read only afterwards. The
// stream must therefore keep the table's bytes alive by itself rather than point into the
// dictionary.
TEST(Dictionary, SharedAcrossThreadsAndOutlivedByStreams) {
  std::mt19937_64 rng(10);
  const auto keys = testing::random_keys(5000, rng, 20, 26);
  std::optional<Streamer<VoidSSTable>> stream;
  {
    auto dict = testing::open_table<VoidSSTable>(testing::write_void_table(keys));
    stream.emplace(*dict.stream());
  }
  EXPECT_EQ(testing::drain(*stream).size(), keys.size());
}

}  // namespace
}  // namespace sorbix::sstable
