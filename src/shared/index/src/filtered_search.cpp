/*
 * Opens a conversation searcher from what a startup pass handed over, and runs searches whose
 * exclusions apply while hits are being collected. A search request is first turned into a
 * FilteredSearch; filtered_search then fills in its limit and filter pointer and passes it to the
 * search it was given. The results come back together with the patterns of the exclude regexes
 * that gave up.
 */
#include "threadseek/index/filtered_search.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "sorbix/common/try.h"

namespace threadseek {

Result<ConversationSearcher> open_searcher_after_startup(const std::filesystem::path& cache_folder,
                                                         StartupHandOver& hand_over) {
  if (hand_over.end) {
    // The save of the cache reads it meanwhile: the counts are copied.
    std::map<std::string, std::uint64_t> counts = hand_over.end->cache().metadata().session_counts;
    // Index and reader are taken only as a pair; with either one missing, the searcher is opened
    // from the folder and the cache instead.
    if (hand_over.index && hand_over.reader) {
      return ConversationSearcher::open(cache_folder, std::move(counts), std::move(*hand_over.index),
                                        std::move(*hand_over.reader));
    }
    return ConversationSearcher::open(cache_folder, hand_over.end->cache());
  }
  // A reference, so a cache loaded below stays in the hand-over after this returns.
  std::optional<CacheManager>& cache = hand_over.cache;
  if (!cache) {
    SORBIX_ASSIGN_OR_RETURN(cache, CacheManager::load(cache_folder));
  }
  if (hand_over.index && hand_over.reader) {
    // No save is reading the cache on this path, so its counts are moved out rather than copied.
    return ConversationSearcher::open(cache_folder, std::move(cache->metadata().session_counts),
                                      std::move(*hand_over.index), std::move(*hand_over.reader));
  }
  return ConversationSearcher::open(cache_folder, *cache);
}

FilteredSearch filtered_search_request(const SearchRequest& request, std::vector<ExcludeRegex> exclude_regexes,
                                       std::optional<std::string> current_session) {
  // The filter pointer stays null here: one aimed at this object's own filter would dangle once
  // the object is moved. filtered_search sets it, and the filter's limit, later.
  return FilteredSearch{.options = {.query = request.query,
                                    .project = request.project,
                                    .session = request.session,
                                    .limit = request.limit,
                                    .after = request.after,
                                    .before = request.before,
                                    .sort_by = request.sort,
                                    .shown_chars = request.display.truncate_length,
                                    .kept_hits = {},
                                    .kept_wanted = 0,
                                    .filter = nullptr},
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
  // A limit of 0 gives empty results without running the search.
  if (limit == 0) return out;
  // The search applies the filter as it collects: the hits it drops are
  // never read, and only the results get their context windows.
  request.filter.limit = limit;
  // Points into the by-value parameter, so it holds only until this function returns; moving the
  // options below copies the pointer and leaves the filter in place.
  request.options.filter = &request.filter;
  SORBIX_ASSIGN_OR_RETURN(out.results,
                          search(std::move(request.options), request.ctx_before, request.ctx_after));
  for (const ExcludeRegex& regex : request.filter.exclude_regexes) {
    if (regex.gave_up()) out.gave_up.push_back(regex.pattern());
  }
  return out;
}

}  // namespace threadseek
