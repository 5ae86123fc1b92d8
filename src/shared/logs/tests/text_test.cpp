/*
 * Pins down the UTF-8, truncation, white space, control character, message type and terminal
 * escape helpers, mostly through tables of inputs with exact expected outputs. Two of the tests go
 * further and compare a helper with a slow, plain model over random texts. Their generators have
 * fixed seeds, so a failing text comes up again on the next run. The escape tests run the copying
 * and the in-place stripper on the same inputs, because the two must agree.
 */
#include "threadseek/base/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "threadseek/logs/conversation_message.h"
#include "threadseek/logs/escapes.h"

namespace threadseek {
namespace {

// The expected offset is where the broken sequence starts, not where the fault shows: "ok\xE2\x80"
// lacks a byte at offset 4 but reports 2. Nothing is returned for well-formed text, the empty
// string included.
TEST(Utf8, FindsTheFirstMalformedByte) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> bad;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii text that is longer than sixteen bytes", std::nullopt},
      {"h\xC3\xA9llo \xE2\x80\xA6 \xF0\x9F\x98\x80", std::nullopt},
      {"abc\xFF", 3},
      {"0123456789abcdef0123\x80", 20},
      {"\xC0\xAF", 0},                 // overlong "/"
      {"ab\xE0\x80\xAF", 2},           // overlong three-byte form
      {"\xED\xA0\x80", 0},             // surrogate
      {"\xF4\x90\x80\x80", 0},         // above U+10FFFF
      {"ok\xE2\x80", 2},               // cut short at the end
      {"\xF0\x9F\x98\x80\xC3", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(find_invalid_utf8(c.bytes), c.bad) << c.bytes;
}

// Bytes that begin a possible character but are cut off become one U+FFFD together, while bytes
// that can't belong to one get a U+FFFD apiece. So "\xE4\xB8" gives one, but "\xED\xA0\x80" gives
// three, because A0 may not follow ED.
TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"é😀中", "é😀中"},
      {"a\xFF" "b", "a\uFFFDb"},
      {"a\xFF\xFE" "b\xE2\x80", "a\uFFFD\uFFFD" "b\uFFFD"},
      {"\xE4\xB8", "\uFFFD"},                       // cut off: one
      {"\xE4\xB8x", "\uFFFDx"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},      // surrogate: each byte
      {"\xC0\xAF", "\uFFFD\uFFFD"},                 // overlong
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xF0\x9F\x98\x80\x80", "😀\uFFFD"},
      {"\x80\x80", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    // Ill-formed bytes never survive the repair, so text is valid exactly when the repair leaves
    // it unchanged. This lets one table test both functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
  const std::string ascii(100, 'a');
  EXPECT_EQ(ascii_prefix_length(ascii), 100u);
  // The count stops at the first non-ASCII byte; the 100 ASCII letters after the "é" add nothing.
  EXPECT_EQ(ascii_prefix_length(ascii + "é" + ascii), 100u);
  EXPECT_EQ(ascii_prefix_length(""), 0u);
}

// The limit counts the ellipsis as a character: "hello world" cut to 5 is four letters and "…",
// and a limit of 1 leaves just "…". Text that fits exactly gets no ellipsis. White space is
// collapsed before the count, so text may fit once collapsed that would have been cut otherwise.
TEST(Truncate, CutsCharactersNotBytes) {
  struct Case {
    const char* text;
    std::uint64_t max;
    bool collapse;
    const char* expected;
  };
  const Case cases[] = {
      {"hello world", 5, false, "hell…"},
      {"hello world", 11, false, "hello world"},
      {"hello world", 10, false, "hello wor…"},
      {"héllo wörld", 4, false, "hél…"},
      {"  a \n\t b  ", 10, true, "a b"},
      {"  a \n\t b  ", 10, false, "  a \n\t b  "},
      {"a\u3000\u00A0b", 10, true, "a b"},
      {"", 0, false, ""},
      {"", 3, true, ""},
      {"abc", 1, false, "…"},
      {"abc", 0, false, ""},  // a limit of 0 keeps nothing rather than everything
      {"abc", 0, true, ""},
      {"ab", 2, false, "ab"},
      {"😀😀😀", 2, false, "😀…"},
      {"   ", 5, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_text(c.text, c.max, c.collapse), c.expected)
        << '"' << c.text << "\" " << c.max << (c.collapse ? " collapsed" : "");
  }
}

// Collapsing against a model that looks at one character at a time, over
// texts that mix runs of ASCII (shorter and longer than the eight bytes
// copied at once), non-ASCII letters, ASCII controls that are not white space
// and both kinds of white space.
TEST(Truncate, CollapsingMatchesACharacterModel) {
  // White space is held back as a pending flag and written as one space when the next visible
  // character arrives. Leading white space never sets the flag because out is still empty, and
  // trailing white space is never written because nothing follows it.
  auto model = [](std::string_view text) {
    std::string out;
    bool pending = false;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t start = pos;
      // decode_utf8 moves pos past the character it reads, which is what advances the loop and
      // makes start to pos the bytes to copy.
      if (is_unicode_whitespace(sorbix::unicode::decode_utf8(text, pos))) {
        pending = !out.empty();
        continue;
      }
      if (pending) out.push_back(' ');
      pending = false;
      out.append(text.substr(start, pos - start));
    }
    return out;
  };
  static constexpr std::string_view kPieces[] = {"ab", "x", " ", "  ", "\t\n", "\x1f", "\x7f", "é", "\u00A0",
                                                 "\u3000", "😀", "\u200B", "\r\n", "\v", "\u2028", "z9",
                                                 "abcdefgh", "a b c d e", "long~words!", "\x7f\x7f"};
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int pieces = static_cast<int>(random() % 40);
    for (int i = 0; i < pieces; ++i) text += kPieces[random() % std::size(kPieces)];
    SCOPED_TRACE(text);
    // The largest limit rules out any cut, so this compares collapsing alone.
    EXPECT_EQ(truncate_text(text, std::numeric_limits<std::uint64_t>::max(), true), model(text));
    // Collapsing and cutting in one call must equal collapsing first and cutting afterwards. For
    // "ab  x" the model gives "ab x", four characters, so a limit of 3 yields "ab…" both ways.
    EXPECT_EQ(truncate_text(text, 3, true), truncate_text(model(text), 3, false));
  }
}

