#pragma once
// One request to the conversation searcher: the query with its project,
// session and date conditions, the order and number of hits, and what the
// caller will keep of them. It carries the caller's choices into the search
// (a function that picks hits, a filter), so it belongs with the searcher
// that runs them; what a search returns stays in the views.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sorbix/common/datetime.h"
#include "threadseek/views/search_result.h"

namespace threadseek {

// One search request.
struct SearchOptions {
  std::string query;
  std::optional<std::string> project;  // a project name or path
  std::optional<std::string> session;  // a session id or its start
  std::uint64_t limit = 10;            // hits asked of the collector
  std::optional<sorbix::DateTime> after;   // inclusive lower bound on the time
  std::optional<sorbix::DateTime> before;  // inclusive upper bound on the time
  SortOrder sort_by = SortOrder::Relevance;
  // The truncation length the results will be shown with: of a longer
  // message the search carries only what that shows. 0: the whole text.
  std::uint64_t shown_chars = 0;
  // When set, the search is given its hits in their final order and cuts
  // context windows only for those at the positions this returns (ascending):
  // a caller that keeps a few of many hits does not pay for the windows of
  // the others. Unset: every hit gets its window.
  std::function<std::vector<std::size_t>(std::span<const SearchHit>)> kept_hits;
  // With kept_hits: how many hits it is meant to keep. When it keeps fewer
  // of the `limit` hits and the index holds more, the search asks for the
  // next hits in the same order (doubling what it holds, up to the most one
  // search may collect) until kept_hits keeps this many or the hits run out,
  // so that the answer is kept_hits over every hit. 0: `limit` hits only.
  std::uint64_t kept_wanted = 0;
  // When set (it must outlive the search), the search gives what
  // filter_search_results with this filter gives over every hit, its limit
  // in place of `limit`, and its patterns that gave up on a hit it looked at
  // are noted (ExcludeRegex::gave_up): the filter decides as the hits are
  // collected, so a hit it drops costs no stored-document read.
  const ResultFilter* filter = nullptr;
};

}  // namespace threadseek
