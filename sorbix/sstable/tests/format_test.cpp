// Byte layout of tables as the writer produces them.

#include <gtest/gtest.h>

#include <random>

#include "sorbix/common/binary.h"
#include "sorbix/sstable/block_reader.h"
#include "sstable_test_util.h"

namespace sorbix::sstable {
namespace {

using testing::B;
using testing::Bytes;

// Gathers what the appending writer adds to an empty buffer, so that an encoding can be compared
// as a whole.
Bytes vint(std::uint64_t v) {
  Bytes out;
  write_sstable_vint(v, out);
  return out;
}

// Seven bits go into each byte, lowest first, and the top bit says that more follow. 300 is 2 *
// 128 + 44: 44 is 0x2c, with the top bit 0xac, then 0x02. For 2^63, nine bytes carry the 63 zero
// bits and the tenth the single one.
TEST(SstableVInt, EncodesLeb128) {
  const std::vector<std::pair<std::uint64_t, Bytes>> cases = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {std::uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& [value, bytes] : cases) {
    EXPECT_EQ(vint(value), bytes) << value;
    std::span<const std::uint8_t> cursor(bytes);
    auto back = read_sstable_vint(cursor);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
    // Reading moves the cursor past the value; anything left over would be taken for the next
    // field.
    EXPECT_TRUE(cursor.empty());
  }
}

TEST(SstableVInt, RoundTripsAndRefusesCutOrOverlongInput) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // The random shift spreads the values over all bit widths, so short codes turn up as well as
    // ten-byte ones.
    const std::uint64_t v = rng() >> (rng() % 64);
    const Bytes bytes = vint(v);
    std::span<const std::uint8_t> cursor(bytes);
    ASSERT_EQ(*read_sstable_vint(cursor), v);
    // Without its last byte a code has either no bytes or only bytes that announce another one, so
    // both cases must end in an error instead of a read past the end.
    std::span<const std::uint8_t> cut(bytes.data(), bytes.size() - 1);
    auto err = read_sstable_vint(cut);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "SSTable corruption");
  }
  // Ten bytes are enough for 64 bits. Here the eleven bytes all announce another one, and the
  // pointer form answers nullptr.
  const Bytes eleven(11, 0x80);
  std::uint64_t v = 0;
  EXPECT_EQ(read_sstable_vint(eleven.data(), eleven.data() + eleven.size(), v), nullptr);
}

// Where one string is a prefix of the other, the count is the length of the shorter one.
TEST(CommonPrefixLen, CountsSharedLeadingBytes) {
  const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
      {"", "", 0},          {"abc", "abd", 2},        {"abc", "abc", 3},
      {"ab", "abc", 2},     {"abcdefghijk", "abcdefghijz", 10},
      {"abcdefgh", "abcdefgh-more", 8}, {"x", "y", 0},
  };
  for (const auto& [a, b, n] : cases) EXPECT_EQ(common_prefix_len(B(a), B(b)), n) << a << " " << b;
}

// The marker takes 4 bytes and the footer 28. The index offset is 4 because the marker comes
// first. No block is written, not even an empty value section, so both kinds of table are the
// same.
TEST(SstableFormat, EmptyTableIs32Bytes) {
  const Bytes expected = {0, 0, 0, 0,                  // end-of-blocks marker
                          0, 0, 0, 0, 0, 0, 0, 0,      // no index FST
                          4, 0, 0, 0, 0, 0, 0, 0,      // index offset
                          0, 0, 0, 0, 0, 0, 0, 0,      // no key
                          3, 0, 0, 0};                 // version
  EXPECT_EQ(testing::write_void_table({}), expected);
  EXPECT_EQ(testing::write_range_table({}), expected);
}

// The block has 7 bytes, so the index offset is 7 + 4 = 11 and the total 7 + 32 = 39. Header 0x10
// means one new byte and none kept.
TEST(SstableFormat, OneKeyVoidTableIs39Bytes) {
  const Bytes expected = {3,  0, 0, 0, 0, 0x10, 0x61,  // block: length 3, raw, header, "a"
                          0,  0, 0, 0,                 // end-of-blocks marker
                          0,  0, 0, 0, 0, 0, 0, 0,     // no index FST
                          11, 0, 0, 0, 0, 0, 0, 0,     // index offset
                          1,  0, 0, 0, 0, 0, 0, 0,     // one key
                          3,  0, 0, 0};
  EXPECT_EQ(testing::write_void_table({B("a")}), expected);
}