TEST(Text, WhiteSpaceAndBlankness) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
  }
  // U+200B and U+FEFF show nothing on screen yet are not white space, and neither are the controls
  // U+0000 and U+001F.
  for (char32_t c : {U'a', U'\u200B', U'\u0000', U'\u001F', U'\uFEFF'}) EXPECT_FALSE(is_unicode_whitespace(c));
  // Empty text counts as blank: it holds no character that is not white space.
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \r\n\t\u00A0"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Text, TerminalSafeTextReplacesEveryControl) {
  EXPECT_EQ(terminal_safe_text("plain/path é"), "plain/path é");
  // Tab and line feed are replaced here too, and the two bytes C2 9B become one U+FFFD because
  // they encode a single control. Losing its ESC turns a colour sequence into harmless visible
  // text, "[31m".
  EXPECT_EQ(terminal_safe_text("a\x1b[31mb\nc\td\x7f\xC2\x9B" "e\xFF"),
            "a\uFFFD[31mb\uFFFDc\uFFFDd\uFFFD\uFFFDe\uFFFD");
  // Message contents keep their white space (collapsed later) but lose every other control.
  EXPECT_EQ(terminal_safe_message_text("a\x1b[31mb\nc\td\r\x07\x7f\xC2\x85\xC2\x9B" "e\xFF"),
            "a\uFFFD[31mb\nc\td\r\uFFFD\uFFFD\xC2\x85\uFFFDe\uFFFD");
}

