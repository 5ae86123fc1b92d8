// The term info store: round trips, the block layout, the writer's refusals
// and damaged bytes.

#include <gtest/gtest.h>

#include <random>

#include "sorbix/common/binary.h"
#include "sorbix/common/file_slice.h"
#include "sorbix/common/write.h"
#include "sorbix/termdict/term_info_store.h"

namespace {

using sorbix::FileSlice;
using sorbix::io::ErrorKind;
using sorbix::termdict::TermInfo;
using sorbix::termdict::TermInfoStore;
using sorbix::termdict::TermInfoStoreWriter;
using Bytes = std::vector<std::uint8_t>;

// Contiguous term infos, as the postings serializer produces them.
std::vector<TermInfo> make_infos(std::size_t n, std::mt19937_64& rng, bool positions,
                                 std::uint64_t postings_base = 0) {
  std::vector<TermInfo> out;
  // Positions start at 17 rather than 0, so a reader that assumed a zero start for the first block
  // would be caught. The postings base serves the same purpose for the postings.
  std::uint64_t p = postings_base, q = positions ? 17 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    TermInfo t;
    // One draw in five may reach 99999 and the rest stay below 10, so the bit width needed for
    // doc_freq can differ from block to block. Ranges may come out empty, since the random length
    // can be 0.
    t.doc_freq = static_cast<std::uint32_t>(rng() % 5 == 0 ? rng() % 100000 : rng() % 10);
    t.postings_range = {p, p + rng() % 3000};
    p = t.postings_range.end;
    if (positions) {
      t.positions_range = {q, q + rng() % 5000};
      q = t.positions_range.end;
    }
    out.push_back(t);
  }
  return out;
}

