/*
 * Pins down the byte layout of single terms and checks that cursors read back what was written. A
 * term goes through write_term, which returns the raw postings and positions bytes, and then
 * through open_term, which wraps them in a field part and returns a cursor. Many lists are sized
 * around 128 documents, the block length, because full blocks are bit-packed and the remainder is
 * written as VInts. The InvertedIndexReader tests build the field part themselves, to reach its
 * header, ranges and cursor reuse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "postings_fixture.h"
#include "sorbix/common/binary.h"

namespace sorbix::postings {
namespace {

using testing::DocEntry;
using testing::open_term;
using testing::random_docs;
using testing::write_term;
using Bytes = std::vector<std::uint8_t>;
using testing::Basic;
using testing::Freq;
using testing::Pos;

std::vector<DocEntry> consecutive(std::uint32_t n, std::uint32_t tf = 1) {
  std::vector<DocEntry> docs;
  for (std::uint32_t d = 0; d < n; ++d) docs.push_back({d, tf, {}});
  return docs;
}

TEST(PostingsFormat, ByteExamples) {
  // A VInt sets the high bit on its last byte, so document 5 is 0x85; frequency 1 in the tail is
  // written as it is, 0x81.
  EXPECT_EQ(write_term(Basic, {{5, 1, {}}}).postings, Bytes{0x85});
  EXPECT_EQ(write_term(Freq, {{5, 1, {}}}).postings, (Bytes{0x85, 0x81}));

  // Documents 0..128: the first block packs to width 0, the tail is one
  // delta of 1; the skip entry is last doc 127 and width 0 | 0x40.
  EXPECT_EQ(write_term(Basic, consecutive(129)).postings,
            (Bytes{0x85, 0x7F, 0, 0, 0, 0x40, 0x81}));

  // 128 documents with frequencies: skip length, one 8-byte entry, one doc
  // block, one frequency block (frequency 3 stored as 2, width 2), no tail.
  const Bytes exact = write_term(Freq, consecutive(128, 3)).postings;
  // One byte of skip length, 0x80 | 8, one 8-byte entry, nothing for documents packed at width 0,
  // then 128 frequencies of 2 bits, which is 32 bytes.
  ASSERT_EQ(exact.size(), 1u + 8u + 0u + 32u);
  EXPECT_EQ(Bytes(exact.begin(), exact.begin() + 9),
            (Bytes{0x88, 0x7F, 0, 0, 0, 0x40, 2, 0, 3}));
}

TEST(PostingsFormat, TwoHundredPositions) {
  DocEntry doc{0, 200, {}};
  for (std::uint32_t p = 0; p < 200; ++p) doc.positions.push_back(3 * p + 1);
  const auto term = write_term(Pos, {doc});
  // Deltas: 1, then 3 199 times; the first block has width 2.
  ASSERT_EQ(term.positions.size(), 1u + 1u + 32u + 72u);
  // 0x81 is the VInt 1, the number of packed blocks; the width byte follows, then 128 deltas at 2
  // bits and 72 tail bytes of 0x80 | 3.
  EXPECT_EQ(term.positions[0], 0x81);
  EXPECT_EQ(term.positions[1], 2);
  EXPECT_TRUE(std::all_of(term.positions.end() - 72, term.positions.end(),
                          [](std::uint8_t b) { return b == 0x83; }));
  // A term without positions still writes its block count.
  EXPECT_EQ(write_term(Pos, {{4, 0, {}}}, false).positions, Bytes{0x80});

  auto postings = open_term(term, Pos, Pos);
  ASSERT_TRUE(postings.has_value());
  std::vector<std::uint32_t> got;
  ASSERT_TRUE(postings->positions_with_offset(10, got).has_value());
  ASSERT_EQ(got.size(), 200u);
  for (std::uint32_t p = 0; p < 200; ++p) EXPECT_EQ(got[p], 10 + 3 * p + 1);
}

// Reference answer for seek: the index of the first document at or after the target, or
// docs.size() when there is none. It keeps a reference, so the list must outlive it, and it needs
// the list in ascending order.
struct Model {
  const std::vector<DocEntry>& docs;
  std::size_t lower_bound(DocId target) const {
    return static_cast<std::size_t>(
        std::lower_bound(docs.begin(), docs.end(), target,
                         [](const DocEntry& e, DocId t) { return e.doc < t; }) -
        docs.begin());
  }
};

// Checks the cursor against docs[i] without moving it; an index past the end stands for an
// exhausted cursor. Frequencies and positions are compared only when the option provides them. A
// failed ASSERT returns from this helper alone, so the calling loop goes on.
void expect_at(SegmentPostings& p, const std::vector<DocEntry>& docs, std::size_t i,
               IndexRecordOption got_option) {
  if (i >= docs.size()) {
    ASSERT_EQ(p.doc(), TERMINATED);
    return;
  }
  ASSERT_EQ(p.doc(), docs[i].doc) << i;
  if (has_freq(got_option)) {
    ASSERT_EQ(p.term_freq(), docs[i].tf) << i;
  }
  if (has_positions(got_option)) {
    std::vector<std::uint32_t> positions;
    ASSERT_TRUE(p.positions(positions).has_value()) << i;
    ASSERT_EQ(positions, docs[i].positions) << i;
  }
}

// Document frequencies around the block edges, every record option: a full
// walk, then seeks to targets on, just before and just after block edges.
TEST(PostingsFormat, RoundTripsAroundBlockEdges) {
  std::mt19937 rng(11);
  for (std::uint32_t n : {1u, 127u, 128u, 129u, 255u, 256u, 257u}) {
    for (IndexRecordOption option : {Basic, Freq, Pos}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " option " << int(option));
      const auto docs = random_docs(n, rng);
      const auto term = write_term(option, docs);
      auto walk = open_term(term, option, option);
      ASSERT_TRUE(walk.has_value()) << walk.error().display();
      EXPECT_EQ(walk->doc_freq(), n);
      // i runs up to n inclusive: the last round expects TERMINATED and advances once more, and
      // the check after the loop requires that an exhausted cursor stays there.
      for (std::size_t i = 0; i <= n; ++i) {
        expect_at(*walk, docs, i, option);
        walk->advance();
      }
      EXPECT_EQ(walk->doc(), TERMINATED);

      std::vector<DocId> targets;
      for (std::size_t edge : {0ul, 126ul, 127ul, 128ul, 129ul, 254ul, 255ul, 256ul}) {
        if (edge < n) {
          targets.push_back(docs[edge].doc);
          targets.push_back(docs[edge].doc + 1);
        }
      }
      // seek only moves forward, so targets must not descend. Duplicates can occur, as when
      // docs[127].doc is docs[126].doc + 1; seeking the current document again must leave the
      // cursor on it.
      std::sort(targets.begin(), targets.end());
      auto seeker = open_term(term, option, option);
      ASSERT_TRUE(seeker.has_value());
      const Model model{docs};
      for (DocId target : targets) {
        const DocId got = seeker->seek(target);
        const std::size_t want = model.lower_bound(target);
        ASSERT_EQ(got, want < n ? docs[want].doc : TERMINATED) << "target " << target;
        expect_at(*seeker, docs, want, option);
      }
      EXPECT_EQ(seeker->seek(TERMINATED), TERMINATED);
      EXPECT_EQ(seeker->seek(docs.back().doc), TERMINATED);  // never backwards
    }
  }
}

TEST(PostingsFormat, ReadersGetNoMoreThanRequestedOrRecorded) {
  std::mt19937 rng(2);
  const auto docs = random_docs(300, rng);
  struct Case {
    IndexRecordOption field, requested;
    FreqDecodeMode mode;
    bool positions;
  };
  // What the cursor offers is the lesser of what the field recorded and what was requested. Skip
  // means frequencies are stored but not wanted, as with a Freq field read as Basic; None means
  // there are none to decode.
  for (const Case c : {Case{Freq, Basic, FreqDecodeMode::Skip, false},
                       Case{Freq, Pos, FreqDecodeMode::Decode, false},
                       Case{Pos, Freq, FreqDecodeMode::Decode, false},
                       Case{Pos, Pos, FreqDecodeMode::Decode, true},
                       Case{Basic, Pos, FreqDecodeMode::None, false}}) {
    auto p = open_term(write_term(c.field, docs), c.field, c.requested);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->block_cursor().freq_decode_mode(), c.mode);
    EXPECT_EQ(p->has_positions(), c.positions);
    // Filled beforehand so that a cursor without positions has to clear the vector, not merely
    // leave it alone. With positions, each random document has a frequency of at least 1, so the
    // result cannot be empty.
    std::vector<std::uint32_t> positions{1, 2};
    ASSERT_TRUE(p->positions(positions).has_value());
    EXPECT_EQ(positions.empty(), !c.positions);
    for (std::size_t i = 0; i < docs.size(); ++i, p->advance()) {
      ASSERT_EQ(p->doc(), docs[i].doc);
      if (c.mode == FreqDecodeMode::Decode) {
        ASSERT_EQ(p->term_freq(), docs[i].tf);
      }
    }
  }
}

// Terms of non-text JSON values are written without frequencies even in a
// field that has them: 5-byte skip entries, no frequency blocks, a tail
// without frequencies; the reader sees frequency 1 and no positions.
TEST(PostingsFormat, TermWithoutFrequenciesInAFrequencyField) {
  for (std::uint32_t n : {5u, 128u, 300u}) {
    std::vector<DocEntry> docs;
    for (std::uint32_t d = 0; d < n; ++d) docs.push_back({2 * d + 1, 0, {}});
    const auto term = write_term(Pos, docs, /*record_term_freq=*/false);
    EXPECT_EQ(term.positions, Bytes{0x80});
    if (n >= 128) {
      // Two blocks at n = 300 give 10 bytes of skip entries, so the first byte is 0x8A.
      EXPECT_EQ(term.postings[0], 0x80 | (5 * (n / 128)));
    }
    auto p = open_term(term, Pos, Pos);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->block_cursor().freq_decode_mode(), FreqDecodeMode::None);
    EXPECT_FALSE(p->has_positions());
    for (std::uint32_t d = 0; d < n; ++d, p->advance()) {
      ASSERT_EQ(p->doc(), 2 * d + 1);
      ASSERT_EQ(p->term_freq(), 1u);
    }
    EXPECT_EQ(p->doc(), TERMINATED);
  }
}

