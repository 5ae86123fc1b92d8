/*
 * Turns search hits and message contents into text for the terminal. format_search_result writes a
 * header, a tag line if there are tags, and the context messages below. For each of those,
 * message_display_text decides from the leading bracket label whether it is shown, then
 * one_line_text applies the length limit. shown_content_bytes works out how much of a content's
 * start covers both that limit and that label. Functions that return a view point into the text
 * passed in, so that text must outlive the result.
 */
#include "threadseek/views/result_format.h"

#include <algorithm>
#include <limits>

#include <fmt/core.h>
#include <unicode/uchar.h>

#include "sorbix/common/unicode.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/session_lookup.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/text.h"
#include "threadseek/views/terminal.h"

namespace threadseek {
namespace {

// A space anywhere rejects the label at once, even after a marker was seen; otherwise a single
// colon, underscore or uppercase letter is enough. So "Bash" and "web_search" count as tool calls,
// while "see Above" and "note" do not.
bool label_looks_like_tool_call(std::string_view label) {
  bool marker = false;
  for (std::size_t pos = 0; pos < label.size();) {
    char32_t c = sorbix::unicode::decode_utf8(label, pos);
    if (c == U' ') return false;
    if (c == U':' || c == U'_' || u_isUUppercase(static_cast<UChar32>(c))) marker = true;
  }
  return marker;
}

}  // namespace

std::string_view short_id(std::string_view id) noexcept {
  if (id.size() <= 8) return id;
  // Steps back to the start of a character when byte 8 lies inside one: seven ASCII letters
  // followed by a two-byte character give 7 bytes, not 8 with half a character.
  std::size_t cut = 8;
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
  return id.substr(0, cut);
}

std::string format_utc(sorbix::DateTime time, UtcFormat format) {
  const sorbix::CivilDateTime c = time.to_civil();
  switch (format) {
    case UtcFormat::DateMinutes:
      return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
    case UtcFormat::Minutes:
      return fmt::format("{:02}:{:02}", c.hour, c.minute);
    case UtcFormat::Seconds:
      return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
  }
  return {};
}

std::string one_line_text(std::string_view content, std::uint64_t truncate) {
  return truncate_text(content, truncate > 0 ? truncate : std::numeric_limits<std::uint64_t>::max(), true);
}

std::size_t shown_content_bytes(std::string_view content, std::uint64_t truncate) noexcept {
  if (truncate == 0 || content.size() <= truncate) return content.size();
  // Ends after a character that is not white space, so the collapsed start
  // is a start of the collapsed whole.
  std::size_t end = 0;
  // Goes on until one character more than the limit is kept, white space not counted: with
  // truncate 3, "ab cdef" stops after "d" and gives 5.
  for (std::uint64_t kept = 0; end < content.size() && kept <= truncate;) {
    if (!is_unicode_whitespace(sorbix::unicode::decode_utf8(content, end))) ++kept;
  }
  // The closing bracket has to be inside the start, since message_display_text shows any text
  // whose label it cannot see closed.
  if (content.starts_with('[')) {
    const std::size_t close = content.find(']');
    if (close != std::string_view::npos) end = std::max(end, close + 1);
  }
  return end;
}

// No value means the message gets no line at all; empty content is returned as it is and still
// gets one.
std::optional<std::string_view> message_display_text(std::string_view content, const DisplayOptions& options) {
  if (!options.include_thinking && content.starts_with("[thinking]")) return std::nullopt;
  if (content.empty() || options.include_tools || !content.starts_with('[')) return content;
  const std::size_t close = content.find(']');
  if (close == std::string_view::npos) return content;
  if (content.starts_with("[result]") || content.starts_with("[thinking]")) return content;
  if (label_looks_like_tool_call(content.substr(1, close - 1))) return std::nullopt;
  return content;
}

std::string format_search_result(const SearchResult& result, std::uint64_t position, const DisplayOptions& options) {
  const SearchHit& hit = result.hit;
  std::string out;
  const auto session_path = session_file_path(hit.project_path, hit.session_id);
  const std::string session_target = session_path ? path_display(*session_path) : std::string();
  out += fmt::format("{}. \U0001F4C1 {} \U0001F5D2\uFE0F {} ({} msgs) \U0001F4AC {} \U0001F4C5 {}\n", position + 1,
                     terminal_file_link(hit.project_path, display_path(hit.project_path)),
                     terminal_file_link(session_target, short_id(hit.session_id)), result.session_total,
                     short_id(hit.uuid), format_utc(hit.timestamp, UtcFormat::DateMinutes));

  std::string tags;
  auto add_tag = [&](std::string_view tag) {
    if (!tags.empty()) tags += ',';
    tags += tag;
  };
  for (std::size_t k = 0; k < hit.technologies.size() && k < 3; ++k) add_tag(hit.technologies[k]);
  for (std::size_t k = 0; k < hit.code_languages.size() && k < 2; ++k) add_tag(hit.code_languages[k]);
  if (hit.has_error) add_tag("error");
  if (!tags.empty()) {
    out += "\U0001F39F\uFE0F";
    out += tags;
    out += '\n';
  }

  for (std::size_t k = 0; k < result.context.size(); ++k) {
    const SearchHit& entry = result.context[k];
    auto shown = message_display_text(entry.content, options);
    if (!shown) continue;
    // Both k and hit_index count hidden messages, so skipping some does not move the mark; if the
    // hit itself is hidden, no line carries it.
    out += k == result.hit_index ? "\u00BB  " : "   ";
    out += message_type_label(entry.message_type);
    out += ": ";
    out += one_line_text(*shown, options.truncate_length);
    out += '\n';
  }
  return out;
}

}  // namespace threadseek
