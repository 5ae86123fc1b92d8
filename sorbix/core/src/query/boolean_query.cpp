/*
 * Turns Must, Should and MustNot clauses into one scorer per segment and runs the collection loops
 * over it. The query makes a weight for each clause; BooleanWeight then opens their scorers,
 * groups them by kind, and intersects, unites and excludes them. A union of term scorers that all
 * read frequencies stays a plain list for as long as possible, because for_each_pruning can hand
 * such a list to block_wand. The other paths turn it into a union scorer through to_scorer.
 */
#include "sorbix/query/boolean_query.h"

#include <array>

#include <fmt/core.h>

#include "query/block_wand.h"
#include "query/intersection.h"
#include "query/union_scorer.h"
#include "sorbix/common/try.h"

namespace sorbix::query {
namespace {

using Combined = std::variant<std::vector<std::unique_ptr<TermScorer>>, std::unique_ptr<Scorer>>;

// The combiner is a template argument of Union, so its kind is settled once here and not for each
// document. A kind other than Summing gives a union without scores.
template <class S>
std::unique_ptr<Scorer> make_union(std::vector<std::unique_ptr<S>> scorers, CombinerKind combiner) {
  if (combiner == CombinerKind::Summing) return std::make_unique<Union<S, SummingCombiner>>(std::move(scorers));
  return std::make_unique<Union<S, NoScoreCombiner>>(std::move(scorers));
}

// Only the list alternative still needs the combiner; a finished scorer had its own built in when
// it was made and passes through unchanged.
std::unique_ptr<Scorer> to_scorer(Combined combined, CombinerKind combiner) {
  if (auto* terms = std::get_if<0>(&combined)) return make_union(std::move(*terms), combiner);
  return std::move(std::get<1>(combined));
}

// Takes at least one scorer and returns a lone one as it is, so a term list from here has two or
// more entries. Mixed kinds, or terms of which some do not read frequencies, become a union at
// once.
Combined union_of_scorers(std::vector<std::unique_ptr<Scorer>> scorers, CombinerKind combiner) {
  SORBIX_ASSERT(!scorers.empty(), "assertion failed: !scorers.is_empty()");
  if (scorers.size() == 1) return std::move(scorers.front());
  const bool all_terms = std::all_of(scorers.begin(), scorers.end(), [](const auto& s) { return s->is_term_scorer(); });
  if (!all_terms) return make_union(std::move(scorers), combiner);
  std::vector<std::unique_ptr<TermScorer>> terms;
  terms.reserve(scorers.size());
  // Every entry was found to be a term scorer above, which this conversion relies on.
  for (auto& scorer : scorers) terms.push_back(into_term_scorer(scorer));
  const bool all_freqs =
      std::all_of(terms.begin(), terms.end(), [](const auto& t) { return t->reads_term_frequencies(); });
  if (all_freqs) return terms;
  return make_union(std::move(terms), combiner);
}

}  // namespace

// Clauses own their queries through unique pointers, so a copy has to clone each subquery.
BooleanQuery::BooleanQuery(const BooleanQuery& other) : Query(other) {
  subqueries_.reserve(other.subqueries_.size());
  for (const auto& [occur, query] : other.subqueries_) subqueries_.emplace_back(occur, query->box_clone());
}

BooleanQuery BooleanQuery::intersection(std::vector<std::unique_ptr<Query>> queries) {
  std::vector<Clause> clauses;
  for (auto& q : queries) clauses.emplace_back(Occur::Must, std::move(q));
  return BooleanQuery(std::move(clauses));
}

BooleanQuery BooleanQuery::union_of(std::vector<std::unique_ptr<Query>> queries) {
  std::vector<Clause> clauses;
  for (auto& q : queries) clauses.emplace_back(Occur::Should, std::move(q));
  return BooleanQuery(std::move(clauses));
}

std::string BooleanQuery::debug() const {
  std::string out = "BooleanQuery { subqueries: [";
  for (std::size_t i = 0; i < subqueries_.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", query_grammar::occur_name(subqueries_[i].first), subqueries_[i].second->debug());
  }
  out += "] }";
  return out;
}

Result<std::unique_ptr<Weight>> BooleanQuery::weight(const EnableScoring& scoring) const {
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> weights;
  weights.reserve(subqueries_.size());
  for (const auto& [occur, query] : subqueries_) {
    SORBIX_ASSIGN_OR_RETURN(auto&& weight, query->weight(scoring));
    weights.emplace_back(occur, std::move(weight));
  }
  // The combiner is Summing even when scoring is off; the flag travels beside it, and scorer() is
  // where the two are reconciled.
  return std::make_unique<BooleanWeight>(std::move(weights), scoring.is_scoring_enabled(), CombinerKind::Summing);
}

void BooleanQuery::query_terms(QueryTermVisitor visitor) const {
  for (const auto& [occur, query] : subqueries_) query->query_terms(visitor);
}

// Must clauses decide the matches when there are any, otherwise the Should clauses do, and MustNot
// clauses only remove documents. The first clause whose scorer fails to open ends the build with
// its error. The result is a term list only when there are Should clauses alone.
Result<Combined> BooleanWeight::build_combined_scorer(const SegmentReader& reader, Score boost, CombinerKind combiner,
                                                     bool scoring) const {
  // Indexed by the numeric value of Occur, so its kinds have to stay within 0 to 2.
  std::array<std::vector<std::unique_ptr<Scorer>>, 3> by_occur;
  for (const auto& [occur, weight] : weights_) {
    SORBIX_ASSIGN_OR_RETURN(auto&& scorer, weight->scorer(reader, boost));
    by_occur[static_cast<std::size_t>(occur)].push_back(std::move(scorer));
  }
  auto& should_list = by_occur[static_cast<std::size_t>(Occur::Should)];
  auto& must_list = by_occur[static_cast<std::size_t>(Occur::Must)];
  auto& must_not_list = by_occur[static_cast<std::size_t>(Occur::MustNot)];

  std::optional<Combined> should;
  if (!should_list.empty()) should = union_of_scorers(std::move(should_list), combiner);
  std::unique_ptr<Scorer> excluded;
  if (!must_not_list.empty()) {
    // The excluded side is only asked for its documents, never for a score, so it is built without
    // scoring.
    excluded = to_scorer(union_of_scorers(std::move(must_not_list), CombinerKind::NoScore), CombinerKind::NoScore);
  }
  std::unique_ptr<Scorer> must;
  if (!must_list.empty()) must = intersection_of_scorers(std::move(must_list));

  Combined positive;
  if (must && should) {
    if (scoring) {
      auto optional = to_scorer(std::move(*should), combiner);
      if (combiner == CombinerKind::Summing) {
        positive = std::unique_ptr<Scorer>(
            std::make_unique<MustShouldScorer<SummingCombiner>>(std::move(must), std::move(optional)));
      } else {
        positive = std::unique_ptr<Scorer>(
            std::make_unique<MustShouldScorer<NoScoreCombiner>>(std::move(must), std::move(optional)));
      }
    } else {
      // With a Must clause present, Should clauses can change scores but not matches: Must {3, 7}
      // with Should {7, 9} gives 3 and 7 either way. Without scoring they are dropped.
      positive = std::move(must);
    }
  } else if (must) {
    positive = std::move(must);
  } else if (should) {
    // May still be a term list, which keeps block_wand possible for the caller.
    positive = std::move(*should);
  } else {
    // Exclusions alone have nothing to remove documents from, so they match nothing.
    return Combined(std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>()));
  }
  if (excluded) {
    // An exclusion ends the list form: block_wand takes nothing but term scorers and could not
    // leave out the excluded documents.
    return Combined(std::unique_ptr<Scorer>(std::make_unique<ExclusionScorer<Scorer, Scorer>>(
        to_scorer(std::move(positive), combiner), std::move(excluded))));
  }
  return positive;
}

