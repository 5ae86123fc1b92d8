#pragma once
// The scoring mode handed to Query::weight. Enabled: a searcher's schema and
// the BM25 statistics provider (the searcher itself in every search).
// Disabled: a schema, and the searcher when one binds the query for counts
// or unscored searches; none when the index writer binds a delete query to
// the schema alone. Holds borrowed references only.

#include "sorbix/query/bm25.h"
#include "sorbix/schema/schema.h"

namespace sorbix::search {
class Searcher;
}  // namespace sorbix::search

namespace sorbix::query {

class EnableScoring {
 public:
  // Scoring on the searcher, with the searcher as statistics provider.
  static EnableScoring enabled_from_searcher(const search::Searcher& searcher);
  // Scoring with any statistics provider over a schema (no searcher).
  static EnableScoring enabled_from_statistics(const schema::Schema& schema,
                                               const Bm25StatisticsProvider& statistics) noexcept {
    return EnableScoring(&schema, nullptr, &statistics);
  }
  static EnableScoring disabled_from_schema(const schema::Schema& schema) noexcept {
    return EnableScoring(&schema, nullptr, nullptr);
  }
  static EnableScoring disabled_from_searcher(const search::Searcher& searcher);

  bool is_scoring_enabled() const noexcept { return statistics_ != nullptr; }
  const schema::Schema& schema() const noexcept { return *schema_; }
  // The searcher, when one was given.
  const search::Searcher* searcher() const noexcept { return searcher_; }
  // Null when scoring is disabled.
  const Bm25StatisticsProvider* statistics_provider() const noexcept { return statistics_; }

 private:
  EnableScoring(const schema::Schema* schema, const search::Searcher* searcher,
                const Bm25StatisticsProvider* statistics) noexcept
      : schema_(schema), searcher_(searcher), statistics_(statistics) {}

  const schema::Schema* schema_;
  const search::Searcher* searcher_;
  const Bm25StatisticsProvider* statistics_;
};

}  // namespace sorbix::query
