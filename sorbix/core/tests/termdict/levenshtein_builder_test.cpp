// Levenshtein DFAs against a plain edit-distance function over random words,
// for every builder (distance 0 to 2, with and without transpositions), whole
// text and prefix.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "edit_distance.h"
#include "sorbix/common/unicode.h"
#include "termdict/levenshtein_builder.h"

namespace sorbix::termdict {
namespace {

using testing::chars_of;
using testing::naive_distance;

struct Walk {
  bool matched;
  LevenshteinDfa::Distance distance;
  bool died;  // the dead state was reached on the way
};

Walk walk(const LevenshteinAutomaton& automaton, std::string_view bytes) {
  auto state = automaton.start();
  bool died = false;
  for (const char c : bytes) {
    state = automaton.accept(state, static_cast<std::uint8_t>(c));
    died = died || !automaton.can_match(state);
  }
  return {automaton.is_match(state), automaton.dfa().distance(state), died};
}

Walk walk(LevenshteinDfa dfa, std::string_view bytes) {
  return walk(LevenshteinAutomaton(std::make_shared<const LevenshteinDfa>(std::move(dfa))), bytes);
}

std::string random_word(std::mt19937_64& rng, std::size_t max_len) {
  // ASCII, two-, three- and four-byte characters, sharing lead bytes.
  static const std::vector<std::string_view> alphabet = {"a", "b", "c", "\xc3\xa9", "\xc3\xa8", "\xe2\x82\xac",
                                                         "\xe2\x82\xad", "\xf0\x9f\x98\x80"};
  std::string w;
  const std::size_t len = rng() % (max_len + 1);
  for (std::size_t i = 0; i < len; ++i) w += alphabet[rng() % alphabet.size()];
  return w;
}

// A near variant of the word: up to three random edits of its characters.
std::string variant(std::mt19937_64& rng, const std::string& word) {
  std::vector<char32_t> cs = chars_of(word);
  const std::string other = random_word(rng, 1);
  const std::vector<char32_t> extra = chars_of(other.empty() ? "a" : other);
  const std::size_t edits = rng() % 4;
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t at = cs.empty() ? 0 : rng() % cs.size();
    switch (rng() % 4) {
      case 0: cs.insert(cs.begin() + static_cast<std::ptrdiff_t>(at), extra[0]); break;
      case 1:
        if (!cs.empty()) cs.erase(cs.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 2:
        if (!cs.empty()) cs[at] = extra[0];
        break;
      default:
        if (at + 1 < cs.size()) std::swap(cs[at], cs[at + 1]);
        break;
    }
  }
  std::string out;
  for (const char32_t c : cs) unicode::append_utf8(c, out);
  if (rng() % 8 == 0) out += random_word(rng, 3);
  return out;
}

TEST(LevenshteinBuilder, MatchesTheNaiveDistanceOverRandomWords) {
  std::mt19937_64 rng(5150);
  for (std::uint8_t distance = 0; distance <= 2; ++distance) {
    for (const bool transpositions : {false, true}) {
      const auto& builder = LevenshteinAutomatonBuilder::shared(distance, transpositions);
      for (int round = 0; round < 100; ++round) {
        // Some texts far longer than the band of live cells.
        const std::string query = random_word(rng, round % 10 == 0 ? 24 : 6);
        const std::vector<char32_t> q = chars_of(query);
        const LevenshteinAutomaton dfa(std::make_shared<const LevenshteinDfa>(builder.build_dfa(query)));
        const LevenshteinAutomaton prefix_dfa(std::make_shared<const LevenshteinDfa>(builder.build_prefix_dfa(query)));
        for (int w = 0; w < 60; ++w) {
          const std::string word = w % 2 ? random_word(rng, 8) : variant(rng, query);
          const std::vector<char32_t> cs = chars_of(word);
          const unsigned expected = naive_distance(q, cs, transpositions);
          const Walk got = walk(dfa, word);
          ASSERT_EQ(got.matched, expected <= distance)
              << "query [" << query << "] word [" << word << "] d=" << int{distance} << " t=" << transpositions;
          if (got.matched) {
            ASSERT_EQ(got.distance.value, expected) << query << " / " << word;
          }
          // Dead means no extension can match: then this word cannot.
          if (got.died) {
            ASSERT_FALSE(got.matched);
          }
          const bool some_prefix = testing::some_prefix_within(q, cs, distance, transpositions);
          ASSERT_EQ(walk(prefix_dfa, word).matched, some_prefix)
              << "prefix query [" << query << "] word [" << word << "] d=" << int{distance};
        }
      }
    }
  }
}

TEST(LevenshteinBuilder, DocumentedCases) {
  const auto& exact = LevenshteinAutomatonBuilder::shared(0, true);
  EXPECT_TRUE(walk(exact.build_dfa("house"), "house").matched);
  EXPECT_FALSE(walk(exact.build_dfa("house"), "hous").matched);
  // A swap of adjacent letters: one edit with transpositions, two without.
  EXPECT_TRUE(walk(LevenshteinAutomatonBuilder::shared(1, true).build_dfa("house"), "hosue").matched);
  EXPECT_FALSE(walk(LevenshteinAutomatonBuilder::shared(1, false).build_dfa("house"), "hosue").matched);
  EXPECT_TRUE(walk(LevenshteinAutomatonBuilder::shared(2, false).build_dfa("house"), "hosue").matched);
  // Prefix: a longer term whose beginning is within the distance.
  const auto& one = LevenshteinAutomatonBuilder::shared(1, true);
  EXPECT_TRUE(walk(one.build_prefix_dfa("house"), "housboat").matched);
  EXPECT_FALSE(walk(one.build_prefix_dfa("house"), "hausboot").matched);
  EXPECT_FALSE(walk(one.build_dfa("house"), "housboat").matched);
  // Within a distance, every character counts once, whatever its bytes.
  EXPECT_TRUE(walk(one.build_dfa("caf\xc3\xa9"), "cafe").matched);
  EXPECT_TRUE(walk(one.build_dfa("\xf0\x9f\x98\x80"), "").matched);
  // Bytes that are not UTF-8 never form a character.
  EXPECT_FALSE(walk(one.build_dfa("ab"), "a\xff").matched);
  EXPECT_FALSE(walk(one.build_dfa("ab"), "a\x80").matched);
  EXPECT_FALSE(walk(one.build_dfa("ab"), "a\xc3").matched);
  EXPECT_TRUE(walk(one.build_prefix_dfa("ab"), "ab\xff").matched);
  // An empty text: anything of at most the distance in characters.
  EXPECT_TRUE(walk(LevenshteinAutomatonBuilder::shared(2, false).build_dfa(""), "\xc3\xa9z").matched);
  EXPECT_FALSE(walk(LevenshteinAutomatonBuilder::shared(2, false).build_dfa(""), "abc").matched);
}

TEST(LevenshteinBuilder, SharedBuildersOnePerSetting) {
  for (std::uint8_t d = 0; d <= 2; ++d) {
    for (const bool t : {false, true}) {
      const auto& a = LevenshteinAutomatonBuilder::shared(d, t);
      EXPECT_EQ(&a, &LevenshteinAutomatonBuilder::shared(d, t));
      EXPECT_EQ(a.max_distance(), d);
      EXPECT_EQ(a.transposition_cost_one(), t);
    }
  }
}

TEST(LevenshteinBuilder, LongTextStaysSmall) {
  const std::string text(200, 'a');
  const LevenshteinAutomaton dfa(
      std::make_shared<const LevenshteinDfa>(LevenshteinAutomatonBuilder::shared(2, true).build_dfa(text + "bcd")));
  EXPECT_LT(dfa.dfa().num_states(), 5000U);
  EXPECT_TRUE(walk(dfa, text + "bdc").matched);
  EXPECT_FALSE(walk(dfa, text.substr(3) + "bcd").matched);
}

}  // namespace
}  // namespace sorbix::termdict