// Names survive the trip to text and back, while labels are for display and are not read back.
TEST(MessageType, NamesAndLabels) {
  struct Case {
    MessageType type;
    const char* name;
    const char* label;
  };
  for (const Case& c : {Case{MessageType::User, "User", "User"}, Case{MessageType::Assistant, "Assistant", "AI"},
                        Case{MessageType::Summary, "Summary", "Sum"}, Case{MessageType::System, "System", "Sys"}}) {
    EXPECT_EQ(message_type_name(c.type), c.name);
    EXPECT_EQ(message_type_label(c.type), c.label);
    EXPECT_EQ(message_type_from_name(c.name), c.type);
  }
  // Parsing is exact: another case, a trailing space or the label "AI" is refused. The error
  // repeats the input unchanged, so an empty name leaves the message ending in a space.
  for (const char* bad : {"user", "assistant", "AI", "", "System "}) {
    auto parsed = message_type_from_name(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), std::string("unknown message type ") + bad);
  }
}

// The escape rule, one case a row.
TEST(StripEscapes, Table) {
  // The strings are std::string rather than char pointers so that a row can hold a NUL byte, given
  // with an explicit length. The what text identifies the row when it fails.
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // A sequence that breaks off is removed up to the byte that broke it, and that byte stays:
  // "a\x1b[12\nb" becomes "a\nb". Literals are split after some hex escapes because a following
  // hex digit would otherwise be read as part of the escape.
  const Case cases[] = {
      {"plain text", "hello\tworld\n", "hello\tworld\n"},
      {"non-ASCII kept", "héllo … \xC2\xA0 😀", "héllo … \xC2\xA0 😀"},
      {"SGR colours", "\x1b[31mred\x1b[0m", "red"},
      {"CSI with parameters and intermediates", "a\x1b[1;2 qb", "ab"},
      {"CSI private mode", "\x1b[?25lx\x1b[?25h", "x"},
      {"C1 CSI", "a\xC2\x9B" "1mb", "ab"},
      {"broken CSI ends before the odd byte", "a\x1b[12\nb", "a\nb"},
      {"CSI cut at the end", "a\x1b[12", "a"},
      {"OSC ended by BEL", "\x1b]0;title\x07text", "text"},
      {"OSC ended by ST", "\x1b]8;;file:///x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"OSC ended by C1 ST", "\x1b]2;t\xC2\x9Cz", "z"},
      {"C1 OSC", "\xC2\x9D" "0;t\x07z", "z"},
      {"OSC unterminated runs to the end", "a\x1b]0;title", "a"},
      {"OSC cancelled by CAN", "a\x1b]0;ti\x18" "b", "ab"},
      {"OSC broken by another ESC sequence", "a\x1b]0;t\x1b[1mb", "ab"},
      {"DCS string", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},
      {"DCS not ended by BEL", "a\x1bPx\x07y\x1b\\b", "ab"},
      {"SOS, PM and APC strings", "1\x1bXs\x1b\\2\x1b^p\x1b\\3\x1b_a\x1b\\4", "1234"},
      {"C1 DCS and APC", "1\xC2\x90" "d\xC2\x9C" "2\xC2\x9F" "a\x1b\\3", "123"},
      {"two-byte ESC sequences", "a\x1b" "7b\x1b" "8c\x1b=d\x1b>e\x1b" "cf", "abcdef"},
      {"charset selection", "a\x1b(Bb\x1b)0c", "abc"},
      {"lone ESC at the end", "ab\x1b", "ab"},
      {"ESC before a control", "a\x1b\nb", "a\nb"},
      {"ESC before non-ASCII", "a\x1b\xC3\xA9", "a\xC3\xA9"},
      // Lone control characters are not escape sequences: they stay, and keep
      // the words they separate apart.
      {"other C0 controls and DEL kept", std::string("a\rb\x08" "c\x07" "d\x00" "e\x7f" "f\x0c" "g\vh", 15),
       std::string("a\rb\x08" "c\x07" "d\x00" "e\x7f" "f\x0c" "g\vh", 15)},
      {"C1 controls kept", "a\xC2\x85" "b\xC2\x80" "c\xC2\x9C" "d", "a\xC2\x85" "b\xC2\x80" "c\xC2\x9C" "d"},
      {"CRLF kept", "line\r\nnext", "line\r\nnext"},
      {"progress line kept", "Downloading 10%\rDownloading 100%", "Downloading 10%\rDownloading 100%"},
      {"C1 CSI before a letter is a character", "x\xC2\x9B" "And", "x\xC2\x9B" "And"},
      {"C1 CSI before a non-ASCII letter", "x\xC2\x9B\xC3\xA9", "x\xC2\x9B\xC3\xA9"},
      {"C1 CSI broken by a letter out of range", "a\xC2\x9B" "1\xC3\xA9", "a\xC3\xA9"},
      {"OSC cut at a line end keeps the next lines", "a\x1b]8;;file:///x/y\nnext\nlast", "a\nnext\nlast"},
      {"OSC cut at a carriage return", "a\x1b]0;t\r\nb", "a\r\nb"},
      {"C1 OSC cut at a line end", "a\xC2\x9D" "8;;u\nb", "a\nb"},
      {"DCS cut at a line end", "a\x1bPq#0\nb\x1b\\c", "a\nbc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_terminal_escapes(c.in), c.out) << c.what;
    std::string in_place = c.in;
    const bool changed = strip_terminal_escapes_in_place(in_place);
    EXPECT_EQ(in_place, c.out) << c.what;
    // The in-place form must report a change exactly when the text differs from the input; a false
    // true or a missed change both fail here.
    EXPECT_EQ(changed, c.in != c.out) << c.what;
  }
}

TEST(StripEscapes, LongTextsMatchTheShortRule) {
  // The vector scan must find sequences at every offset of a block.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    // The prefix stands before each special byte, so growing it by one moves the first sequence by
    // one byte and the next special bytes by two, three and four. C2 85, "é" and the carriage
    // return are near misses that must stay.
    const std::string prefix(pad, 'x');
    EXPECT_EQ(strip_terminal_escapes(prefix + "\x1b[1m" + prefix + "\xC2\x85" + prefix + "é\r" +
                                     prefix + "\xC2\x9B" "2K" + prefix),
              prefix + prefix + "\xC2\x85" + prefix + "é\r" + prefix + prefix);
  }
}

