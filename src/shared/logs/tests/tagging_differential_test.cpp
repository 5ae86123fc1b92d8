// The scan-then-confirm matcher against the pattern-only one, and the
// pattern translation against Unicode's own character data.

#define PCRE2_CODE_UNIT_WIDTH 8

#include <gtest/gtest.h>
#include <pcre2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tagging_internal.h"
#include "threadseek/logs/tagging.h"
#include "threadseek/base/text.h"

namespace threadseek {
namespace {

// The two matchers may find the same tags in a different order, so order is taken out before
// comparing. Duplicates are left in, so a tag reported twice by only one matcher still counts as a
// difference.
MessageMetadata sorted(MessageMetadata m) {
  std::ranges::sort(m.technologies);
  std::ranges::sort(m.tools_mentioned);
  std::ranges::sort(m.code_languages);
  return m;
}

// Words that sit on the tables' edges: keywords, near misses, keyword parts.
const char* const kWords[] = {
    "rust", "cargo", "rustc", "rustup", "python", "pip", "conda", "virtualenv", "pytest", "javascript", "js",
    "node.js", "npm", "yarn", "react", "vue", "typescript", "ts", "tsc", "golang", "go", "run", "build", "mod",
    "java", "gradle", "maven", "spring", "c#", "csharp", "dotnet", "nuget", "c++", "cpp", "cmake", "clang++", "g++",
    "gcc", "clang", "make", "jsx", "useState", "useEffect", "vue.js", "vuex", "nuxt", "angular", "ng", "@angular",
    "django", "web", "flask", "express.js", "express", "postgres", "postgresql", "psql", "mysql", "mariadb",
    "sqlite", "mongodb", "mongo", "mongoose", "redis", "docker", "dockerfile", "container", "kubernetes", "k8s",
    "kubectl", "helm", "aws", "amazon", "ec2", "s3", "lambda", "gcp", "google", "cloud", "gke", "azure",
    "microsoft", "terraform", "ansible", "git", "github", "gitlab", "bitbucket", "jenkins", "actions", "ci",
    "circleci", "travis", "html", "html5", "css", "css3", "sass", "scss", "less", "api", "rest", "graphql",
    "endpoint", "elasticsearch", "elastic", "kibana", "sorbix", "lucene", "bash", "shell", "terminal", "command",
    "line", "grep", "rg", "ripgrep", "search", "find", "locate", "which", "curl", "wget", "http", "request", "ssh",
    "scp", "rsync", "systemctl", "systemd", "service", "vim", "neovim", "nvim", "editor", "tmux", "screen",
    "session", "error", "exception", "failed", "failure", "panic", "crash", "bug", "issue", "problem", "broken",
    "problems", "debugging", "errors", "the", "we", "use", "and", "a", "of", "to", "is", "fix", "build", "x", "_",
    "123", "json", "yaml", "yml", "toml", "sql", "xml", "sh", "```", "```rust\n", "```python\n", "```js\n",
    "```\n", "```Rust\n", "```yaml\n", "```sh\n",
};

// Separators and splices, ASCII first; the rest are the characters whose
// Unicode treatment differs from a byte-wise reading.
const char* const kAsciiGlue[] = {" ", " ", " ", "  ", "\n", "\t", ".", ",", "-", "_", "/", "#", "+", "@", "(", ")",
                                  "\"", "'", ":", "\x0b", "\r\n", "", "9"};
// Among these are combining marks, unusual spaces, joiners and characters that fold to ASCII
// letters, such as U+212A to k and U+017F to s. The last entries are malformed UTF-8, on which the
// matchers must agree as well.
const char* const kUnicodeGlue[] = {
    "中",           "。",          "，",           "é",           "e\u0301",     "\u0301",      "\u00A0",
    "\u2003",       "\u3000",      "\u0085",       "\u2028",      "\u200B",      "\u200C",      "\u200D",
    "\u212A",       "\u017F",      "\u0130",       "\u0131",      "\u00B2",      "\u24B6",      "\u203F",
    "\u0663",       "\U0001F600",  "\uFFFD",       "ß",           "\u212B",      "\u1E9E",      "\xFF",
    "\xC3",         "\xE4\xB8",    "\xED\xA0\x80", "\xC0\xAF",    "\xF4\x90\x80\x80", "\xE2\x84", "\x80",
};

// Raises about a quarter of the small ASCII letters. Other bytes pass through unchanged, so the
// backticks and newline of a fence survive.
std::string random_case(std::string word, std::mt19937& rng) {
  for (char& c : word) {
    if (rng() % 4 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return word;
}

// A fold partner in place of an ASCII letter: "\u212Aubectl", "\u017Fsh".
std::string with_fold_partner(std::string word, std::mt19937& rng) {
  // Only small k and s are looked for. The caller changes case first, so a letter already raised
  // is no longer a candidate.
  std::vector<std::size_t> spots;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == 'k' || word[i] == 's') spots.push_back(i);
  }
  if (spots.empty()) return word;
  // The early return above keeps the divisor from being zero. For "docker" the single spot is 3,
  // giving "doc", U+212A and "er"; the word grows by two bytes, as that character takes three.
  const std::size_t i = spots[rng() % spots.size()];
  return word.substr(0, i) + (word[i] == 'k' ? "\u212A" : "\u017F") + word.substr(i + 1);
}

// Joins 1 to 24 words, each followed by a separator, the last one included. Without the unicode
// flag the text is pure ASCII.
std::string message(std::mt19937& rng, bool unicode) {
  std::string text;
  const std::size_t tokens = 1 + rng() % 24;
  for (std::size_t t = 0; t < tokens; ++t) {
    std::string word = random_case(kWords[rng() % std::size(kWords)], rng);
    if (unicode && rng() % 6 == 0) word = with_fold_partner(std::move(word), rng);
    text += word;
    if (unicode && rng() % 3 == 0) {
      text += kUnicodeGlue[rng() % std::size(kUnicodeGlue)];
    } else {
      text += kAsciiGlue[rng() % std::size(kAsciiGlue)];
    }
  }
  if (unicode) {
    // A splice inside a word as well, not only between words.
    const std::size_t at = rng() % (text.size() + 1);
    // The position counts bytes and may equal the size, which appends. It can fall inside a
    // multi-byte character and split it, which gives more malformed input.
    text.insert(at, kUnicodeGlue[rng() % std::size(kUnicodeGlue)]);
  }
  return text;
}

// Runs the same text through both matchers and expects equal metadata. The pattern-only matcher
// serves as the reference, because a candidate missed by the scan would never reach the confirming
// step.
TEST(TaggingMatchers, ScanAgreesWithPatternsOnGeneratedMessages) {
  if (!tagging_matcher_available(TaggingMatcher::scan_then_confirm)) GTEST_SKIP() << "no pattern scanner here";
  // A fixed seed gives the same messages on every run, so the message number in a failure is
  // enough to find it again.
  std::mt19937 rng(20240611);
  int non_ascii = 0;
  for (int i = 0; i < 6000; ++i) {
    // Odd numbers are the Unicode half, 3000 of the 6000.
    const std::string text = message(rng, i % 2 == 1);
    non_ascii += ascii_prefix_length(text) != text.size();
    const MessageMetadata scan = sorted(tag_message_with(TaggingMatcher::scan_then_confirm, text));
    const MessageMetadata patterns = sorted(tag_message_with(TaggingMatcher::patterns_only, text));
    ASSERT_EQ(scan, patterns) << "message " << i << ": \"" << text << "\"";
  }
  // Each Unicode message gets at least one non-ASCII splice, so the count should be near 3000. A
  // generator that stopped producing them would fail here instead of leaving the comparison to
  // ASCII alone.
  EXPECT_GT(non_ascii, 2500);
}

// ---- the exact patterns' character classes against ICU ----

struct Compiled {
  // Owned by this object together with the match data; the destructor frees both.
  pcre2_code* code;
  // Room for the overall match only, as group positions are not needed. One block serves every
  // call of whole, so an object is for one thread at a time.
  pcre2_match_data* match = pcre2_match_data_create(1, nullptr);
  explicit Compiled(const tagging_detail::TranslatedPattern& p) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_UCP makes classes and case folding follow Unicode properties. Caseless matching is an
    // option here because the translation reports it as a flag beside the pattern.
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.exact.c_str()), p.exact.size(),
                         PCRE2_UTF | PCRE2_UCP | (p.caseless ? PCRE2_CASELESS : 0), &error, &offset, nullptr);
    // The result can be ignored: pcre2_match also runs a pattern that has no JIT code.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  }
  ~Compiled() {
    pcre2_match_data_free(match);
    pcre2_code_free(code);
  }
  // Tells whether the pattern matches this one character and nothing less, being anchored at both
  // ends. Four bytes hold any code point, but the macro checks nothing, so the caller must leave
  // out surrogates.
  bool whole(UChar32 c) const {
    std::uint8_t buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    // Zero counts as a match: it means that the groups did not fit the single pair, as happens
    // with the letter pattern and its one group. Only negative values are failures.
    return pcre2_match(code, buf, static_cast<PCRE2_SIZE>(len), 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, match,
                       nullptr) >= 0;
  }
};

