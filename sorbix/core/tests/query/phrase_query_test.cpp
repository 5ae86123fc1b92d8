// Phrase matching against a brute-force position checker over random
// documents of a small vocabulary: exact phrases of two and three terms
// (repeated terms included) and two-term phrases with slop, in existence and
// in counting mode.

#include <gtest/gtest.h>

#include <random>

#include "../indexer/segment_fixture.h"
#include "query/phrase_query.h"
#include "sorbix/query/enable_scoring.h"

namespace sorbix::query {
namespace {

using indexer::testing::TestIndex;
using indexer::testing::open_reader;

// Corpus documents and phrases hold indexes into this table, so {2, 3, 0} reads "c x a". The word
// distribution in SetUp must stay within these four entries.
constexpr const char* kWords[] = {"a", "b", "c", "x"};

struct Corpus {
  // Entry d has to be DocId d, because the tests compare scorer results with these positions
  // directly.
  std::vector<std::vector<int>> docs;  // word indexes per document
};

// The number of phrase occurrences of `phrase` in `doc`: exact (start
// positions where every term lines up) or, for two terms with slop, the
// greedy pairing the scorer counts.
std::uint32_t exact_count(const std::vector<int>& doc, const std::vector<int>& phrase) {
  std::uint32_t count = 0;
  // Adding on the left avoids the unsigned wrap that doc.size() - phrase.size() would give for a
  // short document: two words against three terms test 0 + 3 <= 2 and count nothing. Starts may
  // overlap, so "a a a" holds the phrase {0, 0} twice.
  for (std::size_t p = 0; p + phrase.size() <= doc.size(); ++p) {
    bool all = true;
    for (std::size_t k = 0; k < phrase.size() && all; ++k) all = doc[p + k] == phrase[k];
    count += all ? 1 : 0;
  }
  return count;
}

// Accepts the first pair of positions at most slop away from adjacency, in either direction. For a
// then b, "a x b" gives 0 + 1 - 2 = -1 and needs slop 1, while "b a" gives 1 + 1 - 0 = 2 and needs
// slop 2. If a equals b, one position may serve as both with d = 1, so a single occurrence passes
// from slop 1 on.
bool within_slop(const std::vector<int>& doc, int a, int b, std::uint32_t slop) {
  // Position of a plus one (its place in the phrase) against position of b.
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (doc[i] != a) continue;
    for (std::size_t j = 0; j < doc.size(); ++j) {
      if (doc[j] != b) continue;
      const long d = static_cast<long>(i) + 1 - static_cast<long>(j);
      if (std::labs(d) <= static_cast<long>(slop)) return true;
    }
  }
  return false;
}

class PhraseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    schema::SchemaBuilder builder;
    field_ = builder.add_text_field("body", indexer::testing::text_options(schema::IndexRecordOption::WithFreqsAndPositions, false));
    index_.emplace(std::move(builder).build());
    std::mt19937 rng(11);
    // Both bounds are inclusive: word indexes run from 0 to 3, and a document has 1 to 24 words,
    // hence no empty one.
    std::uniform_int_distribution<int> word(0, 3), length(1, 24);
    std::vector<schema::Document> docs;
    for (int d = 0; d < 300; ++d) {
      std::vector<int> words(static_cast<std::size_t>(length(rng)));
      std::string text;
      for (int& w : words) {
        w = word(rng);
        text += kWords[w];
        text += ' ';
      }
      corpus_.docs.push_back(words);
      schema::Document doc;
      doc.add_text(field_, text);
      docs.push_back(std::move(doc));
    }
    written_.emplace(index_->write(docs));
    reader_.emplace(open_reader(written_->segment));
  }

  std::vector<std::pair<std::uint32_t, schema::Term>> terms_of(const std::vector<int>& phrase) const {
    std::vector<std::pair<std::uint32_t, schema::Term>> out;
    for (std::size_t k = 0; k < phrase.size(); ++k) {
      // k is the term's place in the phrase. A repeated word gets an entry per place: {0, 0} gives
      // (0, "a") and (1, "a").
      out.emplace_back(static_cast<std::uint32_t>(k), schema::Term::from_field_text(field_, kWords[phrase[k]]));
    }
    return out;
  }

  schema::Field field_{0};
  Corpus corpus_;
  // SetUp fills these three in order, as each needs the one before. Destruction runs in reverse,
  // so the reader goes before the segment it was opened from.
  std::optional<TestIndex> index_;
  std::optional<TestIndex::Written> written_;
  std::optional<index::SegmentReader> reader_;
};

