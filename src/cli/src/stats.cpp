/*
 * Builds the text of a statistics report and a topics report from a sample of the index, and
 * prints it. Each command loads the cache, opens a searcher on it, takes a tally with its own
 * sample limit and parts, and hands that tally to a report builder that only returns a string. A
 * step that fails goes back to the caller as an error before any report is printed. A cache folder
 * that cannot be found is not an error: the user gets a hint and the command ends successfully.
 */
#include "threadseek/cli/stats.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sorbix/common/try.h"
#include "threadseek/base/text.h"
#include "threadseek/cli/startup.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/conversation_searcher.h"

namespace threadseek::cli {

namespace fs = std::filesystem;

namespace {

// The cache and the tally of the sample both reports count, or none when
// there is no cache folder (after printing the "Index not found" line).
struct Sample {
  CacheManager cache;
  SampleTally tally;
};

// The result has two layers: an error when loading, opening or tallying fails, and an empty
// optional when there is no index. The callers must test both before they use the sample.
Result<std::optional<Sample>> load_sample(const fs::path& cache_folder, const std::optional<std::string>& project,
                                          std::uint64_t limit, TallyParts parts) {
  // Only the error code matters here. Passing it also selects the overload that reports a failure
  // through it instead of throwing.
  std::error_code ec;
  (void)fs::status(cache_folder, ec);
  if (ec) {
    print_stdout("Index not found. Please run 'threadseek index' first.\n");
    return std::optional<Sample>();
  }
  SORBIX_ASSIGN_OR_RETURN(auto cache, CacheManager::load(cache_folder));
  SORBIX_ASSIGN_OR_RETURN(auto searcher, ConversationSearcher::open(cache_folder, cache));
  SORBIX_ASSIGN_OR_RETURN(auto tally, searcher.sample_tally(project, limit, parts));
  // The searcher was opened with this cache, so the cache is moved away only after the searcher's
  // last call.
  return std::optional<Sample>(Sample{std::move(cache), std::move(tally)});
}

// The map's entries by count, highest first; equal counts by name, so the
// same index always gives the same report (a hash map's order would not).
std::vector<std::pair<std::string_view, std::uint32_t>> ranked(
    const std::unordered_map<std::string, std::uint32_t>& counts) {
  // The string views point at the map's own keys, so the map must outlive the returned entries and
  // stay unchanged meanwhile.
  std::vector<std::pair<std::string_view, std::uint32_t>> entries(counts.begin(), counts.end());
  std::ranges::sort(entries, [](const auto& a, const auto& b) {
    // With b:2, a:2 and c:5 the order is c, a, b. Keys are unique in a map, so no two entries tie
    // and an unstable sort is enough.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return entries;
}

// An empty base gives 0.0 rather than a division by zero; 1 of 8 gives 12.5.
double percent(std::uint64_t count, std::uint64_t base) {
  return base == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(base) * 100.0;
}

}  // namespace

std::string short_session_id(std::string_view id) {
  if (id.size() <= 12) return std::string(id);
  // Byte 12 exists because the id is longer than 12. While it is a UTF-8 continuation byte the cut
  // moves back, so no character is split: after 11 ASCII letters, a two-byte letter fills bytes 11
  // and 12, and the cut lands on 11.
  std::size_t cut = 12;
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…", id.substr(0, cut));
}

std::string ranked_section(std::string_view title, const std::unordered_map<std::string, std::uint32_t>& counts,
                           std::uint64_t limit, std::string_view suffix, bool blank_after) {
  // No entries means no title either, so a report never shows an empty heading for this reason.
  if (counts.empty()) return {};
  std::string out = fmt::format("{}\n", title);
  const auto entries = ranked(counts);
  // The minimum is taken in 64 bits and is at most the number of entries, so the cast loses
  // nothing. A limit of 20 with 3 entries shows 3.
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(limit, entries.size()));
  for (std::size_t k = 0; k < shown; ++k) {
    out += fmt::format("   {} ({}{})\n", terminal_safe_text(entries[k].first), entries[k].second, suffix);
  }
  if (blank_after) out += '\n';
  return out;
}

// The cache figures come from `stats`, while the shares and averages are worked out from the
// sampled messages in `tally`.
std::string stats_report(const CacheStats& stats, const std::optional<std::string>& project,
                         const SampleTally& tally) {
  const std::uint64_t sampled = tally.sampled;
  std::string out = project ? fmt::format("📊 Statistics for project: {}\n\n", terminal_safe_text(*project))
                            : std::string("📊 Overall Statistics\n\n");
  out += "Cache Information:\n";
  out += fmt::format("  📁 Total files indexed: {}\n", stats.total_files);
  out += fmt::format("  💾 Cache size: {:.2f} MB\n", stats.cache_size_mb);
  if (stats.last_updated) {
    const sorbix::CivilDateTime c = stats.last_updated->to_civil();
    out += fmt::format("  🕒 Last updated: {:04}-{:02}-{:02} {:02}:{:02} UTC\n", c.year, c.month, c.day, c.hour,
                       c.minute);
  }
  out += "\n";
  out += "Conversation Analysis:\n";
  out += fmt::format("  💬 Total messages indexed: {}\n", stats.total_entries);
  out += fmt::format("  🏗️ Unique sessions: {}\n", tally.sessions.size());
  // Shown only when the sample is smaller than the index: 500 of 2000 messages prints 25.0%.
  if (sampled < stats.total_entries) {
    out += fmt::format("  📊 Sampled for stats: {} ({:.1f}%)\n", sampled, percent(sampled, stats.total_entries));
  }
  out += fmt::format("  📝 Messages with code: {} ({:.1f}%)\n", tally.with_code, percent(tally.with_code, sampled));
  out += fmt::format("  🚨 Messages with errors: {} ({:.1f}%)\n", tally.with_error, percent(tally.with_error, sampled));
  // The average is an integer division, so 7 interactions over 2 messages prints 3; an empty
  // sample prints 0.
  out += fmt::format("  💬 Total interactions: {} (avg: {} per conversation)\n", tally.interactions,
                     sampled == 0 ? 0 : tally.interactions / sampled);

  if (!tally.sessions.empty()) {
    out += "\nMost Active Sessions:\n";
    const auto entries = ranked(tally.sessions);
    for (std::size_t k = 0; k < entries.size() && k < 5; ++k) {
      out += fmt::format("  {} ({} messages)\n", terminal_safe_text(short_session_id(entries[k].first)),
                         entries[k].second);
    }
  }
  return out;
}

std::string topics_report(const std::optional<std::string>& project, std::uint64_t limit, const SampleTally& tally) {
  std::string out = fmt::format("Topic Analysis - {} conversations analyzed\n\n", tally.sampled);
  if (project) out += fmt::format("Filtered by project: {}\n\n", terminal_safe_text(*project));
  out += ranked_section("🔧 Top Technologies:", tally.technologies, limit, "", true);
  out += ranked_section("💻 Top Programming Languages:", tally.code_languages, limit, "", true);
  out += ranked_section("🔨 Top Tools Mentioned:", tally.tools, limit, "", true);
  // The last section passes false for the blank line, so the report does not end with an empty
  // one.
  if (!project) out += ranked_section("📂 Project Activity:", tally.projects, limit, " conversations", false);
  return out;
}

Result<void> stats_command(const fs::path& cache_folder, const std::optional<std::string>& project) {
  SORBIX_ASSIGN_OR_RETURN(auto sample, load_sample(cache_folder, project, kStatsSampleLimit, TallyParts::Stats));
  if (!sample) return {};
  print_stdout(stats_report(sample->cache.stats(), project, sample->tally));
  return {};
}

Result<void> topics_command(const fs::path& cache_folder, const std::optional<std::string>& project,
                            std::uint64_t limit) {
  // The fixed sample limit bounds what is counted; the caller's `limit` bounds only the lines
  // shown in each section.
  SORBIX_ASSIGN_OR_RETURN(auto sample, load_sample(cache_folder, project, kTopicsSampleLimit, TallyParts::Topics));
  if (!sample) return {};
  print_stdout(topics_report(project, limit, sample->tally));
  return {};
}

}  // namespace threadseek::cli
