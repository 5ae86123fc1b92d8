// BM25 against a small re-computation written here in plain f32 steps, and
// against the textbook formula in double precision.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "sorbix/query/bm25.h"

namespace sorbix::query {
namespace {

// The field length of a field-norm id, written out from the table's rule:
// 0..40 as they are, then groups of eight ids, the step doubling from 2.
std::uint32_t oracle_length(unsigned id) {
  if (id <= 40) return id;
  std::uint64_t length = 40;
  std::uint64_t step = 2;
  for (unsigned i = 41; i <= id; ++i) {
    length += step;
    // The step doubles only after the eighth id of a group has been added. Ids 41 to 48 therefore
    // add 2 each (41 gives 42, 48 gives 56), and 49 is the first to add 4, giving 60.
    if ((i - 40) % 8 == 0) step *= 2;
  }
  return static_cast<std::uint32_t>(length);
}

// Needs n <= total, because the subtraction is unsigned and would wrap. The steps stay separate
// and in f32 because the tests compare for exact equality, and another grouping or a double would
// round differently. The two 0.5 terms keep the quotient finite and above 0 even for n = 0 or n =
// total.
float oracle_idf(std::uint64_t n, std::uint64_t total) {
  float x = static_cast<float>(total - n);
  x = x + 0.5f;
  float y = static_cast<float>(n);
  y = y + 0.5f;
  float q = x / y;
  q = 1.0f + q;
  return logf(q);
}

// Builds the length norm 1.2 * (0.25 + 0.75 * dl / avgdl), then tf / (norm + tf), and applies the
// weight last. With dl 20, avgdl 20 and tf 3 the norm is 1.2, and 3 / 4.2 gives about 0.714 of the
// weight. The order of the operations is part of the expected value, since f32 rounding depends on
// it.
float oracle_score(float idf, float avgdl, unsigned id, std::uint32_t tf) {
  float d = static_cast<float>(oracle_length(id));
  float c = d * 0.75f;
  c = c / avgdl;
  c = c + 0.25f;
  c = c * 1.2f;
  const float weight = 2.2f * idf;
  const float f = static_cast<float>(tf);
  float s = c + f;
  s = f / s;
  return s * weight;
}

TEST(Bm25, FieldNormLengthsOfTheTable) {
  EXPECT_EQ(oracle_length(255), 2'013'265'944u);
  // The integer needs more than f32's 24 bits of precision. Floats of this size are 128 apart, so
  // 2013265944 becomes 2013265920, and the constant has to equal that rounded value.
  EXPECT_EQ(static_cast<float>(oracle_length(255)), MAX_TERM_FREQ_F32);
}

TEST(Bm25, IdfEdgeValues) {
  // With no document holding the term the argument is 1 + 10.5 / 0.5 = 22. At the other end, n =
  // total, it is still above 1, so the logarithm stays positive.
  EXPECT_EQ(bm25_idf(0, 10), logf(22.0f));
  EXPECT_EQ(bm25_idf(10, 10), logf(1.0f + 0.5f / 10.5f));
  // The map is keyed by n, so a pair added with an n already listed would be dropped silently. {0,
  // 0} is the empty collection: 0.5 / 0.5 leads to log 2 rather than a division by zero.
  for (auto [n, total] : std::map<std::uint64_t, std::uint64_t>{{1, 1}, {3, 470'000}, {200'000, 470'000}, {0, 0}}) {
    EXPECT_EQ(bm25_idf(n, total), oracle_idf(n, total)) << n << " of " << total;
  }
}

TEST(Bm25, EveryFieldNormIdAndFrequencyMatchesTheOracleExactly) {
  struct Case {
    std::uint64_t n, total;
    float avgdl;
  };
  for (const Case& c : {Case{1, 10, 3.5f}, Case{57, 470'113, 41.7f}, Case{9, 9, 1.0f}, Case{300, 1000, 1000.0f}}) {
    const auto weight = Bm25Weight::for_one_term(c.n, c.total, c.avgdl);
    const float idf = oracle_idf(c.n, c.total);
    EXPECT_EQ(weight.weight(), 2.2f * idf);
    // The counter is wider than the id it is narrowed to at the call. A std::uint8_t counter would
    // wrap from 255 to 0 and the loop would not end.
    for (unsigned id = 0; id < 256; ++id) {
      for (std::uint32_t tf : {1u, 2u, 3u, 17u, 255u, 100'000u}) {
        ASSERT_EQ(weight.score(static_cast<std::uint8_t>(id), tf), oracle_score(idf, c.avgdl, id, tf))
            << "id " << id << " tf " << tf;
      }
    }
    // The textbook formula in double agrees to f32 precision.
    const double didf = std::log(1.0 + (double(c.total - c.n) + 0.5) / (double(c.n) + 0.5));
    // Id 30 lies in the range where ids are their own lengths, so dl is 30. The tolerance below
    // scales with the expected score, which keeps the check equally strict for small and large idf
    // values.
    const double dl = oracle_length(30);
    const double expected = didf * 2.2 * 4.0 / (4.0 + 1.2 * (0.25 + 0.75 * dl / c.avgdl));
    EXPECT_NEAR(weight.score(30, 4), expected, expected * 1e-5);
  }
}

TEST(Bm25, LengthEqualToTheAverage) {
  // dl(20) = 20 = avgdl: the norm is exactly K1.
  const auto weight = Bm25Weight::for_one_term(4, 100, 20.0f);
  // The cache is indexed by field-norm id. 20 * 0.75 / 20 + 0.25 comes to exactly 1 in f32, so
  // comparing with 1.2f needs no tolerance.
  EXPECT_EQ(weight.cache()[20], 1.2f);
  EXPECT_EQ(weight.score(20, 3), (3.0f / (1.2f + 3.0f)) * (2.2f * bm25_idf(4, 100)));
}

TEST(Bm25, MaxScoreBoundsEveryDocument) {
  for (float avgdl : {0.3f, 1.0f, 7.0f, 5000.0f}) {
    const auto weight = Bm25Weight::for_one_term(5, 50, avgdl);
    for (unsigned id = 0; id < 256; ++id) {
      // 4'000'000'000 still fits 32 bits and is so large that adding a short field's norm vanishes
      // in f32 rounding. The ratio tf / (norm + tf) then becomes 1 and the score reaches the full
      // weight, so the bound has to allow equality.
      for (std::uint32_t tf : {1u, 41u, 1000u, 4'000'000'000u}) {
        ASSERT_LE(weight.score(static_cast<std::uint8_t>(id), tf), weight.max_score()) << avgdl << " " << id;
      }
    }
  }
}

TEST(Bm25, ConstantWeightScoresOneAtFieldNormIdOne) {
  const auto weight = Bm25Weight::constant();
  EXPECT_EQ(weight.weight(), 2.2f);
  // With a norm of 1.2 and one occurrence, 1 / (1.2 + 1) * 2.2 is 1, which makes id 1 with tf 1
  // the neutral score.
  EXPECT_EQ(weight.score(1, 1), 1.0f);
  ASSERT_NE(weight.idf_explanation(), nullptr);
  EXPECT_EQ(weight.idf_explanation()->description(), "<no score>");
}

TEST(Bm25, BoostMultipliesTheWeightOnly) {
  const auto weight = Bm25Weight::for_one_term(3, 30, 4.0f);
  const auto boosted = weight.boost_by(2.5f);
  EXPECT_EQ(boosted.weight(), weight.weight() * 2.5f);
  // The cached norms depend on the field length and the average length, not on the idf, so a boost
  // has to leave them equal.
  EXPECT_EQ(boosted.cache(), weight.cache());
  EXPECT_EQ(boosted.average_fieldnorm(), 4.0f);
}

struct FakeStatistics final : Bm25StatisticsProvider {
  std::uint64_t tokens = 0, docs = 0;
  std::map<std::string, std::uint64_t> freqs;
  bool fail_docs = false;
  Result<std::uint64_t> total_num_tokens(schema::Field) const override { return tokens; }
  Result<std::uint64_t> total_num_docs() const override {
    if (fail_docs) return std::unexpected(SorbixError::internal_error("no count"));
    return docs;
  }
  Result<std::uint64_t> doc_freq(const schema::Term& term) const override {
    // The optional string is dereferenced without a check, so this provider takes text terms. A
    // term missing from freqs counts as 0 documents instead of an error.
    auto it = freqs.find(std::string(*term.as_str()));
    return it == freqs.end() ? 0 : it->second;
  }
};

TEST(Bm25, ForTermsReadsTheStatistics) {
  FakeStatistics stats;
  stats.tokens = 1000;
  stats.docs = 300;
  stats.freqs = {{"alpha", 12}, {"beta", 40}};
  const schema::Field field(2);
  const auto alpha = schema::Term::from_field_text(field, "alpha");
  const auto beta = schema::Term::from_field_text(field, "beta");

  auto one = Bm25Weight::for_terms(stats, std::span(&alpha, 1));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->average_fieldnorm(), 1000.0f / 300.0f);
  EXPECT_EQ(one->weight(), 2.2f * oracle_idf(12, 300));
  ASSERT_NE(one->idf_explanation(), nullptr);
  const Explanation& idf = *one->idf_explanation();
  EXPECT_EQ(idf.description(), "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
  ASSERT_TRUE(idf.details().has_value());
  ASSERT_EQ(idf.details()->size(), 2u);
  EXPECT_EQ((*idf.details())[0].description(), "n, number of docs containing this term");
  EXPECT_EQ((*idf.details())[0].value(), 12.0f);
  EXPECT_EQ((*idf.details())[1].description(), "N, total number of docs");

  const std::vector<schema::Term> both{alpha, beta};
  auto phrase = Bm25Weight::for_terms(stats, both);
  ASSERT_TRUE(phrase.has_value());
  // The idf values are added left to right in f32, in the order of the terms in the span, because
  // the weight is compared exactly. A phrase has no single n to report, so its explanation carries
  // no details.
  const float sum = 0.0f + oracle_idf(12, 300) + oracle_idf(40, 300);
  EXPECT_EQ(phrase->weight(), 2.2f * sum);
  EXPECT_EQ(phrase->idf_explanation()->description(), "idf");
  EXPECT_FALSE(phrase->idf_explanation()->details().has_value());

  // The flag makes total_num_docs return an error. for_terms has to hand that error on with its
  // kind unchanged instead of building a weight from a missing count.
  stats.fail_docs = true;
  auto failed = Bm25Weight::for_terms(stats, std::span(&alpha, 1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), SorbixErrorKind::InternalError);
}

TEST(Bm25, ExplanationMatchesTheScore) {
  const auto weight = Bm25Weight::for_one_term(7, 70, 10.0f);
  const Explanation e = weight.explain(12, 3);
  EXPECT_EQ(e.value(), weight.score(12, 3));
  EXPECT_EQ(e.description(), "TermQuery, product of...");
  ASSERT_TRUE(e.details().has_value());
  ASSERT_EQ(e.details()->size(), 3u);
  EXPECT_EQ((*e.details())[0].description(), "(K1+1)");
  EXPECT_EQ((*e.details())[0].value(), 2.2f);
  EXPECT_EQ((*e.details())[1].description(), "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
  const Explanation& tf = (*e.details())[2];
  EXPECT_EQ(tf.description(), "freq / (freq + k1 * (1 - b + b * dl / avgdl))");
  ASSERT_EQ(tf.details()->size(), 5u);
  const char* names[] = {"freq, occurrences of term within document", "k1, term saturation parameter",
                         "b, length normalization parameter", "dl, length of field",
                         "avgdl, average length of field"};
  // Same order as names. Id 12 decodes to length 12, so dl is reported as a length and not as an
  // id, and 3 and 10 come from the tf and average passed in above.
  const float values[] = {3.0f, 1.2f, 0.75f, 12.0f, 10.0f};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*tf.details())[i].description(), names[i]);
    EXPECT_EQ((*tf.details())[i].value(), values[i]);
  }
}

}  // namespace
}  // namespace sorbix::query