// The escape rule as a plain state machine, one byte a step, written apart
// from the stripper's scan-and-skip code.
std::string model_strip(std::string_view in) {
  // Text is the one state that writes output, so whatever the others consume is dropped. CsiInter
  // is apart from Csi because parameter bytes are no longer allowed after an intermediate byte,
  // and StrEsc remembers an ESC inside a string until the next byte tells what it was.
  enum class S { Text, Esc, EscInter, Csi, CsiInter, Str, StrEsc };
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  // In UTF-8 the C1 controls are C2 followed by 80 to 9F. This returns that second byte, or -1 for
  // anything else, including a C2 at the very end.
  const auto c1 = [&](std::size_t i) -> int {
    if (i + 1 < in.size() && byte(i) == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
      return byte(i + 1);
    }
    return -1;
  };
  const auto in_range = [](unsigned char b, int lo, int hi) { return b >= lo && b <= hi; };
  std::string out;
  S s = S::Text;
  // Set on entering a string and read while inside it: BEL ends an OSC string but is ordinary
  // content in the other kinds.
  bool bel_ends = false;
  std::size_t i = 0;
  // Some steps change state without consuming a byte, so that the next state judges it. These
  // handovers reach Text in the end, and Text always advances, so the loop ends. A sequence still
  // open at the end of input has written nothing and simply disappears.
  while (i < in.size()) {
    const unsigned char b = byte(i);
    switch (s) {
      case S::Text: {
        const int c = c1(i);
        if (b == 0x1B) {
          s = S::Esc;
          ++i;
        } else if (c == 0x9B && i + 2 < in.size() && in_range(byte(i + 2), 0x30, 0x3F)) {
          // The C1 form needs a parameter byte right after it; otherwise its two bytes are copied
          // as text, as in "x\xC2\x9B" "And". The parameter is not consumed here but left to the
          // Csi state.
          s = S::Csi;
          i += 2;
        } else if (c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) {
          s = S::Str;
          bel_ends = c == 0x9D;
          i += 2;
        } else {
          out += static_cast<char>(b);
          ++i;
        }
        break;
      }
      case S::Esc:
        if (b == '[') {
          s = S::Csi;
          ++i;
        } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
          s = S::Str;
          bel_ends = b == ']';
          ++i;
        } else if (in_range(b, 0x20, 0x2F)) {
          s = S::EscInter;
          ++i;
        } else {
          s = S::Text;
          // A byte from 30 to 7E completes the sequence and goes with it, as "7" does in ESC 7.
          // Anything else stays to be read as text, so a line feed after a lone ESC is kept.
          if (in_range(b, 0x30, 0x7E)) ++i;
        }
        break;
      case S::EscInter:
        // Intermediate bytes may repeat before the final one, so ESC ( B is removed as three
        // bytes.
        if (in_range(b, 0x20, 0x2F)) {
          ++i;
        } else {
          s = S::Text;
          if (in_range(b, 0x30, 0x7E)) ++i;
        }
        break;
      case S::Csi:
      case S::CsiInter:
        // After an intermediate byte a digit no longer counts as a parameter. In ESC [ space 1 the
        // "1" therefore ends the sequence and is kept as text.
        if (s == S::Csi && in_range(b, 0x30, 0x3F)) {
          ++i;
        } else if (in_range(b, 0x20, 0x2F)) {
          s = S::CsiInter;
          ++i;
        } else {
          s = S::Text;
          if (in_range(b, 0x40, 0x7E)) ++i;
        }
        break;
      case S::Str:
        // CAN and SUB cancel a string of any kind and are swallowed with it.
        if ((b == 0x07 && bel_ends) || b == 0x18 || b == 0x1A) {
          s = S::Text;
          ++i;
        } else if (b == 0x1B) {
          s = S::StrEsc;
          ++i;
        } else if (b == '\n' || b == '\r') {
          // The line end is not consumed. It survives as text, and an unterminated string can't
          // swallow the lines after it.
          s = S::Text;
        } else if (c1(i) == 0x9C) {
          s = S::Text;
          i += 2;
        } else {
          ++i;
        }
        break;
      case S::StrEsc:
        // ESC "\" is the terminator; any other ESC begins the next sequence.
        if (b == '\\') {
          s = S::Text;
          ++i;
        } else {
          // The byte is left unread so that Esc sees it as the one following the ESC: in
          // "a\x1b]0;t\x1b[1mb" the "[" opens a CSI and the result is "ab".
          s = S::Esc;
        }
        break;
    }
  }
  return out;
}

