// Damaged postings and positions bytes: errors, never reads outside the
// bytes (run under AddressSanitizer), never loops.

#include <gtest/gtest.h>

#include <string>

#include "postings_fixture.h"
#include "sorbix/common/binary.h"

namespace sorbix::postings {
namespace {

using testing::open_term;
using testing::random_docs;
using testing::write_term;
using testing::Basic;
using testing::Freq;
using testing::Pos;

// Walks the cursor to its end, reading positions. Whatever the bytes, the
// cursor keeps the promises its readers build on: documents strictly rise,
// the walk ends within the steps the term can hold, and a seek to TERMINATED
// lands there. Returns the first broken promise, empty when none.
std::string walk(SegmentPostings& p) {
  std::vector<std::uint32_t> positions;
  DocId last = p.doc();
  std::size_t steps = 0;
  for (; steps < 4 * 128 + 1000 && last != TERMINATED; ++steps) {
    (void)p.positions(positions);
    const DocId d = p.advance();
    if (d <= last) return "advance went from " + std::to_string(last) + " to " + std::to_string(d);
    last = d;
  }
  if (last != TERMINATED) return "did not end after " + std::to_string(steps) + " steps";
  if (p.seek(TERMINATED) != TERMINATED) return "seek(TERMINATED) did not land at the end";
  return {};
}

struct Sample {
  IndexRecordOption option;
  std::uint32_t n;
};

std::vector<testing::WrittenTerm> sample_terms() {
  std::mt19937 rng(9);
  std::vector<testing::WrittenTerm> terms;
  for (const Sample s : {Sample{Basic, 1}, Sample{Freq, 100}, Sample{Pos, 127}, Sample{Basic, 128},
                         Sample{Freq, 300}, Sample{Pos, 300}}) {
    terms.push_back(write_term(s.option, random_docs(s.n, rng, 2000, 200)));
  }
  return terms;
}

TEST(PostingsCorruption, EveryTruncationOfPostingsAndPositions) {
  const auto terms = sample_terms();
  const IndexRecordOption options[] = {Basic, Freq, Pos, Basic, Freq, Pos};
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto& full = terms[t];
    for (std::size_t len = 0; len < full.postings.size(); ++len) {
      auto cut = full;
      cut.postings.resize(len);
      auto p = open_term(cut, options[t], options[t]);
      if (p) {
        EXPECT_EQ(walk(*p), "") << "term " << t << " postings cut to " << len;
      }
    }
    for (std::size_t len = 0; len < full.positions.size(); ++len) {
      auto cut = full;
      cut.positions.resize(len);
      auto p = open_term(cut, options[t], options[t]);
      if (!p) continue;
      // Positions are read lazily: some document must report the damage.
      bool failed = false;
      std::vector<std::uint32_t> positions;
      for (; p->doc() != TERMINATED; p->advance()) failed |= !p->positions(positions).has_value();
      EXPECT_TRUE(failed) << "term " << t << " positions cut to " << len;
    }
  }
}

TEST(PostingsCorruption, RandomByteChanges) {
  const auto terms = sample_terms();
  const IndexRecordOption options[] = {Basic, Freq, Pos, Basic, Freq, Pos};
  std::mt19937 rng(77);
  for (std::size_t t = 0; t < terms.size(); ++t) {
    // Each term's damaged bytes that opened and that were refused: the walk
    // checks only what opens, so a term whose every change is refused would
    // check nothing.
    std::size_t opened = 0;
    std::size_t refused = 0;
    for (int round = 0; round < 300; ++round) {
      auto bad = terms[t];
      auto& bytes = rng() % 2 || bad.positions.empty() ? bad.postings : bad.positions;
      for (int k = 0; k < 3; ++k) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
      if (rng() % 4 == 0) bad.doc_freq = rng() % 600;
      auto p = open_term(bad, options[t], options[t]);
      if (p) {
        ++opened;
        EXPECT_EQ(walk(*p), "") << "term " << t << " round " << round;
      } else {
        ++refused;
      }
    }
    EXPECT_GT(opened, 0u) << "term " << t << ": every change was refused (" << refused << ")";
  }
}

TEST(PostingsCorruption, TypedErrors) {
  std::mt19937 rng(5);
  const auto term = write_term(Freq, random_docs(300, rng));
  struct Case {
    const char* what;
    std::size_t at;
    std::vector<std::uint8_t> bytes;
    std::string_view message;
  };
  // Byte 0 is the skip length (one byte: 16 bytes of entries); an entry
  // starts with its block's last document, u32.
  const std::string_view out_of_order = "Corrupted postings: blocks out of document order";
  for (const Case& c : {Case{"doc width 63", 1 + 4, {0x7F}, "Corrupted postings: bit width above 32"},
                        Case{"freq width 200", 1 + 5, {200}, "Corrupted postings: bit width above 32"},
                        Case{"blocks past the end", 1 + 8 + 4, {0x40 | 32}, "Corrupted postings: blocks past the term's bytes"},
                        Case{"first block ends before 127", 1, {100, 0, 0, 0}, out_of_order},
                        Case{"second block ends before the first", 1 + 8, {0, 0, 0, 0}, out_of_order},
                        Case{"a block ends at TERMINATED", 1 + 8, {0xFF, 0xFF, 0xFF, 0x7F}, out_of_order}}) {
    auto bad = term;
    std::copy(c.bytes.begin(), c.bytes.end(), bad.postings.begin() + static_cast<std::ptrdiff_t>(c.at));
    auto p = open_term(bad, Freq, Freq);
    ASSERT_FALSE(p.has_value()) << c.what;
    EXPECT_EQ(p.error().kind(), io::ErrorKind::InvalidData) << c.what;
    EXPECT_EQ(p.error().message(), c.message) << c.what;
  }
  auto long_skip = term;
  long_skip.postings = {0x7F, 0x87, 1, 2, 3};  // skip length 1023
  auto skip = open_term(long_skip, Freq, Freq);
  ASSERT_FALSE(skip.has_value());
  EXPECT_EQ(skip.error().message(), "Corrupted postings: skip data past the term's bytes");
  auto no_stop = term;
  no_stop.postings = {0x01, 0x02};
  auto p = open_term(no_stop, Freq, Freq);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "Reach end of buffer while reading VInt");
}