// The writer takes the terms one at a time and puts the whole store into the output only on
// serialize, so that call must come after the last term.
Bytes serialize(const std::vector<TermInfo>& infos) {
  TermInfoStoreWriter w;
  for (const auto& t : infos) {
    auto st = w.write_term_info(t);
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  sorbix::io::VecWriter out;
  EXPECT_TRUE(w.serialize(out).has_value());
  return out.take();
}

TermInfoStore open_store(const Bytes& bytes) {
  auto s = TermInfoStore::open(FileSlice::from_vec(Bytes(bytes.begin(), bytes.end())));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return std::move(*s);
}

TEST(TermInfo, SerializedForm) {
  // The start uses eight different bytes, so a swapped byte order or a lost half would show. Ends
  // are stored as lengths: the layout is 4 bytes of doc_freq, then an 8-byte start and a 4-byte
  // length for each range, 28 in all.
  const TermInfo t{7, {0x0102030405060708ull, 0x0102030405060708ull + 9}, {3, 3}};
  Bytes b;
  t.serialize(b);
  ASSERT_EQ(b.size(), 28u);
  EXPECT_EQ(sorbix::load_u32_le(b.data()), 7u);
  EXPECT_EQ(sorbix::load_u64_le(b.data() + 4), t.postings_range.start);
  EXPECT_EQ(sorbix::load_u32_le(b.data() + 12), 9u);
  EXPECT_EQ(sorbix::load_u64_le(b.data() + 16), 3u);
  EXPECT_EQ(sorbix::load_u32_le(b.data() + 24), 0u);
  EXPECT_EQ(TermInfo::deserialize(b.data()), t);
  // A length of 2^32 is one more than the 4-byte length field can hold.
  EXPECT_FALSE((TermInfo{0, {0, 1ull << 32}, {}}).serializable());
}

TEST(TermInfoStore, RoundTrips) {
  std::mt19937_64 rng(5);
  // The sizes surround multiples of 256, the terms in a block: 256 fills one block exactly, and
  // 257 opens a second one that holds nothing but its reference term.
  for (const std::size_t n : {0, 1, 2, 255, 256, 257, 300, 511, 512, 513, 2000}) {
    for (const bool positions : {false, true}) {
      SCOPED_TRACE(testing::Message() << n << " terms, positions " << positions);
      const auto infos = make_infos(n, rng, positions, n * 1000);
      const Bytes bytes = serialize(infos);
      const TermInfoStore store = open_store(bytes);
      ASSERT_EQ(store.num_terms(), n);
      for (std::size_t i = 0; i < n; ++i) {
        auto got = store.get(i);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(*got, infos[i]) << i;
      }
      // Ordinals end at n - 1, so n itself must give an error, even for the empty store where n is
      // 0.
      auto past = store.get(n);
      ASSERT_FALSE(past.has_value());
      EXPECT_EQ(past.error().kind(), ErrorKind::InvalidData);
    }
  }
}

// A view of a serialized store that points into the caller's bytes, so it is valid only while they
// live.
struct Layout {
  std::uint64_t meta_bytes;
  std::uint64_t num_terms;
  // A block's meta takes 39 bytes: an 8-byte offset into the packed data, the 28-byte reference
  // term, then one byte each for the doc_freq, postings and positions widths at 36, 37 and 38.
  const std::uint8_t* meta(std::size_t block) const { return metas + 39 * block; }
  const std::uint8_t* metas;
  std::size_t packed_size;
};

Layout layout(const Bytes& b) {
  Layout l{sorbix::load_u64_le(b.data()), sorbix::load_u64_le(b.data() + 8), nullptr, 0};
  // The header is two 8-byte words, the size of the metas and the term count. The metas follow at
  // 16, and what remains after them is packed data.
  l.metas = b.data() + 16;
  l.packed_size = b.size() - 16 - l.meta_bytes;
  return l;
}

TEST(TermInfoStore, BlockLayout) {
  // With no terms there are neither metas nor packed data, just the header with both words zero.
  EXPECT_EQ(serialize({}), Bytes(16, 0));

  // One term: wd 0, the packed data is its end pair (postings length 5, 3
  // bits; positions length 2, 2 bits): one byte.
  const Bytes one = serialize({TermInfo{1000, {10, 15}, {4, 6}}});
  const Layout l1 = layout(one);
  EXPECT_EQ(l1.meta_bytes, 39u);
  EXPECT_EQ(l1.num_terms, 1u);
  EXPECT_EQ(l1.meta(0)[36], 0);
  EXPECT_EQ(l1.meta(0)[37], 3);
  EXPECT_EQ(l1.meta(0)[38], 2);
  ASSERT_EQ(l1.packed_size, 1u);
  // The postings length takes the low 3 bits and the positions length the next 2, so the byte is 5
  // + 16 = 21.
  EXPECT_EQ(one.back(), 5 | (2 << 3));

  // A large doc_freq on the reference does not widen wd; inner 1 and 2 give 2.
  const Bytes three = serialize({TermInfo{1000, {0, 1}, {}}, TermInfo{1, {1, 2}, {}}, TermInfo{2, {2, 3}, {}}});
  EXPECT_EQ(layout(three).meta(0)[36], 2);
  EXPECT_EQ(layout(three).meta(0)[38], 0);  // no positions: wq 0
  const Bytes zeros = serialize({TermInfo{1000, {0, 1}, {}}, TermInfo{0, {1, 2}, {}}});
  // The only inner doc_freq is 0, which needs no bits at all.
  EXPECT_EQ(layout(zeros).meta(0)[36], 0);

  // 257 terms: two blocks, the second's reference is ordinal 256.
  std::mt19937_64 rng(1);
  const auto infos = make_infos(257, rng, true);
  const Bytes two = serialize(infos);
  const Layout l2 = layout(two);
  EXPECT_EQ(l2.meta_bytes, 78u);
  // The reference term follows the 8-byte offset and is stored whole, so it can be read without
  // touching the packed data.
  EXPECT_EQ(TermInfo::deserialize(l2.meta(1) + 8), infos[256]);
  EXPECT_EQ(sorbix::load_u64_le(l2.meta(0)), 0u);
  // Block 1 holds only its end pair.
  EXPECT_EQ(l2.packed_size - sorbix::load_u64_le(l2.meta(1)),
            static_cast<std::size_t>((l2.meta(1)[37] + l2.meta(1)[38] + 7) / 8));
}

TEST(TermInfoStore, WriterRefusesWhatNoReaderCouldRead) {
  struct Case {
    const char* name;
    std::vector<TermInfo> accepted;
    TermInfo refused;
  };
  // Offsets within a block are counted from its reference term's start and get at most 56 bits, so
  // a span of 2^56 is the first that does not fit. The accepted terms in the span cases set that
  // start to 0.
  const std::uint64_t span = 1ull << 56;
  const std::vector<Case> cases = {
      {"first term, postings length 2^32", {}, TermInfo{1, {0, 1ull << 32}, {}}},
      {"first term, positions length 2^32", {}, TermInfo{1, {0, 1}, {0, 1ull << 32}}},
      {"range ending before its start", {}, TermInfo{1, {5, 4}, {}}},
      {"gap in postings", {TermInfo{1, {0, 10}, {}}}, TermInfo{1, {11, 12}, {}}},
      {"overlap in positions", {TermInfo{1, {0, 10}, {0, 5}}}, TermInfo{1, {10, 12}, {4, 6}}},
      {"postings span 2^56", {TermInfo{1, {0, 1}, {}}}, TermInfo{1, {1, span}, {}}},
      {"positions span 2^56", {TermInfo{1, {0, 1}, {0, 1}}}, TermInfo{1, {1, 2}, {1, span}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TermInfoStoreWriter w;
    for (const auto& t : c.accepted) ASSERT_TRUE(w.write_term_info(t).has_value());
    auto st = w.write_term_info(c.refused);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), ErrorKind::InvalidInput);
    // A refused term must not be counted, or the ordinals of later terms would shift.
    EXPECT_EQ(w.num_terms(), c.accepted.size());
  }

  // Just below the limits everything reads back: a 2^32-byte inner term and
  // a block spanning 2^56 - 1 bytes.
  const std::vector<TermInfo> edge = {
      TermInfo{3, {0, 1}, {0, 0}},
      TermInfo{4, {1, 1 + (1ull << 32)}, {0, 0}},
      TermInfo{5, {1 + (1ull << 32), span - 1}, {0, span - 1}},
      TermInfo{6, {span - 1, span - 1}, {span - 1, span - 1}},
  };
  TermInfoStoreWriter w;
  for (const auto& t : edge) ASSERT_TRUE(w.write_term_info(t).has_value());
  sorbix::io::VecWriter out;
  ASSERT_TRUE(w.serialize(out).has_value());
  // The largest offset in the block is 2^56 - 1, which takes all 56 bits. The 2^32 length passes
  // here because inner terms are packed as offsets, whereas the reference term has only a 4-byte
  // length.
  EXPECT_EQ(layout(out.data()).meta(0)[37], 56);
  const TermInfoStore s = open_store(out.data());
  for (std::size_t i = 0; i < edge.size(); ++i) EXPECT_EQ(*s.get(i), edge[i]);
}

TEST(TermInfoStore, OpenErrors) {
  std::mt19937_64 rng(2);
  const Bytes good = serialize(make_infos(300, rng, true));
  struct Case {
    const char* name;
    Bytes bytes;
    ErrorKind kind;
  };
  Bytes meta_too_long = good;
  // The file size as the size of the metas always reaches too far, because the 16-byte header
  // comes before them.
  sorbix::store_u64_le(meta_too_long.data(), good.size());
  Bytes meta_not_multiple = good;
  // Metas are 39 bytes each, so 40 cannot be a whole number of them.
  sorbix::store_u64_le(meta_not_multiple.data(), 40);
  Bytes count_mismatch = good;
  // 600 terms need three blocks, while the metas of 300 terms describe two.
  sorbix::store_u64_le(count_mismatch.data() + 8, 600);
  const std::vector<Case> cases = {
      {"empty", {}, ErrorKind::UnexpectedEof},
      {"15 bytes", Bytes(15, 0), ErrorKind::UnexpectedEof},
      {"metas past the end", meta_too_long, ErrorKind::InvalidData},
      {"metas not whole", meta_not_multiple, ErrorKind::InvalidData},
      {"count disagrees with metas", count_mismatch, ErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = TermInfoStore::open(FileSlice::from_vec(c.bytes));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), c.kind);
  }
  EXPECT_EQ(TermInfoStore::open(FileSlice::from_vec(Bytes(3, 0))).error().message(),
            "failed to fill whole buffer");
}

