/*
 * Exercises the tokenizers in two ways: against hand-written expected tokens, and against a slow
 * reference implementation run over seeded random texts. Either way `collect` drains a stream into
 * `Tok` values, and comparing the vectors checks text, byte offsets and positions together.
 * Streams are reached both boxed, through a `TokenizerManager` lookup, and directly from the
 * concrete analyzer types. Further tests cover stream restart, facet prefixes, and how the manager
 * shares registrations while keeping lookups independent. Analyzers are often reused across
 * inputs, so state left behind by an earlier text would show up as a mismatch.
 */
#include "tokenizer/tokenizers.h"

#include <gtest/gtest.h>
#include <libstemmer.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sorbix/common/unicode.h"
#include "sorbix/tokenizer/tokenizer_manager.h"

namespace {

using namespace sorbix::tokenizer;

// `from` and `to` are a half-open byte range in the original input, so their difference need not
// equal `text.size()`. "İstanbul" spans bytes 0 to 9, yet its lower-cased text takes 10, because
// the two-byte İ becomes a one-byte i plus a two-byte combining dot.
struct Tok {
  std::string text;
  std::size_t from;
  std::size_t to;
  std::size_t position;
  bool operator==(const Tok&) const = default;
};

// GoogleTest picks this up by argument-dependent lookup, so it has to stay in the same namespace
// as `Tok`; without it a failed comparison would not show readable tokens.
std::ostream& operator<<(std::ostream& os, const Tok& t) {
  return os << "{\"" << t.text << "\", " << t.from << ", " << t.to << ", " << t.position << "}";
}

// Takes the base class by reference, so direct streams and dereferenced boxed ones share one path.
// The fields are copied out during each callback, which keeps the result valid after the stream
// moves on.
std::vector<Tok> collect(TokenStream& stream) {
  std::vector<Tok> out;
  stream.process([&](const Token& t) {
    EXPECT_EQ(t.position_length, 1u);
    out.push_back({t.text, t.offset_from, t.offset_to, t.position});
  });
  return out;
}

// Builds a new manager on each call, so no token state carries over from one case to the next.
std::vector<Tok> run(std::string_view name, std::string_view text) {
  auto analyzer = TokenizerManager::make_default().get(name);
  EXPECT_TRUE(analyzer.has_value()) << name;
  auto stream = analyzer->token_stream(text);
  return collect(*stream);
}

// These two lengths sit on either side of the default limit: a 39-byte word is kept, a 40-byte
// word is dropped.
const std::string k39(39, 'a');
const std::string k40(40, 'b');

struct Case {
  std::string tokenizer;
  std::string input;
  std::vector<Tok> expected;
};

// Built once, on the first call. The rows also pin down two easily lost rules: `raw` turns empty
// input into one empty token while `default` yields none, and a word dropped for its length still
// uses up a position, so in "a", 40 b's, "c" the last token has position 2.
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
         // Twenty characters but 40 bytes, so a limit counted in characters would wrongly keep
         // this word.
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
  // A single analyzer serves all the `default` rows, so a row also fails if the row before it
  // leaves something behind.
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
  // Once exhausted, a stream has to go on answering false, not just once.
  EXPECT_FALSE(s.advance());

  // A second stream of the same tokenizer starts from the reset token.
  DefaultAnalyzer analyzer;
  {
    // Draining the stream leaves the analyzer having produced three tokens; the inner scope then
    // destroys this stream before the next one is requested.
    auto first = analyzer.token_stream("one two three");
    while (first.advance()) {
    }
  }
  auto second = analyzer.token_stream("Four");
  // Read before any advance: the position must already be back at its starting marker, not at the
  // 2 reached by "three".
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
  // The next advance has to replace the edited text; appending to it would give "zzcd".
  ASSERT_TRUE(s.advance());
  EXPECT_EQ(s.token().text, "cd");
}

TEST(FacetTokenizer, YieldsRootThenEveryPrefix) {
  struct FacetCase {
    std::string encoded;
    std::vector<std::string> expected;
  };
  // Zero bytes separate the segments, hence the explicit lengths: a string built from a bare
  // literal would end at the first zero. In the seven-byte "ab\0cd\0e" the separators are at 2 and
  // 5, giving prefixes of 0, 2, 5 and 7 bytes.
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
      // Every prefix shares position 0 and an empty offset range, so facet tokens carry no place
      // in the text.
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
  // Near misses in case, a trailing space and the empty name must all fail, as names are matched
  // without any normalizing.
  for (const char* name : {"Default", "RAW", "", "simple", "en_stem "}) {
    EXPECT_FALSE(manager.get(name).has_value()) << name;
  }
  EXPECT_FALSE(TokenizerManager().get("default").has_value());
}

