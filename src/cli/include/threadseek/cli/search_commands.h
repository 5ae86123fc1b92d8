#pragma once
// The commands that read the conversation index from a terminal: "search"
// (the search of the conversation searcher, filtered and printed as result
// blocks) and "session" (one session, a page of it or the messages around
// one message). The command runner has run the start-up indexing pass first.
//
// Everything printed that comes from the logs (message texts, ids, tags) is
// made safe for the terminal first: control characters become U+FFFD, so a
// log cannot move the cursor or start an escape sequence. File names shown as
// hyperlinks are escaped by the link writer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sorbix/common/datetime.h"
#include "threadseek/cli/cli.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/filtered_search.h"
#include "threadseek/index/index_update.h"
#include "threadseek/base/error.h"
#include "threadseek/views/result_format.h"
#include "threadseek/views/search_result.h"
#include "threadseek/views/session_view.h"

namespace threadseek::cli {

// What the search body hands to print_search_results: the search request
// both front ends make (its limit at least 1 here).
using SearchCommandArgs = SearchRequest;

// The arguments of "search": the context counts resolved against -C, the
// dates parsed ("Invalid date ..." for a bad one, `after` checked first) and
// the limit checked (0, or one whose threefold overflows, is refused).
Result<SearchCommandArgs> search_command_args(const SearchCommand& command);

// "search": search_command_args, then print_search_results. `hand_over` is what
// the start-up pass left open (the cache of indexed files, the index).
Result<void> search_command(const std::filesystem::path& cache_folder, const SearchCommand& command,
                            StartupHandOver hand_over = {});

// "Index not found ..." without a cache folder; otherwise the results found
// with the limit and the filter asked of the searcher (the live session is
// kept: a person at a terminal wants it too) and printed. The
// cache of indexed files is read and the index opened here only when the
// pass did not leave them, so one process reads and opens each once.
Result<void> print_search_results(const std::filesystem::path& cache_folder, const SearchCommandArgs& args,
                                  StartupHandOver hand_over = {});

// A start-up pass that failed: its error when there is no committed index to
// answer from, else the warning that results come from the index as it was.
Result<void> report_failed_pass(const std::filesystem::path& cache_folder, Error error);

// The "-C 2" / "-B 1 -A 2" label of the results heading.
std::string context_label(std::uint64_t before, std::uint64_t after);

// The view options of "session": -B and -A fall back to -C, and --full
// shows whole contents (truncate 0).
SessionViewOptions session_view_options(const SessionCommand& command);

// "session": the session view, then the hint about --full when contents are
// cut. A session with no message fails with "no messages found for session {}".
Result<void> session_command(const std::filesystem::path& cache_folder, const SessionCommand& command);
Result<void> print_session(const std::filesystem::path& cache_folder, const SessionViewOptions& options);

// Copies made safe to print: log texts with their control characters
// replaced (white space in contents kept for the collapsing views).
SearchResult terminal_safe_result(SearchResult result);
ConversationMessage terminal_safe_message(ConversationMessage message);

}  // namespace threadseek::cli
