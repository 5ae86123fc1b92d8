/*
 * Compares the UTF-8 functions with ICU, which serves as the model. The icu_ helpers work out the
 * first ill-formed position and the repaired text from ICU's macros, and the repaired text a
 * second time through its converter. expect_matches_icu runs the validating, repairing and
 * decoding functions on one byte string and compares each answer. The tests feed it cases written
 * by hand, short strings taken in full or over chosen bytes, and random mixtures. Encoding has a
 * test of its own that walks through the whole code point range.
 */
#include "sorbix/common/utf8.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sorbix::utf8 {
namespace {

// ---- The model: ICU's own UTF-8 handling ---------------------------------

// One step of ICU's decoder at `pos`: the code point (negative when the bytes
// there are ill-formed) and the bytes it took (a whole maximal ill-formed
// subpart when ill-formed).
struct IcuStep {
  std::int32_t cp;
  std::size_t length;
};

// U8_NEXT moves the index past the bytes it has used, so the length is the difference from pos. It
// reads a byte before it checks the end, so pos must lie inside the text.
IcuStep icu_step(std::string_view s, std::size_t pos) {
  const auto* u = reinterpret_cast<const std::uint8_t*>(s.data());
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c;
  U8_NEXT(u, i, static_cast<std::int32_t>(s.size()), c);
  return {c, static_cast<std::size_t>(i) - pos};
}

// The answer is where the ill-formed sequence starts, not the byte that breaks it: for "x" E2 82
// it is 1.
std::optional<std::size_t> icu_first_invalid(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const IcuStep step = icu_step(s, pos);
    if (step.cp < 0) return pos;
    pos += step.length;
  }
  return std::nullopt;
}

std::string icu_lossy_macros(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    const IcuStep step = icu_step(s, pos);
    std::uint8_t buffer[4];
    std::int32_t n = 0;
    // The macro checks neither the code point nor the room left, so a negative result must be
    // replaced before it gets here. Four bytes hold the longest sequence.
    U8_APPEND_UNSAFE(buffer, n, step.cp < 0 ? 0xFFFD : step.cp);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    pos += step.length;
  }
  return out;
}

// The lossy form through ICU's converter: UTF-8 to UTF-16 with the standard
// substitution, then back.
std::string icu_lossy_converter(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> cnv(ucnv_open("UTF-8", &status), ucnv_close);
  EXPECT_TRUE(U_SUCCESS(status));
  // UTF-16 never needs more units than the UTF-8 text has bytes, so this is ample. The extra four
  // leave room for the ending zero when the text is empty.
  std::vector<UChar> utf16(s.size() * 2 + 4);
  const std::int32_t units = ucnv_toUChars(cnv.get(), utf16.data(), static_cast<std::int32_t>(utf16.size()),
                                           s.data(), static_cast<std::int32_t>(s.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  // One UTF-16 unit becomes at most three bytes, and a surrogate pair, two units, becomes four.
  // The string is cut to the length really written below.
  std::string out(static_cast<std::size_t>(units) * 3 + 4, '\0');
  std::int32_t bytes = 0;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &bytes, utf16.data(), units, &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

// ---- Comparing every operation with the model on one byte string ----------

std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    out += {kDigits[b >> 4], kDigits[b & 15], ' '};
  }
  return out;
}

// An ASSERT leaves only this function, not the test that called it, so the loops below ask
// HasFatalFailure to stop at the first bad string. with_converter adds the comparison that opens
// an ICU converter on every call.
void expect_matches_icu(std::string_view s, bool with_converter) {
  SCOPED_TRACE(hex(s));
  const std::optional<std::size_t> bad = icu_first_invalid(s);
  ASSERT_EQ(first_invalid(s), bad);
  ASSERT_EQ(is_valid(s), !bad);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  ASSERT_EQ(is_valid(bytes), !bad);

  const std::string repaired = lossy(s);
  ASSERT_EQ(repaired, icu_lossy_macros(s));
  if (with_converter) {
    ASSERT_EQ(repaired, icu_lossy_converter(s));
  }
  ASSERT_EQ(lossy(bytes), repaired);

  // Decoding step by step, from every position (not only from the starts of
  // sequences: callers resume anywhere).
  const char* const end = s.data() + s.size();
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    const IcuStep step = icu_step(s, pos);
    // A start value that shows a failed decode leaves cp as it was.
    char32_t cp = 0x12345;
    const std::size_t n = decode(s.data() + pos, end, cp);
    if (step.cp < 0) {
      ASSERT_EQ(n, 0u) << "at " << pos;
      ASSERT_EQ(static_cast<std::uint32_t>(cp), 0x12345u) << "at " << pos;
      ASSERT_EQ(invalid_length(s.data() + pos, end), step.length) << "at " << pos;
    } else {
      ASSERT_EQ(n, step.length) << "at " << pos;
      ASSERT_EQ(static_cast<std::int32_t>(cp), step.cp) << "at " << pos;
    }
    std::size_t next = pos;
    const char32_t lenient = next_or_replacement(s, next);
    ASSERT_EQ(static_cast<std::int32_t>(lenient), step.cp < 0 ? 0xFFFD : step.cp);
    // On ill-formed bytes this moves one byte, while invalid_length covers the whole cut sequence.
    // For E2 82 that is 1 against 2, so stepping through gives two replacements where lossy gives
    // one.
    ASSERT_EQ(next, pos + (step.cp < 0 ? 1 : step.length));
  }
}