TEST(TokenizerManager, RegistrationIsSeenThroughEveryCopy) {
  auto manager = TokenizerManager::make_default();
  const auto copy = manager;
  // Replaces an existing entry after the copy was taken. The unsplit, still capitalized token
  // below proves that the copy sees the replacement.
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
  // Both streams are open at once and advanced in turn. If the two lookups shared a token,
  // advancing `sb` would overwrite "jump" with "walk" before it is checked.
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
    // `t` is captured by value because the loop goes on changing it, while the rest is shared by
    // reference. Each thread writes only its own slot of `counts`, which is never resized, so the
    // counters need no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto analyzer = manager.get(i % 2 ? "en_stem" : "default");
        auto stream = analyzer->token_stream("Parallel tokenizing of running text");
        while (stream->advance()) ++counts[t];
      }
    });
  }
  // All threads must be joined before `counts` is read. The sentence has five words and both
  // analyzers keep all of them, so each slot ends at 200 * 5 = 1000.
  for (auto& th : threads) th.join();
  for (auto c : counts) EXPECT_EQ(c, 200u * 5u);
}

// ---- comparison with a plain reference tokenizer over random texts ---------

namespace uc = sorbix::unicode;

// Splits by code point with the shared character properties, lower-cases each
// character of a word on its own and drops words of the limit or more (in
// bytes, before lower-casing): no fast paths, no reused buffers.
std::vector<Tok> reference_words(std::string_view text, bool lower, std::size_t limit) {
  std::vector<Tok> out;
  std::size_t position = 0;
  std::size_t pos = 0;
  // `npos` means that no word is open.
  std::size_t begin = std::string_view::npos;
  // Does nothing when no word is open, so a run of separators neither emits a token nor advances
  // the position.
  auto close = [&](std::size_t end) {
    if (begin == std::string_view::npos) return;
    const std::string_view word = text.substr(begin, end - begin);
    if (word.size() < limit) {
      out.push_back({lower ? uc::lowercase_each_char(word) : std::string(word), begin, end, position});
    }
    // Outside the length check on purpose: a dropped word leaves a gap in the positions.
    ++position;
    begin = std::string_view::npos;
  };
  while (pos < text.size()) {
    // Decoding moves `pos` past the character, so its first byte is saved here; it serves as the
    // start of a word or as the exclusive end of the one before.
    const std::size_t at = pos;
    const char32_t c = uc::decode_utf8(text, pos);
    if (uc::is_alphanumeric(c)) {
      if (begin == std::string_view::npos) begin = at;
    } else {
      close(at);
    }
  }
  // Closes a word that runs up to the end of the text, where no separator follows.
  close(text.size());
  return out;
}

std::vector<Tok> reference_whitespace(std::string_view text) {
  std::vector<Tok> out;
  // Only these five ASCII bytes split; vertical tab and no-break space stay inside tokens. Testing
  // single bytes is enough, since no byte of a multi-byte UTF-8 character is in the ASCII range.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    // Without this exit, trailing blanks would produce an empty last token.
    if (i == text.size()) break;
    const std::size_t begin = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // No token is dropped here, so the number collected so far is also the position.
    out.push_back({std::string(text.substr(begin, i - begin)), begin, i, out.size()});
  }
  return out;
}

std::vector<Tok> reference(std::string_view name, std::string_view text) {
  if (name == "raw") return {{std::string(text), 0, text.size(), 0}};
  if (name == "whitespace") return reference_whitespace(text);
  // Lower-casing and the length limit come before stemming, so the limit applies to the whole word
  // and not to its stem.
  auto words = reference_words(text, true, kDefaultLongTokenLimit);
  if (name == "en_stem") {
    sb_stemmer* stemmer = sb_stemmer_new("english", "UTF_8");
    for (auto& w : words) {
      // The returned pointer refers to memory owned by the stemmer and is overwritten by the next
      // call, so each stem is copied into its word at once, with its length asked for separately.
      const sb_symbol* stem = sb_stemmer_stem(
          stemmer, reinterpret_cast<const sb_symbol*>(w.text.data()), static_cast<int>(w.text.size()));
      w.text.assign(reinterpret_cast<const char*>(stem),
                    static_cast<std::size_t>(sb_stemmer_length(stemmer)));
    }
    sb_stemmer_delete(stemmer);
  }
  return words;
}

