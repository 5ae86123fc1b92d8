#include "threadseek/cli/commands.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sorbix/common/assert.h"
#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "threadseek/cli/search_commands.h"
#include "threadseek/cli/startup.h"
#include "threadseek/cli/stats.h"
#include "threadseek/cli/summary.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/base/config.h"
#include "threadseek/index/conversation_index.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/index/index_check.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/index_update.h"
#include "threadseek/index/lock.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/text.h"

namespace threadseek::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndexTarget = "threadseek::cli::index";

bool folder_exists(const fs::path& folder) {
  std::error_code ec;
  (void)fs::status(folder, ec);
  return !ec;
}

// "%Y-%m-%d %H:%M:%S UTC" or, with `date_only`, "%Y-%m-%d".
std::string utc_text(sorbix::DateTime time, bool date_only = false) {
  const sorbix::CivilDateTime c = time.to_civil();
  if (date_only) return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// What the passes repaired or left out, one line each on standard error
// when warnings are not shown (with -v their log lines say it already).
void print_pass_notices() {
  const std::vector<std::string> notices = take_pass_notices();
  if (sorbix::log::enabled(sorbix::log::Level::Warn)) return;
  for (const std::string& notice : notices) print_stderr(fmt::format("Warning: {}\n", notice));
}

// A rebuild under a lock the caller holds: every log indexed into a fresh
// index, which replaces the old one once it is committed (searches meanwhile
// answer from the old one, which stays when the rebuild fails).
Result<void> rebuild_under_lock(const fs::path& cache_folder) {
  SORBIX_ASSIGN_OR_RETURN(std::vector<fs::path> files, discover_conversation_files(Config::get()));
  LOG_INFO(kIndexTarget, "Found {} files to process", files.size());
  auto rebuilt = rebuild_conversation_index(cache_folder, std::move(files));
  print_pass_notices();
  if (!rebuilt) return rebuilt;
  print_stdout("Index rebuild completed successfully.\n");
  return {};
}

// One line on what keeps the index from being searched, when something
// does; nothing for a readable index. An index being built is readable but
// incomplete.
void print_index_health(const fs::path& cache_folder) {
  if (!committed_index_exists(cache_folder)) return;
  if (auto readable = check_index_readable(cache_folder); !readable) {
    if (is_index_damage(readable.error())) {
      print_stdout(fmt::format("Index Health: Damaged ({}); run `threadseek index rebuild`\n",
                               readable.error().chain_text()));
    } else {
      print_stdout(fmt::format("Index Health: Unreadable ({})\n", readable.error().chain_text()));
    }
  } else if (index_build_in_progress(cache_folder)) {
    print_stdout("Index Health: Being built (results may be incomplete)\n");
  }
}

}  // namespace

Result<void> index_status_command(const fs::path& cache_folder) {
  print_stdout("Index Status\n============\n");
  // A lock that cannot be taken for another reason than another holder (a
  // read-only cache folder, say) is not "locked by another process": it is
  // said as it is, and the report is read without it, since then nobody can
  // be writing through it either.
  bool lock_usable = true;
  if (auto exclusive = IndexLock::acquire(LockKind::Exclusive)) {
    exclusive->release();
    print_stdout("Lock Status: Available\n");
  } else if (!exclusive.error().is<IndexBusy>()) {
    lock_usable = false;
    print_stdout(fmt::format("Lock Status: Unusable ({})\n", exclusive.error().chain_text()));
  } else if (IndexLock::probe_shared()) {
    print_stdout("Lock Status: Read-only access available\n");
  } else {
    print_stdout("Lock Status: Locked by another process\n");
  }
  if (!folder_exists(cache_folder)) {
    print_stdout("Index: Not found (will be created on next search)\n");
    return {};
  }
  std::optional<IndexLock> shared;
  if (lock_usable) {
    auto taken = IndexLock::acquire(LockKind::Shared);
    if (!taken) {
      print_stdout(fmt::format("Index: Unable to read ({})\n", taken.error().message()));
      return {};
    }
    shared = std::move(*taken);
  }
  auto cache = CacheManager::load(cache_folder);
  // A damaged cache of indexed files is a finding of the report, not its
  // end: the totals it would give are unknown, the rest is said as usual.
  std::optional<Error> damaged_cache;
  if (!cache) {
    if (!is_cache_damage(cache.error())) return std::unexpected(std::move(cache.error()));
    damaged_cache = std::move(cache.error());
    cache = CacheManager::empty(cache_folder);
  }
  const CacheStats stats = cache->stats();
  print_stdout(fmt::format("Index Path: {}\n", path_display(cache_folder)));
  if (!damaged_cache) {
    print_stdout(fmt::format("Total Files: {}\n", stats.total_files));
    print_stdout(fmt::format("Total Entries: {}\n", stats.total_entries));
    print_stdout(stats.last_updated ? fmt::format("Last Updated: {}\n", utc_text(*stats.last_updated))
                                    : std::string("Last Updated: Never\n"));
  }
  print_stdout(fmt::format("Index Size: {:.2f} MB\n", stats.cache_size_mb));
  if (damaged_cache) {
    print_stdout(fmt::format("Index Health: Damaged ({}); run `threadseek index rebuild`\n",
                             damaged_cache->chain_text()));
  }
  // Damage is said once, by the check, with the fix: the health line would
  // only repeat the same error (a meta.json that cannot be read fails both).
  const IndexCheckReport check = index_check_report(cache_folder);
  if (!check.names_damage) print_index_health(cache_folder);
  print_stdout(check.text);
  return {};
}