TEST(SstableFormat, RangeBlockCarriesOffsetsBeforeKeys) {
  const Bytes table = testing::write_range_table({{B("a"), ByteRange{10, 25}}});
  // The payload starts with the number of offsets, 2 for a single range: the start 10, then the
  // step 15 to the end 25. Length 6 counts the compression byte, these three bytes and the two of
  // the key.
  const Bytes block = {6, 0, 0, 0, 0, 0x02, 0x0a, 0x0f, 0x10, 0x61};
  ASSERT_GE(table.size(), block.size());
  EXPECT_EQ(Bytes(table.begin(), table.begin() + 10), block);
}

// The key section of a one-block table (payload after the value section).
Bytes key_section(const Bytes& table) {
  EXPECT_EQ(table[4], 0) << "raw block expected";
  // The length includes the compression byte but not itself, so the payload runs from byte 5 up to
  // 4 + len. It is all keys only in a table without values.
  const std::uint32_t len = load_u32_le(table.data());
  return Bytes(table.begin() + 5, table.begin() + 4 + len);
}

TEST(SstableFormat, KeyHeaders) {
  // Short form: (add << 4) | keep.
  EXPECT_EQ(key_section(testing::write_void_table({B("abc"), B("abd")})),
            (Bytes{0x30, 'a', 'b', 'c', 0x12, 'd'}));
  // Long form once keep or add reaches 16.
  const Bytes k20(20, 'k');
  // Three header bytes and the 20 of the key: marker 0x01, keep 0, add 0x14. In the short form
  // 0x01 would mean one byte kept and none added, a prefix of the previous key, which increasing
  // order rules out. That leaves the value free to mark the long form.
  Bytes expected20(23, 'k');
  expected20[0] = 0x01;
  expected20[1] = 0x00;
  expected20[2] = 0x14;
  EXPECT_EQ(key_section(testing::write_void_table({k20})), expected20);

  Bytes k16(16, 'p');
  Bytes k17 = k16;
  k17.push_back('q');
  const Bytes sec = key_section(testing::write_void_table({k16, k17}));
  // The second key keeps 16 bytes, one too many for four bits, and so takes the long form although
  // it adds just one byte.
  EXPECT_EQ(Bytes(sec.end() - 4, sec.end()), (Bytes{0x01, 0x10, 0x01, 'q'}));

  const Bytes k300(300, 'z');
  const Bytes sec300 = key_section(testing::write_void_table({k300}));
  // 300 no longer fits one VInt byte, so this header is 4 bytes long.
  EXPECT_EQ(Bytes(sec300.begin(), sec300.begin() + 4), (Bytes{0x01, 0x00, 0xac, 0x02}));
}

// An empty key can only come first, since nothing sorts before it. It keeps and adds nothing,
// hence a header of 0x00 with no bytes after it.
TEST(SstableFormat, EmptyKeyIsTheZeroHeader) {
  EXPECT_EQ(key_section(testing::write_void_table({B(""), B("a")})), (Bytes{0x00, 0x10, 'a'}));
}

// Reads every block of a table's data region: (compression byte, key count).
template <class VR = VoidValueReader>
std::vector<std::pair<std::uint8_t, std::size_t>> block_kinds(const Bytes& table) {
  std::vector<std::pair<std::uint8_t, std::size_t>> kinds;
  std::size_t pos = 0;
  for (;;) {
    const std::uint32_t len = load_u32_le(table.data() + pos);
    if (len == 0) break;
    // The block is copied out alone, without an end marker. The reader then stops at the end of
    // its input, and the count covers this block only.
    const Bytes one(table.begin() + static_cast<std::ptrdiff_t>(pos),
                    table.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
    DeltaReader<VR> reader(OwnedBytes::copy_from(one));
    std::size_t n = 0;
    for (;;) {
      auto more = reader.advance();
      // Reported without ending the test at once; the break is needed because this function
      // returns a value and must still finish.
      if (!more.has_value()) {
        ADD_FAILURE() << more.error().message();
        break;
      }
      if (!more.value()) break;
      ++n;
    }
    kinds.emplace_back(table[pos + 4], n);
    pos += 4 + len;
  }
  return kinds;
}

TEST(SstableFormat, BlockIsCutRightAfterTheKeyThatPassesTheThreshold) {
  // Entries of 1004 bytes (4-byte header + 1000 bytes): the fourth one takes
  // the key section to 4016 > 4000, so blocks hold four keys.
  std::mt19937_64 rng(3);
  std::vector<Bytes> keys;
  for (char c = 'a'; c < 'a' + 9; ++c) {
    Bytes k(1000);
    // Random bytes with the first one rising from 'a' to 'i': the keys ascend and share no prefix,
    // so each entry is stored with its full 1000 bytes. Nine keys then fall into blocks of 4, 4
    // and 1.
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
    k[0] = static_cast<std::uint8_t>(c);
    keys.push_back(k);
  }
  const Bytes table = testing::write_void_table(keys);
  const auto kinds = block_kinds(table);
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[0].second, 4u);
  EXPECT_EQ(kinds[1].second, 4u);
  EXPECT_EQ(kinds[2].second, 1u);
  auto dict = testing::open_table<VoidSSTable>(table);
  EXPECT_EQ(dict.index().get_block(1)->first_ordinal, 4u);
  EXPECT_EQ(dict.index().get_block(2)->first_ordinal, 8u);

  // A single key longer than the threshold ends its block at once.
  const Bytes big(5000, 'q');
  // "a" takes 2 bytes, and the long key lifts the section past 4000. It stays in the block it
  // overflowed, and only "r" opens a new one.
  const auto kinds_big = block_kinds(testing::write_void_table({B("a"), big, B("r")}));
  ASSERT_EQ(kinds_big.size(), 2u);
  EXPECT_EQ(kinds_big[0].second, 2u);
  EXPECT_EQ(kinds_big[1].second, 1u);
}

