#pragma once
// Reading the assistant's JSONL conversation logs into ConversationMessage
// records: one JSON object a line; user, assistant and summary lines are kept.
//
// Lines that are not a JSON object, or whose known keys are repeated or of the
// wrong type, are logged as "Invalid JSON at {file}:{line}: {reason}" at warning
// level and skipped; the reason names the fault and its position only, never
// the line's content (logs hold secrets). Nesting deeper than the JSON reader's
// depth limit is such a fault too.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorbix/json/document.h"
#include "threadseek/base/config.h"
#include "threadseek/logs/conversation_message.h"
#include "threadseek/base/error.h"

namespace threadseek {

// The records of one log file in file order (sequence_num 0, 1, ...). With
// `full_tool_output` false, tool inputs and results are cut to the limits of
// the settings. Fails only when the file cannot be read. A line that is not
// UTF-8 or not a valid record is skipped with a warning naming its line (a
// leading byte-order mark is dropped first).
Result<std::vector<ConversationMessage>> parse_conversation_file(bool full_tool_output,
                                                                 const std::filesystem::path& path);
Result<std::vector<ConversationMessage>> parse_conversation_file(bool full_tool_output,
                                                                 const std::filesystem::path& path,
                                                                 const Config& config);

// The same over a file's text already in memory (after the byte-order mark);
// `path` gives the default project, the agent id and the warning texts.
std::vector<ConversationMessage> parse_conversation_text(bool full_tool_output, std::string_view text,
                                                         const std::filesystem::path& path,
                                                         const Config& config);

// Reading on where an earlier read of a log stopped: the lines of a text
// that begins just after a line feed of the file, numbered after the
// `lines` lines before it, its records numbered after the `records` kept
// before it (what parse_conversation_text of the whole file would number
// them).
struct LogLinesStart {
  std::uint64_t lines = 0;
  std::uint64_t records = 0;
};

// Where the complete lines of a parsed text end: a later read of the grown
// file goes on from there.
struct LogLinesEnd {
  std::uint64_t complete_bytes = 0;  // bytes of the text up to and with its last line feed
  std::uint64_t lines = 0;           // lines ended by those line feeds, those before the text included
  bool tail_kept = false;            // the text after them (a last line without its line feed) gave a record
};

// parse_conversation_text over a text read from a line start on; `end`
// (when given) receives where its complete lines end.
std::vector<ConversationMessage> parse_conversation_lines(bool full_tool_output, std::string_view text,
                                                          const std::filesystem::path& path, const Config& config,
                                                          LogLinesStart start, LogLinesEnd* end);

// A log's bytes from offset `begin` to its end as it is while read, through
// the one descriptor whose fstat gives the log's size, time and identity.
struct LogBytes {
  std::string bytes;
  std::uint64_t begin = 0;
};

// The id of a side agent's log: some component of the path is "subagents" and
// the file name is "agent-{id}.jsonl" (the id may be empty).
std::optional<std::string> agent_id_from_path(const std::filesystem::path& path);

// The short project name of a working folder: the last component that is not
// "src", "lib", "bin", ".git", "target", "node_modules", shorter than two bytes
// or hidden; else the final component; else "unknown".
std::string project_from_cwd(std::string_view cwd);

// The readable text of a message body, the tools it called and whether a tool
// result was an error.
struct FlattenedContent {
  std::string text;
  std::vector<std::string> tool_names;  // one a call, in order, repeats kept
  bool has_error = false;
};

// `content` is the value of "message"."content" (none when absent).
FlattenedContent flatten_message_content(std::optional<sorbix::json::Node> content, bool full_tool_output,
                                         const Config& config);

// A tool's input as compact JSON with object keys in byte order, cut to
// `tool_input_max_chars` unless `full_tool_output`.
std::string format_tool_input(bool full_tool_output, sorbix::json::Node input, const Config& config);

}  // namespace threadseek