TEST(PostingsFormat, PositionsOfTheThirdDocumentOfABlock) {
  const std::vector<DocEntry> docs{{1, 2, {4, 6}}, {2, 3, {0, 1, 2}}, {3, 1, {9}}};
  // The stored deltas are 4, 2, 0, 1, 1, 9. The cursor has to pass the 2 + 3 deltas of the first
  // two documents although their positions were never read, and 9 counts from zero again, giving
  // 100 + 9.
  auto p = open_term(write_term(Pos, docs), Pos, Pos);
  ASSERT_TRUE(p.has_value());
  p->advance();
  p->advance();
  std::vector<std::uint32_t> positions;
  ASSERT_TRUE(p->positions_with_offset(100, positions).has_value());
  EXPECT_EQ(positions, std::vector<std::uint32_t>{109});
}

TEST(PostingsFormat, DocFreqGivenDeletes) {
  std::mt19937 rng(4);
  const auto docs = random_docs(400, rng, 3);
  auto p = open_term(write_term(Freq, docs), Freq, Freq);
  ASSERT_TRUE(p.has_value());
  const DocId max_doc = docs.back().doc + 1;
  // Five bytes fewer than max_doc needs; ids past the end must count as deleted. 400 distinct ids
  // make max_doc at least 400, so the size is at least 45 and the subtraction cannot wrap.
  std::vector<std::uint8_t> alive((max_doc + 7) / 8 - 5, 0);  // the last docs fall off the end
  std::uint32_t expected = 0;
  for (const auto& d : docs) {
    const bool keep = rng() % 3 != 0;
    if (keep && d.doc / 8 < alive.size()) {
      alive[d.doc / 8] |= static_cast<std::uint8_t>(1u << (d.doc % 8));
      ++expected;
    }
  }
  EXPECT_EQ(p->doc_freq_given_deletes(alive), expected);
  // The same set as a segment's alive bit set.
  BitSet set = BitSet::with_max_value(max_doc);
  // Bit d % 8 of byte d / 8 is document d, lowest bit first; ids beyond the byte vector stay out
  // of the set, so both forms describe the same documents.
  for (DocId d = 0; d < max_doc; ++d) {
    if (d / 8 < alive.size() && ((alive[d / 8] >> (d % 8)) & 1) != 0) set.insert(d);
  }
  EXPECT_EQ(p->doc_freq_given_deletes(AliveBitSet::from_bitset(set)), expected);
  EXPECT_EQ(p->doc(), docs[0].doc);  // the cursor itself did not move
  EXPECT_EQ(SegmentPostings::empty().doc_freq_given_deletes(alive), 0u);
}

