// The combining scorers against a simple model: random doc-id sets with
// scores, combined by union, intersection, exclusion and must-should, must
// give the documents and summed scores a set computation gives, whatever the
// mix of advance and seek.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "query/intersection.h"
#include "query/union_scorer.h"

namespace sorbix::query {
namespace {

// A scorer over a fixed list of (doc, score).
class VecScorer final : public Scorer {
 public:
  // The list must be in ascending doc order without duplicates, since the walk simply follows it.
  // seek is not overridden and comes from the base class.
  explicit VecScorer(std::vector<std::pair<DocId, Score>> docs) : docs_(std::move(docs)) {}
  DocId advance() override {
    // The position stops one past the last entry, so further calls keep returning TERMINATED.
    if (pos_ < docs_.size()) ++pos_;
    return doc();
  }
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_].first : TERMINATED; }
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }
  // Valid only while doc() is a real document; at the end pos_ would index past the list.
  Score score() override { return docs_[pos_].second; }

 private:
  std::vector<std::pair<DocId, Score>> docs_;
  std::size_t pos_ = 0;
};

using Model = std::map<DocId, Score>;

Model random_set(std::mt19937& rng, DocId max_doc, double density) {
  Model out;
  std::bernoulli_distribution keep(density);
  std::uniform_int_distribution<int> score(1, 8);
  for (DocId d = 0; d < max_doc; ++d) {
    // Scores are multiples of 0.25 from 0.25 to 2, and at most four sets are summed, so sums stay
    // at or below 8 and are exact in whatever order a scorer adds them.
    if (keep(rng)) out[d] = static_cast<Score>(score(rng)) * 0.25f;  // exact in f32
  }
  return out;
}

std::unique_ptr<Scorer> scorer_of(const Model& m) {
  // std::map iterates by ascending key without duplicates, which is the order VecScorer needs.
  return std::make_unique<VecScorer>(std::vector<std::pair<DocId, Score>>(m.begin(), m.end()));
}

// Walks the scorer with a seeded mix of advance and seek, checking each stop
// against the model.
void check_walk(Scorer& scorer, const Model& expected, std::mt19937& rng, bool scores = true) {
  std::bernoulli_distribution use_seek(0.3);
  std::uniform_int_distribution<DocId> jump(1, 9000);
  auto it = expected.begin();
  DocId doc = scorer.doc();
  for (;;) {
    // The end is tested before the iterator is dereferenced. A failing ASSERT leaves just this
    // function, so the calling test goes on to its next scorer.
    if (it == expected.end()) {
      ASSERT_EQ(doc, TERMINATED);
      return;
    }
    ASSERT_EQ(doc, it->first);
    if (scores) {
      ASSERT_FLOAT_EQ(scorer.score(), it->second) << "doc " << doc;
    }
    if (use_seek(rng)) {
      // The jump is at least 1, so a seek here moves forward. Capping at TERMINATED keeps the
      // target a legal seek argument.
      const DocId target = std::min<DocId>(doc + jump(rng), TERMINATED);
      doc = scorer.seek(target);
      // A seek lands on the first document at or after the target, which is what lower_bound
      // returns. If the target itself is in the set, it must not be skipped.
      it = expected.lower_bound(target);
    } else {
      doc = scorer.advance();
      ++it;
    }
  }
}

TEST(CombiningScorers, MatchTheSetModelOverRandomInputs) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const DocId max_doc = std::uniform_int_distribution<DocId>(1, 20000)(rng);
    const int n = std::uniform_int_distribution<int>(2, 4)(rng);
    std::vector<Model> sets;
    // Densities from 0.0005 to 0.3 mix almost empty sets with crowded ones, so gaps between
    // matches vary from one document to thousands.
    for (int i = 0; i < n; ++i) sets.push_back(random_set(rng, max_doc, std::uniform_real_distribution<>(0.0005, 0.3)(rng)));

    Model unite, intersect = sets[0];
    for (const Model& m : sets) {
      // operator[] starts a new document at 0, so a document held by several sets ends with the
      // sum of their scores.
      for (auto [d, s] : m) unite[d] += s;
    }
    for (std::size_t i = 1; i < sets.size(); ++i) {
      // Narrows the running result by one set at a time. A document survives if set i holds it
      // too, and its score grows by that set's score, as the summing intersection does.
      Model next;
      for (auto [d, s] : intersect) {
        if (auto f = sets[i].find(d); f != sets[i].end()) next[d] = s + f->second;
      }
      intersect = next;
    }
    // Exclusion of sets[1] from sets[0]; must-should with sets[0] required.
    Model exclude, must_should;
    for (auto [d, s] : sets[0]) {
      if (!sets[1].contains(d)) exclude[d] = s;
      auto f = sets[1].find(d);
      // A document of the required set is kept either way; the optional set can add to its score
      // but not remove it or bring in new documents.
      must_should[d] = s + (f != sets[1].end() ? f->second : 0.0f);
    }

    std::vector<std::unique_ptr<Scorer>> parts;
    for (const Model& m : sets) parts.push_back(scorer_of(m));
    Union<Scorer, SummingCombiner> summed(std::move(parts));
    check_walk(summed, unite, rng);

    // parts was moved from, which leaves its contents unspecified. Clearing it gives a known empty
    // vector before fresh scorers go in; the earlier ones now belong to the union and have been
    // walked to the end.
    parts.clear();
    for (const Model& m : sets) parts.push_back(scorer_of(m));
    Union<Scorer, NoScoreCombiner> plain(std::move(parts));
    Model ones = unite;
    for (auto& [d, s] : ones) s = 1.0f;
    check_walk(plain, ones, rng);

    parts.clear();
    for (const Model& m : sets) parts.push_back(scorer_of(m));
    auto both = intersection_of_scorers(std::move(parts));
    check_walk(*both, intersect, rng);

    ExclusionScorer<Scorer, Scorer> excluded(scorer_of(sets[0]), scorer_of(sets[1]));
    check_walk(excluded, exclude, rng);

    MustShouldScorer<SummingCombiner> ms(scorer_of(sets[0]), scorer_of(sets[1]));
    check_walk(ms, must_should, rng);
  }
}

