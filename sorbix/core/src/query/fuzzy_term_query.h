#pragma once
// FuzzyTermQuery: every term of the field within a Levenshtein distance (0
// to 2) of a text, or, as a prefix query, every term that begins with such a
// text. Matches all score the boost. The DFA is built once per weight, from
// the process-wide builder of the distance and transposition setting.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sorbix/query/query.h"
#include "sorbix/schema/term.h"

namespace sorbix::query {

// The longest text (in characters, JSON path included) a fuzzy term query
// builds its DFA for; longer ones are refused.
inline constexpr std::size_t kMaxFuzzyTextCharacters = 1024;

class FuzzyTermQuery final : public Query {
 public:
  FuzzyTermQuery(schema::Term term, std::uint8_t distance, bool transposition_cost_one)
      : term_(std::move(term)), distance_(distance), transposition_cost_one_(transposition_cost_one) {}
  static FuzzyTermQuery new_prefix(schema::Term term, std::uint8_t distance, bool transposition_cost_one) {
    FuzzyTermQuery q(std::move(term), distance, transposition_cost_one);
    q.prefix_ = true;
    return q;
  }

  const schema::Term& term() const noexcept { return term_; }
  std::uint8_t distance() const noexcept { return distance_; }
  bool transposition_cost_one() const noexcept { return transposition_cost_one_; }
  bool prefix() const noexcept { return prefix_; }

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<FuzzyTermQuery>(*this); }
  // FuzzyTermQuery { term: <term>, distance: 1, transposition_cost_one: true, prefix: false }
  std::string debug() const override;
  // InvalidArgument for a distance above 2, a term that is no text (or a
  // JSON term whose value is no text), text that is not UTF-8 and text
  // longer than kMaxFuzzyTextCharacters.
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;

 private:
  schema::Term term_;
  std::uint8_t distance_;
  bool transposition_cost_one_;
  bool prefix_ = false;
};

}  // namespace sorbix::query