TEST(TaggingPatterns, ClassesFollowUnicodeCharacterData) {
  // Characters added after the pattern engine's Unicode version are left out.
  char text[32] = {};
  pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, text);
  UVersionInfo engine_version;
  u_versionFromString(engine_version, text);

  const Compiled word(tagging_detail::translate_pattern(R"(\w)"));
  const Compiled space(tagging_detail::translate_pattern(R"(\s)"));
  const Compiled dot(tagging_detail::translate_pattern("."));
  // Written as separate letters, so it matches exactly the characters that fold to one of a to z.
  const Compiled letter(tagging_detail::translate_pattern("(?i)(a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|q|r|s|t|u|v|w|x|y|z)"));
  std::vector<UChar32> non_ascii_folds;
  int checked = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c)) continue;
    UVersionInfo age;
    u_charAge(c, age);
    // Version bytes run from major to minor, so a plain byte comparison orders them: 15.0 sorts
    // after 14.0.
    if (std::memcmp(age, engine_version, sizeof age) > 0) continue;
    // Still needed after the age check, since an unassigned code point has age 0.0 and passes it.
    if (u_charType(c) == U_UNASSIGNED) continue;
    ++checked;
    // Letters, marks, decimal digits, connectors such as "_" and the two joiners. U+00B2 is a
    // number but not a decimal digit, so it is no word character; U+24B6 is a symbol but
    // alphabetic, so it is one.
    const bool is_word = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                         (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
                         u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
    ASSERT_EQ(word.whole(c), is_word) << std::hex << "U+" << c;
    ASSERT_EQ(space.whole(c), static_cast<bool>(u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))) << std::hex << "U+" << c;
    // Only the newline is excluded; a carriage return and U+2028 match.
    ASSERT_EQ(dot.whole(c), c != '\n') << std::hex << "U+" << c;
    // Simple folding maps one character to one character, so "ß" stays itself and does not count
    // as an s.
    const UChar32 folded = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    const bool folds_to_letter = folded >= 'a' && folded <= 'z';
    ASSERT_EQ(letter.whole(c), folds_to_letter) << std::hex << "U+" << c;
    if (folds_to_letter && c >= 0x80) non_ascii_folds.push_back(c);
  }
  // Guards against a version comparison that skips nearly everything and lets the loop pass
  // without checking much.
  EXPECT_GT(checked, 140000);
  // The prefilter widens exactly these two.
  EXPECT_EQ(non_ascii_folds, (std::vector<UChar32>{0x017F, 0x212A}));
}

}  // namespace
}  // namespace threadseek
