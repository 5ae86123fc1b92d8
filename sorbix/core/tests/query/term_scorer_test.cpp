// The term scorer over postings written by the postings serializer, and the
// block-max loop against the plain document-by-document loop.

#include <gtest/gtest.h>

#include <random>

#include "collector/top_n_buffer.h"
#include "postings/postings_fixture.h"
#include "sorbix/query/term_scorer.h"

namespace sorbix::query {
namespace {

using postings::testing::DocEntry;
using postings::testing::Freq;
using postings::testing::open_term;
using postings::testing::write_term;

// The term's documents, the norms and the written postings belong together. Norms are indexed by
// document id, not by position in docs, so lookups go through s.norms[s.docs[i].doc].
struct Segment {
  std::vector<DocEntry> docs;
  std::vector<std::uint8_t> norms;
  postings::testing::WrittenTerm term;
};

// A term of n documents over a segment of max_doc documents with random
// field lengths; frequencies skewed so that a few documents stand out.
Segment random_segment(std::mt19937& rng, std::size_t n, std::uint32_t max_gap) {
  Segment s;
  s.docs = postings::testing::random_docs(n, rng, max_gap, 3);
  for (auto& d : s.docs) {
    // About one document in fifty gets a frequency between 1 and 40, which gives the block maxima
    // something to differ by.
    if (rng() % 50 == 0) d.tf = 1 + rng() % 40;
  }
  // There is one norm for each id up to the last document, including ids without the term. A term
  // without documents still gets one norm, so the table is never empty.
  const DocId max_doc = s.docs.empty() ? 1 : s.docs.back().doc + 1;
  for (DocId d = 0; d < max_doc; ++d) s.norms.push_back(static_cast<std::uint8_t>(1 + rng() % 60));
  const FieldNormReader norms(OwnedBytes::from_vec(s.norms));
  // The writer sees the same norm bytes that scorer_of later hands to the scorer. If they
  // differed, scores and the bounds stored with the postings could disagree.
  s.term = write_term(Freq, s.docs, true, &norms);
  return s;
}

// Opens the term anew on each call, so two scorers over one segment keep separate positions, and
// each starts on the first document.
TermScorer scorer_of(const Segment& s, const Bm25Weight& weight) {
  auto postings = open_term(s.term, Freq, Freq);
  EXPECT_TRUE(postings.has_value());
  return TermScorer(std::move(*postings), FieldNormReader(OwnedBytes::from_vec(s.norms)), weight);
}

TEST(TermScorer, YieldsEveryDocumentWithItsBm25Score) {
  std::mt19937 rng(11);
  const Segment s = random_segment(rng, 700, 9);
  const auto weight = Bm25Weight::for_one_term(700, 5000, 12.5f);
  TermScorer scorer = scorer_of(s, weight);
  EXPECT_EQ(scorer.size_hint(), 700u);
  EXPECT_TRUE(scorer.reads_term_frequencies());
  // The scorer stands on its first document from the start, so the checks come before advance().
  // Scores are compared exactly, as both sides apply the same weight to the same norm and
  // frequency.
  for (const DocEntry& e : s.docs) {
    ASSERT_EQ(scorer.doc(), e.doc);
    ASSERT_EQ(scorer.term_freq(), e.tf);
    ASSERT_EQ(scorer.score(), weight.score(s.norms[e.doc], e.tf));
    scorer.advance();
  }
  EXPECT_EQ(scorer.doc(), TERMINATED);
  // Advancing an exhausted scorer leaves it at TERMINATED.
  EXPECT_EQ(scorer.advance(), TERMINATED);
}

TEST(TermScorer, SeekAndBlocks) {
  std::mt19937 rng(12);
  const Segment s = random_segment(rng, 300, 5);
  TermScorer scorer = scorer_of(s, Bm25Weight::for_one_term(300, 1000, 3.0f));
  // 300 documents: two full blocks and a tail of 44.
  EXPECT_EQ(scorer.last_doc_in_block(), s.docs[127].doc);
  const DocId current = scorer.doc();
  // Seeking to the current document must not move past it.
  EXPECT_EQ(scorer.seek(current), current);
  EXPECT_EQ(scorer.seek(s.docs[200].doc), s.docs[200].doc);
  EXPECT_EQ(scorer.last_doc_in_block(), s.docs[255].doc);
  // This moves to the tail block without decoding it. The tail reports TERMINATED as its last
  // document, since no block follows it.
  scorer.seek_block(s.docs[299].doc);
  EXPECT_EQ(scorer.last_doc_in_block(), TERMINATED);
  // The undecoded tail answers the weight's bound; once decoded, its best.
  EXPECT_EQ(scorer.block_max_score(), scorer.max_score());
  // Document 260 lies before the target of seek_block but in the same tail block, positions 256 to
  // 299, so it can still be reached. The seek decodes the block, and block_max_score() then turns
  // from a bound into the real maximum.
  EXPECT_EQ(scorer.seek(s.docs[260].doc), s.docs[260].doc);
  float best = 0;
  for (std::size_t i = 256; i < 300; ++i) best = std::max(best, scorer.similarity_weight().score(s.norms[s.docs[i].doc], s.docs[i].tf));
  EXPECT_EQ(scorer.block_max_score(), best);
  EXPECT_EQ(scorer.seek(s.docs.back().doc + 1), TERMINATED);
}

TEST(TermScorer, AbsentTermIsAnExhaustedTermScorer) {
  TermScorer scorer(postings::SegmentPostings::empty(), FieldNormReader::constant(10, 1), Bm25Weight::constant());
  EXPECT_EQ(scorer.doc(), TERMINATED);
  EXPECT_FALSE(scorer.reads_term_frequencies());
  EXPECT_EQ(scorer.count_including_deleted(), 0u);
  DocBuffer buffer{};
  EXPECT_EQ(scorer.fill_buffer(buffer), 0u);
  bool called = false;
  // Even with the lowest threshold the callback must not run, since there is no document to pass
  // to it.
  block_wand_single_scorer(scorer, kLowestScore, [&](DocId, Score) {
    called = true;
    return kLowestScore;
  });
  EXPECT_FALSE(called);
}

TEST(TermScorer, TypeIdentityConvertsOnlyTermScorers) {
  std::unique_ptr<Scorer> term = std::make_unique<TermScorer>(postings::SegmentPostings::empty(),
                                                              FieldNormReader::constant(1, 1), Bm25Weight::constant());
  std::unique_ptr<Scorer> empty = std::make_unique<EmptyScorer>();
  // The conversion takes the pointer by reference. On success it moves ownership out and leaves
  // the source null; on failure it returns null and the caller keeps its scorer.
  EXPECT_NE(into_term_scorer(term), nullptr);
  EXPECT_EQ(term, nullptr);
  EXPECT_EQ(into_term_scorer(empty), nullptr);
  EXPECT_NE(empty, nullptr);
}

TEST(BlockWand, LowestThresholdPassesEveryDocumentInOrder) {
  std::mt19937 rng(13);
  const Segment s = random_segment(rng, 450, 4);
  const auto weight = Bm25Weight::for_one_term(450, 2000, 8.0f);
  TermScorer scorer = scorer_of(s, weight);
  std::size_t i = 0;
  // The callback's return value is the threshold for the documents that follow. Returning
  // kLowestScore each time keeps it from rising, so nothing may be skipped, in the full blocks or
  // in the tail.
  block_wand_single_scorer(scorer, kLowestScore, [&](DocId doc, Score score) {
    EXPECT_EQ(doc, s.docs[i].doc);
    EXPECT_EQ(score, weight.score(s.norms[doc], s.docs[i].tf));
    ++i;
    return kLowestScore;
  });
  EXPECT_EQ(i, s.docs.size());
}

TEST(BlockWand, ThresholdEqualToEveryScorePassesNothing) {
  // One length and one frequency: every document scores the same.
  std::vector<DocEntry> docs;
  // Ids run 0, 2, 4 up to 598, which the 600 constant norms cover.
  for (DocId d = 0; d < 300; ++d) docs.push_back({d * 2, 2, {}});
  const FieldNormReader norms = FieldNormReader::constant(600, 5);
  const auto term = write_term(Freq, docs, true, &norms);
  const auto weight = Bm25Weight::for_one_term(300, 600, 5.0f);
  auto postings = open_term(term, Freq, Freq);
  ASSERT_TRUE(postings.has_value());
  TermScorer scorer(std::move(*postings), norms, weight);
  int calls = 0;
  // The starting threshold is exactly the score of norm 5 and frequency 2. A document has to beat
  // the threshold, not equal it; a comparison that let ties through would make 300 calls.
  block_wand_single_scorer(scorer, weight.score(5, 2), [&](DocId, Score s) {
    ++calls;
    return s;
  });
  EXPECT_EQ(calls, 0);
}

// Top-K by the block-max loop equals top-K by the plain loop, over several
// random segments sharing one weight, and the block-max loop passes no more
// documents than the plain one.
TEST(BlockWand, TopKEqualsTheExhaustiveLoop) {
  std::mt19937 rng(14);
  for (int round = 0; round < 12; ++round) {
    const std::size_t num_segments = 1 + rng() % 4;
    std::vector<Segment> segments;
    std::uint64_t total_df = 0;
    for (std::size_t i = 0; i < num_segments; ++i) {
      // About a third of the segments have 0 to 126 documents, too few for a full block of 128, so
      // they consist of a tail alone or are empty.
      const std::size_t n = rng() % 3 == 0 ? rng() % 127 : 1 + rng() % 2000;
      segments.push_back(random_segment(rng, n, 1 + rng() % 30));
      total_df += n;
    }
    // The second argument stays above the first even when every segment is empty, where they are
    // 10 and 0.
    const auto weight = Bm25Weight::for_one_term(total_df, total_df * 3 + 10, 1.0f + static_cast<float>(rng() % 300) / 10.0f);
    for (std::size_t k : {std::size_t{1}, std::size_t{3}, std::size_t{10}, std::size_t{100}}) {
      using Buffer = collector::TopNBuffer<float, std::pair<std::uint32_t, DocId>>;
      Buffer pruned(k), plain(k);
      std::size_t pruned_calls = 0, plain_calls = 0;
      for (std::uint32_t ord = 0; ord < segments.size(); ++ord) {
        auto collect = [&](Buffer& buffer, std::size_t& calls) {
          return [&buffer, &calls, ord](DocId doc, Score score) {
            ++calls;
            buffer.push(score, {ord, doc});
            // Until the buffer has a threshold, kLowestScore lets every document in. After that,
            // each push can raise the bar for the rest of the segment.
            return buffer.threshold().value_or(kLowestScore);
          };
        };
        TermScorer a = scorer_of(segments[ord], weight);
        // The threshold reached in earlier segments is carried into the next one, so pruning can
        // begin at its first block. The plain loop below starts the same way, which keeps the two
        // call counts comparable.
        block_wand_single_scorer(a, pruned.threshold().value_or(kLowestScore), collect(pruned, pruned_calls));
        TermScorer b = scorer_of(segments[ord], weight);
        weight_loops::for_each_pruning(b, plain.threshold().value_or(kLowestScore), collect(plain, plain_calls));
      }
      const auto x = std::move(pruned).into_sorted();
      const auto y = std::move(plain).into_sorted();
      ASSERT_EQ(x.size(), y.size()) << "round " << round << " k " << k;
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Keys and documents are compared rank by rank, so a tie resolved differently by the two
        // loops fails the test too.
        ASSERT_EQ(x[i].key, y[i].key) << "round " << round << " k " << k << " rank " << i;
        ASSERT_EQ(x[i].doc, y[i].doc) << "round " << round << " k " << k << " rank " << i;
      }
      EXPECT_LE(pruned_calls, plain_calls);
    }
  }
}

}  // namespace
}  // namespace sorbix::query