TEST(PostingsFormat, EmptyCursor) {
  auto p = SegmentPostings::empty();
  EXPECT_EQ(p.doc(), TERMINATED);
  EXPECT_EQ(p.advance(), TERMINATED);
  EXPECT_EQ(p.seek(5), TERMINATED);
  EXPECT_EQ(p.doc_freq(), 0u);
  auto b = BlockSegmentPostings::empty();
  EXPECT_TRUE(b.docs().empty());
  b.advance();
  EXPECT_TRUE(b.docs().empty());
}

TEST(InvertedIndexReader, HeaderAndRanges) {
  auto short_part = InvertedIndexReader::open(termdict::TermDictionary::empty(), FileSlice::from_vec({1, 2, 3}), FileSlice::empty(), Freq);
  ASSERT_FALSE(short_part.has_value());
  EXPECT_EQ(short_part.error().kind(), io::ErrorKind::UnexpectedEof);
  EXPECT_EQ(short_part.error().message(), "failed to fill whole buffer");

  std::vector<std::uint8_t> part;
  write_u64_le(1234, part);
  part.push_back(0x85);
  auto reader = InvertedIndexReader::open(termdict::TermDictionary::empty(), FileSlice::from_vec(part), FileSlice::empty(), Basic);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->total_num_tokens(), 1234u);
  // The fields are document frequency, postings range and positions range; the ranges count from
  // after the token count, so {0, 1} is the single byte 0x85.
  TermInfo info{1, {0, 1}, {0, 0}};
  auto p = reader->read_postings_from_terminfo(info, Basic);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->doc(), 5u);
  info.postings_range = {0, 2};  // past the part: corrupt term info
  EXPECT_FALSE(reader->read_postings_from_terminfo(info, Basic).has_value());
}

