#include "threadseek/base/text.h"

#include <cstring>

namespace threadseek {
namespace {

inline bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

std::size_t ascii_prefix_length(std::string_view text) noexcept {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, data + i, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
  }
  for (; i < size; ++i) {
    if (static_cast<unsigned char>(data[i]) >= 0x80) return i;
  }
  return size;
}

namespace {

// Whether eight bytes (in memory order, read as one little- or big-endian
// word alike) pass white-space collapsing unchanged whatever surrounds them:
// all ASCII from the space up, no two spaces side by side, and the space
// neither first nor last.
bool copies_unchanged(std::uint64_t word) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  if (word & kHigh) return false;                             // a byte from 0x80 up
  if ((word - 0x20 * kOnes) & ~word & kHigh) return false;    // a byte below the space (controls, tab, line feed)
  const std::uint64_t x = word ^ (0x20 * kOnes);              // spaces become zero bytes
  const std::uint64_t spaces = ~(((x & kLow7) + kLow7) | x | kLow7);  // 0x80 exactly at each space
  if (spaces == 0) return true;
  constexpr std::uint64_t kEnds = 0x8000000000000080ULL;       // the first and the last byte
  return (spaces & kEnds) == 0 && (spaces & (spaces >> 8)) == 0;
}

}  // namespace

std::string truncate_text(std::string_view text, std::uint64_t max_chars, bool collapse_whitespace) {
  std::string collapsed;
  if (collapse_whitespace) {
    // Written through a pointer into room for the whole text (collapsing
    // never lengthens it): ASCII, most of any text, is one byte test and one
    // store each; only other characters are decoded.
    collapsed.resize(text.size());
    char* const begin = collapsed.data();
    char* out = begin;
    bool pending_space = false;
    for (std::size_t pos = 0; pos < text.size();) {
      // Eight bytes at once while they need no change: printable ASCII with
      // single spaces, neither first nor last of the eight.
      std::uint64_t word = 0;
      while (pos + 8 <= text.size() && (std::memcpy(&word, text.data() + pos, 8), copies_unchanged(word))) {
        if (pending_space) {
          *out++ = ' ';
          pending_space = false;
        }
        std::memcpy(out, &word, 8);
        out += 8;
        pos += 8;
      }
      if (pos == text.size()) break;
      const auto byte = static_cast<unsigned char>(text[pos]);
      const std::size_t start = pos;
      bool space = false;
      if (byte < 0x80) {
        space = is_unicode_whitespace(byte);
        ++pos;
      } else {
        space = is_unicode_whitespace(sorbix::unicode::decode_utf8(text, pos));
      }
      if (space) {
        pending_space = out != begin;
        continue;
      }
      if (pending_space) {
        *out++ = ' ';
        pending_space = false;
      }
      for (std::size_t i = start; i < pos; ++i) *out++ = text[i];
    }
    collapsed.resize(static_cast<std::size_t>(out - begin));
    text = collapsed;
  }

  std::string out;
  append_truncated(out, text, max_chars);
  return out;
}

void append_truncated(std::string& out, std::string_view text, std::uint64_t max_chars) {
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
