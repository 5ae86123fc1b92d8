/*
 * Computes BM25 weights for one or several terms of a field: the idf times K1 + 1, kept beside a
 * table of 256 length norms. The factories gather the statistics, derive the idf and its
 * explanation and pass them to the constructor, which fills the table from the average field
 * length. After that a fieldnorm id and a term frequency are enough, and explain() rebuilds the
 * factors of a score from the same state.
 */
#include "sorbix/query/bm25.h"

#include <cmath>

#include <fmt/format.h>

#include "sorbix/common/assert.h"
#include "sorbix/common/try.h"
#include "sorbix/fieldnorm/fieldnorm_code.h"

namespace sorbix::query {
namespace {

// cache[id] = ((dl(id) * B) / avgdl + (1 - B)) * K1, evaluated in f32 in
// that order. An average of 0 gives infinite or NaN entries; no check is
// made, as an index without tokens has nothing to score.
std::array<float, 256> compute_cache(float average_fieldnorm) {
  std::array<float, 256> cache{};
  for (unsigned id = 0; id < 256; ++id) {
    const auto dl = static_cast<float>(fieldnorm::id_to_fieldnorm(static_cast<std::uint8_t>(id)));
    // For a field of average length, scaled is B and the entry comes to K1 up to rounding; a
    // length of 0 leaves K1 * (1 - B).
    const float scaled = (dl * B) / average_fieldnorm;
    const float norm = scaled + (1.0f - B);
    cache[id] = norm * K1;
  }
  return cache;
}

}  // namespace

// The 1 inside the logarithm keeps the idf of very common terms from going negative: with N = n =
// 10 the ratio is 0.5 / 10.5 = 0.048 and the idf about 0.047, against 1.99 for n = 1.
float bm25_idf(std::uint64_t doc_freq, std::uint64_t total_num_docs) {
  SORBIX_ASSERT(total_num_docs >= doc_freq, fmt::format("{} >= {}", total_num_docs, doc_freq));
  // The difference is taken in unsigned integers, hence the check above: a doc_freq past the total
  // would wrap to a huge count.
  const float numerator = static_cast<float>(total_num_docs - doc_freq) + 0.5f;
  const float denominator = static_cast<float>(doc_freq) + 0.5f;
  const float ratio = numerator / denominator;
  return std::log(1.0f + ratio);
}

Bm25Weight::Bm25Weight(std::shared_ptr<const Explanation> idf_explanation, float weight, float average_fieldnorm)
    : idf_explanation_(std::move(idf_explanation)),
      weight_(weight),
      cache_(compute_cache(average_fieldnorm)),
      average_fieldnorm_(average_fieldnorm) {}

Bm25Weight Bm25Weight::for_one_term(std::uint64_t doc_freq, std::uint64_t total_num_docs, float average_fieldnorm) {
  const float idf = bm25_idf(doc_freq, total_num_docs);
  auto explanation = std::make_shared<Explanation>("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", idf);
  explanation->add_const("n, number of docs containing this term", static_cast<float>(doc_freq));
  explanation->add_const("N, total number of docs", static_cast<float>(total_num_docs));
  return Bm25Weight(std::move(explanation), K1_PLUS_ONE * idf, average_fieldnorm);
}

Result<Bm25Weight> Bm25Weight::for_terms(const Bm25StatisticsProvider& statistics,
                                         std::span<const schema::Term> terms) {
  SORBIX_ASSERT(!terms.empty(), "Bm25 requires at least one term");
  const schema::Field field = terms.front().field();
  for (const auto& term : terms) {
    SORBIX_ASSERT(term.field() == field, "All terms must belong to the same field.");
  }
  SORBIX_ASSIGN_OR_RETURN(auto&& total_num_tokens, statistics.total_num_tokens(field));
  SORBIX_ASSIGN_OR_RETURN(auto&& total_num_docs, statistics.total_num_docs());
  const float average_fieldnorm = static_cast<float>(total_num_tokens) / static_cast<float>(total_num_docs);

  // A single term takes the other factory, whose explanation also lists n and N; the sum below has
  // no single n to show.
  if (terms.size() == 1) {
    SORBIX_ASSIGN_OR_RETURN(auto&& doc_freq, statistics.doc_freq(terms.front()));
    return for_one_term(doc_freq, total_num_docs, average_fieldnorm);
  }
  float idf = 0.0f;
  for (const auto& term : terms) {
    SORBIX_ASSIGN_OR_RETURN(auto&& doc_freq, statistics.doc_freq(term));
    // The idfs add up, so a term listed twice counts twice.
    idf += bm25_idf(doc_freq, total_num_docs);
  }
  return Bm25Weight(std::make_shared<Explanation>("idf", idf), K1_PLUS_ONE * idf, average_fieldnorm);
}

Bm25Weight Bm25Weight::constant() {
  return Bm25Weight(std::make_shared<Explanation>("<no score>", 1.0f), K1_PLUS_ONE * 1.0f, 1.0f);
}

// Scales a copy and leaves this weight as it is. The norm table does not depend on the boost, and
// repeated boosts multiply.
Bm25Weight Bm25Weight::boost_by(float boost) const {
  Bm25Weight boosted = *this;
  boosted.weight_ = weight_ * boost;
  return boosted;
}

Explanation Bm25Weight::explain(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
  const auto tf = static_cast<float>(term_freq);
  // A frequency equal to the table entry gives 0.5 and larger ones approach 1, so weight_ caps the
  // score.
  const float norm = tf / (tf + cache_[fieldnorm_id]);
  Explanation tf_explanation("freq / (freq + k1 * (1 - b + b * dl / avgdl))", norm);
  tf_explanation.add_const("freq, occurrences of term within document", tf);
  tf_explanation.add_const("k1, term saturation parameter", K1);
  tf_explanation.add_const("b, length normalization parameter", B);
  tf_explanation.add_const("dl, length of field",
                           static_cast<float>(fieldnorm::id_to_fieldnorm(fieldnorm_id)));
  tf_explanation.add_const("avgdl, average length of field", average_fieldnorm_);

  Explanation explanation("TermQuery, product of...", weight_ * norm);
  explanation.add_const("(K1+1)", K1_PLUS_ONE);
  if (idf_explanation_) explanation.add_detail(*idf_explanation_);
  explanation.add_detail(std::move(tf_explanation));
  return explanation;
}

}  // namespace sorbix::query
