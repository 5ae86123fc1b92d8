#pragma once
// The search both front ends run: the index is asked for three times the
// results wanted (the filter drops repeated sessions, excluded projects and
// the live session afterwards), and for further hits in the same order while
// the filter leaves fewer than the limit and there are more; the results are
// filtered down to the limit, and the exclude patterns that gave up on some
// result are named. Each front end says those in its own words: the command
// line warns on stderr, the MCP tool adds notes to its reply.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "threadseek/base/error.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/index/index_update.h"
#include "threadseek/views/search_result.h"

namespace threadseek {

// The searcher on the engine index and reader the start-up pass opened, when
// it handed them on (one open of the engine for the pass and the search),
// else on the index of `cache_folder`. The per-session counts come from the
// pass's cache, or from the cache file read now when the pass kept none;
// `kept`'s cache, index and reader are used up.
Result<ConversationSearcher> open_searcher_after_startup(const std::filesystem::path& cache_folder,
                                                         StartupKept& kept);

struct FilteredSearch {
  SearchOptions options;  // options.limit: the results wanted
  std::uint64_t ctx_before = 0;
  std::uint64_t ctx_after = 0;
  ResultFilter filter;  // its limit is set to options.limit
};

struct FilteredResults {
  std::vector<SearchResult> results;
  std::vector<std::string> gave_up;  // exclude patterns that could not decide on some result
};

// The search with context, as a searcher or the MCP server's conversations
// answer it.
using ContextSearch =
    std::function<Result<std::vector<SearchResult>>(SearchOptions options, std::uint64_t before, std::uint64_t after)>;

// Runs `request` through `search`; a limit of 0 asks nothing and finds
// nothing. The search's errors as they come.
Result<FilteredResults> filtered_search(const ContextSearch& search, FilteredSearch request);

}  // namespace threadseek
