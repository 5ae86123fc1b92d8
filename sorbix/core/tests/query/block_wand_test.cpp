// The block-max loop over several terms against the exhaustive loop over the
// summing union of the same terms: random multi-segment inputs, top-K by
// score with the collector's buffer, hits and scores compared bit for bit.

#include <gtest/gtest.h>

#include <random>

#include "collector/top_n_buffer.h"
#include "postings/postings_fixture.h"
#include "query/block_wand.h"
#include "query/union_scorer.h"

namespace sorbix::query {
namespace {

namespace pt = postings::testing;

// One segment: field norms and the postings of every term (some absent).
struct TermsSegment {
  std::vector<std::uint8_t> norms;
  std::vector<pt::WrittenTerm> terms;
};

// Terms of random densities over max_doc documents; a few documents get
// large frequencies, some above the 255 the skip data can hold.
TermsSegment random_segment(std::mt19937& rng, std::size_t num_terms, DocId max_doc) {
  TermsSegment s;
  for (DocId d = 0; d < max_doc; ++d) s.norms.push_back(static_cast<std::uint8_t>(1 + rng() % 80));
  const FieldNormReader norms(OwnedBytes::from_vec(s.norms));
  for (std::size_t t = 0; t < num_terms; ++t) {
    const std::uint32_t one_in = 1 + rng() % 40;
    std::vector<pt::DocEntry> docs;
    for (DocId d = 0; d < max_doc; ++d) {
      if (rng() % one_in != 0) continue;
      std::uint32_t tf = 1 + rng() % 3;
      if (rng() % 60 == 0) tf = 1 + rng() % 60;
      if (rng() % 400 == 0) tf = 200 + rng() % 400;
      docs.push_back({d, tf, {}});
    }
    s.terms.push_back(pt::write_term(pt::Freq, docs, true, &norms));
  }
  return s;
}

std::vector<std::unique_ptr<TermScorer>> scorers_of(const TermsSegment& s, const std::vector<Bm25Weight>& weights) {
  std::vector<std::unique_ptr<TermScorer>> out;
  for (std::size_t t = 0; t < s.terms.size(); ++t) {
    auto postings = pt::open_term(s.terms[t], pt::Freq, pt::Freq);
    EXPECT_TRUE(postings.has_value());
    out.push_back(std::make_unique<TermScorer>(std::move(*postings), FieldNormReader(OwnedBytes::from_vec(s.norms)),
                                               weights[t]));
  }
  return out;
}

struct Case {
  std::vector<TermsSegment> segments;
  std::vector<Bm25Weight> weights;
};

Case random_case(std::mt19937& rng) {
  Case c;
  const std::size_t num_terms = 1 + rng() % 5;
  const std::size_t num_segments = 1 + rng() % 4;
  std::uint64_t total_docs = 0;
  for (std::size_t i = 0; i < num_segments; ++i) {
    const DocId max_doc = rng() % 4 == 0 ? 1 + rng() % 200 : 200 + rng() % 6000;
    c.segments.push_back(random_segment(rng, num_terms, max_doc));
    total_docs += max_doc;
  }
  for (std::size_t t = 0; t < num_terms; ++t) {
    std::uint64_t df = 0;
    for (const TermsSegment& s : c.segments) df += s.terms[t].doc_freq;
    const float boost = rng() % 3 == 0 ? 0.5f + static_cast<float>(rng() % 40) / 10.0f : 1.0f;
    c.weights.push_back(Bm25Weight::for_one_term(df, total_docs, 1.0f + static_cast<float>(rng() % 400) / 10.0f)
                            .boost_by(boost));
  }
  return c;
}

using Buffer = collector::TopNBuffer<float, std::pair<std::uint32_t, DocId>>;

// Top-k over every segment in order, pruned or exhaustive; counts callbacks.
std::vector<Buffer::Item> top_k(const Case& c, std::size_t k, bool pruned, std::size_t& calls) {
  Buffer buffer(k);
  for (std::uint32_t ord = 0; ord < c.segments.size(); ++ord) {
    auto callback = [&buffer, &calls, ord](DocId doc, Score score) {
      ++calls;
      buffer.push(score, {ord, doc});
      return buffer.threshold().value_or(kLowestScore);
    };
    const float threshold = buffer.threshold().value_or(kLowestScore);
    auto scorers = scorers_of(c.segments[ord], c.weights);
    if (pruned) {
      block_wand(std::move(scorers), threshold, callback);
    } else {
      Union<TermScorer, SummingCombiner> all(std::move(scorers));
      weight_loops::for_each_pruning(all, threshold, callback);
    }
  }
  return std::move(buffer).into_sorted();
}

TEST(BlockWandUnion, TopKEqualsTheExhaustiveLoopScoresIncluded) {
  std::mt19937 rng(2201);
  for (int round = 0; round < 40; ++round) {
    const Case c = random_case(rng);
    for (std::size_t k : {std::size_t{1}, std::size_t{5}, std::size_t{10}, std::size_t{100}}) {
      std::size_t pruned_calls = 0, plain_calls = 0;
      const auto x = top_k(c, k, true, pruned_calls);
      const auto y = top_k(c, k, false, plain_calls);
      ASSERT_EQ(x.size(), y.size()) << "round " << round << " k " << k;
      for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(x[i].key, y[i].key) << "round " << round << " k " << k << " rank " << i;
        ASSERT_EQ(x[i].doc, y[i].doc) << "round " << round << " k " << k << " rank " << i;
      }
      EXPECT_LE(pruned_calls, plain_calls);
    }
  }
}

// With the lowest threshold kept, every document of the union is passed
// once, in order, with the union's score.
TEST(BlockWandUnion, LowestThresholdPassesTheWholeUnion) {
  std::mt19937 rng(2202);
  for (int round = 0; round < 10; ++round) {
    const Case c = random_case(rng);
    for (const TermsSegment& s : c.segments) {
      std::vector<std::pair<DocId, Score>> got, want;
      block_wand(scorers_of(s, c.weights), kLowestScore, [&](DocId doc, Score score) {
        got.emplace_back(doc, score);
        return kLowestScore;
      });
      Union<TermScorer, SummingCombiner> all(scorers_of(s, c.weights));
      for (DocId d = all.doc(); d != TERMINATED; d = all.advance()) want.emplace_back(d, all.score());
      ASSERT_EQ(got, want) << "round " << round;
    }
  }
}

TEST(BlockWandUnion, Edges) {
  int calls = 0;
  const auto count = [&](DocId, Score score) {
    ++calls;
    return score;
  };
  block_wand({}, kLowestScore, count);
  EXPECT_EQ(calls, 0);

  std::mt19937 rng(2203);
  const TermsSegment s = random_segment(rng, 3, 3000);
  std::vector<Bm25Weight> weights(3, Bm25Weight::for_one_term(300, 9000, 20.0f));
  float max_sum = 0;
  for (const auto& w : weights) max_sum += w.max_score();
  block_wand(scorers_of(s, weights), max_sum, count);
  EXPECT_EQ(calls, 0);

  // A threshold equal to a document's score does not pass it; the best
  // score found as threshold passes nothing more.
  float best = 0;
  block_wand(scorers_of(s, weights), kLowestScore, [&](DocId, Score score) {
    best = std::max(best, score);
    return kLowestScore;
  });
  block_wand(scorers_of(s, weights), best, count);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace sorbix::query