// Documents never go back and a seek lands at or after its target (or at
// TERMINATED), whatever the bytes: an intersection seeks its members to each
// other's documents until they agree, and a member that answered below the
// target had it ask the same again forever. Returns the first broken
// promise, empty when none.
std::string check_moves(SegmentPostings p, std::mt19937& rng) {
  DocId last = p.doc();
  for (std::size_t steps = 0; steps < 2000 && last != TERMINATED; ++steps) {
    const bool seek = rng() % 2 == 0;
    const DocId target = seek ? last + 1 + static_cast<DocId>(rng() % 600) : 0;
    const DocId d = seek ? p.seek(target) : p.advance();
    if (seek && d < target) return "seek(" + std::to_string(target) + ") gave " + std::to_string(d);
    if (d < last) return "moved back from " + std::to_string(last) + " to " + std::to_string(d);
    last = d;
  }
  if (last != TERMINATED) return "did not end";
  return {};
}

// Terms read with another record option than they were written with (what
// a field's options lost from meta.json gave) and terms with bytes changed
// in their skip entries or blocks.
TEST(PostingsCorruption, CursorsMoveForwardOnAnyBytes) {
  std::mt19937 rng(31);
  for (const IndexRecordOption written : {Basic, Freq, Pos}) {
    // Gaps up to 9000 give blocks wide enough to wrap around past 2^32.
    for (const std::uint32_t max_gap : {3u, 200u, 9000u}) {
      const auto term = write_term(written, random_docs(700, rng, max_gap, 20));
      for (const IndexRecordOption read : {Basic, Freq, Pos}) {
        if (auto p = open_term(term, read, read)) {
          const std::string broken = check_moves(std::move(*p), rng);
          EXPECT_TRUE(broken.empty()) << "written " << static_cast<int>(written) << " read "
                                      << static_cast<int>(read) << " gap " << max_gap << ": " << broken;
        }
      }
      for (int round = 0; round < 200; ++round) {
        auto bad = term;
        // Most changes land in the skip entries at the front.
        const std::size_t span = rng() % 2 == 0 ? std::min<std::size_t>(bad.postings.size(), 80) : bad.postings.size();
        for (int k = 0; k < 1 + round % 3; ++k) bad.postings[rng() % span] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        if (auto p = open_term(bad, written, written)) {
          const std::string broken = check_moves(std::move(*p), rng);
          EXPECT_TRUE(broken.empty()) << "written " << static_cast<int>(written) << " gap " << max_gap
                                      << " round " << round << ": " << broken;
        }
      }
    }
  }
}

