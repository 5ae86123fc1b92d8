#pragma once
// The search both front ends run: the index is asked for the results wanted
// with the filter that drops repeated sessions, excluded projects, pattern
// matches and the live session, which the search applies as it collects the
// hits; the exclude patterns that gave up on some hit it looked at are
// named. Each front end says those in its own words: the command line warns
// on stderr, the MCP tool adds notes to its reply.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sorbix/common/datetime.h"
#include "threadseek/base/error.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/index/index_update.h"
#include "threadseek/index/search_options.h"
#include "threadseek/views/exclude_patterns.h"
#include "threadseek/views/result_format.h"
#include "threadseek/views/search_result.h"

namespace threadseek {

// The searcher on the engine index and reader the start-up pass opened, when
// it handed them on (one open of the engine for the pass and the search),
// else on the index of `cache_folder`. The per-session counts come from the
// pass's cache, or from the cache file read now when the pass kept none;
// `hand_over`'s cache, index and reader are used up.
Result<ConversationSearcher> open_searcher_after_startup(const std::filesystem::path& cache_folder,
                                                         StartupHandOver& hand_over);

// One search request as both front ends take it, its dates parsed: the
// query with its project, session and date conditions and its order, the
// results wanted and how they are shown, the messages shown around each, and
// what to leave out. The command line's "search" arguments are this record;
// the MCP tool fills it from its own arguments.
struct SearchRequest {
  std::string query;
  std::vector<std::string> exclude_project;  // project names left out, exactly
  std::vector<std::string> exclude_pattern;  // regular expressions, after the settings' own
  std::optional<std::string> project;
  std::optional<std::string> session;
  DisplayOptions display;
  std::uint64_t limit = 10;  // the results wanted; 0 finds nothing
  std::uint64_t ctx_before = 2;
  std::uint64_t ctx_after = 2;
  std::optional<sorbix::DateTime> after;
  std::optional<sorbix::DateTime> before;
  SortOrder sort = SortOrder::Relevance;
};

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

// What filtered_search runs for `request`: the search carries no more of a
// message than the results show; `exclude_regexes` are the settings'
// patterns and the request's compiled, `current_session` the live session to
// leave out, if any.
FilteredSearch filtered_search_request(const SearchRequest& request, std::vector<ExcludeRegex> exclude_regexes,
                                       std::optional<std::string> current_session = std::nullopt);

// Runs `request` through `search`; a limit of 0 asks nothing and finds
// nothing. The search's errors as they come.
Result<FilteredResults> filtered_search(const ContextSearch& search, FilteredSearch request);

}  // namespace threadseek
