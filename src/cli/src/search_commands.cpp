#include "threadseek/cli/search_commands.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sorbix/common/try.h"
#include "threadseek/cli/startup.h"
#include "threadseek/base/config.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/index/filtered_search.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/views/exclude_patterns.h"
#include "threadseek/base/text.h"
#include "threadseek/base/dates.h"

namespace threadseek::cli {

namespace fs = std::filesystem;

namespace {

bool folder_exists(const fs::path& folder) {
  std::error_code ec;
  (void)fs::status(folder, ec);
  return !ec;
}

void make_safe(std::vector<std::string>& texts) {
  for (std::string& text : texts) text = terminal_safe_text(text);
}

SearchHit terminal_safe_hit(SearchHit hit) {
  hit.content = terminal_safe_message_text(hit.content);
  hit.uuid = terminal_safe_text(hit.uuid);
  make_safe(hit.technologies);
  make_safe(hit.code_languages);
  make_safe(hit.tools_mentioned);
  // project_path and session_id are shown only through the link writer,
  // which escapes them itself; they stay as they are so the links point at
  // the real files.
  return hit;
}

// The command ends once the answer is out: the searcher's segment maps go
// with the process at once instead of one unmap at a time in its destructor,
// and so does the cache of indexed files the start-up pass read (a map node
// and several strings per log, freed one by one otherwise).
void keep_until_exit(ConversationSearcher searcher, std::optional<CacheManager> cache) {
  static auto* const kept = new std::vector<ConversationSearcher>();  // never destroyed
  static auto* const caches = new std::vector<CacheManager>();        // never destroyed
  kept->push_back(std::move(searcher));
  if (cache) caches->push_back(std::move(*cache));
}
void keep_until_exit(std::unique_ptr<BackgroundPassEnd> end) {
  static auto* const ends = new std::vector<std::unique_ptr<BackgroundPassEnd>>();  // never destroyed
  ends->push_back(std::move(end));
}

}  // namespace

SearchResult terminal_safe_result(SearchResult result) {
  result.hit = terminal_safe_hit(std::move(result.hit));
  for (SearchHit& entry : result.context) entry = terminal_safe_hit(std::move(entry));
  return result;
}

ConversationMessage terminal_safe_message(ConversationMessage message) {
  message.content = terminal_safe_message_text(message.content);
  make_safe(message.technologies);
  make_safe(message.code_languages);
  make_safe(message.tools_mentioned);
  return message;
}

std::string context_label(std::uint64_t before, std::uint64_t after) {
  return before == after ? fmt::format("-C {}", before) : fmt::format("-B {} -A {}", before, after);
}

Result<SearchCommandArgs> search_command_args(const SearchCommand& command) {
  SearchCommandArgs args;
  args.ctx_before = command.ctx_before.value_or(command.context);
  args.ctx_after = command.ctx_after.value_or(command.context);
  SORBIX_ASSIGN_OR_RETURN(args.after, parse_date_argument(command.after));
  SORBIX_ASSIGN_OR_RETURN(args.before, parse_date_argument(command.before));
  // The searcher's collection of best hits needs a positive count; a limit
  // within a factor three of the largest count stays refused as too large.
  if (command.limit == 0) return fail("invalid limit 0: at least one result must be asked for");
  if (command.limit > std::numeric_limits<std::uint64_t>::max() / 3) {
    return fail(fmt::format("invalid limit {}: too large", command.limit));
  }
  args.query = command.query;
  args.exclude_project = command.exclude_project;
  args.exclude_pattern = command.exclude_pattern;
  args.project = command.project;
  args.session = command.session;
  args.display.truncate_length = command.truncate;
  args.display.include_thinking = std::ranges::find(command.include, IncludeKind::Thinking) != command.include.end();
  args.display.include_tools = std::ranges::find(command.include, IncludeKind::Tools) != command.include.end();
  args.limit = command.limit;
  args.sort = command.sort;
  return args;
}

Result<void> search_command(const fs::path& cache_folder, const SearchCommand& command, StartupHandOver hand_over) {
  SORBIX_ASSIGN_OR_RETURN(const SearchCommandArgs args, search_command_args(command));
  return print_search_results(cache_folder, args, std::move(hand_over));
}

namespace {

// A search found, not yet printed.
struct Answer {
  ConversationSearcher searcher;
  FilteredResults found;
};

// The search of print_search_results, up to what it prints; nothing without
// a cache folder.
Result<std::optional<Answer>> find_answer(const fs::path& cache_folder, const SearchCommandArgs& args,
                                          StartupHandOver& hand_over) {
  if (!folder_exists(cache_folder)) return std::optional<Answer>();
  SORBIX_ASSIGN_OR_RETURN(ExcludePatterns patterns,
                          compile_exclude_patterns(Config::get().search.exclude_patterns, args.exclude_pattern));
  SORBIX_ASSIGN_OR_RETURN(ConversationSearcher searcher, open_searcher_after_startup(cache_folder, hand_over));

  // The live session is not left out: a person at a terminal wants it too.
  auto found = filtered_search(
      [&searcher](SearchOptions options, std::uint64_t ctx_before, std::uint64_t ctx_after) {
        return searcher.search_with_context(std::move(options), ctx_before, ctx_after);
      },
      filtered_search_request(args, std::move(patterns.regexes)));
  if (!found) {
    // A damaged file the check took for sound: the next process checks
    // every segment again (and its pass rebuilds what fails).
    if (is_index_damage(found.error())) forget_checked_segments(cache_folder);
    return std::unexpected(std::move(found.error()));
  }
  return std::optional<Answer>(Answer{std::move(searcher), std::move(*found)});
}

Result<void> print_answer(const SearchCommandArgs& args, Result<std::optional<Answer>> answer,
                          std::optional<CacheManager> cache) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) {
    print_stdout("Index not found. Please run 'threadseek index' first.\n");
    return {};
  }
  for (const std::string& pattern : (*answer)->found.gave_up) {
    fmt::print(stderr,
               "Warning: exclude pattern '{}' gave up (match limit reached); the results it could not check were "
               "left out\n",
               pattern);
  }
  const std::vector<SearchResult>& results = (*answer)->found.results;
  if (results.empty()) {
    print_stdout("No results found.\n");
    return {};
  }
  print_stdout(fmt::format("Found {} results ({}):\n\n", results.size(), context_label(args.ctx_before, args.ctx_after)));
  for (std::size_t k = 0; k < results.size(); ++k) {
    print_stdout(format_search_result(terminal_safe_result(results[k]), k, args.display));
    if (k + 1 < results.size()) print_stdout("\n");
  }
  keep_until_exit(std::move((*answer)->searcher), std::move(cache));
  return {};
}

}  // namespace

