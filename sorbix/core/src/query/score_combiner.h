#pragma once
// Score combiners: small values that accumulate the score of one document
// from the sub-scorers that contain it. Both are plain types so the combining
// scorers that take them as template arguments call them directly.

#include "sorbix/query/scorer.h"

namespace sorbix::query {

// The sum of the sub-scores, in the order of the update calls.
class SummingCombiner {
 public:
  template <class S>
  void update(S& scorer) {
    score_ += scorer.score();
  }
  void clear() noexcept { score_ = 0.0f; }
  Score score() const noexcept { return score_; }

 private:
  Score score_ = 0.0f;
};

// Scores nothing: every document counts 1.0 and no sub-scorer is asked.
class NoScoreCombiner {
 public:
  template <class S>
  void update(S&) noexcept {}
  void clear() noexcept {}
  Score score() const noexcept { return 1.0f; }
};

}  // namespace sorbix::query
