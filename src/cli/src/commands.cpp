#include "threadseek/cli/commands.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "sorbix/common/assert.h"
#include "sorbix/common/log.h"
#include "threadseek/cli/startup.h"
#include "threadseek/shared/cache_manager.h"
#include "threadseek/shared/config.h"
#include "threadseek/shared/conversation_index.h"
#include "threadseek/shared/conversation_searcher.h"
#include "threadseek/shared/exclude_patterns.h"
#include "threadseek/shared/result_format.h"
#include "threadseek/shared/session_view.h"
#include "threadseek/shared/utils.h"
#include "threadseek/shared/discovery.h"
#include "threadseek/shared/index_update.h"
#include "threadseek/shared/lock.h"
#include "threadseek/shared/paths.h"
#include "threadseek/shared/text.h"

namespace threadseek::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndexTarget = "threadseek::cli::index";

// The most results one search shows: the collector is asked for three times
// as many, and must not be asked for an unbounded number.
constexpr std::uint64_t kMaxSearchLimit = 100000;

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

// Steps of a rebuild under a lock the caller holds: empty the cache folder,
// create a fresh index and index every log into it.
Result<void> rebuild_under_lock(const fs::path& cache_folder) {
  auto cache = CacheManager::load(cache_folder);
  if (!cache) return std::unexpected(std::move(cache.error()));
  if (auto cleared = cache->clear(); !cleared) return cleared;
  auto index = ConversationIndex::create(cache_folder);
  if (!index) return std::unexpected(std::move(index.error()));
  auto files = discover_conversation_files(Config::get());
  if (!files) return std::unexpected(std::move(files.error()));
  LOG_INFO(kIndexTarget, "Found {} files to process", files->size());
  if (auto updated = update_index(*cache, *index, std::move(*files)); !updated) return updated;
  print_stdout("Index rebuild completed successfully.\n");
  return {};
}

Result<void> search_command(const fs::path& cache_folder, const SearchCommand& command) {
  const std::uint64_t ctx_before = command.ctx_before.value_or(command.context);
  const std::uint64_t ctx_after = command.ctx_after.value_or(command.context);
  auto after = parse_date_argument(command.after);
  if (!after) return std::unexpected(std::move(after.error()));
  auto before = parse_date_argument(command.before);
  if (!before) return std::unexpected(std::move(before.error()));
  if (!folder_exists(cache_folder)) {
    print_stdout("Index not found. Please run 'threadseek index' first.\n");
    return {};
  }
  auto patterns = compile_exclude_patterns(Config::get().search.exclude_patterns, command.exclude_pattern);
  if (!patterns) return std::unexpected(std::move(patterns.error()));
  auto cache = CacheManager::load(cache_folder);
  if (!cache) return std::unexpected(std::move(cache.error()));
  auto searcher = ConversationSearcher::open(cache_folder, *cache);
  if (!searcher) return std::unexpected(std::move(searcher.error()));
  // The collector asks for three times the limit so the filter can still keep
  // `limit` results; a limit of 0 asks for nothing.
  const std::uint64_t limit = std::min<std::uint64_t>(command.limit, kMaxSearchLimit);
  std::vector<SearchResult> results;
  if (limit > 0) {
    SearchOptions options{.query = command.query,
                          .project = command.project,
                          .session = command.session,
                          .limit = limit * 3,
                          .after = *after,
                          .before = *before,
                          .sort_by = command.sort};
    auto found = searcher->search_with_context(std::move(options), ctx_before, ctx_after);
    if (!found) return std::unexpected(std::move(found.error()));
    ResultFilter filter{.exclude_projects = command.exclude_project,
                        .exclude_regexes = std::move(patterns->regexes),
                        .current_session = std::nullopt,
                        .limit = limit};
    results = filter_search_results(std::move(*found), filter);
  }
  if (results.empty()) {
    print_stdout("No results found.\n");
    return {};
  }
  const std::string label =
      ctx_before == ctx_after ? fmt::format("-C {}", ctx_before) : fmt::format("-B {} -A {}", ctx_before, ctx_after);
  print_stdout(fmt::format("Found {} results ({}):\n\n", results.size(), label));
  const DisplayOptions display{
      .truncate_length = command.truncate,
      .include_thinking = std::find(command.include.begin(), command.include.end(), IncludeKind::Thinking) !=
                          command.include.end(),
      .include_tools =
          std::find(command.include.begin(), command.include.end(), IncludeKind::Tools) != command.include.end()};
  for (std::size_t i = 0; i < results.size(); ++i) {
    std::string block = format_search_result(results[i], i, display);
    if (i + 1 < results.size()) block.push_back('\n');
    print_stdout(block);
  }
  return {};
}

