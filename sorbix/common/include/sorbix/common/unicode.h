#pragma once
// Unicode character helpers shared by the tokenizers, the log reader's tagging
// and the query grammar, so that every part of the system agrees on what a
// letter, a blank and a lower-case form are. Properties come from ICU; ASCII is
// answered from small tables without a library call.
//
// Texts are UTF-8 (sorbix/common/utf8.h). Decoding never reads outside the
// text: an invalid or cut sequence decodes as U+FFFD and consumes one byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sorbix/common/utf8.h"

namespace sorbix::unicode {

inline constexpr char32_t kReplacementCharacter = utf8::kReplacementCharacter;

namespace detail {
bool is_white_space_non_ascii(char32_t c) noexcept;
bool is_alphanumeric_non_ascii(char32_t c) noexcept;

// Bit 0: alphanumeric, bit 1: upper-case letter, bit 2: Unicode White_Space,
// bit 3: ASCII white space as the whitespace tokenizer understands it.
inline constexpr std::uint8_t kAsciiAlnum = 1;
inline constexpr std::uint8_t kAsciiUpper = 2;
inline constexpr std::uint8_t kAsciiUnicodeSpace = 4;
inline constexpr std::uint8_t kAsciiTokenSpace = 8;

struct AsciiTable {
  std::uint8_t flags[128];
  constexpr AsciiTable() : flags{} {
    for (int c = '0'; c <= '9'; ++c) flags[c] |= kAsciiAlnum;
    for (int c = 'a'; c <= 'z'; ++c) flags[c] |= kAsciiAlnum;
    for (int c = 'A'; c <= 'Z'; ++c) flags[c] |= kAsciiAlnum | kAsciiUpper;
    for (int c = 0x09; c <= 0x0D; ++c) flags[c] |= kAsciiUnicodeSpace;
    flags[' '] |= kAsciiUnicodeSpace | kAsciiTokenSpace;
    flags['\t'] |= kAsciiTokenSpace;
    flags['\n'] |= kAsciiTokenSpace;
    flags['\f'] |= kAsciiTokenSpace;
    flags['\r'] |= kAsciiTokenSpace;
  }
};
inline constexpr AsciiTable kAscii{};
}  // namespace detail

// Flags of an ASCII byte (below 0x80) from the table above.
constexpr std::uint8_t ascii_flags(unsigned char c) noexcept { return detail::kAscii.flags[c]; }

// Decodes the code point starting at text[pos] and moves pos past it (an
// invalid byte reads as U+FFFD and moves pos by one).
// REQUIRES: pos < text.size().
inline char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept {
  return utf8::next_or_replacement(text, pos);
}

// Appends the UTF-8 form of c (a surrogate or a value above U+10FFFF appends
// U+FFFD).
inline void append_utf8(char32_t c, std::string& out) { utf8::append(c, out); }

// The Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
inline bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return (ascii_flags(static_cast<unsigned char>(c)) & detail::kAsciiUnicodeSpace) != 0;
  return detail::is_white_space_non_ascii(c);
}

// A character is alphanumeric when it has the Alphabetic property or its
// general category is a number (Nd, Nl or No). So "²" and "½" count, as do
// combining marks that are Alphabetic; this is wider than a plain
// "letter or decimal digit" test.
inline bool is_alphanumeric(char32_t c) noexcept {
  if (c < 0x80) return (ascii_flags(static_cast<unsigned char>(c)) & detail::kAsciiAlnum) != 0;
  return detail::is_alphanumeric_non_ascii(c);
}

bool is_alphabetic(char32_t c) noexcept;
// General category Nd, Nl or No.
bool is_numeric(char32_t c) noexcept;

// Appends the full lower-case mapping of c taken on its own, without any
// context or language rule: "İ" (U+0130) becomes "i" followed by U+0307, and a
// capital sigma always becomes the ordinary small sigma.
void append_lowercase(char32_t c, std::string& out);

// Each character replaced by its own full lower-case mapping
// (append_lowercase); invalid UTF-8 becomes U+FFFD.
std::string lowercase_each_char(std::string_view text);

// Ordinary lower-casing of a whole text: the full mappings plus the one
// context rule of the Unicode standard, the final sigma (a capital sigma at
// the end of a word becomes "ς"). No language-specific rules.
std::string to_lowercase(std::string_view text);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text) noexcept;

// True when the text is empty or made of White_Space characters only.
bool is_white_space_only(std::string_view text) noexcept;

}  // namespace sorbix::unicode