Result<void> rebuild_index(const fs::path& cache_folder) {
  LOG_INFO(kIndexTarget, "Starting index rebuild...");
  SORBIX_ASSIGN_OR_RETURN(IndexLock lock, IndexLock::acquire(LockKind::Exclusive));
  return rebuild_under_lock(cache_folder);
}

Result<void> vacuum_index(const fs::path& cache_folder) {
  LOG_INFO(kIndexTarget, "Starting index vacuum operation...");
  SORBIX_ASSIGN_OR_RETURN(IndexLock lock, IndexLock::acquire(LockKind::Exclusive));
  if (!folder_exists(cache_folder)) {
    print_stdout("No index found to vacuum.\n");
    return {};
  }
  print_stdout("Vacuuming index by rebuilding...\n");
  SORBIX_TRY(rebuild_under_lock(cache_folder));
  print_stdout("Index vacuum completed.\n");
  return {};
}

Result<void> cache_info_command(const fs::path& cache_folder) {
  SORBIX_ASSIGN_OR_RETURN(const CacheManager cache, CacheManager::load(cache_folder));
  const CacheStats stats = cache.stats();
  print_stdout("Cache Statistics:\n");
  print_stdout(fmt::format("  Total files indexed: {}\n", stats.total_files));
  print_stdout(fmt::format("  Total entries: {}\n", stats.total_entries));
  print_stdout(fmt::format("  Cache size: {:.2f} MB\n", stats.cache_size_mb));
  if (stats.last_updated) print_stdout(fmt::format("  Last updated: {}\n", utc_text(*stats.last_updated)));
  if (!stats.projects.empty()) {
    print_stdout("\nProject breakdown:\n");
    const std::size_t shown = std::min<std::size_t>(stats.projects.size(), 10);
    for (std::size_t i = 0; i < shown; ++i) {
      const ProjectCacheStats& p = stats.projects[i];
      print_stdout(fmt::format("  {} - {} files, {} entries (updated: {})\n", terminal_safe_text(p.name), p.files,
                               p.entries, utc_text(p.last_updated, true)));
    }
    if (stats.projects.size() > 10) print_stdout(fmt::format("  ... and {} more projects\n", stats.projects.size() - 10));
  }
  return {};
}

Result<void> cache_clear_command(const fs::path& cache_folder) {
  SORBIX_ASSIGN_OR_RETURN(IndexLock lock, IndexLock::acquire(LockKind::Exclusive));
  CacheManager cache = CacheManager::empty(cache_folder);
  SORBIX_TRY(cache.clear());
  print_stdout("Cache cleared successfully. Run 'threadseek index' to rebuild.\n");
  return {};
}

Result<void> run_command(std::uint8_t verbose, const CliCommand& command) {
  init_cli_logging(verbose);
  SORBIX_ASSIGN_OR_RETURN(const fs::path folder, default_cache_dir(Config::get()));
  if (const auto* index = std::get_if<IndexCommand>(&command)) {
    switch (index->action.value_or(IndexAction::Status)) {
      case IndexAction::Status: return index_status_command(folder);
      case IndexAction::Rebuild: return rebuild_index(folder);
      case IndexAction::Vacuum: return vacuum_index(folder);
    }
  }
  if (const auto* cache = std::get_if<CacheCommand>(&command)) {
    return cache->action == CacheAction::Info ? cache_info_command(folder) : cache_clear_command(folder);
  }
  if (std::holds_alternative<CompletionsCommand>(command)) {
    sorbix::panic("internal error: entered unreachable code: Completions handled in main");
  }
  if (std::holds_alternative<McpCommand>(command)) {
    sorbix::panic("internal error: entered unreachable code: MCP handled in main");
  }
  if (const auto* install = std::get_if<InstallCommand>(&command)) return install_command(install->project);
  // The commands that read the index see it as fresh as the settings allow.
  // The cache the pass read serves the search after it: read once a process.
  // A pass that fails (a full disk, say) leaves the committed index as it
  // was: the command reads that one, after a warning.
  StartupHandOver hand_over;
  // A search waits for the end of the pass (the save of the cache of
  // indexed files) only before it prints.
  const StartupOptions options{.end_in_background = std::holds_alternative<SearchCommand>(command)};
  auto indexed = ensure_index_at_startup(folder, options, hand_over);
  print_pass_notices();
  if (!indexed) {
    hand_over = StartupHandOver{};
    SORBIX_TRY(report_failed_pass(folder, std::move(indexed.error())));
  }
  // What is read may lack what another process is indexing: said once.
  if (index_build_in_progress(folder)) {
    print_stderr("Note: the index is still being built; results may be incomplete.\n");
  } else if (hand_over.other_pass) {
    print_stderr("Note: another process is indexing; results may not include the latest changes\n");
  }
  if (const auto* search = std::get_if<SearchCommand>(&command)) {
    return search_command(folder, *search, std::move(hand_over));
  }
  if (const auto* topics = std::get_if<TopicsCommand>(&command)) return topics_command(folder, topics->project, topics->limit);
  if (const auto* stats = std::get_if<StatsCommand>(&command)) return stats_command(folder, stats->project);
  // The look-up of a session's log walks again: what it met that no pass
  // said (the pass may not have run) is said after it.
  const auto then_notices = [](Result<void> outcome) {
    print_pass_notices();
    return outcome;
  };
  if (const auto* session = std::get_if<SessionCommand>(&command)) {
    return then_notices(session_command(folder, *session));
  }
  return then_notices(summary_command(folder, std::get<SummaryCommand>(command).session_id));
}

}  // namespace threadseek::cli
