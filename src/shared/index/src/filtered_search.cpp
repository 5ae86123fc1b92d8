#include "threadseek/index/filtered_search.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "sorbix/common/try.h"

namespace threadseek {

Result<ConversationSearcher> open_searcher_after_startup(const std::filesystem::path& cache_folder,
                                                         StartupHandOver& kept) {
  if (kept.end) {
    // The save of the cache reads it meanwhile: the counts are copied.
    std::map<std::string, std::uint64_t> counts = kept.end->cache().metadata().session_counts;
    if (kept.index && kept.reader) {
      return ConversationSearcher::open(cache_folder, std::move(counts), std::move(*kept.index),
                                        std::move(*kept.reader));
    }
    return ConversationSearcher::open(cache_folder, kept.end->cache());
  }
  std::optional<CacheManager>& cache = kept.cache;
  if (!cache) {
    SORBIX_ASSIGN_OR_RETURN(cache, CacheManager::load(cache_folder));
  }
  if (kept.index && kept.reader) {
    return ConversationSearcher::open(cache_folder, std::move(cache->metadata().session_counts),
                                      std::move(*kept.index), std::move(*kept.reader));
  }
  return ConversationSearcher::open(cache_folder, *cache);
}

FilteredSearch filtered_search_request(const SearchRequest& request, std::vector<ExcludeRegex> exclude_regexes,
                                       std::optional<std::string> current_session) {
  return FilteredSearch{.options = {.query = request.query,
                                    .project = request.project,
                                    .session = request.session,
                                    .limit = request.limit,
                                    .after = request.after,
                                    .before = request.before,
                                    .sort_by = request.sort,
                                    .shown_chars = request.display.truncate_length,
                                    .kept_hits = {},
                                    .kept_wanted = 0},
                        .ctx_before = request.ctx_before,
                        .ctx_after = request.ctx_after,
                        .filter = {.exclude_projects = request.exclude_project,
                                   .exclude_regexes = std::move(exclude_regexes),
                                   .current_session = std::move(current_session),
                                   .limit = 0}};
}

Result<FilteredResults> filtered_search(const ContextSearch& search, FilteredSearch request) {
  FilteredResults out;
  const std::uint64_t limit = request.options.limit;
  if (limit == 0) return out;
  // Callers bound the limit so that this cannot overflow.
  request.options.limit = limit * 3;
  // Only the hits the filter keeps get their context windows.
  request.filter.limit = limit;
  const ResultFilter& filter = request.filter;
  request.options.kept_hits = [&filter](std::span<const SearchHit> hits) {
    return filtered_hit_positions(hits, filter);
  };
  // Hits of a few sessions, or of the live one, can fill three times the
  // limit: the search then goes on to the next hits.
  request.options.kept_wanted = limit;
  SORBIX_ASSIGN_OR_RETURN(std::vector<SearchResult> found,
                          search(std::move(request.options), request.ctx_before, request.ctx_after));
  out.results = filter_search_results(std::move(found), request.filter);
  for (const ExcludeRegex& regex : request.filter.exclude_regexes) {
    if (regex.gave_up()) out.gave_up.push_back(regex.pattern());
  }
  return out;
}

}  // namespace threadseek