// Joins 0 to 60 pieces picked at random. Whole sequences are rare among them; most arise, complete
// or broken, when fragments such as ESC, "[", "12" and "m" fall next to one another. ESC is listed
// three times to make that likelier.
std::string random_terminal_text(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "word", "x", " ", "\n", "\r", "\t", "é", "😀", "\x1b", "\x1b", "\x1b", "[", "]", "P", "X",
      "^", "_", "\\", "\x07", "\x18", "\x1a", "\x7f", std::string(1, '\0'), "\v", "\x0c", "0", "12",
      ";", "?", " ", "(", "m", "A", "K", "~", "8;;file:///a", "\xC2\x9B", "\xC2\x9D", "\xC2\x90",
      "\xC2\x98", "\xC2\x9E", "\xC2\x9F", "\xC2\x9C", "\xC2\x85", "\xC2\xA0", "\xC2", "\xFF",
      "\x1b[31m", "\x1b]8;;http://h/p\x1b\\", "long stretch of ordinary words"};
  std::uniform_int_distribution<std::size_t> count(0, 60);
  std::string text;
  for (std::size_t k = count(rng); k > 0; --k) text += pieces[rng() % pieces.size()];
  return text;
}

TEST(StripEscapes, MatchesASimpleModelOverRandomTexts) {
  std::mt19937 rng(14);
  for (int round = 0; round < 5000; ++round) {
    const std::string text = random_terminal_text(rng);
    const std::string expected = model_strip(text);
    // ASSERT rather than EXPECT ends the test at the first mismatch instead of reporting
    // thousands, and PrintToString makes control bytes readable.
    ASSERT_EQ(strip_terminal_escapes(text), expected) << testing::PrintToString(text);
    std::string in_place = text;
    ASSERT_EQ(strip_terminal_escapes_in_place(in_place), expected != text)
        << testing::PrintToString(text);
    ASSERT_EQ(in_place, expected) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace threadseek
