#include "sorbix/tokenizer/tokenizers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sorbix/tokenizer/tokenizer_manager.h"

namespace {

using namespace sorbix::tokenizer;

struct Tok {
  std::string text;
  std::size_t from;
  std::size_t to;
  std::size_t position;
  bool operator==(const Tok&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Tok& t) {
  return os << "{\"" << t.text << "\", " << t.from << ", " << t.to << ", " << t.position << "}";
}

std::vector<Tok> collect(TokenStream& stream) {
  std::vector<Tok> out;
  stream.process([&](const Token& t) {
    EXPECT_EQ(t.position_length, 1u);
    out.push_back({t.text, t.offset_from, t.offset_to, t.position});
  });
  return out;
}

std::vector<Tok> run(std::string_view name, std::string_view text) {
  auto analyzer = TokenizerManager::make_default().get(name);
  EXPECT_TRUE(analyzer.has_value()) << name;
  auto stream = analyzer->token_stream(text);
  return collect(*stream);
}

const std::string k39(39, 'a');
const std::string k40(40, 'b');

struct Case {
  std::string tokenizer;
  std::string input;
  std::vector<Tok> expected;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"raw", "", {{"", 0, 0, 0}}},
      {"raw", "Hello, World!", {{"Hello, World!", 0, 13, 0}}},
      {"default", "Hello, World!", {{"hello", 0, 5, 0}, {"world", 7, 12, 1}}},
      {"default", "", {}},
      {"default", ".,;!? -- ...", {}},
      {"default", k39 + " x", {{k39, 0, 39, 0}, {"x", 40, 41, 1}}},
      {"default", k40 + " x", {{"x", 41, 42, 1}}},
      {"default", "a " + k40 + " c", {{"a", 0, 1, 0}, {"c", 43, 44, 2}}},
      {"default", "snake_case CamelCase v1.2", {{"snake", 0, 5, 0}, {"case", 6, 10, 1},
                                               {"camelcase", 11, 20, 2}, {"v1", 21, 23, 3},
                                               {"2", 24, 25, 4}}},
      // Non-ASCII letters and number characters belong to words.
      {"default", "Ärger über Straße", {{"ärger", 0, 6, 0}, {"über", 7, 12, 1},
                                        {"straße", 13, 20, 2}}},
      {"default", "x² ½", {{"x²", 0, 3, 0}, {"½", 4, 6, 1}}},
      {"default", "İstanbul", {{"i\u0307stanbul", 0, 9, 0}}},
      // Each character lower-cased on its own: a final capital sigma gives σ.
      {"default", "ΟΔΟΣ", {{"οδοσ", 0, 8, 0}}},
      {"default", "日本語テキスト、東京", {{"日本語テキスト", 0, 21, 0}, {"東京", 24, 30, 1}}},
      {"default", "emoji😀here", {{"emoji", 0, 5, 0}, {"here", 9, 13, 1}}},
      {"default", "no\u00A0break", {{"no", 0, 2, 0}, {"break", 4, 9, 1}}},
      // The long-token limit is in bytes before lower-casing: 20 two-byte letters.
      {"default", std::string(19 * 2, 'x') + " " + [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "\xC3\x89";  // É
         return s;
       }(), {{std::string(38, 'x'), 0, 38, 0}}},
      {"en_stem", "running libraries RUNNING", {{"run", 0, 7, 0}, {"librari", 8, 17, 1},
                                                 {"run", 18, 25, 2}}},
      {"en_stem", "The cats are jumping", {{"the", 0, 3, 0}, {"cat", 4, 8, 1}, {"are", 9, 12, 2},
                                            {"jump", 13, 20, 3}}},
      {"whitespace", "a-b  C", {{"a-b", 0, 3, 0}, {"C", 5, 6, 1}}},
      {"whitespace", "a\tb\nc\fd\re", {{"a", 0, 1, 0}, {"b", 2, 3, 1}, {"c", 4, 5, 2},
                                       {"d", 6, 7, 3}, {"e", 8, 9, 4}}},
      {"whitespace", "a\vb c\u00A0d", {{"a\vb", 0, 3, 0}, {"c\u00A0d", 4, 8, 1}}},
      {"whitespace", "  ", {}},
  };
  return c;
}

TEST(Tokenizers, PipelineOutputs) {
  for (const auto& c : cases()) {
    EXPECT_EQ(run(c.tokenizer, c.input), c.expected) << c.tokenizer << " on \"" << c.input << "\"";
  }
}

TEST(Tokenizers, DirectStreamsMatchBoxedOnes) {
  DefaultAnalyzer direct;
  for (const auto& c : cases()) {
    if (c.tokenizer != "default") continue;
    auto stream = direct.token_stream(c.input);
    EXPECT_EQ(collect(stream), c.expected) << c.input;
  }
}

