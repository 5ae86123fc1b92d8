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