// Random words of 1..100 characters drawn from ASCII and non-ASCII letters and
// digits, joined by ASCII and non-ASCII separators, now and then a stray
// invalid byte.
std::string random_text(std::mt19937& rng) {
  // The order matters: the first six entries are the ASCII ones, and the plain words below draw
  // from just those six. A new ASCII entry belongs among them, with that count raised to match.
  static const std::vector<std::string> letters = {
      "a", "z", "Q", "M", "7", "0", "\xC3\xA9", "\xC3\x89", "\xC3\x9F", "\xCE\xA3",
      "\xE6\x97\xA5", "\xC4\xB0", "\xC2\xB2"};
  static const std::vector<std::string> separators = {
      " ", "  ", "\t", "\n", "\r\n", ", ", "-", ".", "_", "\xC2\xA0", "\xF0\x9F\x98\x80",
      "\xE3\x80\x81", "\v", "\xFF"};
  std::uniform_int_distribution<int> word_count(0, 12);
  std::uniform_int_distribution<int> length(1, 100);
  std::uniform_int_distribution<int> ascii_only(0, 2);
  std::string text;
  const int words = word_count(rng);
  for (int w = 0; w < words; ++w) {
    // The first word gets a leading separator only about one time in four, so texts start both
    // ways. With no words and no trailing separator the result is empty, which covers empty input
    // too.
    if (w > 0 || rng() % 4 == 0) text += separators[rng() % separators.size()];
    const int n = length(rng);
    // True for two of the three values, so about two thirds of the words are pure ASCII and the
    // rest mix in multi-byte characters.
    const bool plain = ascii_only(rng) != 0;
    for (int k = 0; k < n; ++k) text += letters[rng() % (plain ? 6 : letters.size())];
  }
  if (rng() % 3 == 0) text += separators[rng() % separators.size()];
  return text;
}

// The input in a buffer of exactly its size, so a read past its end is an
// AddressSanitizer report rather than a quiet look at spare capacity.
struct ExactText {
  explicit ExactText(const std::string& s) : bytes(std::make_unique<char[]>(s.size() + 1)), size(s.size()) {
    std::copy(s.begin(), s.end(), bytes.get());
  }
  // Borrows `bytes`, so this object must outlive any stream reading through the view.
  std::string_view view() const { return {bytes.get(), size}; }
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

TEST(Tokenizers, MatchAPlainReferenceOverRandomTexts) {
  const auto manager = TokenizerManager::make_default();
  for (const char* name : {"raw", "default", "en_stem", "whitespace"}) {
    // Seeded again for each name, so all four tokenizers see the same 300 texts and a failure can
    // be repeated.
    std::mt19937 rng(20261215);
    // One long-lived analyzer whose token storage grows across texts, and a
    // fresh one per text whose storage grows from empty.
    auto long_lived = manager.get(name);
    ASSERT_TRUE(long_lived.has_value());
    for (int round = 0; round < 300; ++round) {
      const std::string text = random_text(rng);
      const ExactText exact(text);
      const auto expected = reference(name, exact.view());
      auto stream = long_lived->token_stream(exact.view());
      ASSERT_EQ(collect(*stream), expected) << name << " (long-lived) on \"" << text << "\"";
      auto fresh = manager.get(name);
      auto fresh_stream = fresh->token_stream(exact.view());
      ASSERT_EQ(collect(*fresh_stream), expected) << name << " (fresh) on \"" << text << "\"";
    }
  }
}

TEST(Tokenizers, DirectStreamsMatchTheReferenceOverRandomTexts) {
  std::mt19937 rng(7);
  // These analyzers live across all rounds, so their streams are checked for reuse as well as for
  // matching the reference.
  DefaultAnalyzer default_analyzer;
  WhitespaceTokenizer whitespace;
  EnStemAnalyzer en_stem;
  for (int round = 0; round < 200; ++round) {
    const std::string text = random_text(rng);
    const ExactText exact(text);
    auto d = default_analyzer.token_stream(exact.view());
    ASSERT_EQ(collect(d), reference("default", exact.view())) << text;
    auto w = whitespace.token_stream(exact.view());
    ASSERT_EQ(collect(w), reference("whitespace", exact.view())) << text;
    auto e = en_stem.token_stream(exact.view());
    ASSERT_EQ(collect(e), reference("en_stem", exact.view())) << text;
  }
}

TEST(Tokenizers, WordsThatGrowTheTokenTextKeepTheirLength) {
  // Each length crosses one growth step of the token's storage.
  for (std::size_t n : {15u, 16u, 20u, 29u, 30u, 31u, 39u, 45u, 59u, 60u}) {
    std::string word;
    // Upper-case letters make lower-casing change every byte of the word.
    for (std::size_t k = 0; k < n; ++k) word += static_cast<char>('A' + k % 26);
    const std::string text = word + " tail-of-text";
    const ExactText exact(text);
    // From 40 bytes up `default` drops the long word, so lengths 45, 59 and 60 leave only "tail",
    // "of" and "text" at positions 1 to 3; `whitespace` keeps the word at every length.
    EXPECT_EQ(run("default", exact.view()), reference("default", exact.view())) << n;
    EXPECT_EQ(run("whitespace", exact.view()), reference("whitespace", exact.view())) << n;
  }
  // Spelled out by hand, so this check does not depend on the reference being right.
  EXPECT_EQ(run("default", "Abcdefghijklmnopqrst tail"),
            (std::vector<Tok>{{"abcdefghijklmnopqrst", 0, 20, 0}, {"tail", 21, 25, 1}}));
}

}  // namespace
