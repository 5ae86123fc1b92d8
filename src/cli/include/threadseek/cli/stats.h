#pragma once
// The two overview reports of the command line: "stats" (figures of the
// cache of indexed files and of a sample of the indexed messages) and
// "topics" (ranked technologies, languages, tools and projects of a sample).
// The sample is every indexed message up to a cap (1000000 for stats, 100000
// for topics): the hits of the searcher's "*" query in relevance order,
// counted from the index's fast fields (ConversationSearcher::sample_tally)
// rather than read back one by one. Both are read-only.
//
// Ranked lists put equal counts in name order, so a report is the same on
// every run. With an empty sample the two percentages of stats show 0.0%.
// Names printed from the logs (session ids, tags, projects) are made safe
// for the terminal first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "threadseek/base/error.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/conversation_searcher.h"

namespace threadseek::cli {

inline constexpr std::uint64_t kStatsSampleLimit = 1000000;
inline constexpr std::uint64_t kTopicsSampleLimit = 100000;

// "stats" [--project]: "Index not found ..." without a cache folder.
Result<void> stats_command(const std::filesystem::path& cache_folder, const std::optional<std::string>& project);

// "topics" [--project] [--limit]: "Index not found ..." without a cache folder.
Result<void> topics_command(const std::filesystem::path& cache_folder, const std::optional<std::string>& project,
                            std::uint64_t limit);

// The two reports' text from the cache's figures and the sample's tally.
std::string stats_report(const CacheStats& stats, const std::optional<std::string>& project,
                         const SampleTally& tally);
std::string topics_report(const std::optional<std::string>& project, std::uint64_t limit, const SampleTally& tally);

// One ranked list: nothing for an empty map; else the title, the first
// `limit` entries by count (highest first, equal counts by name) as
// "   {name} ({count}{suffix})", and an empty line when `blank_after`.
std::string ranked_section(std::string_view title, const std::unordered_map<std::string, std::uint32_t>& counts,
                           std::uint64_t limit, std::string_view suffix, bool blank_after);

// The session id of the "Most Active Sessions" lines: whole up to 12 bytes,
// else its first 12 bytes (moved back to a character start) and "…".
std::string short_session_id(std::string_view id);

}  // namespace threadseek::cli