TEST(Tokenizers, RawYieldsOnceAndStreamsRestartCleanly) {
  RawTokenizer raw;
  auto s = raw.token_stream("abc");
  EXPECT_TRUE(s.advance());
  EXPECT_FALSE(s.advance());
  EXPECT_FALSE(s.advance());

  // A second stream of the same tokenizer starts from the reset token.
  DefaultAnalyzer analyzer;
  {
    auto first = analyzer.token_stream("one two three");
    while (first.advance()) {
    }
  }
  auto second = analyzer.token_stream("Four");
  EXPECT_EQ(second.token().position, Token::kBeforeFirst);
  ASSERT_NE(second.next(), nullptr);
  EXPECT_EQ(second.token().text, "four");
  EXPECT_EQ(second.token().position, 0u);
  EXPECT_EQ(second.next(), nullptr);
}

TEST(Tokenizers, TokenMutChangesTheCurrentToken) {
  WhitespaceTokenizer ws;
  auto s = ws.token_stream("ab cd");
  ASSERT_TRUE(s.advance());
  s.token_mut().text = "zz";
  EXPECT_EQ(s.token().text, "zz");
  ASSERT_TRUE(s.advance());
  EXPECT_EQ(s.token().text, "cd");
}

TEST(FacetTokenizer, YieldsRootThenEveryPrefix) {
  struct FacetCase {
    std::string encoded;
    std::vector<std::string> expected;
  };
  const std::vector<FacetCase> facet_cases = {
      {"", {""}},
      {"a", {"", "a"}},
      {std::string("a\0b", 3), {"", "a", std::string("a\0b", 3)}},
      {std::string("ab\0cd\0e", 7), {"", "ab", std::string("ab\0cd", 5), std::string("ab\0cd\0e", 7)}},
      // An empty first segment: the search for the next separator starts past byte 0.
      {std::string("\0x", 2), {"", std::string("\0x", 2)}},
  };
  FacetTokenizer tokenizer;
  for (const auto& c : facet_cases) {
    auto stream = tokenizer.token_stream(c.encoded);
    std::vector<std::string> got;
    stream.process([&](const Token& t) {
      EXPECT_EQ(t.position, 0u);
      EXPECT_EQ(t.offset_from, 0u);
      EXPECT_EQ(t.offset_to, 0u);
      got.push_back(t.text);
    });
    EXPECT_EQ(got, c.expected);
  }
}

TEST(TokenizerManager, DefaultEntriesAndExactNames) {
  const auto manager = TokenizerManager::make_default();
  for (const char* name : {"raw", "default", "en_stem", "whitespace"}) {
    EXPECT_TRUE(manager.get(name).has_value()) << name;
  }
  for (const char* name : {"Default", "RAW", "", "simple", "en_stem "}) {
    EXPECT_FALSE(manager.get(name).has_value()) << name;
  }
  EXPECT_FALSE(TokenizerManager().get("default").has_value());
}

TEST(TokenizerManager, RegistrationIsSeenThroughEveryCopy) {
  auto manager = TokenizerManager::make_default();
  const auto copy = manager;
  manager.register_tokenizer("default", TextAnalyzer::from(RawTokenizer{}));
  auto analyzer = copy.get("default");
  ASSERT_TRUE(analyzer);
  auto stream = analyzer->token_stream("Two Words");
  EXPECT_EQ(collect(*stream), (std::vector<Tok>{{"Two Words", 0, 9, 0}}));
}

TEST(TokenizerManager, LookupsAreIndependentCopies) {
  const auto manager = TokenizerManager::make_default();
  auto a = manager.get("en_stem");
  auto b = manager.get("en_stem");
  auto sa = a->token_stream("jumping foxes");
  auto sb = b->token_stream("walked");
  ASSERT_TRUE(sa->advance());
  ASSERT_TRUE(sb->advance());
  EXPECT_EQ(sa->token().text, "jump");
  EXPECT_EQ(sb->token().text, "walk");
  ASSERT_TRUE(sa->advance());
  EXPECT_EQ(sa->token().text, "fox");
  EXPECT_FALSE(sb->advance());
}

TEST(TokenizerManager, ParallelLookupsAndTokenizing) {
  const auto manager = TokenizerManager::make_default();
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(4, 0);
  for (std::size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto analyzer = manager.get(i % 2 ? "en_stem" : "default");
        auto stream = analyzer->token_stream("Parallel tokenizing of running text");
        while (stream->advance()) ++counts[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto c : counts) EXPECT_EQ(c, 200u * 5u);
}

}  // namespace