Result<void> session_command(const fs::path& cache_folder, const SessionCommand& command) {
  SessionViewOptions view{.session_id = command.session_id,
                          .center_on = command.center,
                          .ctx_before = command.before.value_or(command.context),
                          .ctx_after = command.after.value_or(command.context),
                          .offset = command.offset,
                          .limit = command.limit,
                          .truncate = command.full ? 0 : command.truncate};
  auto loaded = load_session_messages(cache_folder, command.session_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (loaded->messages.empty()) return fail(fmt::format("no messages found for session {}", command.session_id));
  const DisplayOptions display{.truncate_length = view.truncate, .include_thinking = true, .include_tools = true};
  print_stdout(render_session_view(loaded->messages, loaded->source_path, view, display));
  if (view.truncate != 0) print_stdout("\nUse --full or --truncate 0 for complete content\n");
  return {};
}

std::string_view unavailable_name(const CliCommand& command) {
  static constexpr std::string_view kNames[] = {"index",   "search", "topics",      "stats", "session",
                                                "summary", "cache",  "completions", "mcp",   "install"};
  return kNames[command.index()];
}

}  // namespace

Result<void> index_status_command(const fs::path& cache_folder) {
  print_stdout("Index Status\n============\n");
  if (auto exclusive = IndexLock::acquire(LockKind::Exclusive)) {
    exclusive->release();
    print_stdout("Lock Status: Available\n");
  } else if (IndexLock::probe_shared()) {
    print_stdout("Lock Status: Read-only access available\n");
  } else {
    print_stdout("Lock Status: Locked by another process\n");
  }
  if (!folder_exists(cache_folder)) {
    print_stdout("Index: Not found (will be created on next search)\n");
    return {};
  }
  auto shared = IndexLock::acquire(LockKind::Shared);
  if (!shared) {
    print_stdout(fmt::format("Index: Unable to read ({})\n", shared.error().message()));
    return {};
  }
  auto cache = CacheManager::load(cache_folder);
  if (!cache) return std::unexpected(std::move(cache.error()));
  const CacheStats stats = cache->stats();
  print_stdout(fmt::format("Index Path: {}\n", path_display(cache_folder)));
  print_stdout(fmt::format("Total Files: {}\n", stats.total_files));
  print_stdout(fmt::format("Total Entries: {}\n", stats.total_entries));
  print_stdout(stats.last_updated ? fmt::format("Last Updated: {}\n", utc_text(*stats.last_updated))
                                  : std::string("Last Updated: Never\n"));
  print_stdout(fmt::format("Index Size: {:.2f} MB\n", stats.cache_size_mb));
  return {};
}

Result<void> rebuild_index(const fs::path& cache_folder) {
  LOG_INFO(kIndexTarget, "Starting index rebuild...");
  auto lock = IndexLock::acquire(LockKind::Exclusive);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return rebuild_under_lock(cache_folder);
}

Result<void> vacuum_index(const fs::path& cache_folder) {
  LOG_INFO(kIndexTarget, "Starting index vacuum operation...");
  auto lock = IndexLock::acquire(LockKind::Exclusive);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!folder_exists(cache_folder)) {
    print_stdout("No index found to vacuum.\n");
    return {};
  }
  print_stdout("Vacuuming index by rebuilding...\n");
  if (auto rebuilt = rebuild_under_lock(cache_folder); !rebuilt) return rebuilt;
  print_stdout("Index vacuum completed.\n");
  return {};
}

Result<void> cache_info_command(const fs::path& cache_folder) {
  auto cache = CacheManager::load(cache_folder);
  if (!cache) return std::unexpected(std::move(cache.error()));
  const CacheStats stats = cache->stats();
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
  auto lock = IndexLock::acquire(LockKind::Exclusive);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto cache = CacheManager::load(cache_folder);
  if (!cache) return std::unexpected(std::move(cache.error()));
  if (auto cleared = cache->clear(); !cleared) return cleared;
  print_stdout("Cache cleared successfully. Run 'threadseek index' to rebuild.\n");
  return {};
}

Result<void> run_command(std::uint8_t verbose, const CliCommand& command) {
  init_cli_logging(verbose);
  auto folder = default_cache_dir(Config::get());
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (const auto* index = std::get_if<IndexCommand>(&command)) {
    switch (index->action.value_or(IndexAction::Status)) {
      case IndexAction::Status: return index_status_command(*folder);
      case IndexAction::Rebuild: return rebuild_index(*folder);
      case IndexAction::Vacuum: return vacuum_index(*folder);
    }
  }
  if (const auto* cache = std::get_if<CacheCommand>(&command)) {
    return cache->action == CacheAction::Info ? cache_info_command(*folder) : cache_clear_command(*folder);
  }
  if (const auto* search = std::get_if<SearchCommand>(&command)) {
    if (auto pass = ensure_index_at_startup(*folder); !pass) return pass;
    return search_command(*folder, *search);
  }
  if (const auto* session = std::get_if<SessionCommand>(&command)) {
    if (auto pass = ensure_index_at_startup(*folder); !pass) return pass;
    return session_command(*folder, *session);
  }
  if (std::holds_alternative<CompletionsCommand>(command)) {
    sorbix::panic("internal error: entered unreachable code: Completions handled in main");
  }
  if (std::holds_alternative<McpCommand>(command)) {
    sorbix::panic("internal error: entered unreachable code: MCP handled in main");
  }
  return fail(fmt::format("the command '{}' is not available in this build yet",
                          unavailable_name(command)));
}

}  // namespace threadseek::cli
