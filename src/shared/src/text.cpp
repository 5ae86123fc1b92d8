/*
 * Shortens UTF-8 text to a character limit and replaces control characters in text meant for a
 * terminal. truncate_text may first collapse whitespace into a temporary string, then leaves the
 * cutting to append_truncated, which counts characters by skipping continuation bytes instead of
 * decoding. The two terminal functions share one helper that makes the text valid UTF-8 first and
 * then decodes it character by character.
 */
#include "threadseek/shared/text.h"

#include <cstring>

namespace threadseek {
namespace {

inline bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

std::size_t ascii_prefix_length(std::string_view text) noexcept {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  // Stops at the start of the first block with a high bit set, and the byte loop then finds the
  // exact place. With the first non-ASCII byte at 40, the block at 0 passes, the one at 32 breaks,
  // and the byte loop returns 40.
  for (; i + 32 <= size; i += 32) {
    std::uint64_t w[4];
    // memcpy because the text may start at any alignment.
    std::memcpy(w, data + i, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
  }
  for (; i < size; ++i) {
    if (static_cast<unsigned char>(data[i]) >= 0x80) return i;
  }
  return size;
}

std::string truncate_text(std::string_view text, std::uint64_t max_chars, bool collapse_whitespace) {
  std::string collapsed;
  if (collapse_whitespace) {
    collapsed.reserve(text.size());
    bool pending_space = false;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t start = pos;
      if (is_unicode_whitespace(sorbix::unicode::decode_utf8(text, pos))) {
        // Whitespace is only remembered here and written before the next visible character, so
        // none appears at either end: "  a \n b " becomes "a b".
        pending_space = !collapsed.empty();
        continue;
      }
      if (pending_space) {
        collapsed.push_back(' ');
        pending_space = false;
      }
      collapsed.append(text.substr(start, pos - start));
    }
    // From here text points into collapsed, which has to outlive the call below.
    text = collapsed;
  }

  std::string out;
  append_truncated(out, text, max_chars);
  return out;
}

void append_truncated(std::string& out, std::string_view text, std::uint64_t max_chars) {
  // Also keeps max_chars - 1 below from wrapping around.
  if (max_chars == 0) return;
  // Texts no longer than the limit in bytes cannot be longer in characters.
  if (text.size() <= max_chars) {
    out.append(text);
    return;
  }
  // Find where character number max_chars - 1 ends, and whether more follow.
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const auto* p = begin;
  std::uint64_t count = 0;
  const unsigned char* keep_end = begin;
  while (p < end) {
    // Leaves room for the ellipsis, which counts as one character. With a limit of 3, "abcd" sets
    // keep_end after "ab", the fourth character passes the limit, and the result is "ab…".
    if (count == max_chars - 1) keep_end = p;
    ++count;
    if (count > max_chars) {
      out.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(keep_end - begin));
      out.append("\xE2\x80\xA6");
      return;
    }
    ++p;
    while (p < end && is_continuation(*p)) ++p;
  }
  out.append(text);
}

namespace {

// Control characters become U+FFFD; with `keep_whitespace` the white-space
// ones (tab, line feed, vertical tab, form feed, carriage return, U+0085)
// pass, for texts that are collapsed onto one line afterwards.
std::string terminal_safe(std::string_view text, bool keep_whitespace) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  const std::string_view rest = valid;
  for (std::size_t pos = 0; pos < rest.size();) {
    const std::size_t start = pos;
    const char32_t c = sorbix::unicode::decode_utf8(rest, pos);
    const bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
    if (control && !(keep_whitespace && is_unicode_whitespace(c))) {
      out.append(sorbix::utf8::kReplacementText);
    } else {
      out.append(rest.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace

std::string terminal_safe_text(std::string_view text) { return terminal_safe(text, false); }

std::string terminal_safe_message_text(std::string_view text) { return terminal_safe(text, true); }

}  // namespace threadseek
