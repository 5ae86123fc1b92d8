// Random and mutated query texts: the grammar never crashes, is
// deterministic, keeps trees within the nesting bound, and accepts every
// text produced by a generator of well-formed queries.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "render.h"
#include "sorbix/query_grammar/query_grammar.h"

namespace sorbix::query_grammar {
namespace {

// A leaf counts 1, and a clause or boost adds 1 to its deepest child, so `(a b)^2` measures 3:
// boost, clause, leaf. An empty clause counts 1.
std::size_t tree_depth(const UserInputAst& ast) {
  if (const auto* clause = ast.as_clause()) {
    std::size_t deepest = 0;
    for (const auto& el : clause->elements) deepest = std::max(deepest, tree_depth(el.ast));
    return deepest + 1;
  }
  if (const auto* boost = ast.as_boost()) return tree_depth(boost->ast()) + 1;
  return 1;
}

// Every level of nesting adds at most a clause, a negation and a boost.
constexpr std::size_t kMaxTreeDepth = 3 * (kMaxNestingDepth + 2);

// The pieces random texts are made of: operators, signs, brackets, quotes,
// escapes, separators of every kind and bytes that are not UTF-8.
const std::vector<std::string_view> kPieces = {
    "a",   "bc",  "x:",  "\\",  "\\:", "(",  ")",  "[",    "]",  "{",    "}",   "\"",   "'",   "NOT ",
    "AND ", "OR ", "IN ", "TO", " TO ", "-",  "+",  "*",    "^",  "^2",   "^0.5", "~",    "~3",  ":",
    " ",   "\t",  "\n",  "\r",  "\v",  "\xc2\xa0", ">=", "<", "-5", "1.5", "`",  "\xff", "\xc3", "é",
};

// Joins 0 to 23 pieces, so the empty text is among the inputs.
std::string random_text(std::mt19937_64& rng) {
  std::string text;
  const std::size_t pieces = rng() % 24;
  for (std::size_t i = 0; i < pieces; ++i) text += kPieces[rng() % kPieces.size()];
  return text;
}

// Applies one to three edits, each to the result of the one before. The position may equal the
// size: an insertion then appends, while the other two edits do nothing.
std::string mutate(std::string text, std::mt19937_64& rng) {
  const std::size_t edits = 1 + rng() % 3;
  for (std::size_t i = 0; i < edits; ++i) {
    const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
    switch (rng() % 3) {
      case 0: text.insert(at, kPieces[rng() % kPieces.size()]); break;
      case 1:
        if (at < text.size()) text.erase(at, 1 + rng() % 3);
        break;
      default:
        // Any byte value may be written, so this can also break a UTF-8 sequence or insert a NUL.
        if (at < text.size()) text[at] = static_cast<char>(rng() % 256);
        break;
    }
  }
  return text;
}

std::string word(std::mt19937_64& rng) {
  static const std::string_view letters = "abcdefxyz0123456789";
  std::string w(1 + rng() % 6, 'a');
  for (char& c : w) c = letters[rng() % letters.size()];
  // Words start with a letter and are lower case, so they cannot be read as numbers or as operator
  // words such as AND or IN.
  if (w[0] >= '0' && w[0] <= '9') w[0] = 'w';
  return w;
}

std::string well_formed_leaf(std::mt19937_64& rng, int depth);

// Signs and boosts are joined to their leaf without a blank, since `- a` is a syntax error. The
// operator separators have a space right after the word, as the grammar demands.
std::string well_formed_expression(std::mt19937_64& rng, int depth) {
  static const std::vector<std::string_view> separators = {" ", "  ", "\t", "\n", " AND ", " OR ", " AND  "};
  std::string text;
  const std::size_t items = 1 + rng() % 4;
  for (std::size_t i = 0; i < items; ++i) {
    if (i) text += separators[rng() % separators.size()];
    switch (rng() % 4) {
      case 0: text += "-"; break;
      case 1: text += "+"; break;
      default: break;
    }
    text += well_formed_leaf(rng, depth);
    if (rng() % 6 == 0) text += "^" + std::to_string(rng() % 5);
  }
  return text;
}

std::string well_formed_leaf(std::mt19937_64& rng, int depth) {
  // Cases 8 and 9 recurse with a smaller depth, and at depth 0 just the first eight cases can be
  // drawn, so generation ends. C++ leaves open which operand of + calls word() first, so one seed
  // may give different texts on different compilers.
  switch (rng() % (depth > 0 ? 11 : 8)) {
    case 0: return "'" + word(rng) + " " + word(rng) + "'" + (rng() % 2 ? "*" : "~2");
    case 1: return "\"" + word(rng) + "\\\"" + "\"";
    case 2: return word(rng) + ":" + word(rng);
    case 3: return word(rng) + ":[" + word(rng) + " TO *}";
    case 4: return word(rng) + ":IN [" + word(rng) + " -3 '" + word(rng) + "']";
    case 5: return word(rng) + ": >= 2024-01-0" + std::to_string(1 + rng() % 9);
    case 6: return "*";
    case 7: return word(rng);
    case 8: return "(" + well_formed_expression(rng, depth - 1) + ")";
    // A leaf never starts with a sign, which matters here because `NOT -a` is rejected.
    case 9: return "NOT " + well_formed_leaf(rng, depth - 1);
    default: return word(rng) + ":(" + word(rng) + " -" + word(rng) + ")";
  }
}

template <class Body>
void for_a_while(std::size_t max_rounds, Body body) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (std::size_t round = 0; round < max_rounds && std::chrono::steady_clock::now() < deadline; ++round) {
    body(round);
  }
}

TEST(QueryGrammarRandom, RandomAndMutatedTextsNeverCrash) {
  std::mt19937_64 rng(20261215);
  const std::vector<std::string> seeds = {
      "title:\"foo bar\"~2 AND (a OR -b) NOT c^2", "id:IN [1 -2 'x y'] date: >= 2024-01-01",
      "n:{* TO 5] +x:(a -b) 'c d'*",            "a\\:b:c (x (NOT a)) *",
  };
  std::size_t accepted = 0;
  for_a_while(20000, [&](std::size_t round) {
    const std::string text =
        round % 2 ? random_text(rng) : mutate(seeds[rng() % seeds.size()], rng);
    const auto first = parse_user_query(text);
    // Parsing the same text twice would expose state carried over from one call to the next.
    const auto second = parse_user_query(text);
    ASSERT_EQ(first.has_value(), second.has_value()) << text;
    if (first) {
      ++accepted;
      ASSERT_EQ(*first, *second) << text;
      ASSERT_LE(tree_depth(*first), kMaxTreeDepth) << text;
      // Rendering walks every string of the tree.
      ASSERT_FALSE(testing::render(*first).empty());
    }
  });
  // Without this the test would also pass if every text were rejected and no tree were ever
  // checked.
  EXPECT_GT(accepted, 0U);
}

TEST(QueryGrammarRandom, WellFormedQueriesAlwaysParse) {
  std::mt19937_64 rng(7);
  for_a_while(5000, [&](std::size_t) {
    const std::string text = well_formed_expression(rng, 4);
    const auto parsed = parse_user_query(text);
    ASSERT_TRUE(parsed.has_value()) << "[" << text << "]";
  });
}

TEST(QueryGrammarRandom, RandomNestingNeverExceedsTheBound) {
  std::mt19937_64 rng(99);
  for_a_while(300, [&](std::size_t) {
    std::string text;
    const std::size_t levels = rng() % (2 * kMaxNestingDepth);
    for (std::size_t i = 0; i < levels; ++i) text += rng() % 2 ? "(" : "NOT ";
    text += "a";
    // Each closing parenthesis is added with a chance of two in three, whatever the openers were,
    // so many texts are unbalanced.
    for (std::size_t i = 0; i < levels; ++i) text += rng() % 3 ? ")" : "";
    const auto parsed = parse_user_query(text);
    if (parsed) {
      ASSERT_LE(tree_depth(*parsed), kMaxTreeDepth) << text;
    }
    // Too many openers must fail whatever follows. Nothing is required in the other direction, as
    // a shallow text may fail for its missing parentheses.
    if (levels > kMaxNestingDepth) {
      ASSERT_FALSE(parsed.has_value()) << text;
    }
  });
}

}  // namespace
}  // namespace sorbix::query_grammar