TEST(Union, CountsAndEdges) {
  auto make = [](std::vector<Model> sets) {
    std::vector<std::unique_ptr<Scorer>> parts;
    for (const Model& m : sets) parts.push_back(scorer_of(m));
    return Union<Scorer, SummingCombiner>(std::move(parts));
  };
  auto u = make({{{1, 1}, {2, 1}, {3, 1}}, {{3, 1}, {4, 1}}});
  EXPECT_EQ(u.doc(), 1u);
  // Document 3 is in both sets but counts once. Counting also uses up the union, so the next
  // advance finds nothing.
  EXPECT_EQ(u.count_including_deleted(), 4u);
  EXPECT_EQ(u.advance(), TERMINATED);

  auto empty = make({{}, {}});
  EXPECT_EQ(empty.doc(), TERMINATED);
  EXPECT_EQ(empty.size_hint(), 0u);
  EXPECT_EQ(empty.count_including_deleted(), 0u);

  auto far = make({{{0, 1}}, {{10000, 2}}});
  EXPECT_EQ(far.doc(), 0u);
  EXPECT_EQ(far.advance(), 10000u);
  // The score must come from the second set alone. A value of 3 would mean that the score of
  // document 0 was carried across the gap.
  EXPECT_FLOAT_EQ(far.score(), 2.0f);
  EXPECT_EQ(far.seek(5), 10000u);  // at or below the current document: no move
  EXPECT_EQ(far.advance(), TERMINATED);
}

TEST(Intersection, LeapfrogAndEmptyMembers) {
  std::vector<std::unique_ptr<Scorer>> parts;
  parts.push_back(scorer_of({{1, 1}, {5, 1}, {9, 1}}));
  parts.push_back(scorer_of({{2, 1}, {5, 1}, {9, 1}, {12, 1}}));
  parts.push_back(scorer_of({{5, 1}, {12, 1}}));
  auto s = intersection_of_scorers(std::move(parts));
  // 5 is the one id in all three lists: 9 is missing from the third and 12 from the first. The
  // intersection must stand on it right after construction.
  EXPECT_EQ(s->doc(), 5u);
  EXPECT_FLOAT_EQ(s->score(), 3.0f);
  EXPECT_EQ(s->advance(), TERMINATED);

  parts.clear();
  parts.push_back(scorer_of({{1, 1}}));
  // A member without documents empties the whole intersection, although the other one has a match.
  parts.push_back(std::make_unique<EmptyScorer>());
  EXPECT_EQ(intersection_of_scorers(std::move(parts))->doc(), TERMINATED);
}

TEST(ExclusionAndMustShould, Edges) {
  ExclusionScorer<Scorer, Scorer> all_excluded(scorer_of({{1, 1}, {2, 1}}), scorer_of({{1, 1}, {2, 1}, {3, 1}}));
  EXPECT_EQ(all_excluded.doc(), TERMINATED);
  // Excluded documents at the front must be skipped during construction, because doc() is read
  // before any advance.
  ExclusionScorer<Scorer, Scorer> leading(scorer_of({{1, 1}, {2, 1}, {7, 1}}), scorer_of({{1, 1}, {2, 1}}));
  EXPECT_EQ(leading.doc(), 7u);

  // The optional scorer already stands on 4, past the required document 3, so it adds nothing. The
  // score is read twice to check that a second call on the same document does not add anything
  // again.
  MustShouldScorer<SummingCombiner> ms(scorer_of({{3, 1.5f}}), scorer_of({{4, 2}}));
  EXPECT_FLOAT_EQ(ms.score(), 1.5f);
  EXPECT_FLOAT_EQ(ms.score(), 1.5f);
}

}  // namespace
}  // namespace sorbix::query
