/*
 * Turns query text into a syntax tree with a hand-written, backtracking recursive descent parser.
 * The constructor decodes the text into code points and precomputes where field names end; the
 * rule methods then move one shared position forward and put it back when an alternative fails. An
 * expression reads signed, optionally boosted leaves, and build_clauses groups them by their AND
 * and OR operators. Leaves are parenthesised expressions, negations, ranges, sets, existence
 * tests, or terms. A sticky depth flag turns excessive nesting into failure of the whole parse,
 * and the entry point accepts a tree only if no text is left over.
 */
#include "sorbix/query_grammar/query_grammar.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorbix/common/unicode.h"

namespace sorbix::query_grammar {
namespace {

// The characters a field name must escape (in this order by convention).
constexpr char32_t kSpecialCharacters[] = {U'+', U'^', U'`', U':', U'{',  U'}', U'"', U'[',
                                           U']', U'(', U')', U'!', U'\\', U'*', U' '};

// The minus sign is not in the list: a field name may contain it, as in "a-b:x", but field_prefix
// refuses it as the first character, where it is a sign.
constexpr bool is_special(char32_t c) noexcept {
  for (const char32_t s : kSpecialCharacters) {
    if (c == s) return true;
  }
  return false;
}

// Separator white space: only these four separate clauses.
constexpr bool is_separator(char32_t c) noexcept { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }

// ASCII digits only. boost_number narrows these code points to char and the slop loop subtracts
// U'0', so accepting other Unicode digits would break both.
constexpr bool is_digit(char32_t c) noexcept { return c >= U'0' && c <= U'9'; }

// Any Unicode white space ends a word or a range value.
bool is_white_space(char32_t c) noexcept { return unicode::is_white_space(c); }

// Unlike a bare word, a range value may contain ':' and '^' and may start with '-', so a time such
// as 10:30 is one value. A backquote ends it only in first position, which makes the value empty
// and the rule fail.
bool ends_range_word(char32_t c, bool first) noexcept {
  switch (c) {
    case U'"':
    case U'(':
    case U')':
    case U'[':
    case U']':
    case U'{':
    case U'}': return true;
    case U'`': return first;
    default: return is_white_space(c);
  }
}

// '*' and '~' are absent, so in abc* or abc~2 they belong to the word itself. A leading '-' is
// refused here and left to the sign and negative number rules; later in the word it is ordinary
// text.
bool ends_bare_word(char32_t c, bool first) noexcept {
  switch (c) {
    case U'"':
    case U'(':
    case U')':
    case U':':
    case U'[':
    case U']':
    case U'^':
    case U'{':
    case U'}': return true;
    case U'-':
    case U'`': return first;
    default: return is_white_space(c);
  }
}

enum class BinaryOperand : std::uint8_t { And, Or };

// A leaf with the sign written before it; an empty occur means no sign, which is not the same as
// Should.
struct SignedLeaf {
  std::optional<Occur> occur;
  UserInputAst ast;
};

// An empty op marks either the first item or one joined to its predecessor by white space alone.
struct OperatorItem {
  std::optional<BinaryOperand> op;
  std::optional<Occur> occur;
  UserInputAst ast;
};

// A negation has to live in a clause, because the occur belongs to the clause element and not to
// the subtree.
UserInputAst clause_of_one(std::optional<Occur> occur, UserInputAst ast) {
  UserInputClause clause;
  clause.elements.push_back({occur, std::move(ast)});
  return UserInputAst{std::move(clause)};
}

// AND binds tighter than OR: a run of items joined by AND forms one group
// whose members default to Must; with several groups, a group of several
// members enters the result as one Should element. Groups are kept as runs of
// one element list (a new run starts at every item without AND), so no
// element is moved more than once on the common path.
UserInputAst build_clauses(std::vector<OperatorItem> items) {
  // Example: "a OR b AND c" yields elements a (Should), b (Must), c (Must) and runs starting at 0
  // and 1. The result is Should a plus Should of the clause (Must b, Must c). The caller passes at
  // least two items, so at least one run exists.
  std::vector<UserInputClauseElement> elements;
  std::vector<std::size_t> group_starts;
  elements.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    OperatorItem& item = items[i];
    // The next item's operator read in place: a copy of the optional is one
    // GCC cannot follow here.
    const std::optional<BinaryOperand>* next = i + 1 < items.size() ? &items[i + 1].op : nullptr;
    // The first member of an AND run carries no AND itself, so its default can be chosen only by
    // looking at the following item.
    const bool next_and = next != nullptr && *next == BinaryOperand::And;
    const bool next_or = next != nullptr && *next == BinaryOperand::Or;
    if (item.op == BinaryOperand::And) {
      // The first item never has an operator, so a group is open.
      elements.push_back({item.occur.value_or(Occur::Must), std::move(item.ast)});
      continue;
    }
    group_starts.push_back(elements.size());
    // In "a OR -b" a plain MustNot would exclude b from the whole query. Wrapping it as Should of
    // (MustNot b) keeps the exclusion inside its own alternative. In "a -b" no operator touches b,
    // so it stays a direct MustNot.
    const bool wrap_negation = item.occur == Occur::MustNot && (item.op ? !next_and : next_or);
    if (wrap_negation) {
      elements.push_back({Occur::Should, clause_of_one(Occur::MustNot, std::move(item.ast))});
      continue;
    }
    std::optional<Occur> occur = item.occur;
    // A written sign wins over the operator's default. With neither sign nor operator, as in "a
    // b", the occur stays empty for later stages to decide.
    if (!occur) {
      if (next_and) {
        occur = Occur::Must;
      } else if (next_or || item.op) {
        occur = Occur::Should;
      }
    }
    elements.push_back({occur, std::move(item.ast)});
  }
  // With a single run, as in "a AND b", the elements already form the final clause and need no
  // extra nesting level.
  if (group_starts.size() == 1) return UserInputAst{UserInputClause(std::move(elements))};
  // The closing entry lets each run end where the next one begins, including the last.
  group_starts.push_back(elements.size());
  UserInputClause result;
  result.elements.reserve(group_starts.size() - 1);
  for (std::size_t g = 0; g + 1 < group_starts.size(); ++g) {
    const std::size_t begin = group_starts[g];
    const std::size_t end = group_starts[g + 1];
    if (end - begin == 1) {
      // A run of one element keeps the occur set above, which may be empty; only longer runs are
      // wrapped as Should.
      result.elements.push_back(std::move(elements[begin]));
      continue;
    }
    std::vector<UserInputClauseElement> group(std::make_move_iterator(elements.begin() + begin),
                                              std::make_move_iterator(elements.begin() + end));
    result.elements.push_back({Occur::Should, UserInputAst{UserInputClause(std::move(group))}});
  }
  return UserInputAst{std::move(result)};
}

// Makes a top-level operand written with NOT, or a top-level field group of
// one item, behave as if written in place. Only the top clause is touched.
void flatten_top(UserInputAst& ast) {
  auto* clause = std::get_if<UserInputClause>(&ast.node);
  if (clause == nullptr) return;
  for (auto& element : clause->elements) {
    // An element with an occur is left alone: replacing it by its inner element would lose the
    // outer sign. In "a NOT b" the second item has none, so it becomes a direct MustNot b.
    if (element.occur) continue;
    auto* inner = std::get_if<UserInputClause>(&element.ast.node);
    if (inner == nullptr || inner->elements.size() != 1) continue;
    // The inner clause is owned by the element about to be overwritten, so its only child is moved
    // out to a local first.
    UserInputClauseElement only = std::move(inner->elements.front());
    element = std::move(only);
  }
}

// A rule that succeeds leaves pos_ just after what it read; one that fails returns nothing and
// restores pos_, so the caller can try the next alternative. The exception is the depth limit:
// once too_deep_ is set the position no longer matters, because the whole parse is rejected.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {
    cps_.reserve(text.size());
    offsets_.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t begin = i;
      offsets_.push_back(static_cast<std::uint32_t>(begin));
      const char32_t c = unicode::decode_utf8(text, i);
      // A replacement character that is not the text's own U+FFFD marks
      // bytes that are not UTF-8: slices are then re-encoded, not copied.
      if (c == unicode::kReplacementCharacter && text.substr(begin, i - begin) != "\xef\xbf\xbd") valid_utf8_ = false;
      cps_.push_back(c);
    }
    // The extra entry for the end of the text lets text_of slice up to n_ without a special case.
    offsets_.push_back(static_cast<std::uint32_t>(text.size()));
    n_ = cps_.size();
    // name_end_[p]: where the continuation of a field name that starts at p
    // stops (the first special character not escaped by a backslash).
    // Computed once so that trying a field prefix at every leaf never
    // rescans the same run of text.
    name_end_.assign(n_ + 1, static_cast<std::uint32_t>(n_));
    // Runs from right to left because each entry copies one further on. For "a\:b:c" the escaped
    // colon at index 2 is jumped over, so entries 0 and 1 both give 4, the colon that really ends
    // the name.
    for (std::size_t p = n_; p-- > 0;) {
      const char32_t c = cps_[p];
      if (c == U'\\') {
        name_end_[p] = (p + 1 < n_ && is_special(cps_[p + 1])) ? name_end_[p + 2] : name_end_[p + 1];
      } else if (is_special(c)) {
        name_end_[p] = static_cast<std::uint32_t>(p);
      } else {
        name_end_[p] = name_end_[p + 1];
      }
    }
  }

  std::expected<UserInputAst, SyntaxError> whole_query() {
    ws0();
    std::optional<UserInputAst> ast = expression();
    // Checked before the result, since a failure caused by depth must not be taken for blank input
    // or for a shorter valid query.
    if (too_deep_) return std::unexpected(SyntaxError{});
    if (!ast) {
      // expression puts pos_ back on failure, so reaching the end here means that the text was
      // empty or only separators. That is a valid query with no clauses.
      if (at_end()) return UserInputAst::empty_clause();
      return std::unexpected(SyntaxError{});
    }
    // Leftovers are an error: in "a AND" the expression stops after a, and the dangling operator
    // makes the query fail here.
    if (!at_end()) return std::unexpected(SyntaxError{});
    flatten_top(*ast);
    return std::move(*ast);
  }

 private:
  bool at_end() const noexcept { return pos_ >= n_; }
  bool peek_is(char32_t c) const noexcept { return pos_ < n_ && cps_[pos_] == c; }

  bool eat(char32_t c) noexcept {
    if (!peek_is(c)) return false;
    ++pos_;
    return true;
  }

  bool eat(std::u32string_view text) noexcept {
    // pos_ never exceeds n_, so the unsigned subtraction cannot wrap.
    if (n_ - pos_ < text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (cps_[pos_ + i] != text[i]) return false;
    }
    pos_ += text.size();
    return true;
  }

  void ws0() noexcept {
    while (pos_ < n_ && is_separator(cps_[pos_])) ++pos_;
  }
  bool ws1() noexcept {
    const std::size_t start = pos_;
    ws0();
    return pos_ > start;
  }

  std::string text_of(std::size_t begin, std::size_t end) const {
    // Valid input is sliced from the original bytes; otherwise the code points are encoded again,
    // which puts U+FFFD in place of the bad bytes.
    if (valid_utf8_) return std::string(text_.substr(offsets_[begin], offsets_[end] - offsets_[begin]));
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) unicode::append_utf8(cps_[i], out);
    return out;
  }

  std::size_t digits_end(std::size_t from) const noexcept {
    while (from < n_ && is_digit(cps_[from])) ++from;
    return from;
  }

  // The end of "digits" or "digits.digits" starting at from (from itself
  // when no digit is there); a dot without digits after it is not included.
  std::size_t decimal_end(std::size_t from) const noexcept {
    std::size_t end = digits_end(from);
    if (end == from) return from;
    if (end < n_ && cps_[end] == U'.') {
      const std::size_t frac_end = digits_end(end + 1);
      if (frac_end > end + 1) end = frac_end;
    }
    return end;
  }

  // A sign touching what follows: "-" excludes, "+" requires.
  std::optional<Occur> sign() noexcept {
    if (eat(U'-')) return Occur::MustNot;
    if (eat(U'+')) return Occur::Must;
    return std::nullopt;
  }

  // Entering a parenthesised expression or the operand of NOT.
  bool enter() noexcept {
    // The depth is raised before the test, so a refused enter must be paired with leave as well.
    // The flag is never cleared: level 100 passes, level 101 fails the parse.
    if (++depth_ > kMaxNestingDepth) too_deep_ = true;
    return !too_deep_;
  }
  void leave() noexcept { --depth_; }

  // Rule: expression. The boolean form and the single-leaf form start with
  // the same signed leaf, so it is parsed once and the operator items decide
  // the form; trying both forms from scratch would double the work at every
  // nesting level.
  std::optional<UserInputAst> expression() {
    const std::size_t start = pos_;
    ws0();
    std::optional<SignedLeaf> first = signed_leaf();
    if (!first) {
      pos_ = start;
      return std::nullopt;
    }
    const std::size_t after_first = pos_;
    std::vector<OperatorItem> items;
    // Further items are looked for only when white space follows the first leaf, so a closing
    // parenthesis right after it ends the expression at once.
    if (ws1()) {
      items.push_back({std::nullopt, first->occur, std::move(first->ast)});
      while (std::optional<OperatorItem> item = operator_item()) items.push_back(std::move(*item));
      // The first leaf was moved into the list, so it has to be taken back when no second item
      // followed.
      if (items.size() == 1) first = SignedLeaf{items.front().occur, std::move(items.front().ast)};
    }
    UserInputAst tree = UserInputAst::empty_clause();
    if (items.size() >= 2) {
      tree = build_clauses(std::move(items));
    } else {
      pos_ = after_first;
      // A lone "-a" becomes a clause holding MustNot a, while a lone "+a" is simply a, since a
      // sole required leaf needs no clause.
      tree = first->occur == Occur::MustNot ? clause_of_one(Occur::MustNot, std::move(first->ast))
                                            : std::move(first->ast);
    }
    ws0();
    return tree;
  }

  std::optional<OperatorItem> operator_item() {
    const std::size_t start = pos_;
    std::optional<BinaryOperand> op;
    // The space is part of the operator, so "ANDy" is read as a word. "AND" followed by a tab
    // matches neither the operator nor a bare word, and the item fails.
    if (eat(U"AND ")) {
      op = BinaryOperand::And;
    } else if (eat(U"OR ")) {
      op = BinaryOperand::Or;
    }
    ws0();
    std::optional<SignedLeaf> leaf = signed_leaf();
    if (!leaf) {
      pos_ = start;
      return std::nullopt;
    }
    ws0();
    return OperatorItem{op, leaf->occur, std::move(leaf->ast)};
  }

  std::optional<SignedLeaf> signed_leaf() {
    // Stops the descent early once the limit was hit, so enclosing rules do not try more
    // alternatives.
    if (too_deep_) return std::nullopt;
    const std::size_t start = pos_;
    const std::optional<Occur> occur = sign();
    std::optional<UserInputAst> ast = boosted_leaf();
    if (!ast) {
      pos_ = start;
      return std::nullopt;
    }
    return SignedLeaf{occur, std::move(*ast)};
  }

  std::optional<UserInputAst> boosted_leaf() {
    std::optional<UserInputAst> ast = leaf();
    if (!ast) return std::nullopt;
    const std::size_t before = pos_;
    if (eat(U'^')) {
      if (std::optional<double> boost = boost_number()) {
        // A boost of 1 is read but adds no node: "a^1.0" gives the same tree as "a", and "a^2.5"
        // wraps it with factor 2.5.
        if (std::abs(*boost - 1.0) > std::numeric_limits<double>::epsilon()) {
          std::optional<UserInputAst> boosted(std::in_place);
          boosted->node.emplace<UserInputBoost>(std::move(*ast), *boost);
          return boosted;
        }
        return ast;
      }
      // Without a number the caret is given back, and as no other rule reads it there, the query
      // ends in a syntax error.
      pos_ = before;
    }
    return ast;
  }

  // One or more digits, optionally "." and one or more digits; no sign, no
  // exponent, so the conversion cannot fail.
  std::optional<double> boost_number() {
    const std::size_t start = pos_;
    const std::size_t end = decimal_end(start);
    if (end == start) return std::nullopt;
    std::string ascii;
    ascii.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) ascii.push_back(static_cast<char>(cps_[i]));
    double value = 0;
    const auto result = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
      // Only a text with hundreds of digits gets here: the nearest double of
      // an overlong integer part is infinity.
      value = std::numeric_limits<double>::infinity();
    }
    pos_ = end;
    return value;
  }

  std::optional<UserInputAst> leaf() {
    const std::size_t start = pos_;
    // The parenthesis is tried first. If its content or the closing parenthesis is missing, pos_
    // goes back and the later alternatives are tried from the same place.
    if (eat(U'(')) {
      if (enter()) {
        std::optional<UserInputAst> inner = expression();
        leave();
        if (inner && eat(U')')) return inner;
      } else {
        leave();
      }
      if (too_deep_) return std::nullopt;
      pos_ = start;
    }
    // Must come before literal, where a lone '*' would be accepted as a bare word.
    if (eat(U'*')) return UserInputAst::leaf(UserInputLeaf{UserInputAll{}});
    // White space is required after the keyword, so "NOTE" falls through to literal. The operand
    // is a leaf without its boost: in "NOT a^2" the caret is read by boosted_leaf afterwards and
    // applies to the whole negated clause.
    if (eat(U"NOT") && ws1()) {
      if (enter()) {
        std::optional<UserInputAst> inner = leaf();
        leave();
        if (inner) return clause_of_one(Occur::MustNot, std::move(*inner));
      } else {
        leave();
      }
      if (too_deep_) return std::nullopt;
    }
    pos_ = start;
    return literal();
  }

  std::optional<UserInputAst> literal() {
    const std::size_t start = pos_;
    // The field is read once and shared by the alternatives below. They differ in their first
    // characters, and the term comes last because a bare word accepts nearly anything, including
    // "*" and ">=5".
    std::optional<std::string> field = field_prefix();
    std::optional<UserInputLeaf> leaf = range();
    if (!leaf) leaf = term_set();
    // Only with a field is '*' an existence test; "title:*" asks for documents having the field.
    if (!leaf && field) leaf = exists_marker(*field);
    if (!leaf) {
      if (std::optional<UserInputLiteral> lit = term_or_phrase()) leaf = UserInputLeaf{std::move(*lit)};
    }
    if (leaf) {
      leaf->set_field(field);
      return UserInputAst::leaf(std::move(*leaf));
    }
    // Goes back before the field prefix because field_group reads it again for itself.
    pos_ = start;
    return field_group();
  }

  std::optional<std::string> field_prefix() {
    if (at_end()) return std::nullopt;
    const std::size_t start = pos_;
    const char32_t c = cps_[start];
    std::size_t first_len = 0;
    // An escaped special character may start a name; the scan then resumes two code points on, so
    // the escape is not taken for the end of the name.
    if (c == U'\\' && start + 1 < n_ && is_special(cps_[start + 1])) {
      first_len = 2;
    } else if (!is_special(c) && c != U'-') {
      first_len = 1;
    } else {
      return std::nullopt;
    }
    const std::size_t end = name_end_[start + first_len];
    // A run that stops at anything but a colon is no field prefix, and pos_ has not moved yet, so
    // nothing needs restoring.
    if (end >= n_ || cps_[end] != U':') return std::nullopt;
    std::string name;
    name.reserve(end - start);
    for (std::size_t i = start; i < end;) {
      // Only a backslash before a special character is dropped: "a\:b:" names the field a:b.
      // Before other characters the backslash stays in the name.
      if (cps_[i] == U'\\' && i + 1 < end && is_special(cps_[i + 1])) {
        unicode::append_utf8(cps_[i + 1], name);
        i += 2;
      } else {
        unicode::append_utf8(cps_[i], name);
        ++i;
      }
    }
    pos_ = end + 1;
    return name;
  }

  // Reads the form "title:(a +b "c d")", giving each term the same field. Items are terms or
  // phrases with optional signs; operators, ranges and nested parentheses are not accepted.
  // "title:()" yields an empty clause.
  std::optional<UserInputAst> field_group() {
    const std::size_t start = pos_;
    std::optional<std::string> field = field_prefix();
    if (!field) return std::nullopt;
    ws0();
    if (!eat(U'(')) {
      pos_ = start;
      return std::nullopt;
    }
    ws0();
    UserInputClause clause;
    auto item = [&]() -> bool {
      const std::size_t item_start = pos_;
      const std::optional<Occur> occur = sign();
      std::optional<UserInputLiteral> lit = term_or_phrase();
      if (!lit) {
        pos_ = item_start;
        return false;
      }
      // Copied rather than moved, as later items need the name too.
      lit->field_name = *field;
      clause.elements.push_back({occur, UserInputAst::leaf(UserInputLeaf{std::move(*lit)})});
      return true;
    };
    if (item()) {
      for (;;) {
        const std::size_t before = pos_;
        if (!ws1() || !item()) {
          pos_ = before;
          break;
        }
      }
    }
    if (!eat(U')')) {
      pos_ = start;
      return std::nullopt;
    }
    return UserInputAst{std::move(clause)};
  }

  std::optional<UserInputLeaf> range() {
    const std::size_t start = pos_;
    ws0();
    enum class Cmp : std::uint8_t { Ge, Le, Lt, Gt };
    std::optional<Cmp> cmp;
    // The two-character signs are tried first; otherwise '>' would match ">=5" and leave "=5" as
    // the value.
    if (eat(U">=")) {
      cmp = Cmp::Ge;
    } else if (eat(U"<=")) {
      cmp = Cmp::Le;
    } else if (eat(U'<')) {
      cmp = Cmp::Lt;
    } else if (eat(U'>')) {
      cmp = Cmp::Gt;
    }
    if (cmp) {
      ws0();
      if (std::optional<std::string> v = range_value()) {
        // Both bounds start as unbounded, so setting one gives a half-open range: ">5" has an
        // exclusive lower bound and no upper one.
        UserInputRange r;
        switch (*cmp) {
          case Cmp::Gt: r.lower = UserInputBound::exclusive(std::move(*v)); break;
          case Cmp::Ge: r.lower = UserInputBound::inclusive(std::move(*v)); break;
          case Cmp::Lt: r.upper = UserInputBound::exclusive(std::move(*v)); break;
          case Cmp::Le: r.upper = UserInputBound::inclusive(std::move(*v)); break;
        }
        return UserInputLeaf{std::move(r)};
      }
    }
    pos_ = start;
    // The brackets are chosen independently: "[1 TO 5}" includes 1 and excludes 5.
    bool lower_inclusive = false;
    if (eat(U'[')) {
      lower_inclusive = true;
    } else if (!eat(U'{')) {
      return std::nullopt;
    }
    ws0();
    std::optional<std::string> lo = range_value();
    if (!lo || !ws1() || !eat(U"TO") || !ws1()) {
      pos_ = start;
      return std::nullopt;
    }
    std::optional<std::string> hi = range_value();
    if (!hi) {
      pos_ = start;
      return std::nullopt;
    }
    ws0();
    bool upper_inclusive = false;
    if (eat(U']')) {
      upper_inclusive = true;
    } else if (!eat(U'}')) {
      pos_ = start;
      return std::nullopt;
    }
    UserInputRange r;
    // A lone '*' leaves its side unbounded, whichever bracket was used.
    if (*lo != "*") {
      r.lower = lower_inclusive ? UserInputBound::inclusive(std::move(*lo)) : UserInputBound::exclusive(std::move(*lo));
    }
    if (*hi != "*") {
      r.upper = upper_inclusive ? UserInputBound::inclusive(std::move(*hi)) : UserInputBound::exclusive(std::move(*hi));
    }
    return UserInputLeaf{std::move(r)};
  }

  std::optional<std::string> negative_number() {
    if (!peek_is(U'-')) return std::nullopt;
    const std::size_t start = pos_;
    const std::size_t end = decimal_end(start + 1);
    // A minus without a digit after it is not a number; pos_ stays put so that other rules can
    // read it.
    if (end == start + 1) return std::nullopt;
    pos_ = end;
    return text_of(start, end);
  }

  std::optional<std::string> range_value() {
    if (std::optional<std::string> number = negative_number()) return number;
    const std::size_t start = pos_;
    std::size_t end = start;
    while (end < n_ && !ends_range_word(cps_[end], end == start)) ++end;
    if (end == start) return std::nullopt;
    pos_ = end;
    return text_of(start, end);
  }

  std::optional<UserInputLeaf> term_set() {
    const std::size_t start = pos_;
    ws0();
    // Reads "IN [a b c]". White space is needed after IN, and the elements are separated by white
    // space, not commas, which would become part of a word.
    if (!eat(U"IN") || !ws1() || !eat(U'[')) {
      pos_ = start;
      return std::nullopt;
    }
    ws0();
    UserInputSet set;
    if (std::optional<std::pair<std::string, Delimiter>> first = simple_term()) {
      set.elements.push_back(std::move(first->first));
      for (;;) {
        const std::size_t before = pos_;
        if (!ws1()) break;
        std::optional<std::pair<std::string, Delimiter>> next = simple_term();
        if (!next) {
          // Gives back the white space along with the failed element, so the closing bracket must
          // directly follow the last one.
          pos_ = before;
          break;
        }
        set.elements.push_back(std::move(next->first));
      }
    }
    if (!eat(U']')) {
      pos_ = start;
      return std::nullopt;
    }
    return UserInputLeaf{std::move(set)};
  }

  std::optional<UserInputLeaf> exists_marker(const std::string& field) {
    const std::size_t start = pos_;
    ws0();
    if (!eat(U'*')) {
      pos_ = start;
      return std::nullopt;
    }
    return UserInputLeaf{UserInputExists{field}};
  }

  std::optional<UserInputLiteral> term_or_phrase() {
    std::optional<std::pair<std::string, Delimiter>> term = simple_term();
    if (!term) return std::nullopt;
    UserInputLiteral lit;
    lit.phrase = std::move(term->first);
    lit.delimiter = term->second;
    // A bare word has already swallowed any '*' or '~', so these suffixes take effect after a
    // quoted text or a negative number: "ab c"* is a prefix phrase and "a b"~2 has slop 2. The two
    // cannot be combined.
    if (eat(U'*')) {
      lit.prefix = true;
    } else if (peek_is(U'~')) {
      // A slop is a u32; a longer run of digits is no slop, and the tilde
      // with its digits stays unconsumed.
      const std::size_t end = digits_end(pos_ + 1);
      std::uint64_t value = 0;
      // False when no digit follows the tilde. The loop also stops at the first value above 32
      // bits, so the 64-bit sum cannot overflow: 4294967295 fits, 4294967296 does not.
      bool fits = end > pos_ + 1;
      for (std::size_t i = pos_ + 1; fits && i < end; ++i) {
        value = value * 10 + (cps_[i] - U'0');
        if (value > std::numeric_limits<std::uint32_t>::max()) fits = false;
      }
      if (fits) {
        lit.slop = static_cast<std::uint32_t>(value);
        pos_ = end;
      }
    }
    return lit;
  }

  std::optional<std::pair<std::string, Delimiter>> simple_term() {
    if (std::optional<std::string> number = negative_number()) return std::pair{std::move(*number), Delimiter::None};
    // Quotes are tried before the bare word, because an apostrophe may start a word: 'a b' would
    // otherwise be cut into two. An unclosed apostrophe, as in 'tis, falls back to the word rule.
    if (std::optional<std::string> q = quoted(U'\'')) return std::pair{std::move(*q), Delimiter::SingleQuotes};
    if (std::optional<std::string> q = quoted(U'"')) return std::pair{std::move(*q), Delimiter::DoubleQuotes};
    if (std::optional<std::string> word = bare_word()) return std::pair{std::move(*word), Delimiter::None};
    return std::nullopt;
  }

  // Inside quotes a backslash escapes whatever character follows it.
  std::optional<std::string> quoted(char32_t quote) {
    if (!peek_is(quote)) return std::nullopt;
    std::string out;
    // pos_ moves only once the closing quote is found, so an unclosed quote consumes nothing.
    for (std::size_t i = pos_ + 1; i < n_;) {
      const char32_t c = cps_[i];
      if (c == U'\\' && i + 1 < n_) {
        unicode::append_utf8(cps_[i + 1], out);
        i += 2;
      } else if (c == quote) {
        pos_ = i + 1;
        return out;
      } else {
        unicode::append_utf8(c, out);
        ++i;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> bare_word() {
    const std::size_t start = pos_;
    std::size_t end = start;
    while (end < n_ && !ends_bare_word(cps_[end], end == start)) ++end;
    if (end == start) return std::nullopt;
    std::string word = text_of(start, end);
    // Operator words are refused only as whole, upper-case words: "and" and "ANDROID" are ordinary
    // terms, and a quoted "AND" never reaches this check.
    if (word == "AND" || word == "NOT" || word == "OR" || word == "IN") return std::nullopt;
    pos_ = end;
    return word;
  }

  std::string_view text_;
  std::vector<char32_t> cps_;
  std::vector<std::uint32_t> offsets_;  // byte offset of each code point, and the end
  bool valid_utf8_ = true;
  std::size_t n_ = 0;
  std::vector<std::uint32_t> name_end_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

std::expected<UserInputAst, SyntaxError> parse_user_query(std::string_view text) {
  // Positions are held in 32 bits; no query comes near 4 GiB.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return std::unexpected(SyntaxError{});
  // A new parser for each call keeps the position and depth state local. It only views the text,
  // while the returned tree owns its strings.
  Parser parser(text);
  return parser.whole_query();
}

}  // namespace sorbix::query_grammar
