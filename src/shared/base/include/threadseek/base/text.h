#pragma once
// Text helpers shared by the log reader and the views: UTF-8 checks, white
// space, cutting to a number of characters, and making text safe to print.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sorbix/common/unicode.h"
#include "sorbix/common/utf8.h"

namespace threadseek {

// The engine's UTF-8 module (sorbix/common/utf8.h) under the names the
// program's code uses.

// The byte offset of the first byte that does not start a well-formed UTF-8
// sequence (overlong forms, surrogates and code points above U+10FFFF are
// malformed), or none when the whole text is valid.
inline std::optional<std::size_t> find_invalid_utf8(std::string_view bytes) noexcept {
  return sorbix::utf8::first_invalid(bytes);
}

inline bool is_valid_utf8(std::string_view bytes) noexcept { return sorbix::utf8::is_valid(bytes); }

// The text with each maximal ill-formed subpart replaced by U+FFFD (the
// usual practice: a cut-off sequence gives one, a stray byte one each).
inline std::string lossy_utf8(std::string_view bytes) { return sorbix::utf8::lossy(bytes); }

// Length of the leading run of ASCII bytes (most log text is all ASCII).
std::size_t ascii_prefix_length(std::string_view text) noexcept;

// Unicode White_Space, from the engine's one set of Unicode tables.
inline bool is_unicode_whitespace(char32_t c) noexcept { return sorbix::unicode::is_white_space(c); }

// True when the text is empty or holds only Unicode white space.
inline bool is_blank(std::string_view text) noexcept { return sorbix::unicode::is_white_space_only(text); }

// Cuts a text to at most `max_chars` characters (Unicode scalar values). With
// `collapse_whitespace`, runs of white space first become one space and the
// ends are trimmed. A longer text keeps its first `max_chars` - 1 characters
// and gets "…" as its last one; a limit of 0 keeps nothing. `text` must be
// valid UTF-8.
std::string truncate_text(std::string_view text, std::uint64_t max_chars, bool collapse_whitespace);

// truncate_text without collapsing, appended to `out` (no copy of its own).
void append_truncated(std::string& out, std::string_view text, std::uint64_t max_chars);

// The text made safe to write to a terminal: malformed UTF-8 and every
// control character (C0 including line feed and tab, DEL, C1) become U+FFFD,
// so that names taken from logs or from the disk cannot move the cursor,
// change colours or start escape sequences.
std::string terminal_safe_text(std::string_view text);

// terminal_safe_text for message contents that the views collapse onto one
// line: the white-space control characters (tab, line feed, carriage return,
// ...) are kept, since the collapsing turns them into spaces.
std::string terminal_safe_message_text(std::string_view text);

}  // namespace threadseek
