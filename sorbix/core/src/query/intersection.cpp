/*
 * Builds the scorer for a list of Must clauses, sorting and aligning them first as the
 * Intersection constructor requires.
 */
#include "query/intersection.h"

#include "sorbix/query/term_scorer.h"

namespace sorbix::query {

std::unique_ptr<Scorer> intersection_of_scorers(std::vector<std::unique_ptr<Scorer>> scorers) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers.front());
  sort_by_size_hint(scorers);
  // Members {2, 5, 9} and {5, 7} both end on 5 here, so the result already stands on its first
  // match.
  if (align_on_first_common_doc(scorers) == TERMINATED) return std::make_unique<EmptyScorer>();
  std::vector<std::unique_ptr<Scorer>> others;
  // At least two scorers remain at this point, so the subtraction cannot wrap.
  others.reserve(scorers.size() - 2);
  for (std::size_t i = 2; i < scorers.size(); ++i) others.push_back(std::move(scorers[i]));
  if (scorers[0]->is_term_scorer() && scorers[1]->is_term_scorer()) {
    auto left = into_term_scorer(scorers[0]);
    auto right = into_term_scorer(scorers[1]);
    return std::make_unique<Intersection<TermScorer, Scorer>>(std::move(left), std::move(right), std::move(others));
  }
  return std::make_unique<Intersection<Scorer, Scorer>>(std::move(scorers[0]), std::move(scorers[1]),
                                                         std::move(others));
}

}  // namespace sorbix::query