TEST(Utf8Test, HandCasesAgreeWithIcu) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> first_invalid;
    std::string lossy;
  };
  // lossy writes one U+FFFD for each longest piece that could have begun a valid sequence. E2 82
  // is such a piece and gives one; in E0 80 AF the 80 may not follow E0, so each byte stands alone
  // and gives three. The texts with a zero byte need their length of 11 spelled out, or they would
  // end at once.
  const Case cases[] = {
      {"empty", "", std::nullopt, ""},
      {"ascii longer than a vector", "0123456789abcdefghijklmnopqrstuvwxyz", std::nullopt,
       "0123456789abcdefghijklmnopqrstuvwxyz"},
      {"two three four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", std::nullopt,
       "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"lowest and highest", std::string("\x00\x7F\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 11), std::nullopt,
       std::string("\x00\x7F\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 11)},
      {"stray continuation", "a\x80" "b", 1, "a\uFFFDb"},
      {"C0 and C1 leads are overlong", "\xC0\xAF\xC1\xBF", 0, "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", 0, "\uFFFD\uFFFD\uFFFD"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", 0, "\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"F5 and above never lead", "\xF5\x80\xFF", 0, "\uFFFD\uFFFD\uFFFD"},
      {"cut three-byte sequence is one", "x\xE2\x82", 1, "x\uFFFD"},
      {"cut four-byte sequence is one", "\xF0\x9F\x98" "x", 0, "\uFFFDx"},
      {"cut sequence then a new one", "\xE2\x82\xC3\xA9", 0, "\uFFFD\xC3\xA9"},
      {"bad byte after a vector of ascii", "0123456789abcdef0123\xFF", 20, "0123456789abcdef0123\uFFFD"},
      {"extra continuation", "\xF0\x9F\x98\x80\x80", 4, "\xF0\x9F\x98\x80\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_invalid(c.bytes), c.first_invalid);
    EXPECT_EQ(lossy(c.bytes), c.lossy);
    expect_matches_icu(c.bytes, true);
  }
}

// Every string of one and two bytes, and every string of three (and, after a
// four-byte lead, four) bytes over the bytes where the rules change (ASCII,
// continuation bounds, each special lead byte).
TEST(Utf8Test, AllShortStringsAgreeWithIcu) {
  for (int a = 0; a < 256; ++a) {
    expect_matches_icu(std::string(1, static_cast<char>(a)), true);
    for (int b = 0; b < 256; ++b) {
      const char two[] = {static_cast<char>(a), static_cast<char>(b)};
      // The length is passed along because either byte may be zero.
      expect_matches_icu(std::string_view(two, 2), false);
      if (HasFatalFailure()) return;
    }
  }
  const std::uint8_t edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::string s(4, '\0');
  for (const std::uint8_t a : edges) {
    for (const std::uint8_t b : edges) {
      for (const std::uint8_t c : edges) {
        s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        expect_matches_icu(s, false);
        // Four bytes matter only after a four-byte lead.
        if (a < 0xF0 || a > 0xF4) continue;
        for (const std::uint8_t d : edges) {
          s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
          expect_matches_icu(s, false);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

// Longer texts: runs of ASCII (long enough for the vector skip), well-formed
// characters of every length, and broken pieces, mixed at random.
TEST(Utf8Test, GeneratedTextsAgreeWithIcu) {
  // The fixed seed makes a failing round come up again on the next run.
  std::mt19937 rng(20261216);
  const std::uint8_t junk[] = {0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x90};
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const int pieces = static_cast<int>(rng() % 12);
    for (int k = 0; k < pieces; ++k) {
      switch (rng() % 4) {
        case 0: s.append(rng() % 40, static_cast<char>('a' + rng() % 26)); break;
        case 1: {
          char32_t cp;
          do {
            // Surrogates, U+D800 to U+DFFF, cannot be encoded, so the draw is repeated until it
            // gives another value.
            cp = static_cast<char32_t>(rng() % 0x110000);
          } while (!is_scalar_value(cp));
          append(cp, s);
          break;
        }
        case 2: s.push_back(static_cast<char>(junk[rng() % std::size(junk)])); break;
        default: {
          // A well-formed sequence cut short.
          std::string whole;
          // Draws from U+0800 to U+D7FF for three bytes or from U+10000 to U+10FFFF for four, so
          // no surrogate can come up.
          const char32_t cp = rng() % 2 ? 0x800 + rng() % 0xD000 : 0x10000 + rng() % 0x100000;
          append(cp, whole);
          // Keeps at least one byte and drops at least one: of three bytes, one or two stay. The
          // next piece may happen to complete the sequence, which does no harm since the model
          // judges the finished text.
          s.append(whole, 0, 1 + rng() % (whole.size() - 1));
          break;
        }
      }
    }
    expect_matches_icu(s, round % 10 == 0);
    if (HasFatalFailure()) return;
  }
}

TEST(Utf8Test, EncodingAgreesWithIcuForEveryCodePoint) {
  // Goes two past the last code point, to 0x110001. These two and the surrogates must come out as
  // U+FFFD.
  for (char32_t cp = 0; cp <= 0x10FFFF + 2; ++cp) {
    std::string ours;
    append(cp, ours);
    std::uint8_t want[4];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(want, n, is_scalar_value(cp) ? cp : 0xFFFD);
    const auto number = static_cast<std::uint32_t>(cp);
    ASSERT_EQ(ours, std::string(reinterpret_cast<const char*>(want), static_cast<std::size_t>(n))) << number;
    if (is_scalar_value(cp)) {
      char buffer[4];
      // encode returns the position after its last byte, so the difference is the length. It is
      // called for scalar values only, while append above takes every number.
      ASSERT_EQ(static_cast<std::int32_t>(encode(cp, buffer) - buffer), n) << number;
      char32_t back = 0;
      ASSERT_EQ(decode(ours.data(), ours.data() + ours.size(), back), ours.size()) << number;
      ASSERT_EQ(static_cast<std::uint32_t>(back), number);
    }
  }
}

}  // namespace
}  // namespace sorbix::utf8