Result<void> report_failed_pass(const fs::path& cache_folder, Error error) {
  if (!committed_index_exists(cache_folder)) return std::unexpected(std::move(error));
  print_stderr(fmt::format("Warning: the index could not be updated: {}\nResults come from the index as it was.\n",
                           error.chain_text()));
  return {};
}

Result<void> print_search_results(const fs::path& cache_folder, const SearchCommandArgs& args,
                                  StartupHandOver hand_over) {
  if (!hand_over.end) {
    auto answer = find_answer(cache_folder, args, hand_over);
    return print_answer(args, std::move(answer), std::move(hand_over.cache));
  }
  // The pass is still saving the cache of indexed files: the search runs
  // meanwhile, and is shown only once the save has succeeded. A failed save
  // fails the pass, which is then reported as any failed pass is, before a
  // search from the index as it is on disk.
  auto answer = find_answer(cache_folder, args, hand_over);
  if (auto saved = hand_over.end->saved(); !saved) {
    hand_over = StartupHandOver{};
    SORBIX_TRY(report_failed_pass(cache_folder, std::move(saved.error())));
    if (index_build_in_progress(cache_folder)) {
      print_stderr("Note: the index is still being built; results may be incomplete.\n");
    }
    auto again = find_answer(cache_folder, args, hand_over);
    return print_answer(args, std::move(again), std::move(hand_over.cache));
  }
  Result<void> printed = print_answer(args, std::move(answer), std::nullopt);
  // The rest of the pass (the writer's merges, the lock) ends before the
  // process does; its cache goes with the process.
  hand_over.end->finish();
  keep_until_exit(std::move(hand_over.end));
  return printed;
}

SessionViewOptions session_view_options(const SessionCommand& command) {
  SessionViewOptions options;
  options.session_id = command.session_id;
  options.center_on = command.center;
  options.ctx_before = command.before.value_or(command.context);
  options.ctx_after = command.after.value_or(command.context);
  options.offset = command.offset;
  options.limit = command.limit;
  options.truncate = command.full ? 0 : command.truncate;
  return options;
}

Result<void> session_command(const fs::path& cache_folder, const SessionCommand& command) {
  return print_session(cache_folder, session_view_options(command));
}

Result<void> print_session(const fs::path& cache_folder, const SessionViewOptions& options) {
  SORBIX_ASSIGN_OR_RETURN(LoadedSession loaded, load_session_messages(cache_folder, options.session_id));
  if (loaded.messages.empty()) return fail(fmt::format("no messages found for session {}", options.session_id));
  std::vector<ConversationMessage> messages;
  messages.reserve(loaded.messages.size());
  for (ConversationMessage& message : loaded.messages) messages.push_back(terminal_safe_message(std::move(message)));
  // The ids the person typed are echoed in the view's header and warning.
  SessionViewOptions shown = options;
  shown.session_id = terminal_safe_text(options.session_id);
  if (shown.center_on) shown.center_on = terminal_safe_text(*shown.center_on);
  DisplayOptions display;
  display.truncate_length = options.truncate;
  display.include_thinking = true;
  display.include_tools = true;
  print_stdout(render_session_view(messages, loaded.source_path, shown, display));
  if (options.truncate != 0) print_stdout("\nUse --full or --truncate 0 for complete content\n");
  return {};
}

}  // namespace threadseek::cli
