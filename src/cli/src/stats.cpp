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

// The sample both reports count, or none when there is no cache folder
// (after printing the "Index not found" line).
struct Sample {
  CacheManager cache;
  std::vector<SearchHit> hits;
};

Result<std::optional<Sample>> load_sample(const fs::path& cache_folder, const std::optional<std::string>& project,
                                          std::uint64_t limit) {
  std::error_code ec;
  (void)fs::status(cache_folder, ec);
  if (ec) {
    print_stdout("Index not found. Please run 'threadseek index' first.\n");
    return std::optional<Sample>();
  }
  SORBIX_ASSIGN_OR_RETURN(auto cache, CacheManager::load(cache_folder));
  SORBIX_ASSIGN_OR_RETURN(auto searcher, ConversationSearcher::open(cache_folder, cache));
  SearchOptions options;
  options.query = "*";
  options.project = project;
  options.limit = limit;
  options.sort_by = SortOrder::Relevance;
  options.shown_chars = 1;  // the reports show no message text: carry next to none of it
  SORBIX_ASSIGN_OR_RETURN(auto hits, searcher.search(std::move(options)));
  return std::optional<Sample>(Sample{std::move(cache), std::move(hits)});
}

// The map's entries by count, highest first; equal counts by name, so the
// same index always gives the same report (a hash map's order would not).
std::vector<std::pair<std::string_view, std::uint32_t>> ranked(
    const std::unordered_map<std::string, std::uint32_t>& counts) {
  std::vector<std::pair<std::string_view, std::uint32_t>> entries(counts.begin(), counts.end());
  std::ranges::sort(entries, [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return entries;
}

double percent(std::uint64_t count, std::uint64_t base) {
  return base == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(base) * 100.0;
}

}  // namespace

std::string short_session_id(std::string_view id) {
  if (id.size() <= 12) return std::string(id);
  std::size_t cut = 12;
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…", id.substr(0, cut));
}

std::string ranked_section(std::string_view title, const std::unordered_map<std::string, std::uint32_t>& counts,
                           std::uint64_t limit, std::string_view suffix, bool blank_after) {
  if (counts.empty()) return {};
  std::string out = fmt::format("{}\n", title);
  const auto entries = ranked(counts);
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(limit, entries.size()));
  for (std::size_t k = 0; k < shown; ++k) {
    out += fmt::format("   {} ({}{})\n", terminal_safe_text(entries[k].first), entries[k].second, suffix);
  }
  if (blank_after) out += '\n';
  return out;
}

Result<void> stats_command(const fs::path& cache_folder, const std::optional<std::string>& project) {
  SORBIX_ASSIGN_OR_RETURN(auto sample, load_sample(cache_folder, project, kStatsSampleLimit));
  if (!sample) return {};
  const CacheStats stats = sample->cache.stats();
  const std::vector<SearchHit>& hits = sample->hits;

  std::unordered_map<std::string, std::uint32_t> sessions;
  std::uint32_t with_code = 0, with_error = 0;
  std::uint64_t interactions = 0;
  for (const SearchHit& hit : hits) {
    ++sessions[hit.session_id];
    with_code += hit.has_code ? 1 : 0;
    with_error += hit.has_error ? 1 : 0;
    interactions += hit.session_message_count;
  }
  const std::uint64_t sampled = hits.size();

  print_stdout(project ? fmt::format("📊 Statistics for project: {}\n\n", terminal_safe_text(*project))
                       : std::string("📊 Overall Statistics\n\n"));
  print_stdout("Cache Information:\n");
  print_stdout(fmt::format("  📁 Total files indexed: {}\n", stats.total_files));
  print_stdout(fmt::format("  💾 Cache size: {:.2f} MB\n", stats.cache_size_mb));
  if (stats.last_updated) {
    const sorbix::CivilDateTime c = stats.last_updated->to_civil();
    print_stdout(fmt::format("  🕒 Last updated: {:04}-{:02}-{:02} {:02}:{:02} UTC\n", c.year, c.month, c.day, c.hour,
                             c.minute));
  }
  print_stdout("\n");
  print_stdout("Conversation Analysis:\n");
  print_stdout(fmt::format("  💬 Total messages indexed: {}\n", stats.total_entries));
  print_stdout(fmt::format("  🏗️ Unique sessions: {}\n", sessions.size()));
  if (sampled < stats.total_entries) {
    print_stdout(fmt::format("  📊 Sampled for stats: {} ({:.1f}%)\n", sampled, percent(sampled, stats.total_entries)));
  }
  print_stdout(fmt::format("  📝 Messages with code: {} ({:.1f}%)\n", with_code, percent(with_code, sampled)));
  print_stdout(fmt::format("  🚨 Messages with errors: {} ({:.1f}%)\n", with_error, percent(with_error, sampled)));
  print_stdout(fmt::format("  💬 Total interactions: {} (avg: {} per conversation)\n", interactions,
                           sampled == 0 ? 0 : interactions / sampled));

  if (!sessions.empty()) {
    std::string out = "\nMost Active Sessions:\n";
    const auto entries = ranked(sessions);
    for (std::size_t k = 0; k < entries.size() && k < 5; ++k) {
      out += fmt::format("  {} ({} messages)\n", terminal_safe_text(short_session_id(entries[k].first)),
                         entries[k].second);
    }
    print_stdout(out);
  }
  return {};
}

Result<void> topics_command(const fs::path& cache_folder, const std::optional<std::string>& project,
                            std::uint64_t limit) {
  SORBIX_ASSIGN_OR_RETURN(auto sample, load_sample(cache_folder, project, kTopicsSampleLimit));
  if (!sample) return {};
  const std::vector<SearchHit>& hits = sample->hits;

  std::unordered_map<std::string, std::uint32_t> projects, technologies, languages, tools;
  for (const SearchHit& hit : hits) {
    ++projects[hit.project];
    for (const std::string& name : hit.technologies) ++technologies[name];
    for (const std::string& name : hit.code_languages) ++languages[name];
    for (const std::string& name : hit.tools_mentioned) ++tools[name];
  }
  print_stdout(fmt::format("Topic Analysis - {} conversations analyzed\n\n", hits.size()));
  if (project) print_stdout(fmt::format("Filtered by project: {}\n\n", terminal_safe_text(*project)));
  print_stdout(ranked_section("🔧 Top Technologies:", technologies, limit, "", true));
  print_stdout(ranked_section("💻 Top Programming Languages:", languages, limit, "", true));
  print_stdout(ranked_section("🔨 Top Tools Mentioned:", tools, limit, "", true));
  if (!project) print_stdout(ranked_section("📂 Project Activity:", projects, limit, " conversations", false));
  return {};
}

}  // namespace threadseek::cli