// A tail whose deltas reach TERMINATED or wrap around below the previous
// document is refused when the term is opened.
TEST(PostingsCorruption, TailDocumentsPastTheEnd) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> deltas;
  };
  for (const Case& c : {Case{"a document at TERMINATED", {TERMINATED}},
                        Case{"a sum reaching TERMINATED", {5, TERMINATED - 5}},
                        Case{"a wrap below the previous document", {TERMINATED - 1, 0xFFFF'FFFF}}}) {
    testing::WrittenTerm term;
    for (const std::uint64_t d : c.deltas) VInt::serialize_into_vec(d, term.postings);
    term.doc_freq = static_cast<std::uint32_t>(c.deltas.size());
    auto p = open_term(term, Basic, Basic);
    ASSERT_FALSE(p.has_value()) << c.what;
    EXPECT_EQ(p.error().message(), "Corrupted postings: document id past the last one") << c.what;
  }
}

// 400 deltas: 3 full blocks and a tail of 16.
PositionReader reader_of(const std::vector<std::uint32_t>& deltas) {
  io::VecWriter out;
  PositionSerializer s(out);
  s.write_positions_delta(deltas);
  EXPECT_TRUE(s.close_term().has_value());
  auto r = PositionReader::open(OwnedBytes::from_vec(out.take()));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST(PositionReader, ReadsAnyOffsetForwardAndBack) {
  std::vector<std::uint32_t> deltas(400);
  for (std::uint32_t i = 0; i < 400; ++i) deltas[i] = (i * 7919) % 1000;
  PositionReader r = reader_of(deltas);
  EXPECT_EQ(r.num_values(), 400u);
  struct Read {
    std::uint64_t offset;
    std::size_t len;
  };
  // Forward, within a block, across blocks, into the tail, then back.
  for (const Read rd : {Read{300, 5}, Read{10, 5}, Read{10, 3}, Read{100, 60}, Read{120, 140},
                        Read{383, 17}, Read{0, 400}, Read{255, 1}, Read{256, 1}, Read{5, 1}}) {
    std::vector<std::uint32_t> got(rd.len);
    ASSERT_TRUE(r.read(rd.offset, got).has_value()) << rd.offset;
    const std::vector<std::uint32_t> want(deltas.begin() + static_cast<std::ptrdiff_t>(rd.offset),
                                          deltas.begin() + static_cast<std::ptrdiff_t>(rd.offset + rd.len));
    ASSERT_EQ(got, want) << rd.offset << " " << rd.len;
  }
}

// Asking for more positions than are stored stops with an error instead of
// looping or returning what was in the buffer.
TEST(PositionReader, FewerPositionsThanAsked) {
  for (std::size_t n : {0u, 1u, 100u, 128u, 256u, 300u}) {
    std::vector<std::uint32_t> deltas(n, 3);
    PositionReader r = reader_of(deltas);
    for (const auto& [offset, len] : {std::pair<std::uint64_t, std::size_t>{0, n + 1},
                                     {n, 1}, {n + 500, 2}, {n > 0 ? n - 1 : 0, 2}}) {
      std::vector<std::uint32_t> got(len);
      auto s = r.read(offset, got);
      ASSERT_FALSE(s.has_value()) << n << " " << offset << " " << len;
      EXPECT_EQ(s.error().message(), "Corrupted positions: fewer positions stored than asked");
    }
    std::vector<std::uint32_t> all(n);
    EXPECT_TRUE(r.read(0, all).has_value());
  }
  auto bad_width = PositionReader::open(OwnedBytes::from_vec({0x81, 33}));
  ASSERT_FALSE(bad_width.has_value());
  auto past_end = PositionReader::open(OwnedBytes::from_vec({0x81, 2, 0, 0}));
  ASSERT_FALSE(past_end.has_value());
}

}  // namespace
}  // namespace sorbix::postings
