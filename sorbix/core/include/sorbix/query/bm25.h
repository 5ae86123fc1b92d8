#pragma once
// BM25 scoring of a term (or a phrase, as the sum of its terms' idf) with
// K1 = 1.2 and B = 0.75, all in f32 and in a fixed order of operations so
// that every build gives the same scores bit for bit (the project compiles
// with -ffp-contract=off, so no multiply-add is fused).
//
// Scores come from a 256-entry table indexed by field-norm id, so scoring a
// document costs one load, one add, one division and one multiplication.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "sorbix/common/error.h"
#include "sorbix/query/explanation.h"
#include "sorbix/schema/field.h"
#include "sorbix/schema/term.h"

namespace sorbix::query {

inline constexpr float K1 = 1.2f;
inline constexpr float B = 0.75f;
// K1 + 1, as the f32 nearest to 2.2.
inline constexpr float K1_PLUS_ONE = 2.2f;
// The largest field length a field-norm id stands for, as a term frequency
// (2,013,265,944 converted to f32).
inline constexpr float MAX_TERM_FREQ_F32 = 2013265920.0f;

// Index-wide statistics, deleted documents included.
class Bm25StatisticsProvider {
 public:
  virtual ~Bm25StatisticsProvider() = default;
  // Tokens indexed in the field over all segments.
  virtual Result<std::uint64_t> total_num_tokens(schema::Field field) const = 0;
  virtual Result<std::uint64_t> total_num_docs() const = 0;
  // Documents holding the term over all segments.
  virtual Result<std::uint64_t> doc_freq(const schema::Term& term) const = 0;
};

// idf = ln(1 + (N - n + 0.5) / (n + 0.5)) in f32. Requires N >= n (a broken
// invariant of the caller's statistics stops the program).
float bm25_idf(std::uint64_t doc_freq, std::uint64_t total_num_docs);

class Bm25Weight {
 public:
  // One or more terms of one field (both are invariants of the callers and
  // stop the program when broken); errors of the provider are returned.
  static Result<Bm25Weight> for_terms(const Bm25StatisticsProvider& statistics, std::span<const schema::Term> terms);
  static Bm25Weight for_one_term(std::uint64_t doc_freq, std::uint64_t total_num_docs, float average_fieldnorm);
  // The weight of a query bound with scoring disabled: "<no score>" as idf
  // 1.0 and an average length of 1. With the constant field-norm id 1 every
  // match scores exactly 1.0.
  static Bm25Weight constant();

  // The same weight with every score multiplied by boost.
  Bm25Weight boost_by(float boost) const;

  float score(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const noexcept {
    const auto tf = static_cast<float>(term_freq);
    return (tf / (cache_[fieldnorm_id] + tf)) * weight_;
  }

  // No document of any segment scores above it, whatever its field-norm id
  // and term frequency: the shortest length with the largest frequency.
  float max_score() const noexcept {
    return (MAX_TERM_FREQ_F32 / (cache_[0] + MAX_TERM_FREQ_F32)) * weight_;
  }

  Explanation explain(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const;

  float weight() const noexcept { return weight_; }
  float average_fieldnorm() const noexcept { return average_fieldnorm_; }
  const std::array<float, 256>& cache() const noexcept { return cache_; }
  const Explanation* idf_explanation() const noexcept { return idf_explanation_.get(); }

 private:
  Bm25Weight(std::shared_ptr<const Explanation> idf_explanation, float weight, float average_fieldnorm);

  std::shared_ptr<const Explanation> idf_explanation_;
  float weight_;
  std::array<float, 256> cache_;
  float average_fieldnorm_;
};

}  // namespace sorbix::query
