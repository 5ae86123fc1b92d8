/*
 * Renders one session as a page of text. render_session_view takes the sorted pointers from
 * displayable_messages, picks a window [begin, end) of positions in that list, then writes the
 * header, the tags and the messages of the window. Offsets, the centred position and the closing
 * hint all count positions in this filtered list, not in the loaded messages or by sequence
 * number. The window has to be settled before the header, which prints its size.
 */
#include "threadseek/views/session_view.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "threadseek/logs/discovery.h"
#include "threadseek/base/paths.h"
#include "threadseek/views/search_result.h"
#include "threadseek/views/terminal.h"

namespace threadseek {
namespace {

// a + b, stopping at the largest value instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The set has already put the values in byte order and dropped duplicates, so a tag found in many
// messages appears once.
std::string join_sorted(const std::set<std::string>& values) {
  std::string out;
  for (const std::string& value : values) {
    if (!out.empty()) out += ',';
    out += value;
  }
  return out;
}

}  // namespace

// Sorts pointers and leaves the input as it was; they hold only while the caller's messages stay
// alive and are not moved.
std::vector<const ConversationMessage*> displayable_messages(std::span<const ConversationMessage> messages) {
  std::vector<const ConversationMessage*> out;
  out.reserve(messages.size());
  for (const ConversationMessage& message : messages) {
    if (is_displayable(message.message_type, message.content)) out.push_back(&message);
  }
  std::stable_sort(out.begin(), out.end(), [](const ConversationMessage* a, const ConversationMessage* b) {
    return a->sequence_num < b->sequence_num;
  });
  return out;
}

std::vector<ConversationMessage> collect_displayable_messages(std::span<const ConversationMessage> messages) {
  std::vector<ConversationMessage> out;
  for (const ConversationMessage* message : displayable_messages(messages)) out.push_back(*message);
  return out;
}

std::string render_session_view(std::span<const ConversationMessage> messages,
                                const std::optional<std::filesystem::path>& source_path,
                                const SessionViewOptions& options, const DisplayOptions& display) {
  const std::vector<const ConversationMessage*> shown = displayable_messages(messages);
  const std::uint64_t total = shown.size();
  // Everything below relies on at least one message: front() and back() are undefined on an empty
  // list.
  if (total == 0) return fmt::format("No displayable messages for session {}\n", options.session_id);

  std::string out;
  std::optional<std::uint64_t> target;
  if (options.center_on) {
    for (std::uint64_t k = 0; k < total; ++k) {
      // The search runs in conversation order, so if several uuids share the prefix the earliest
      // message wins.
      if (std::string_view(shown[k]->uuid).starts_with(*options.center_on)) {
        target = k;
        break;
      }
    }
    if (!target) out += fmt::format("warning: message {} not found, showing from the start\n", *options.center_on);
  }
  std::uint64_t begin = 0, end = 0;
  if (target) {
    // Clamped at both ends: position 5 of 20 with 2 before and 3 after gives 3 to 9, six messages,
    // while position 1 with 4 before starts at 0 instead of wrapping below it.
    begin = *target - std::min(options.ctx_before, *target);
    end = std::min(total, saturating_add(saturating_add(*target, options.ctx_after), 1));
  } else {
    // An offset past the end gives an empty window, not an error: offset 30 of 20 makes begin and
    // end both 20, and the header then reads 0/20. Offset 10 with limit 5 of 12 gives 10 to 12.
    begin = std::min(total, options.offset);
    end = options.limit == 0 ? total : std::min(total, saturating_add(options.offset, options.limit));
    end = std::max(end, begin);
  }

  // These are the ends of the whole session, not of the window, so the folder and the time span
  // stay the same from page to page.
  const ConversationMessage& first = *shown.front();
  const ConversationMessage& last = *shown.back();
  const std::string folder = display_path(first.cwd ? *first.cwd : first.project);
  const std::string label =
      source_path ? terminal_file_link(path_display(*source_path), options.session_id) : options.session_id;
  // The first count is the window's size before message_display_text hides thinking or tool calls,
  // so fewer lines than that may follow.
  out += fmt::format("\U0001F4C1 {} \U0001F5D2\uFE0F {} ({}/{} msgs) \u23F1\uFE0F {} - {}{}\n", folder, label,
                     end - begin, total, format_utc(first.timestamp, UtcFormat::DateMinutes),
                     format_utc(last.timestamp, UtcFormat::Minutes),
                     source_path ? "" : " (from index, content may be truncated)");

  std::set<std::string> technologies, languages;
  bool any_code = false, any_error = false;
  for (const ConversationMessage& message : messages) {
    technologies.insert(message.technologies.begin(), message.technologies.end());
    languages.insert(message.code_languages.begin(), message.code_languages.end());
    any_code = any_code || message.has_code;
    any_error = any_error || message.has_error;
  }
  std::vector<std::string> items;
  if (!technologies.empty()) items.push_back(join_sorted(technologies));
  if (!languages.empty()) items.push_back(join_sorted(languages));
  if (any_code) items.emplace_back("code");
  if (any_error) items.emplace_back("error");
  if (!items.empty()) out += fmt::format("tags: {}\n", fmt::join(items, " "));
  out += '\n';

  // Room for the page at once: a long view is a megabyte, and growing to it
  // step by step copies it again and again.
  std::size_t room = out.size();
  // Only an estimate: hidden or shortened messages leave spare capacity, and a low guess costs one
  // more growth, not correctness.
  for (std::uint64_t k = begin; k < end; ++k) room += shown[k]->content.size() + 32;
  out.reserve(room);
  for (std::uint64_t k = begin; k < end; ++k) {
    const ConversationMessage& message = *shown[k];
    auto text = message_display_text(message.content, display);
    if (!text) continue;
    out += target && *target == k ? "\u00BB [" : "  [";
    out += format_utc(message.timestamp, UtcFormat::Seconds);
    out += "] ";
    out += message_type_label(message.message_type);
    out += ": ";
    out += one_line_text(*text, options.truncate);
    out += '\n';
  }
  // The number can be passed back as the next offset: 50 messages with offset 0 and limit 20 end
  // in "offset=20". Hidden messages are counted, so the next page neither repeats nor skips a
  // position.
  if (end < total) out += fmt::format("\n+more: offset={}\n", end);
  return out;
}

}  // namespace threadseek