TEST(TermInfoStore, DamagedBlocks) {
  std::mt19937_64 rng(3);
  const auto infos = make_infos(300, rng, true);
  const Bytes good = serialize(infos);
  struct Case {
    const char* name;
    // An offset from the start of the store, where the header takes the first 16 bytes.
    std::size_t at;
    std::uint8_t value;
  };
  // Block 1's meta starts at 16 + 39.
  const std::vector<Case> cases = {
      {"doc_freq width 57", 16 + 36, 57},
      {"postings width 200", 16 + 37, 200},
      {"positions width 57", 16 + 38, 57},
      {"offset past the packed data", 16 + 39 + 7, 0x40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    b[c.at] = c.value;
    // Opening still succeeds, because the sizes and the count are untouched; the damage shows only
    // when a term of that block is read.
    const TermInfoStore s = open_store(b);
    // Picks an inner term of the damaged block, 5 in block 0 or 260 in block 1. Rounding down to a
    // multiple of 256 gives 0 or 256, the reference, which comes straight from the meta.
    const std::uint64_t ord = c.at < 16 + 39 ? 5 : 260;
    auto got = s.get(ord);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData);
    // The reference term of the block is still readable.
    EXPECT_TRUE(s.get(ord - ord % 256).has_value());
  }

  // Truncation and bit flips: every lookup answers or reports, reading only
  // inside the store's bytes.
  for (std::size_t len = 0; len < good.size(); len += 7) {
    auto s = TermInfoStore::open(FileSlice::from_vec(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len))));
    if (!s) continue;
    // The answers are discarded, since damaged bytes may decode to a wrong but well-formed term.
    for (std::uint64_t i = 0; i < s->num_terms(); ++i) (void)s->get(i);
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    Bytes b = good;
    // One flip per byte, with the bit moving along with the position: byte 9 has bit 1 flipped.
    b[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
    auto s = TermInfoStore::open(FileSlice::from_vec(std::move(b)));
    if (!s) continue;
    for (std::uint64_t i = 0; i < s->num_terms(); i += 13) (void)s->get(i);
  }
}

}  // namespace
