// The grammar as tables of (query text, expected tree or syntax error).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "render.h"
#include "sorbix/query_grammar/query_grammar.h"

namespace sorbix::query_grammar {
namespace {

using testing::render;

// Failures are compared as text too, so this must differ from the rendering of every tree the
// tables expect.
constexpr std::string_view kError = "syntax error";

// The views point into string literals, which outlive the table. A NUL inside a literal would end
// the view there, so such a text cannot be written as a plain row.
struct Case {
  std::string_view input;
  std::string_view expected;  // render() of the tree, or kError
};

// Folds each parse failure into the same text, so a row can state that an input is rejected but
// not why.
std::string parse_and_render(std::string_view input) {
  auto result = parse_user_query(input);
  return result ? render(*result) : std::string(kError);
}

void run_table(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch. The brackets make leading and trailing
    // white space visible, which decides the outcome of several rows.
    EXPECT_EQ(parse_and_render(c.input), c.expected) << "input: [" << c.input << "]";
  }
}

// AND binds tighter than OR: `a AND b OR c` becomes two Should elements, the first a clause of two
// Must. Items merely side by side get no occur, and an AND group among them becomes a Should
// clause. A minus is an occur while NOT builds a clause of its own, so `a AND -b` gives MustNot b
// but `a AND NOT b` gives Must Clause[MustNot b]. Under OR even a minus is wrapped, because the
// element's occur is already Should.
TEST(QueryGrammar, OperatorsSignsAndGrouping) {
  // A lone `+a` collapses to the bare leaf, but a lone `-a` keeps its clause, since dropping it
  // would lose the negation. Boosts show a second difference between the two negations: in `-a^2`
  // the boost lies inside the MustNot, in `NOT a^2` it encloses the negated clause.
  run_table({
      {"", "Clause[]"},
      {" \t\r\n ", "Clause[]"},
      {"a", "a"},
      {"a b", "Clause[none a, none b]"},
      {"+a", "a"},
      {"-a", "Clause[MustNot a]"},
      {"NOT a", "Clause[MustNot a]"},
      {"NOT NOT a", "Clause[MustNot Clause[MustNot a]]"},
      {"a -b", "Clause[none a, MustNot b]"},
      {"-a -b", "Clause[MustNot a, MustNot b]"},
      {"a AND b", "Clause[Must a, Must b]"},
      {"a AND b AND c", "Clause[Must a, Must b, Must c]"},
      {"a OR b OR c", "Clause[Should a, Should b, Should c]"},
      {"a AND b OR c", "Clause[Should Clause[Must a, Must b], Should c]"},
      {"a OR b AND c", "Clause[Should a, Should Clause[Must b, Must c]]"},
      {"a b AND c", "Clause[none a, Should Clause[Must b, Must c]]"},
      {"a AND b c", "Clause[Should Clause[Must a, Must b], none c]"},
      {"+a OR b", "Clause[Must a, Should b]"},
      {"a OR -b", "Clause[Should a, Should Clause[MustNot b]]"},
      {"a OR NOT b", "Clause[Should a, Should Clause[MustNot b]]"},
      {"-a OR b", "Clause[Should Clause[MustNot a], Should b]"},
      {"a AND -b", "Clause[Must a, MustNot b]"},
      {"a AND NOT b", "Clause[Must a, Must Clause[MustNot b]]"},
      {"NOT a b", "Clause[MustNot a, none b]"},
      {"(a b) c", "Clause[none Clause[none a, none b], none c]"},
      {"(+a) b", "Clause[none a, none b]"},
      {"y (x NOT a)", "Clause[none y, none Clause[none x, none Clause[MustNot a]]]"},
      {"a b(c)", "Clause[none a, none b, none c]"},
      {"-a^2", "Clause[MustNot Boost(a, 2.0)]"},
      {"NOT a^2", "Boost(Clause[MustNot a], 2.0)"},
  });
}

// A field before a group is handed down to the literals inside while their signs stay, so
// `title:(a -b)` yields title:a and MustNot title:b. A star or tilde suffix is split off after a
// closing quote; in an unquoted word it stays in the phrase, as in `title:foo*`. A star is an open
// end in brackets but plain text after `>`. A boost of exactly 1 leaves no Boost node.
TEST(QueryGrammar, FieldsPhrasesRangesSets) {
  run_table({
      {"title:foo", "title:foo"},
      {"title:foo*", "title:foo*"},
      {"title:\"foo bar\"~2", "Literal{title, foo bar, DoubleQuotes, 2, false}"},
      {"'foo bar'*", "Literal{absent, foo bar, SingleQuotes, 0, true}"},
      {"'abc", "'abc"},
      {R"(a\:b:c)", "a:b:c"},
      {"-x:y", "Clause[MustNot x:y]"},
      {"title:(a -b)", "Clause[none title:a, MustNot title:b]"},
      {"title:(a) c", "Clause[none title:a, none c]"},
      {"title:()", "Clause[]"},
      {"title:[a TO b}", "Range{title, Inclusive a, Exclusive b}"},
      {"title:{* TO 5]", "Range{title, Unbounded, Inclusive 5}"},
      {"date: >= 2024-01-01", "Range{date, Inclusive 2024-01-01, Unbounded}"},
      {">5", "Range{absent, Exclusive 5, Unbounded}"},
      {"n:>*", "Range{n, Exclusive *, Unbounded}"},
      {"id:IN [1 -2 \"x y\"]", "Set{id, [1, -2, x y]}"},
      {"title:*", "Exists{title}"},
      {"*", "All"},
      {"foo^2", "Boost(foo, 2.0)"},
      {"foo^1.0", "foo"},
      {"(a b)^0.5", "Boost(Clause[none a, none b], 0.5)"},
      {"-5", "Clause[MustNot 5]"},
      {"n:-5", "n:-5"},
  });
}

// Any separator may precede AND, but a space must follow it: `a\nAND b` parses and `a AND\tb` does
// not. After `title:` a blank is accepted before a comparison, IN, a star or a group, but not
// before a word or a bracketed range. Field groups and sets take a leading blank and reject a
// trailing one. A minus after a field must begin a number, so `title:-5` passes while `title:-foo`
// and `n:-5abc` fail.
TEST(QueryGrammar, WhiteSpaceAndOperatorEdges) {
  run_table({
      {"a AND", kError},
      {"a AND ", kError},
      {"AND", kError},
      {"a and b", "Clause[none a, none and, none b]"},
      {"a AND\tb", kError},
      {"a\nAND b", "Clause[Must a, Must b]"},
      {"a - b", kError},
      {"- a", kError},
      {"a -b", "Clause[none a, MustNot b]"},
      {"+ *", kError},
      {"- *", kError},
      {"NOT(a)", kError},
      {"NOT -a", kError},
      {"NOT (a)", "Clause[MustNot a]"},
      {"title: foo", kError},
      {"title: [a TO b]", kError},
      {"title: >5", "Range{title, Exclusive 5, Unbounded}"},
      {"title: IN [a]", "Set{title, [a]}"},
      {"title: *", "Exists{title}"},
      {"title: (a b)", "Clause[none title:a, none title:b]"},
      {"title:IN[a]", kError},
      {"title:(a b )", kError},
      {"id:IN [a b ]", kError},
      {"title:( a b)", "Clause[none title:a, none title:b]"},
      {"id:IN [ a b]", "Set{id, [a, b]}"},
      {"a(b)", kError},
      {"*foo", kError},
      {"()", kError},
      {"title:(*)", "Clause[none title:*]"},
      {"[a to b]", kError},
      {"[a TO]", kError},
      {"[aTO b]", kError},
      {"\"abc", kError},
      {"'abc", "'abc"},
      {R"("a\"b")", "Literal{absent, a\"b, DoubleQuotes, 0, false}"},
      {R"("a\nb")", "Literal{absent, anb, DoubleQuotes, 0, false}"},
      {R"(foo\ bar)", R"(Clause[none foo\, none bar])"},
      {R"(\-x:y)", kError},
      {"title:-foo", kError},
      {"title:-5", "title:-5"},
      {"title:-1.5", "title:-1.5"},
      {"n:-5abc", kError},
      {"foo~2", "foo~2"},
      {"foo*", "foo*"},
      {"'foo'~99999999999", kError},
      {"foo^1", "foo"},
      {"foo^0", "Boost(foo, 0.0)"},
      {"foo^", kError},
      {"foo^.5", kError},
      {"[* TO *]", "Range{absent, Unbounded, Unbounded}"},
      {"a\u00a0b", kError},
      {"+a b", "Clause[Must a, none b]"},
      {"x (NOT a)", "Clause[none x, MustNot a]"},
      {"(x (NOT a))", "Clause[none x, MustNot a]"},
  });
}

// Cases beyond the two tables: corners of each rule that the tables leave
// implicit.
TEST(QueryGrammar, RuleCorners) {
  run_table({
      // Quoted texts: empty, escapes of any character, the other quote inside.
      {"\"\"", "Literal{absent, , DoubleQuotes, 0, false}"},
      {"''", "Literal{absent, , SingleQuotes, 0, false}"},
      {"\"it's\"", "Literal{absent, it's, DoubleQuotes, 0, false}"},
      {R"('a\'b')", "Literal{absent, a'b, SingleQuotes, 0, false}"},
      {R"("a\)", kError},
      // Slop limits: u32 max is a slop, a tilde without digits is not.
      {"'a'~4294967295", "Literal{absent, a, SingleQuotes, 4294967295, false}"},
      {"'a'~4294967296", kError},
      {"'a'~", kError},
      {"\"a b\"~0", "Literal{absent, a b, DoubleQuotes, 0, false}"},
      // Boost numbers: a dot without digits stays, no sign or exponent.
      {"a^1.5", "Boost(a, 1.5)"},
      {"a^2.", kError},
      {"a^-2", kError},
      {"a^1e3", kError},
      {"a^1.0000000000000000001", "a"},
      // Operator words: longer words and lower case are plain words.
      {"ANDROID ORACLE NOTE INDIA", "Clause[none ANDROID, none ORACLE, none NOTE, none INDIA]"},
      {"IN", kError},
      {"OR", kError},
      {"NOT", kError},
      {"a OR", kError},
      {"a AND  b", "Clause[Must a, Must b]"},
      {"a ANDb", "Clause[none a, none ANDb]"},
      {"a AND b OR c AND d", "Clause[Should Clause[Must a, Must b], Should Clause[Must c, Must d]]"},
      {"a OR -b AND c", "Clause[Should a, Should Clause[MustNot b, Must c]]"},
      {"-a b", "Clause[MustNot a, none b]"},
      {"-a OR -b", "Clause[Should Clause[MustNot a], Should Clause[MustNot b]]"},
      // Field names: escapes, tabs and hyphens inside, special first characters.
      {R"(a\ b:c)", "a b:c"},
      {R"(\*x:y)", "*x:y"},
      {"x-y:z", "x-y:z"},
      {"a\tb:c", "a\tb:c"},
      {"a:", kError},
      {"a:b:c", kError},
      {"http://x", "http://x"},
      // Ranges: operators, half-open brackets, negative bounds, dates.
      {"n:<=5", "Range{n, Unbounded, Inclusive 5}"},
      {"n:<5", "Range{n, Unbounded, Exclusive 5}"},
      {"n:[-5 TO -1.5]", "Range{n, Inclusive -5, Inclusive -1.5}"},
      {"d:[2015-08-02T18:54:42+02 TO *}", "Range{d, Inclusive 2015-08-02T18:54:42+02, Unbounded}"},
      {"n:{ 1  TO  2 }", "Range{n, Exclusive 1, Exclusive 2}"},
      {"n:[1 TO 2", kError},
      {"<html>", "Range{absent, Unbounded, Exclusive html>}"},
      {"n:[`a TO b]", kError},
      {"n:[a` TO b]", "Range{n, Inclusive a`, Inclusive b}"},
      // Sets and existence.
      {"id:IN []", "Set{id, []}"},
      {"IN [a 'b c' a]", "Set{absent, [a, b c, a]}"},
      {"id:IN\t[a]", "Set{id, [a]}"},
      {"title:**", kError},
      // Groups: a group of one item is spliced into the top clause only.
      {"x:(a)", "Clause[none x:a]"},
      {"(x:(a))", "Clause[none x:a]"},
      {"b (x:(a))", "Clause[none b, none x:a]"},
      {"b (c x:(a))", "Clause[none b, none Clause[none c, none Clause[none x:a]]]"},
      {"x:(+'a b'* c~1)", "Clause[Must Literal{x, a b, SingleQuotes, 0, true}, none x:c~1]"},
      {"x:(a b", kError},
      // Separator white space is exactly space, tab, LF and CR.
      {"a\tb\nc\rd", "Clause[none a, none b, none c, none d]"},
      {"a\vb", kError},
      {"a\fb", kError},
      {"  a  ", "a"},
      {"( a )", "a"},
      // Text that is not UTF-8 reads as replacement characters, never fails.
      {"a\xff", "a\xef\xbf\xbd"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  });
}

TEST(QueryGrammar, NestingDepthIsBounded) {
  // Balanced parentheses around one word, so nested(2) is `((a))` and depth is the sole reason for
  // it to fail.
  auto nested = [](std::size_t depth) {
    return std::string(depth, '(') + "a" + std::string(depth, ')');
  };
  auto nots = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "NOT ";
    return s + "a";
  };
  EXPECT_TRUE(parse_user_query(nested(kMaxNestingDepth)).has_value());
  // The limit is inclusive for both forms of nesting: kMaxNestingDepth levels parse and one more
  // is an error. Changing how levels are counted shows up here as an off-by-one.
  EXPECT_FALSE(parse_user_query(nested(kMaxNestingDepth + 1)).has_value());
  EXPECT_TRUE(parse_user_query(nots(kMaxNestingDepth)).has_value());
  EXPECT_FALSE(parse_user_query(nots(kMaxNestingDepth + 1)).has_value());
  // Far past the bound: an error, not a deep recursion.
  EXPECT_FALSE(parse_user_query(nested(200000)).has_value());
  // With no closing parenthesis at all, the parser must give up on the way down; a check made
  // after descending would come too late to save the stack.
  EXPECT_FALSE(parse_user_query(std::string(200000, '(')).has_value());
  EXPECT_FALSE(parse_user_query(nots(100000)).has_value());
}

TEST(QueryGrammar, TreesAreDeepCopies) {
  auto parsed = parse_user_query("(a b)^2 title:IN [x y]");
  ASSERT_TRUE(parsed.has_value());
  UserInputAst copy = *parsed;
  EXPECT_EQ(copy, *parsed);
  // Element 0 is the boosted group, so this path goes clause, boost, inner clause. Clearing the
  // inner clause through the copy would also empty the original if copies shared the boosted
  // child.
  auto& boost = std::get<UserInputBoost>(std::get<UserInputClause>(copy.node).elements[0].ast.node);
  std::get<UserInputClause>(boost.ast().node).elements.clear();
  EXPECT_NE(copy, *parsed);
  EXPECT_EQ(render(*parsed), "Clause[none Boost(Clause[none a, none b], 2.0), none Set{title, [x, y]}]");
}

TEST(QueryGrammar, SetFieldOnEveryLeafKind) {
  // No delimiter, slop 0 and no prefix make the literal render in its short form, so the checks
  // see just the field and the word.
  UserInputLeaf lit{UserInputLiteral{std::nullopt, "w", Delimiter::None, 0, false}};
  lit.set_field("f");
  EXPECT_EQ(testing::render_leaf(lit), "f:w");
  lit.set_field(std::nullopt);
  EXPECT_EQ(testing::render_leaf(lit), "w");
  UserInputLeaf exists{UserInputExists{"f"}};
  // Unlike the literal above, an existence leaf ignores a cleared field and still renders its old
  // name.
  exists.set_field(std::nullopt);
  EXPECT_EQ(testing::render_leaf(exists), "Exists{f}");
  UserInputLeaf set{UserInputSet{std::nullopt, {"a"}}};
  set.set_field("g");
  EXPECT_EQ(testing::render_leaf(set), "Set{g, [a]}");
  UserInputLeaf all{UserInputAll{}};
  all.set_field("g");
  EXPECT_EQ(testing::render_leaf(all), "All");
}

}  // namespace
}  // namespace sorbix::query_grammar
