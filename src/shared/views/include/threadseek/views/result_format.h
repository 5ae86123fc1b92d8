#pragma once
// The text people and the assistant read: one compact block per search
// result, the content filter that hides thinking and tool-call blocks, and the
// small time and id texts that the result block and the session view share.

#include <cstdint>
#include <string>
#include <string_view>

#include "sorbix/common/datetime.h"
#include "threadseek/views/search_result.h"

namespace threadseek {

// How one message is shown.
struct DisplayOptions {
  std::uint64_t truncate_length = 0;  // characters shown; 0 shows all
  bool include_thinking = false;
  bool include_tools = false;
};

// The block of one result: a head line (number, project, session, size,
// message id, time), a tag line when there are tags, and one line per shown
// context message, the hit marked with "»  ". Ends in a line feed.
std::string format_search_result(const SearchResult& result, std::uint64_t position, const DisplayOptions& options);

// Whether a message's content is shown: "[thinking]" blocks only with
// `include_thinking`, tool-call markers such as "[Bash]" or "[tool_use]"
// only with `include_tools`. A shown content is returned whole (a view of
// `content`).
std::optional<std::string_view> message_display_text(std::string_view content, const DisplayOptions& options);

// The content on one line: white space runs collapsed, cut to `truncate`
// characters with "…" when `truncate` is above 0.
std::string one_line_text(std::string_view content, std::uint64_t truncate);

// How many bytes of the start of `content` are shown as the whole content
// is, by one_line_text with `truncate` and by message_display_text: all of
// it when `truncate` is 0, else enough that more than `truncate` characters
// remain once white space is collapsed (and the label up to the first "]"
// of a content that begins with "["). A search carries only these bytes of
// a long message.
std::size_t shown_content_bytes(std::string_view content, std::uint64_t truncate) noexcept;

// The first eight bytes of an id, moved back to a character start.
std::string_view short_id(std::string_view id) noexcept;

// UTC times as the views write them (no local time zone).
enum class UtcFormat : std::uint8_t {
  DateMinutes,  // "%Y-%m-%d %H:%M"
  Minutes,      // "%H:%M"
  Seconds,      // "%H:%M:%S"
};
std::string format_utc(sorbix::DateTime time, UtcFormat format);

}  // namespace threadseek
