/*
 * Checks the Unicode helpers on UTF-8 text: decoding and encoding, character properties, lower
 * case and trimming. The expected values come from tables written by hand, mostly characters at
 * the edge of a rule. Decoding and encoding are tested against each other through decode_all, so
 * an error in decode_utf8 would show in both of those tests.
 */
#include "sorbix/common/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace sorbix::unicode;

// Calls decode_utf8 until the text is used up. The call moves pos forward itself, and must do so
// on ill-formed bytes too, or this loop would not end.
std::u32string decode_all(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(decode_utf8(text, pos));
  return out;
}

TEST(UnicodeUtf8, DecodesValidSequencesAndReplacesInvalidOnes) {
  struct Case {
    std::string bytes;
    std::u32string expected;
  };
  // Ill-formed input costs one byte and gives one U+FFFD, then decoding goes on at the very next
  // byte: the cut sequence E2 82 gives two. The function lossy in sorbix::utf8 differs here and
  // gives one for the same bytes.
  const std::vector<Case> cases = {
      {"a", U"a"},
      {"\xC3\xA9", U"\u00E9"},
      {"\xE2\x82\xAC", U"\u20AC"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xC3", U"\uFFFD"},                          // cut sequence
      {"\xE2\x82", U"\uFFFD\uFFFD"},                // cut after two bytes
      {"\xC0\xAF", U"\uFFFD\uFFFD"},                // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},      // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80z", U"\uFFFDz"},                        // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.bytes), c.expected) << c.bytes;
}

TEST(UnicodeUtf8, EncodeDecodeRoundTrip) {
  // The values sit on both sides of each change in encoded length: U+007F is the last of one byte
  // and U+0080 the first of two, U+07FF and U+0800 part two from three, U+FFFF and U+10000 three
  // from four.
  for (char32_t c : {U'\0', U'a', U'\u007F', U'\u0080', U'\u07FF', U'\u0800', U'\uFFFF',
                     U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(c, s);
    EXPECT_EQ(decode_all(s), std::u32string(1, c));
  }
  // A surrogate and a number above U+10FFFF have no UTF-8 form. Each must be written as U+FFFD;
  // raw bytes for them would decode to seven replacements instead of two.
  std::string s;
  append_utf8(0xD800, s);
  append_utf8(0x110000, s);
  EXPECT_EQ(decode_all(s), U"\uFFFD\uFFFD");
}

TEST(UnicodeProperties, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'_', U'\0', U'\u200B', U'\uFEFF', U'\u180E'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(UnicodeProperties, AlphanumericIsAlphabeticOrAnyNumberCategory) {
  struct Case {
    char32_t c;
    bool alnum;
  };
  const std::vector<Case> cases = {
      {U'a', true},       {U'Z', true},        {U'7', true},       {U'_', false},
      {U'-', false},      {U' ', false},       {U'\u00E9', true},  // é
      {U'\u00B2', true},  // superscript two: No, not a decimal digit
      {U'\u00BD', true},  // vulgar fraction one half: No
      {U'\u2167', true},  // roman numeral eight: Nl
      {U'\u0663', true},  // arabic-indic digit three: Nd
      {U'\u0130', true},  // İ
      {U'\u0345', true},  // combining ypogegrammeni: Mn but Alphabetic
      {U'\u0301', false}, // combining acute accent: Mn, not Alphabetic
      {U'\u4E2D', true},  // CJK ideograph
      {U'\u00A0', false}, {U'\u2019', false},  {U'\U0001F600', false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_alphanumeric(c.c), c.alnum) << std::hex << static_cast<unsigned>(c.c);
  }
  // Superscript two counts only through its number category and U+0345 only through the Alphabetic
  // property, so is_alphanumeric needs both halves.
  EXPECT_TRUE(is_numeric(U'\u00B2'));
  EXPECT_FALSE(is_alphabetic(U'\u00B2'));
  EXPECT_TRUE(is_alphabetic(U'\u0345'));
}

TEST(UnicodeLowercase, FullMappingsPerCharacter) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The length in bytes can change either way, so a result cannot be written over its input:
  // U+0130 grows from two bytes to three, U+1E9E shrinks from three to two.
  const std::vector<Case> cases = {
      {"HeLLo 123", "hello 123"},
      {"\u00C9COLE", "\u00E9cole"},
      {"\u0130", "i\u0307"},              // full mapping, two characters
      {"\u0049", "i"},                     // no Turkish rule
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},  // every sigma the ordinary one
      {"\u1E9E", "\u00DF"},                // capital sharp s
      {"\u2167", "\u2177"},                // roman numeral
      {"\u00DF", "\u00DF"},                // already lower case
      {"\U00010400", "\U00010428"},        // Deseret, outside the BMP
      {"\xFF", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase_each_char(c.input), c.expected) << c.input;
}

TEST(UnicodeLowercase, WholeTextAppliesFinalSigma) {
  // The sigma here follows a letter and ends the word, so it becomes U+03C2. The lone sigma below
  // has no letter before it and becomes the ordinary U+03C3.
  EXPECT_EQ(to_lowercase("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");
  EXPECT_EQ(to_lowercase("\u03A3"), "\u03C3");
  EXPECT_EQ(to_lowercase("\u0130STANBUL"), "i\u0307stanbul");
  EXPECT_EQ(to_lowercase("ABC"), "abc");
  EXPECT_EQ(to_lowercase(""), "");
}

TEST(UnicodeTrim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space("  a b\t"), "a b");
  EXPECT_EQ(trim_white_space("\u00A0\u3000x\u2028"), "x");
  EXPECT_EQ(trim_white_space(" \n "), "");
  // The zero width space lacks the White_Space property, so it stops the trim.
  EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");
  EXPECT_TRUE(is_white_space_only(""));
  EXPECT_TRUE(is_white_space_only("\u00A0 \v"));
  EXPECT_FALSE(is_white_space_only(" . "));
}

}  // namespace