TEST_F(PhraseFixture, ExistenceModeMatchesTheBruteForceChecker) {
  std::vector<std::vector<int>> phrases = {{0, 1}, {1, 0}, {0, 0}, {2, 3, 0}, {0, 0, 1}, {1, 1, 1}};
  for (const auto& phrase : phrases) {
    for (std::uint32_t slop : {0u, 1u, 2u}) {
      if (slop > 0 && phrase.size() != 2) continue;
      SCOPED_TRACE(::testing::Message() << "phrase size " << phrase.size() << " first " << phrase[0] << " slop " << slop);
      PhraseWeight weight(terms_of(phrase), std::nullopt, slop);
      auto scorer = weight.scorer(*reader_, 1.0f);
      ASSERT_TRUE(scorer.has_value());
      std::vector<DocId> got;
      // A new scorer already stands on its first match, so doc() is read before the first
      // advance().
      for (DocId d = (*scorer)->doc(); d != TERMINATED; d = (*scorer)->advance()) got.push_back(d);
      std::vector<DocId> want;
      for (DocId d = 0; d < corpus_.docs.size(); ++d) {
        const bool hit = slop == 0 ? exact_count(corpus_.docs[d], phrase) > 0
                                   : within_slop(corpus_.docs[d], phrase[0], phrase[1], slop);
        if (hit) want.push_back(d);
      }
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(PhraseFixture, CountingModeCountsExactOccurrences) {
  for (const auto& phrase : std::vector<std::vector<int>>{{0, 1}, {0, 0}, {2, 3, 0}}) {
    // A Bm25Weight takes the place of the nullopt used in the existence test. Counts are compared
    // here and scores are not, so the figures passed in are not checked.
    PhraseWeight weight(terms_of(phrase), Bm25Weight::for_one_term(10, 300, 8.0f), 0);
    auto scorer = weight.phrase_scorer(*reader_, 1.0f);
    ASSERT_TRUE(scorer.has_value() && *scorer);
    PhraseScorer& s = **scorer;
    for (DocId d = 0; d < corpus_.docs.size(); ++d) {
      const std::uint32_t want = exact_count(corpus_.docs[d], phrase);
      if (want == 0) continue;
      // Targets rise with d and each one holds the phrase, so seek must land on d itself. False
      // matches are left to the existence test, which compares whole lists.
      ASSERT_EQ(s.seek(d), d);
      EXPECT_EQ(s.phrase_count(), want) << "doc " << d;
    }
  }
}

TEST_F(PhraseFixture, AbsentTermGivesAnEmptyScorerAndFieldsWithoutPositionsAreRefused) {
  std::vector<std::pair<std::uint32_t, schema::Term>> terms = {
      {0, schema::Term::from_field_text(field_, "a")}, {1, schema::Term::from_field_text(field_, "zzz")}};
  PhraseWeight weight(terms, std::nullopt, 0);
  auto scorer = weight.scorer(*reader_, 1.0f);
  ASSERT_TRUE(scorer.has_value());
  // No document holds "zzz". That is a normal result, a scorer already at its end, and not an
  // error.
  EXPECT_EQ((*scorer)->doc(), TERMINATED);

  schema::SchemaBuilder builder;
  auto basic = builder.add_text_field("t", indexer::testing::text_options(schema::IndexRecordOption::Basic, false));
  const schema::Schema no_positions = std::move(builder).build();
  PhraseQuery query = PhraseQuery::from_terms({schema::Term::from_field_text(basic, "a"), schema::Term::from_field_text(basic, "b")});
  // A schema alone is enough for the refusal: weight() reports it before any segment is involved.
  auto refused = query.weight(EnableScoring::disabled_from_schema(no_positions));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Schema error: 'Applied phrase query on field \"t\", which does not have positions indexed'");
}

}  // namespace
}  // namespace sorbix::query