TEST(SstableFormat, CompressionOnlyAbove2048BytesAndOnlyWhenSmaller) {
  // Header 01 00 xx xx (4 bytes) + key: a 2044-byte key fills exactly 2048.
  const auto kinds_at = block_kinds(testing::write_void_table({Bytes(2044, 'a')}));
  ASSERT_EQ(kinds_at.size(), 1u);
  EXPECT_EQ(kinds_at[0].first, 0);
  const auto kinds_over = block_kinds(testing::write_void_table({Bytes(2045, 'a')}));
  ASSERT_EQ(kinds_over.size(), 1u);
  EXPECT_EQ(kinds_over[0].first, 1);

  // Random bytes do not shrink under zstd. The block is well above the limit and must be stored
  // raw all the same.
  std::mt19937_64 rng(11);
  Bytes noise(3000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  const auto kinds_noise = block_kinds(testing::write_void_table({noise}));
  ASSERT_EQ(kinds_noise.size(), 1u);
  EXPECT_EQ(kinds_noise[0].first, 0);
}

TEST(SstableFormat, BlocksOfManyMegabytesAreCompressedAndReadBack) {
  // Keys have no length limit: a 17 MiB key makes a block payload larger
  // than any fixed buffer limit would allow.
  Bytes big(17u << 20);
  // The pattern repeats every 251 bytes and so compresses well, and its bytes lie between 'b' and
  // 'u'. The first byte has to be 'b' to keep the key between "a" and "c".
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>('b' + (i * 7 % 251) % 20);
  big[0] = 'b';
  const std::vector<Bytes> keys = {B("a"), big, B("c")};
  const Bytes table = testing::write_void_table(keys);
  const auto kinds = block_kinds(table);
  ASSERT_FALSE(kinds.empty());
  std::size_t compressed = 0;
  for (const auto& [c, n] : kinds) compressed += c == 1;
  EXPECT_GT(compressed, 0u);
  EXPECT_LT(table.size(), big.size() / 4);

  auto dict = testing::open_table<VoidSSTable>(table);
  auto ord = dict.term_ord(big);
  ASSERT_TRUE(ord) << ord.error().message();
  EXPECT_EQ(*ord, std::optional<std::uint64_t>(1));
  auto stream = dict.stream();
  ASSERT_TRUE(stream);
  for (const Bytes& k : keys) {
    ASSERT_TRUE(stream->advance());
    ASSERT_TRUE(std::equal(k.begin(), k.end(), stream->key().begin(), stream->key().end()));
  }
  EXPECT_FALSE(stream->advance());
  EXPECT_FALSE(stream->error());
}

TEST(SstableFormat, CompressedBlocksRoundTrip) {
  std::vector<std::pair<Bytes, ByteRange>> entries;
  std::uint64_t at = 0;
  for (int i = 0; i < 5000; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "column.%06d.name", i);
    // Lengths go from 0 to 1248, and every 97th range is empty.
    const std::uint64_t len = static_cast<std::uint64_t>(i % 97) * 13;
    entries.push_back({B(key), ByteRange{at, at + len}});
    at += len;
  }
  const Bytes table = testing::write_range_table(entries);
  std::size_t compressed = 0;
  // The value reader must match the table: a range block starts with its offsets, which a reader
  // without values would take for key headers.
  for (const auto& [c, n] : block_kinds<RangeValueReader>(table)) compressed += c == 1;
  EXPECT_GT(compressed, 0u);
  auto dict = testing::open_table<RangeSSTable>(table);
  auto stream = dict.stream();
  ASSERT_TRUE(stream);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_TRUE(stream->advance()) << i;
    ASSERT_EQ(Bytes(stream->key().begin(), stream->key().end()), entries[i].first);
    ASSERT_EQ(stream->value(), entries[i].second);
    ASSERT_EQ(stream->term_ord(), i);
  }
  EXPECT_FALSE(stream->advance());
  EXPECT_FALSE(stream->error());
}