Result<std::unique_ptr<Scorer>> BooleanWeight::scorer(const SegmentReader& reader, Score boost) const {
  if (weights_.empty()) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  // A lone clause needs no combining and its own scorer is returned, unless it is a MustNot, which
  // matches nothing by itself.
  if (weights_.size() == 1) {
    if (weights_.front().first == Occur::MustNot) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    return weights_.front().second->scorer(reader, boost);
  }
  const CombinerKind combiner = scoring_enabled_ ? combiner_ : CombinerKind::NoScore;
  SORBIX_ASSIGN_OR_RETURN(auto&& combined, build_combined_scorer(reader, boost, combiner, scoring_enabled_));
  return to_scorer(std::move(combined), combiner);
}

Result<Explanation> BooleanWeight::explain(const SegmentReader& reader, DocId doc) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& s, scorer(reader, 1.0f));
  // A seek lands on the first match at or after doc, so asking for 5 and getting 8 means that 5
  // does not match.
  if ((s)->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  if (!scoring_enabled_) return Explanation("BooleanQuery with no scoring", 1.0f);
  Explanation explanation("BooleanClause. sum of ...", (s)->score());
  for (const auto& [occur, weight] : weights_) {
    if (occur == Occur::MustNot) continue;
    // A clause that gives no explanation, such as a Should clause without this document, is left
    // out. The total comes from the combined scorer and does not depend on the details.
    if (auto child = weight->explain(reader, doc)) explanation.add_detail(std::move(*child));
  }
  return explanation;
}

Status BooleanWeight::for_each(const SegmentReader& reader, ScoredDocCallback callback) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& combined, build_combined_scorer(reader, 1.0f, combiner_, scoring_enabled_));
  auto s = to_scorer(std::move(combined), combiner_);
  weight_loops::for_each(*s, callback);
  return {};
}

Result<std::unique_ptr<Scorer>> BooleanWeight::unscored_scorer(const SegmentReader& reader) const {
  // A list of term scorers becomes a no-score union too: a summing one would
  // compute every document's BM25 score only for the loop to drop it.
  SORBIX_ASSIGN_OR_RETURN(auto&& combined, build_combined_scorer(reader, 1.0f, CombinerKind::NoScore, false));
  return to_scorer(std::move(combined), CombinerKind::NoScore);
}

Status BooleanWeight::for_each_no_score(const SegmentReader& reader, DocBlockCallback callback) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& s, unscored_scorer(reader));
  weight_loops::for_each_no_score(*s, callback);
  return {};
}

// A union of plain term scorers skips what cannot beat the threshold
// (block-max WAND); anything else is walked document by document.
Status BooleanWeight::for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& combined, build_combined_scorer(reader, 1.0f, combiner_, scoring_enabled_));
  // block_wand adds up term scores, so the list may go there only under Summing. With max scores
  // 2.0 and 1.5 and a threshold of 3.6, the sum of 3.5 cannot compete and the loop ends without
  // scoring a document.
  if (auto* terms = std::get_if<0>(&combined); terms != nullptr && combiner_ == CombinerKind::Summing) {
    block_wand(std::move(*terms), threshold, callback);
    return {};
  }
  auto s = to_scorer(std::move(combined), combiner_);
  weight_loops::for_each_pruning(*s, threshold, callback);
  return {};
}

}  // namespace sorbix::query
