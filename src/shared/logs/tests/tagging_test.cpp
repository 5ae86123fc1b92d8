#include "threadseek/logs/tagging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tagging_internal.h"

namespace threadseek {
namespace {

using Tags = std::vector<std::string>;

struct Case {
  std::string text;
  Tags technologies;
  Tags tools;
  Tags languages;
  bool has_code = false;
  bool has_error = false;
};

MessageMetadata expected_of(const Case& c) {
  return {c.technologies, c.tools, c.languages, c.has_code, c.has_error};
}

// Lists compared as sets: their order carries no meaning.
MessageMetadata sorted(MessageMetadata m) {
  std::ranges::sort(m.technologies);
  std::ranges::sort(m.tools_mentioned);
  std::ranges::sort(m.code_languages);
  return m;
}

std::string show(const MessageMetadata& m) {
  auto list = [](const Tags& tags) {
    std::string out = "[";
    for (const auto& t : tags) out += (out.size() > 1 ? "," : "") + t;
    return out + "]";
  };
  return "tech" + list(m.technologies) + " tools" + list(m.tools_mentioned) + " langs" + list(m.code_languages) +
         " code=" + std::to_string(m.has_code) + " error=" + std::to_string(m.has_error);
}

void expect_cases(const std::vector<Case>& cases) {
  for (const TaggingMatcher matcher : {TaggingMatcher::scan_then_confirm, TaggingMatcher::patterns_only}) {
    for (const Case& c : cases) {
      const MessageMetadata got = sorted(tag_message_with(matcher, c.text));
      const MessageMetadata want = sorted(expected_of(c));
      EXPECT_EQ(got, want) << "text: \"" << c.text << "\" matcher " << static_cast<int>(matcher)
                           << "\n  got  " << show(got) << "\n  want " << show(want);
    }
  }
}

TEST(TagMessage, TablesOnAsciiText) {
  expect_cases({
      {"I ran cargo build and it failed", {"rust"}, {}, {}, false, true},
      // No boundary between "+" and a space; there is one after "CMake".
      {"C++ is fast", {}, {}, {}},
      {"we use CMake", {"cpp"}, {}, {}},
      {"c#10 and C++20", {"csharp", "cpp"}, {}, {}},
      {"I write c# daily", {}, {}, {}},
      {"There are no problems", {}, {}, {}},
      {"There is a problem", {}, {}, {}, false, true},
      {"debugging", {}, {}, {}},
      {"```rust\nfn main() {}\n```", {"rust"}, {}, {"rust"}, true},
      {"```Rust\nfn main() {}\n```", {"rust"}, {}, {}, true},
      {"```\nplain text\n```", {}, {}, {}, true},
      {"```js\nx\n```", {"javascript"}, {}, {"javascript"}, true},
      {"```sh \n", {}, {}, {}},
      {"Let me search the session log", {}, {"grep", "tmux"}, {}},
      {"go run main.go", {"go"}, {}, {}},
      {"let us go", {}, {}, {}},
      {"go\nrun", {"go"}, {}, {}},  // a line feed is white space
      {"ng serve", {"angular"}, {}, {}},
      {"ng .", {}, {}, {}},
      {"x@angular", {"angular"}, {}, {}},
      {"python for the web", {"python", "django"}, {}, {}},
      {"python\nweb", {"python"}, {}, {}},  // "." stops at a line feed
      {"k8s and S3", {"kubernetes", "aws"}, {}, {}},
      {"node.js", {"javascript"}, {}, {}},
      {"snake_case_rust rust_ rust2", {}, {}, {}},
      {"rust-lang", {"rust"}, {}, {}},
      {"the container uses helm", {"docker", "kubernetes"}, {}, {}},
      {"github actions broke", {"git", "cicd"}, {}, {}},
      {std::string("rust\0go run", 11), {"rust", "go"}, {}, {}},
      {"", {}, {}, {}},
  });
}

TEST(TagMessage, UnicodeWordsSpacesAndCaseFolding) {
  expect_cases({
      {"用rust写", {}, {}, {}},  // ideographs are word characters
      {"rust。cargo", {"rust"}, {}, {}},
      {"rust，ok", {"rust"}, {}, {}},
      {"rusté", {}, {}, {}},
      {"rust\u0301", {}, {}, {}},   // combining mark
      {"rust\u200D", {}, {}, {}},   // join control
      {"rust\u203F", {}, {}, {}},   // connector punctuation
      {"\u0663rust", {}, {}, {}},   // Arabic-Indic digit
      {"\u24B6rust", {}, {}, {}},   // circled letter: alphabetic
      {"\u00B2rust", {"rust"}, {}, {}},  // superscript digit: not a decimal digit
      {"rust\U0001F600", {"rust"}, {}, {}},
      {"c#é", {"csharp"}, {}, {}},
      {"c#。", {}, {}, {}},
      {"go\u00A0run", {"go"}, {}, {}},
      {"go\u3000build", {"go"}, {}, {}},
      {"go\u0085run", {"go"}, {}, {}},
      {"go\u200Brun", {}, {}, {}},  // zero-width space is no white space
      {"ng\u00A0serve", {"angular"}, {}, {}},
      {"python 网站 web", {"python", "django"}, {}, {}},
      {"python\u2028web", {"python", "django"}, {}, {}},  // only a line feed stops "."
      {"\u212Aubectl apply", {"kubernetes"}, {}, {}},     // KELVIN SIGN folds to k
      {"\u017Fqlite", {"sqlite"}, {}, {}},                // LONG S folds to s
      {"\u017Fearch", {}, {"grep"}, {}},
      {"\u017F\u017Fh", {}, {"ssh"}, {}},
      {"\u0131ssue \u0130SSUE", {}, {}, {}},  // dotless and dotted I do not fold to i
      {"```rüst\nx", {}, {}, {}, true},
      {"```日本\nx", {}, {}, {}, true},
      {"```rust\u00A0\n", {"rust"}, {}, {}},
  });
}

// Ill-formed UTF-8 reads as U+FFFD: a character that is neither a word
// character nor white space, and that "." matches.
TEST(TagMessage, IllFormedUtf8ReadsAsReplacementCharacters) {
  expect_cases({
      {"rust\xFF" "cargo", {"rust"}, {}, {}},
      {"\xE4\xB8rust", {"rust"}, {}, {}},  // cut-off ideograph
      {"python\xC0\xAF web", {"python", "django"}, {}, {}},
      {"cargo\xED\xA0\x80", {"rust"}, {}, {}},  // encoded surrogate
      {"\xE2\x84ubectl", {}, {}, {}},           // cut-off KELVIN SIGN
      {"\x80\x80\x80", {}, {}, {}},
  });
}

TEST(TagMessage, LongLinesStayLinear) {
  // Many starts of "python.*web" on one line without the end: a search that
  // retried the line from each start would not finish.
  std::string text = "中 ";
  for (int i = 0; i < 40000; ++i) text += "python ";
  for (const TaggingMatcher matcher : {TaggingMatcher::scan_then_confirm, TaggingMatcher::patterns_only}) {
    const MessageMetadata m = tag_message_with(matcher, text);
    EXPECT_EQ(m.technologies, Tags{"python"});
  }
}

TEST(TagMessage, FirstUseFromManyThreads) {
  std::vector<MessageMetadata> results(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, t] {
      for (int i = 0; i < 50; ++i) results[t] = sorted(tag_message("用 cargo 和 docker 的 bug"));
    });
  }
  for (auto& thread : threads) thread.join();
  for (const MessageMetadata& m : results) {
    EXPECT_EQ(m, (MessageMetadata{{"docker", "rust"}, {}, {}, false, true}));
  }
}

TEST(TaggingRules, EveryPatternCompilesForBothMatchers) {
  // Compiling happens on first use; a bad pattern aborts there.
  EXPECT_EQ(tag_message("").technologies, Tags{});
  EXPECT_TRUE(tagging_matcher_available(TaggingMatcher::patterns_only));
  EXPECT_EQ(tagging_detail::tag_rules().size(), 35u + 8u + 13u + 2u);
}

}  // namespace
}  // namespace threadseek