TEST(SstableFormat, SameInputGivesIdenticalBytes) {
  std::mt19937_64 rng(5);
  const auto keys = testing::random_keys(3000, rng, 40, 26);
  EXPECT_EQ(testing::write_void_table(keys), testing::write_void_table(keys));
}

TEST(SstableFormat, FooterRecordsIndexOffsetAndKeyCount) {
  std::mt19937_64 rng(9);
  const auto keys = testing::random_keys(20000, rng, 30, 26);
  const Bytes table = testing::write_void_table(keys);
  // Points at the last 20 bytes: index offset, key count at 8 and version at 16. The index length
  // lies just before them, at f - 8.
  const std::uint8_t* f = table.data() + table.size() - 20;
  EXPECT_EQ(load_u32_le(f + 16), 3u);
  EXPECT_EQ(load_u64_le(f + 8), keys.size());
  const std::uint64_t index_offset = load_u64_le(f);
  EXPECT_EQ(load_u32_le(table.data() + index_offset - 4), 0u);  // end-of-blocks marker
  const std::uint64_t fst_len = load_u64_le(f - 8);
  EXPECT_GT(fst_len, 0u);
  auto fst = fst::Fst::open(OwnedBytes::copy_from(
      std::span<const std::uint8_t>(table.data() + index_offset, static_cast<std::size_t>(fst_len))));
  ASSERT_TRUE(fst);
  auto dict = testing::open_table<VoidSSTable>(table);
  // The index FST holds one entry for each block, not for each key.
  EXPECT_EQ(fst->len(), testing::count_blocks(dict));
}

TEST(SstableFormat, FailingOutputIsReported) {
  // Writing fails but flushing succeeds, so the error can only reach the caller if the result of
  // write_all is passed on.
  class Failing final : public io::Write {
   public:
    io::Status write_all(std::span<const std::uint8_t>) override { return io::make_error(io::ErrorKind::Other, "disk full"); }
    io::Status flush() override { return {}; }
  } failing;
  VoidSstableWriter writer(failing);
  io::Status status;
  std::mt19937_64 rng(1);
  // Enough keys to overflow the 8 KiB output buffer.
  for (const Bytes& k : testing::random_keys(5000, rng, 20, 26)) {
    status = writer.insert(k, {});
    if (!status) break;
  }
  // Inserts may succeed while their bytes are still buffered. finish is called only if none has
  // failed, so the first error is the one checked.
  if (status) status = writer.finish();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "disk full");
}

using SstableWriterDeathTest = ::testing::Test;

// An equal key and a prefix of the previous one are refused just like a smaller key. The messages
// show bytes as decimal numbers, 98 for 'b', and their brackets are escaped because EXPECT_DEATH
// matches a regular expression.
TEST(SstableWriterDeathTest, KeysOutOfOrderStopTheWriter) {
  struct Case {
    std::vector<std::string> keys;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"bc", "bc"}, "Keys should be increasing. \\(\\[98, 99\\] > \\[98, 99\\]\\)"},
      {{"bc", "b"}, "Keys should be increasing. \\(\\[98, 99\\] > \\[98\\]\\)"},
      {{"bc", "ba"}, "Keys should be increasing. \\(\\[98, 99\\] > \\[98, 97\\]\\)"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          io::VecWriter out;
          VoidSstableWriter writer(out);
          for (const auto& k : c.keys) (void)writer.insert(k, {});
        },
        c.message);
  }
  // Across a block boundary the index builder catches it.
  EXPECT_DEATH(
      {
        io::VecWriter out;
        VoidSstableWriter writer(out);
        (void)writer.insert(std::string(5000, 'm'), {});
        (void)writer.insert("a", {});
      },
      "assertion failed: &left\\[\\.\\.\\] < right");
}

// Neighbouring ranges share one stored offset, so the gap between 5 and 6 could not be written
// down.
TEST(SstableWriterDeathTest, RangesMustBeContiguous) {
  EXPECT_DEATH(
      {
        io::VecWriter out;
        RangeSstableWriter writer(out);
        (void)writer.insert("a", ByteRange{0, 5});
        (void)writer.insert("b", ByteRange{6, 9});
      },
      "ranges must be contiguous");
}

}  // namespace
}  // namespace sorbix::sstable
