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
