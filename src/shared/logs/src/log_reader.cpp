/*
 * Turns the JSON lines of a conversation log into ConversationMessage records. The text is cut at
 * line feeds and each line is decoded strictly into a RawLine; its content blocks are flattened
 * into one text, which is stripped of terminal escapes, tagged if the config asks for it, and
 * moved into the record. A line that fails to decode costs a warning and its own record, so for a
 * file only a failed read gives an error. The decoded views last no longer than the line and the
 * shared JSON document, so a record copies what it keeps before the next parse.
 */
#include "threadseek/logs/log_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "sorbix/json/decode.h"
#include "sorbix/json/error.h"
#include "sorbix/json/writer.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/text.h"
#include "threadseek/logs/escapes.h"
#include "threadseek/logs/tagging.h"

namespace threadseek {
namespace {

namespace json = sorbix::json;

constexpr const char* kLogTarget = "threadseek::shared::parsers";

// ---------------------------------------------------------------------------
// Path components, read the way the project rule needs them: a leading "/" is
// a component of its own, repeated separators and inner "." are dropped.

std::vector<std::string_view> components(std::string_view path) {
  // The views point into path, so the caller's text must outlive the result. For example
  // "/a//./b/" gives "/", "a", "b", and "./a" gives ".", "a".
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back(path.substr(0, 1));
    pos = 1;
  }
  bool first = true;
  // The bound includes path.size() because pos may stand just past a trailing separator; substr
  // then gives an empty part, which is dropped. After the last part pos becomes size + 1 and the
  // loop ends.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    // A leading "." of a relative path stays; later ones mean nothing.
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    first = false;
    pos = end + 1;
  }
  return out;
}