// A merge resets one cursor per segment from term to term: whatever the
// previous term left behind (a longer list, positions, a failed open), the
// reset cursor reads exactly what a fresh one reads.
TEST(InvertedIndexReader, CursorResetInPlaceReadsLikeAFreshOne) {
  std::mt19937 rng(21);
  struct Stored {
    TermInfo info;
    std::vector<DocEntry> docs;
  };
  std::vector<std::uint8_t> postings(8, 0);  // the token count header
  std::vector<std::uint8_t> positions;
  std::vector<Stored> terms;
  for (std::size_t n : {300u, 1u, 128u, 5u, 129u, 256u, 127u, 2u}) {
    Stored t{{}, random_docs(n, rng)};
    const testing::WrittenTerm w = testing::write_term(Pos, t.docs);
    t.info.doc_freq = w.doc_freq;
    // Ranges leave out the 8 header bytes and are taken before the bytes are appended; the first
    // term therefore starts at 0.
    t.info.postings_range = {postings.size() - 8, postings.size() - 8 + w.postings.size()};
    t.info.positions_range = {positions.size(), positions.size() + w.positions.size()};
    postings.insert(postings.end(), w.postings.begin(), w.postings.end());
    positions.insert(positions.end(), w.positions.begin(), w.positions.end());
    terms.push_back(std::move(t));
  }
  auto reader = InvertedIndexReader::open(termdict::TermDictionary::empty(), FileSlice::from_vec(postings),
                                          FileSlice::from_vec(positions), Pos);
  ASSERT_TRUE(reader.has_value());
  const auto walk = [](SegmentPostings& p) {
    std::vector<DocEntry> out;
    for (; p.doc() != TERMINATED; p.advance()) {
      DocEntry e{p.doc(), p.term_freq(), {}};
      EXPECT_TRUE(p.positions(e.positions).has_value());
      out.push_back(std::move(e));
    }
    return out;
  };
  const auto same = [](const std::vector<DocEntry>& a, const std::vector<DocEntry>& b) {
    // DocEntry has no operator==, so the fields are compared one by one; the size check comes
    // first because std::equal reads b for the whole length of a.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const DocEntry& x, const DocEntry& y) {
             return x.doc == y.doc && x.tf == y.tf && x.positions == y.positions;
           });
  };
  SegmentPostings cursor = SegmentPostings::empty();
  for (int round = 0; round < 3; ++round) {
    for (const Stored& t : terms) {
      for (const IndexRecordOption requested : {Pos, Freq, Basic}) {
        SCOPED_TRACE(t.docs.size());
        ASSERT_TRUE(reader->reset_postings_from_terminfo(t.info, requested, cursor).has_value());
        auto fresh = reader->read_postings_from_terminfo(t.info, requested);
        ASSERT_TRUE(fresh.has_value());
        EXPECT_EQ(cursor.has_positions(), requested == Pos);
        EXPECT_TRUE(same(walk(cursor), walk(*fresh)));
      }
    }
    // A failed reset leaves a cursor without documents, and the next one
    // works again.
    TermInfo broken = std::find_if(terms.begin(), terms.end(), [](const Stored& t) { return t.docs.size() == 300; })->info;
    // 300 documents fill two blocks, whose skip entries alone need more than the 3 bytes left, so
    // the open must fail.
    broken.postings_range.end = broken.postings_range.start + 3;
    EXPECT_FALSE(reader->reset_postings_from_terminfo(broken, Pos, cursor).has_value());
    EXPECT_EQ(cursor.doc(), TERMINATED);
    EXPECT_FALSE(cursor.has_positions());
    std::shuffle(terms.begin(), terms.end(), rng);
  }
  for (const Stored& t : terms) {
    // Compares with the documents written, since a fresh cursor and a reset one could agree on the
    // same wrong answer.
    ASSERT_TRUE(reader->reset_postings_from_terminfo(t.info, Pos, cursor).has_value());
    EXPECT_TRUE(same(walk(cursor), t.docs));
  }
}

}  // namespace
}  // namespace sorbix::postings
