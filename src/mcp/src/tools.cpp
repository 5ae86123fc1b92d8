// The six MCP tools. Arguments are read leniently: a key counts only when the
// arguments are an object holding it, a value of the wrong kind takes the
// default, unknown keys are ignored.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sorbix/common/try.h"
#include "sorbix/json/json.h"
#include "threadseek/mcp/server.h"
#include "threadseek/base/config.h"
#include "threadseek/index/filtered_search.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/views/exclude_patterns.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/index_update.h"
#include "threadseek/index/lock.h"
#include "threadseek/base/paths.h"
#include "threadseek/index/query_bounds.h"
#include "threadseek/views/result_format.h"
#include "threadseek/base/text.h"
#include "threadseek/base/dates.h"

namespace threadseek::mcp::tools {

namespace json = sorbix::json;
namespace fs = std::filesystem;

namespace {

// Beyond this many results the collector's room (and the reply) would grow
// without bound.
constexpr std::uint64_t kMaxSearchLimit = 1000;

// Null stands both for arguments that are not an object and for a key that is absent, so the
// readers below treat the two alike. The pointer leads into `arguments` and is good for as long as
// that value lives.
const json::Value* argument(const json::Value& arguments, std::string_view key) {
  return arguments.is_object() ? arguments.find(key) : nullptr;
}

// A JSON number written as a plain non-negative integer; anything else is none.
std::optional<std::uint64_t> count_argument(const json::Value& arguments, std::string_view key) {
  const json::Value* v = argument(arguments, key);
  // The kind decides, not the numeric value: -3, 2.0 and "5" all give none, so a limit of -3 ends
  // up as the default of 10 rather than as an error.
  if (!v || v->kind() != json::Kind::UInt) return std::nullopt;
  return v->as_u64();
}

// A zero that was sent is kept, since the fallback replaces none and not 0: a limit of 0 stays 0.
std::uint64_t count_argument(const json::Value& arguments, std::string_view key, std::uint64_t fallback) {
  return count_argument(arguments, key).value_or(fallback);
}

bool flag_argument(const json::Value& arguments, std::string_view key, bool fallback) {
  const json::Value* v = argument(arguments, key);
  // The kind is tested before the value is dereferenced. The string "true" is not a boolean, so
  // reindex called with "full":"true" runs an incremental update.
  return v && v->is_bool() ? *v->as_bool() : fallback;
}

// Returns a copy that does not depend on `arguments`. An empty string counts as given and comes
// back as an empty text, not as none.
std::optional<std::string> text_argument(const json::Value& arguments, std::string_view key) {
  const json::Value* v = argument(arguments, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(*v->as_string());
}

// Items that are not strings are dropped and the others keep their order: ["0123", 5, "abc"] gives
// "0123" and "abc". A value that is no array gives an empty list.
std::vector<std::string> text_items(const json::Value& list) {
  std::vector<std::string> out;
  if (const json::Array* items = list.as_array()) {
    for (const json::Value& item : *items) {
      if (item.is_string()) out.emplace_back(*item.as_string());
    }
  }
  return out;
}

// A missing key, a value of the wrong kind and an array without strings all give the same empty
// list, which is why get_messages can answer them with one error.
std::vector<std::string> text_list_argument(const json::Value& arguments, std::string_view key) {
  const json::Value* v = argument(arguments, key);
  return v ? text_items(*v) : std::vector<std::string>{};
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(json::debug_quoted(items[i]));
  }
  out.push_back(']');
  return out;
}

// The error text with its causes, each after ": ".
std::string alternate_text(const Error& error) {
  std::string out;
  for (const std::string& part : error.chain()) {
    // The separator goes in front of a part once there is text before it, so the result neither
    // starts nor ends with ": ".
    if (!out.empty()) out.append(": ");
    out.append(part);
  }
  return out;
}

// The arguments of search_conversations after reading. read_search_args passes its own fallback
// numbers for the counts (2, 10 and 300) and overwrites the ones here, so a default has to be
// changed in both places.
struct SearchToolArgs {
  std::string query;
  bool debug = false;
  std::optional<std::string> project;
  std::optional<std::string> session;
  std::uint64_t ctx_before = 2;
  std::uint64_t ctx_after = 2;
  std::vector<std::string> exclude_projects;
  std::vector<std::string> exclude_patterns;
  std::uint64_t limit = 10;
  SortOrder sort_by = SortOrder::Relevance;
  std::optional<std::string> after;
  std::optional<std::string> before;
  std::vector<std::string> include;
  std::uint64_t truncate_length = 300;
};

// Fails on a missing query and on an exclude_patterns value that cannot be used; other values of
// the wrong kind take their defaults. A failure returned from here reaches the client as a
// JSON-RPC error with code -32603, not as a tool result marked isError.
Result<SearchToolArgs> read_search_args(const json::Value& arguments) {
  SearchToolArgs args;
  auto query = text_argument(arguments, "query");
  if (!query) return fail("Missing 'query' parameter");
  args.query = std::move(*query);
  args.debug = flag_argument(arguments, "debug", false);
  args.project = text_argument(arguments, "project");
  args.session = text_argument(arguments, "session");
  // Read first because it is the default of both sides: with -C 5 and -A 1 the window is 5 before
  // and 1 after, and with none of the three it is 2 and 2.
  const std::uint64_t context = count_argument(arguments, "-C", 2);
  args.ctx_before = count_argument(arguments, "-B", context);
  args.ctx_after = count_argument(arguments, "-A", context);
  args.exclude_projects = text_list_argument(arguments, "exclude_projects");
  // Stricter than the other lists: a key that is present must hold an array or a string, so an
  // explicit null is refused, while leaving the key out means no patterns.
  if (const json::Value* patterns = argument(arguments, "exclude_patterns")) {
    if (patterns->is_array()) {
      args.exclude_patterns = text_items(*patterns);
    } else if (patterns->is_string()) {
      const std::string_view text = *patterns->as_string();
      // Here the array arrives as JSON text inside a string, such as the text ["^tmp"], which
      // gives one pattern. A flat list needs hardly any nesting, so the parse is held to a small
      // depth.
      auto parsed = json::parse(text, {.max_depth = 2});
      std::vector<std::string> list;
      if (parsed) {
        auto decoded = json::decode(*parsed, list);
        // A decoding failure is moved into `parsed`, so that text that is not JSON and JSON of the
        // wrong shape share the one report below.
        if (!decoded) parsed = std::unexpected(std::move(decoded.error()));
      }
      // The added context becomes the message the client reads: for the text [1 it is "parsing
      // 'exclude_patterns' from '[1'". The parser's own reason stays behind it as a cause.
      if (!parsed) {
        return std::unexpected(
            Error(parsed.error().to_string()).context(fmt::format("parsing 'exclude_patterns' from '{}'", text)));
      }
      args.exclude_patterns = std::move(list);
    } else {
      return fail("'exclude_patterns' must be an array of strings");
    }
  }
  // Kept as asked, without the cap, so the DEBUG line can show the caller's own number. The cap is
  // applied when the SearchRequest is built.
  args.limit = count_argument(arguments, "limit", 10);
  // A value other than these two leaves the order at Relevance without an error, so a misspelt
  // "date-desc" ranks by relevance.
  if (auto sort = text_argument(arguments, "sort_by")) {
    if (*sort == "date_desc") args.sort_by = SortOrder::DateDesc;
    if (*sort == "date_asc") args.sort_by = SortOrder::DateAsc;
  }
  args.after = text_argument(arguments, "after");
  args.before = text_argument(arguments, "before");
  args.include = text_list_argument(arguments, "include");
  args.truncate_length = count_argument(arguments, "truncate_length", 300);
  return args;
}

// Compares whole items, case included: "Thinking" in `include` does not turn thinking blocks on.
bool includes(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Failures leave in two ways. Those passed on as a failed Result, such as a missing query or a
// failing index, become JSON-RPC errors; those wrapped in CallToolResult::error, such as an
// invalid pattern or date, are ordinary replies marked isError. The arguments are checked before
// the search runs, and notes about the search come before its results in the text.
Result<CallToolResult> search_conversations(McpServer& server, const json::Value& arguments) {
  SORBIX_ASSIGN_OR_RETURN(SearchToolArgs args, read_search_args(arguments));
  // Refused before any work: the caller can shorten the query.
  if (auto sized = check_query_size(args.query); !sized) return CallToolResult::error(sized.error().message());
  const Config& config = Config::get();
  Conversations& conversations = server.conversations();

  // How far the index lags behind the logs; the newest log is the session in
  // progress and is left out of the count.
  SORBIX_ASSIGN_OR_RETURN(const Staleness staleness, conversations.staleness());
  const std::optional<fs::path>& newest = staleness.newest;
  const StaleCounts* stale = &staleness.counts;

  auto compiled = compile_exclude_patterns(config.search.exclude_patterns, args.exclude_patterns);
  if (!compiled) return CallToolResult::error(alternate_text(compiled.error()));
  // Refers into `compiled`, which must therefore outlive the reply's text. The regexes are moved
  // out of it for the search further down, while these texts stay in place for the DEBUG and
  // Excluding lines.
  const std::vector<std::string>& patterns = compiled->patterns;
  // A bound that was left out parses to none. A time needs its offset: "2024-05-01T10:00:00" is
  // refused, while "2024-05-01T10:00:00+02:00" is taken as 08:00 UTC.
  auto after = parse_date_argument(args.after);
  if (!after) return CallToolResult::error(after.error().message());
  auto before = parse_date_argument(args.before);
  if (!before) return CallToolResult::error(before.error().message());

  const bool include_current = includes(args.include, "current_session");
  std::optional<std::string> live_session;
  // The session in progress is known by its log's file name: live.jsonl gives the id "live". With
  // no newest log, or a name that is not valid UTF-8, live_session stays unset and no session is
  // left out for being live.
  if (!include_current && newest) {
    std::string stem = newest->stem().native();
    if (is_valid_utf8(stem)) live_session = std::move(stem);
  }

  // Looked at before the search: a build that ends meanwhile leaves the note
  // on results that may predate its end, never results without it.
  const bool building = index_build_in_progress(server.cache_folder());
  // The cap takes effect here, turning a limit of 5000 into 1000, so code after this point has to
  // use request.limit and not args.limit.
  const SearchRequest request{.query = args.query,
                              .exclude_project = args.exclude_projects,
                              .exclude_pattern = args.exclude_patterns,
                              .project = args.project,
                              .session = args.session,
                              .display = {.truncate_length = args.truncate_length,
                                          .include_thinking = includes(args.include, "thinking"),
                                          .include_tools = includes(args.include, "tools")},
                              .limit = std::min(args.limit, kMaxSearchLimit),
                              .ctx_before = args.ctx_before,
                              .ctx_after = args.ctx_after,
                              .after = *after,
                              .before = *before,
                              .sort = args.sort_by};
  // The live session goes in with the filter instead of being removed from the finished results.
  // Otherwise a session in progress with forty of the best hits could use up a limit of 3, and the
  // reply would come back short although other sessions match.
  SORBIX_ASSIGN_OR_RETURN(
      FilteredResults found,
      filtered_search(
          [&conversations](SearchOptions options, std::uint64_t ctx_before, std::uint64_t ctx_after) {
            return conversations.search_with_context(std::move(options), ctx_before, ctx_after);
          },
          filtered_search_request(request, std::move(compiled->regexes), live_session)));
  const std::vector<SearchResult>& results = found.results;

  std::string text;
  if (args.debug) {
    text += fmt::format("DEBUG: query=Some(String({})), -B={}, -A={}, limit={}, exclude_projects={}, patterns={}\n\n",
                        json::debug_quoted(args.query), args.ctx_before, args.ctx_after, args.limit,
                        quoted_list(args.exclude_projects), quoted_list(patterns));
  }
  // These are the numbers of exclusions in force, not of results removed, so the line appears even
  // when nothing was filtered out.
  if (!args.exclude_projects.empty() || !patterns.empty()) {
    text += fmt::format("Excluding: {} projects, {} patterns\n", args.exclude_projects.size(), patterns.size());
  }
  for (const std::string& pattern : found.gave_up) {
    text += fmt::format("Note: exclude pattern '{}' gave up (match limit reached); the results it could not check "
                        "were left out.\n",
                        pattern);
  }
  if (stale->stale > 0 || stale->fresh > 0) {
    text += fmt::format("Note: index is stale ({} modified, {} new files). Call reindex tool for fresher results.\n",
                        stale->stale, stale->fresh);
  }
  // What the server's own passes repaired or left out, said once.
  for (const std::string& notice : take_pass_notices()) text += fmt::format("Note: {}.\n", notice);
  if (building) text += "Note: the index is still being built; results may be incomplete.\n";
  // Tested before the "+more" line: with a limit of 0 the sizes are equal too, yet the reply is
  // "No results found." and not an offer of more.
  if (results.empty()) {
    text += "No results found.\n";
  } else {
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text += format_search_result(results[i], i, request.display);
    }
    // Compared with the limit in force: a request above the cap gets as many
    // results as the cap, and there may be more.
    if (results.size() == request.limit) text += fmt::format("\n+more: limit={}\n", request.limit);
  }
  return CallToolResult::ok(std::move(text));
}

// An incremental update unless `full` is the boolean true. The index is locked for the whole pass,
// so a pass in another process is reported instead of being run into.
Result<CallToolResult> reindex(McpServer& server, const json::Value& arguments) {
  const bool full = flag_argument(arguments, "full", false);
  // The lock lives in this local, so the early return after a failed pass gives it back as well;
  // the explicit release at the end covers the successful path.
  auto lock = IndexLock::acquire(LockKind::Exclusive);
  if (!lock) {
    // A busy index has its own plain message, since calling again later is enough. Other lock
    // failures are reported with their causes.
    if (lock.error().is<IndexBusy>()) return CallToolResult::error("Another process is indexing, reindex was not run");
    return CallToolResult::error(fmt::format("Reindex could not lock the index: {}", alternate_text(lock.error())));
  }
  // A full rebuild replaces the old index once committed; until then
  // searches answer from the old one.
  auto counts = server.conversations().reindex(full);
  // The client sees only the failure's own text: it carries its causes, so
  // that it says what went wrong ("No space left on device"), not only what
  // was being done.
  if (!counts) return fail(alternate_text(counts.error()));
  std::string text = full ? std::string("Full rebuild complete")
                          : fmt::format("Incremental update: {} stale + {} new files reindexed", counts->stale,
                                        counts->fresh);
  // Said here, and so not again in the next search's notes.
  if (std::optional<std::string> again = take_logs_read_again()) text += fmt::format("; {}", *again);
  lock->release();
  return CallToolResult::ok(std::move(text));
}

// Shows one session, either by offset and limit or around the message named by center_on. Its
// defaults are wider than those of the search: 10 messages of context and 50 messages in all.
Result<CallToolResult> get_session_messages(McpServer& server, const json::Value& arguments) {
  auto session_id = text_argument(arguments, "session_id");
  if (!session_id) return fail("Missing 'session_id' parameter");
  const std::uint64_t context = count_argument(arguments, "-C", 10);
  SessionViewOptions view{.session_id = *session_id,
                          .center_on = text_argument(arguments, "center_on"),
                          .ctx_before = count_argument(arguments, "-B", context),
                          .ctx_after = count_argument(arguments, "-A", context),
                          .offset = count_argument(arguments, "offset", 0),
                          .limit = count_argument(arguments, "limit", 50),
                          .truncate = count_argument(arguments, "truncate_length", 0)};
  // `session` below is a reference into this object, so the shared pointer has to be held until
  // the view is rendered.
  SORBIX_ASSIGN_OR_RETURN(const std::shared_ptr<const LoadedSession> loaded,
                          server.conversations().load_session_messages(*session_id));
  const LoadedSession& session = *loaded;
  if (session.messages.empty()) return CallToolResult::error(fmt::format("No messages found for session {}", *session_id));
  // Thinking and tool blocks are shown without being asked for, unlike in search_conversations,
  // where `include` has to name them.
  const DisplayOptions display{.truncate_length = view.truncate, .include_thinking = true, .include_tools = true};
  return CallToolResult::ok(render_session_view(session.messages, session.source_path, view, display));
}

// Makes no summary itself: it returns the size of the session and the text of a Task call for the
// client to run. The prompt spells out get_session_messages and its "+more: offset=N" line, so a
// change to either has to be repeated here.
Result<CallToolResult> summarize_session(McpServer& server, const json::Value& arguments) {
  auto session_id = text_argument(arguments, "session_id");
  if (!session_id) return fail("Missing 'session_id' parameter");
  SORBIX_ASSIGN_OR_RETURN(const std::vector<SearchHit> hits, server.conversations().session_messages(*session_id));
  std::uint64_t chars = 0;
  for (const SearchHit& hit : hits) chars += hit.content.size();
  // A rough estimate of one token per four bytes, rounded down: contents of 10, 0 and 5 bytes give
  // 3. The note starts above 150000, so 600003 bytes go without it and 600004 bytes, or 150001
  // tokens, get it.
  const std::uint64_t tokens = chars / 4;
  const std::string_view note = tokens > 150000 ? " (large - may need multiple agents)" : "";
  return CallToolResult::ok(fmt::format(
      "Session {0}: {1} messages, ~{2} tokens{3}\n"
      "\n"
      "Task(\n"
      "  subagent_type: \"general-purpose\",\n"
      "  model: \"sprig\",\n"
      "  prompt: \"Summarize session {0}:\n"
      "1. Call get_session_messages(session_id=\\\"{0}\\\")\n"
      "2. If output ends with '+more: offset=N', call again with that offset\n"
      "3. Repeat until no '+more' appears\n"
      "4. Return a concise summary: topic, key decisions, outcome\"\n"
      ")",
      *session_id, hits.size(), tokens, note));
}

Result<CallToolResult> get_messages(McpServer& server, const json::Value& arguments) {
  const std::vector<std::string> ids = text_list_argument(arguments, "ids");
  // No usable id is a tool error, while usable ids that match nothing give an ordinary reply
  // saying so.
  if (ids.empty()) return CallToolResult::error("No message IDs provided");
  SORBIX_ASSIGN_OR_RETURN(const std::vector<SearchHit> hits, server.conversations().messages_by_ids(ids));
  if (hits.empty()) return CallToolResult::ok("No messages found for provided IDs");
  std::string text;
  for (const SearchHit& hit : hits) {
    // The content is written whole, without truncation. The id is cut to 8 bytes but not inside a
    // character: "abcdefg" followed by a two-byte letter shows as "abcdefg".
    text += fmt::format("\U0001F4AC {} \U0001F4C5 {} [{}]\n{}\n\n", short_id(hit.uuid), format_utc(hit.timestamp, UtcFormat::DateMinutes),
                        message_type_name(hit.message_type), hit.content);
  }
  return CallToolResult::ok(std::move(text));
}

// Takes any arguments and ignores them. It merely records the wish: the program is replaced after
// this reply and the requests already buffered have been answered, so the client does not lose
// them.
Result<CallToolResult> respawn_server(McpServer& server, const json::Value&) {
  // Always the running program: a file found from the current folder could
  // have been planted by whoever owns that folder.
  SORBIX_ASSIGN_OR_RETURN(fs::path program, current_executable());
  server.request_respawn(std::move(program));
  return CallToolResult::ok("Respawning MCP server...");
}

}  // namespace threadseek::mcp::tools