// The final component when it is a name (not "/", "." or "..").
std::optional<std::string_view> file_name(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  const std::string_view last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

// Names the project after the folder that holds the file, for lines without a cwd of their own:
// "/logs/app/s.jsonl" gives "app". A file right under "/", a bare file name and a folder name that
// is not UTF-8 all give "unknown".
std::string default_project(const std::filesystem::path& path) {
  const std::string_view text = path.native();
  const auto parts = components(text);
  if (parts.size() < 2) return "unknown";
  const std::string_view folder = parts[parts.size() - 2];
  if (folder == "/" || folder == "." || folder == ".." || !is_valid_utf8(folder)) return "unknown";
  return std::string(folder);
}

// ---------------------------------------------------------------------------
// Decoding one line. Views point into the line or the document.

struct RawMessage {
  // Kept as a node because it may be a string or a list of blocks; flatten_message_content takes
  // it apart while the document still holds it.
  std::optional<json::Node> content;
  std::optional<std::string_view> model;
};

// A field stays empty both when its key is absent and when its value is null, so later steps
// cannot tell the two apart; is_sidechain is false in both cases.
struct RawLine {
  std::optional<std::string_view> uuid, parent_uuid, session_id, type, timestamp, cwd, agent_id, summary;
  std::optional<RawMessage> message;
  bool is_sidechain = false;
};

// The kind of a found value, without the value itself: log lines hold secrets.
std::string_view kind_text(json::Node node) {
  switch (node.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "boolean";
    case json::Kind::Int:
    case json::Kind::UInt: return "integer";
    case json::Kind::Float: return "floating point";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "sequence";
    case json::Kind::Object: return "map";
  }
  return "value";
}

// Places the error at the end of the found value. A number where a string belongs reads "invalid
// type: integer, expected a string".
json::Error type_error(json::Node found, std::string_view expected) {
  return json::Error(json::ErrorCategory::Data, fmt::format("invalid type: {}, expected {}", kind_text(found), expected),
                     found.end_position());
}

using Status = std::expected<void, json::Error>;

// An optional string field: null counts as absent.
Status read_string(json::Node value, std::optional<std::string_view>& out) {
  if (value.is_null()) return {};
  auto text = value.as_string();
  if (!text) return std::unexpected(type_error(value, "a string"));
  out = *text;
  return {};
}

// Marks `bit` as seen; a second sighting is a duplicate field.
Status see(std::uint32_t& seen, std::uint32_t bit, const json::NodeMember& member) {
  if (seen & bit) return std::unexpected(json::duplicate_field(member.key()).at(member.key_node.end_position()));
  seen |= bit;
  return {};
}

// Other keys are passed over, so they may hold any type or repeat. A null content leaves
// out.content empty, yet its bit is already marked, so a second "content" still fails the line.
Status read_message(json::Node node, RawMessage& out) {
  if (!node.is_object()) return std::unexpected(type_error(node, "struct RawMessage"));
  std::uint32_t seen = 0;
  for (const json::NodeMember member : node.members()) {
    const std::string_view key = member.key();
    if (key == "content") {
      SORBIX_TRY(see(seen, 1, member));
      if (!member.value.is_null()) out.content = member.value;
    } else if (key == "model") {
      SORBIX_TRY(see(seen, 2, member));
      SORBIX_TRY(read_string(member.value, out.model));
    }
  }
  return {};
}

// Decodes the top-level object in one pass over its members. Each used key has its own bit in
// seen, and a new key needs a bit that is still free. A wrong type or a repeated used key fails
// the whole line, even one whose "type" parse_conversation_lines would skip anyway.
Status read_line(json::Node root, RawLine& out) {
  if (!root.is_object()) return std::unexpected(type_error(root, "struct RawJsonlMessage"));
  std::uint32_t seen = 0;
  for (const json::NodeMember member : root.members()) {
    const std::string_view key = member.key();
    const json::Node value = member.value;
    std::optional<std::string_view>* text = nullptr;
    std::uint32_t bit = 0;
    // The key's length picks the few names worth comparing, so a new key must go under the case of
    // its own length: "parentUuid" is 10 bytes long.
    switch (key.size()) {
      case 3:
        // The comma operator keeps both assignments under the one if; a semicolon in its place
        // would set the bit for every key of this length.
        if (key == "cwd") text = &out.cwd, bit = 1u << 0;
        break;
      case 4:
        if (key == "uuid") {
          text = &out.uuid, bit = 1u << 1;
        } else if (key == "type") {
          text = &out.type, bit = 1u << 2;
        }
        break;
      case 7:
        if (key == "agentId") {
          text = &out.agent_id, bit = 1u << 3;
        } else if (key == "summary") {
          text = &out.summary, bit = 1u << 4;
        } else if (key == "message") {
          SORBIX_TRY(see(seen, 1u << 5, member));
          if (value.is_null()) continue;
          // Made before its members are read, so an empty object still counts as a message, one
          // without content or model.
          out.message.emplace();
          SORBIX_TRY(read_message(value, *out.message));
          continue;
        }
        break;
      case 9:
        if (key == "sessionId") text = &out.session_id, bit = 1u << 6;
        if (key == "timestamp") text = &out.timestamp, bit = 1u << 7;
        break;
      case 10:
        if (key == "parentUuid") text = &out.parent_uuid, bit = 1u << 8;
        break;
      case 11:
        if (key == "isSidechain") {
          SORBIX_TRY(see(seen, 1u << 9, member));
          // Tested after see, so a null flag followed by a real one is a duplicate and not a late
          // value.
          if (value.is_null()) continue;
          auto flag = value.as_bool();
          if (!flag) return std::unexpected(type_error(value, "a boolean"));
          out.is_sidechain = *flag;
          continue;
        }
        break;
      default:
        break;
    }
    // Only the string fields come this far; "message" and "isSidechain" have been stored above and
    // went on to the next member.
    if (text == nullptr) continue;  // a key the reader does not use
    SORBIX_TRY(see(seen, bit, member));
    SORBIX_TRY(read_string(value, *text));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Flattening.

void append_part(std::string& text, bool& any, std::string_view prefix, std::string_view body) {
  // The flag, not the length of the text, tells whether a part came before: an empty first part
  // followed by "a" gives a line feed and then "a".
  if (any) text.push_back('\n');
  any = true;
  text.append(prefix);
  text.append(body);
}

// The text of a tool result: its "content" string, or the "text" strings of
// its list joined by one space. `scratch` holds a joined text.
std::string_view tool_result_text(json::Node block, std::string& scratch) {
  // The returned view may point into scratch, so the caller must keep scratch alive and unchanged
  // while it uses the view. A block without content gives an empty view.
  const auto content = block.find("content");
  if (!content) return {};
  if (auto text = content->as_string()) return *text;
  bool first = true;
  for (const json::Node item : content->items()) {
    const auto text = item.find("text");
    if (!text) continue;
    const auto value = text->as_string();
    if (!value) continue;
    // Depends on first and not on an empty scratch, so empty strings keep their separators: "a",
    // "" and "b" give "a", two spaces and "b".
    if (!first) scratch.push_back(' ');
    first = false;
    scratch.append(*value);
  }
  return scratch;
}

// A true full lifts the limit altogether, and max_chars then has no effect.
void append_cut(std::string& out, std::string_view text, bool full, std::uint64_t max_chars) {
  if (full) {
    out.append(text);
  } else {
    append_truncated(out, text, max_chars);
  }
}

}  // namespace

// Sorted keys make the text independent of the order in which the log wrote them.
// flatten_message_content writes tool inputs with the same settings, so a change here needs the
// same change there to keep the two texts alike.
std::string format_tool_input(bool full_tool_output, json::Node input, const Config& config) {
  std::string out;
  append_cut(out, json::to_string(input, {.pretty = false, .sort_keys = true}), full_tool_output,
             config.limits.tool_input_max_chars);
  return out;
}

// Makes one text from a message's content. A string is taken as it is; a list gives one part for
// each usable block, joined by line feeds; other kinds give an empty result. A block that is no
// object, has no string "type" or has an unknown type is passed over without an error. Tool names
// and the error flag are gathered in the same pass, because the text alone would not give them
// reliably.
FlattenedContent flatten_message_content(std::optional<json::Node> content, bool full_tool_output,
                                         const Config& config) {
  FlattenedContent out;
  if (!content || content->is_null()) return out;
  if (auto text = content->as_string()) {
    out.text.assign(*text);
    return out;
  }
  if (!content->is_array()) return out;
  bool any = false;
  for (const json::Node block : content->items()) {
    if (!block.is_object()) continue;
    const auto type_node = block.find("type");
    if (!type_node) continue;
    const auto type = type_node->as_string();
    if (!type) continue;
    if (*type == "text") {
      const auto text = block.find("text");
      if (!text || !text->is_string()) continue;
      append_part(out.text, any, "", *text->as_string());
    } else if (*type == "thinking") {
      const auto thinking = block.find("thinking");
      if (!thinking || !thinking->is_string()) continue;
      append_part(out.text, any, "[thinking] ", *thinking->as_string());
    } else if (*type == "tool_use") {
      const auto name_node = block.find("name");
      if (!name_node || !name_node->is_string()) continue;
      const std::string_view name = *name_node->as_string();
      // Recorded before the input is looked at, so a call without input, which adds no text, still
      // counts as a use of the tool.
      out.tool_names.emplace_back(name);
      const auto input = block.find("input");
      // The compact text is never empty, so only a limit of 0 leaves no part.
      if (!input || (!full_tool_output && config.limits.tool_input_max_chars == 0)) continue;
      if (any) out.text.push_back('\n');
      any = true;
      out.text.push_back('[');
      out.text.append(name);
      out.text.append("] ");
      append_cut(out.text, json::to_string(*input, {.pretty = false, .sort_keys = true}), full_tool_output,
                 config.limits.tool_input_max_chars);
    } else if (*type == "tool_result") {
      const auto is_error_node = block.find("is_error");
      // Only a true boolean marks an error; a missing flag or one of another type leaves the block
      // an ordinary result.
      const bool is_error = is_error_node && is_error_node->as_bool() == true;
      std::string scratch;
      const std::string_view result = tool_result_text(block, scratch);
      // The part is written first and judged afterwards, so the state before it is kept for
      // undoing it. With "hi" in the text mark is 2, the line feed and "[result] " bring body to
      // 12, and a blank result cuts the text back to 2.
      const std::size_t mark = out.text.size();
      const bool had_any = any;
      append_part(out.text, any, is_error ? "[error] " : "[result] ", "");
      const std::size_t body = out.text.size();
      append_cut(out.text, result, full_tool_output, config.limits.tool_result_max_chars);
      // An error keeps its part even with a blank body, since the "[error] " prefix tells
      // something by itself. The blank test below looks at the text after the cut, so it also
      // drops a result that the limit reduced to nothing.
      if (is_error) {
        out.has_error = true;
      } else if (is_blank(std::string_view(out.text).substr(body))) {
        out.text.resize(mark);  // a blank result gives no part
        any = had_any;
      }
    }
  }
  return out;
}

// Gives an id only for an "agent-*.jsonl" file whose path has a "subagents" component; other paths
// give none.
std::optional<std::string> agent_id_from_path(const std::filesystem::path& path) {
  const std::string_view text = path.native();
  const auto parts = components(text);
  if (std::find(parts.begin(), parts.end(), std::string_view("subagents")) == parts.end()) return std::nullopt;
  const auto name = file_name(text);
  if (!name || name->size() < 12 || !name->starts_with("agent-") || !name->ends_with(".jsonl") ||
      !is_valid_utf8(*name)) {
    return std::nullopt;
  }
  // The prefix and the suffix are 6 bytes each, and the size test above keeps the count from
  // wrapping below zero. "agent-ab12.jsonl" has 16 bytes, so 4 are taken from offset 6: "ab12".
  return std::string(name->substr(6, name->size() - 12));
}

// Walks up from the deepest folder to the first name that can stand for a project, passing over
// one-byte names, dot folders and the usual build and source folders: "/home/u/app/src" gives
// "app".
std::string project_from_cwd(std::string_view cwd) {
  static constexpr std::string_view kSkipped[] = {"src", "lib", "bin", ".git", "target", "node_modules"};
  const auto parts = components(cwd);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    const std::string_view part = *it;
    if (part.size() < 2 || part[0] == '.' || !is_valid_utf8(part)) continue;
    if (std::find(std::begin(kSkipped), std::end(kSkipped), part) != std::end(kSkipped)) continue;
    return std::string(part);
  }
  // With no fitting name the last component is used even though it was passed over, so "/src"
  // gives "src". An empty path or "/" has no name and gives "unknown".
  const auto name = file_name(cwd);
  if (!name || !is_valid_utf8(*name)) return "unknown";
  return std::string(*name);
}

std::vector<ConversationMessage> parse_conversation_text(bool full_tool_output, std::string_view text,
                                                         const std::filesystem::path& path,
                                                         const Config& config) {
  return parse_conversation_lines(full_tool_output, text, path, config, {}, nullptr);
}

// The core of the reader, which can also start in the middle of a file: start carries the lines
// and records that came before this text, so that line numbers in warnings and sequence numbers
// run on. lines_end may be null; otherwise it tells how far the complete lines reach and whether
// an unfinished last line gave a record.
std::vector<ConversationMessage> parse_conversation_lines(bool full_tool_output, std::string_view text,
                                                          const std::filesystem::path& path, const Config& config,
                                                          LogLinesStart start, LogLinesEnd* lines_end) {
  std::vector<ConversationMessage> records;
  const std::string project_of_file = default_project(path);
  const std::optional<std::string> agent_of_path = agent_id_from_path(path);
  const bool tagging = config.index.enable_tagging;
  json::Document document;
  // A file's lines nearly always share one working folder.
  std::string last_cwd;
  std::string last_project;
  // Needed because an empty cwd equals the initial last_cwd; without the flag it would get the
  // empty last_project instead of "unknown".
  bool have_last_cwd = false;
  records.reserve(text.size() / 2048 + 1);

  std::size_t line_number = start.lines;
  std::size_t pos = 0;
  if (lines_end != nullptr) {
    // Only lines closed by a line feed count as complete. For "a", "b" and an unclosed "c" on
    // three lines, the last line feed is at 3, so complete_bytes is 4 and lines grows by 2.
    const std::size_t last = text.rfind('\n');
    lines_end->complete_bytes = last == std::string_view::npos ? 0 : last + 1;
    lines_end->lines = start.lines + static_cast<std::uint64_t>(
                                         std::count(text.begin(), text.begin() + lines_end->complete_bytes, '\n'));
    lines_end->tail_kept = false;
  }
  while (pos < text.size()) {
    const std::size_t newline = text.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    const bool last_without_line_feed = newline == std::string_view::npos;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Counted before any line can be skipped, so warnings give the line's place in the file,
    // starting from 1.
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that is not text is lost alone; the file's other lines still count.
    if (auto bad = find_invalid_utf8(line)) {
      LOG_WARN(kLogTarget, "Invalid UTF-8 at {}:{}: invalid byte at column {}", terminal_safe_text(path.native()),
               line_number, *bad + 1);
      continue;
    }
    if (is_blank(line)) continue;

    // Made anew for each line, so no field of an earlier line can leak into this one.
    RawLine raw;
    auto root = document.parse(line);
    Status decoded = root ? read_line(*root, raw) : Status(std::unexpected(std::move(root.error())));
    if (!decoded) {
      LOG_WARN(kLogTarget, "Invalid JSON at {}:{}: {}", terminal_safe_text(path.native()), line_number,
               decoded.error().to_string());
      continue;
    }

    MessageType type;
    // A missing type equals none of the names and so ends in the last branch, where the line is
    // skipped without a warning.
    if (raw.type == "user") {
      type = MessageType::User;
    } else if (raw.type == "assistant") {
      type = MessageType::Assistant;
    } else if (raw.type == "summary") {
      type = MessageType::Summary;
    } else {
      continue;
    }
    if (!raw.uuid || !raw.session_id || !raw.timestamp) continue;
    const auto timestamp = sorbix::DateTime::parse_rfc3339(*raw.timestamp);
    if (!timestamp) continue;

    FlattenedContent flat;
    if (type == MessageType::Summary) {
      if (raw.summary) flat.text.assign(*raw.summary);
    } else {
      flat = flatten_message_content(raw.message ? raw.message->content : std::nullopt, full_tool_output, config);
    }
    // Comes before the blank test, so a text of nothing but escapes gives no record, and before
    // the tagging, which then sees the text that is stored.
    strip_terminal_escapes_in_place(flat.text);
    if (is_blank(flat.text)) continue;

    // No step below skips the line any more, so every record added here is filled and the count
    // used for sequence_num covers kept messages only.
    ConversationMessage& record = records.emplace_back();
    record.uuid.assign(*raw.uuid);
    if (raw.parent_uuid) record.parent_uuid.emplace(*raw.parent_uuid);
    if (!raw.cwd) {
      record.project = project_of_file;
    } else {
      if (!have_last_cwd || last_cwd != *raw.cwd) {
        last_cwd.assign(*raw.cwd);
        last_project = project_from_cwd(*raw.cwd);
        have_last_cwd = true;
      }
      record.project = last_project;
    }
    record.session_id.assign(*raw.session_id);
    record.timestamp = *timestamp;
    record.message_type = type;
    if (raw.message && raw.message->model) record.model.emplace(*raw.message->model);
    if (raw.cwd) record.cwd.emplace(*raw.cwd);
    // The new record is already in the list, hence the - 1: with start.records at 10 the first
    // record gets 10.
    record.sequence_num = start.records + records.size() - 1;
    if (last_without_line_feed && lines_end != nullptr) lines_end->tail_kept = true;
    record.is_sidechain = raw.is_sidechain;
    if (raw.agent_id) {
      record.agent_id.emplace(*raw.agent_id);
    } else {
      record.agent_id = agent_of_path;
    }
    if (tagging) {
      MessageMetadata tags = tag_message(flat.text);
      record.technologies = std::move(tags.technologies);
      record.code_languages = std::move(tags.code_languages);
      record.has_code = tags.has_code;
      // Either source is enough: an error flag on a tool result block, or what the tagging finds
      // in the text.
      record.has_error = flat.has_error || tags.has_error;
      record.tools_mentioned = std::move(tags.tools_mentioned);
      add_called_tools(record.tools_mentioned, std::move(flat.tool_names));
    } else {
      record.has_error = flat.has_error;
      record.tools_mentioned = std::move(flat.tool_names);
    }
    // Moved last, because tag_message above still reads the text.
    record.content = std::move(flat.text);
  }
  return records;
}

Result<std::vector<ConversationMessage>> parse_conversation_file(bool full_tool_output,
                                                                 const std::filesystem::path& path,
                                                                 const Config& config) {
  SORBIX_ASSIGN_OR_RETURN(auto bytes, read_whole_file(path));
  std::string_view text = bytes;
  // A byte order mark can stand only at the start of the file, and left there it would be part of
  // the first line's JSON. parse_conversation_text does not remove it, so it must go here.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return parse_conversation_text(full_tool_output, text, path, config);
}

Result<std::vector<ConversationMessage>> parse_conversation_file(bool full_tool_output,
                                                                 const std::filesystem::path& path) {
  return parse_conversation_file(full_tool_output, path, Config::get());
}

}  // namespace threadseek
