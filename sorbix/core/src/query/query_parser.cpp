/*
 * Turns query text into an executable Query. parse_query has the grammar build a syntax tree,
 * resolves it against the schema into a logical tree of terms, phrases, ranges and sets, trims
 * that tree and converts what is left into query objects. Resolution runs leaf by leaf with one
 * Walk, which carries the errors found so far and lists reused between leaves. A failing leaf does
 * not stop the walk: its error is recorded and the remaining leaves are still resolved, though the
 * strict entry point then reports just the first error. String and JSON values go through the
 * tokenizers, other kinds through typed_term.
 */
#include "sorbix/query/query_parser.h"

#include <cmath>
#include <limits>
#include <string>

#include "query/basic_queries.h"
#include "query/fuzzy_term_query.h"
#include "query/phrase_prefix_query.h"
#include "query/phrase_query.h"
#include "query/term_set_query.h"
#include "schema/json_path.h"
#include "sorbix/common/assert.h"
#include "sorbix/common/base64.h"
#include "sorbix/common/datetime.h"
#include "sorbix/common/error.h"
#include "sorbix/common/try.h"
#include "sorbix/query/boolean_query.h"
#include "sorbix/query/range_query.h"
#include "sorbix/query/term_query.h"
#include "sorbix/query_grammar/query_grammar.h"
#include "sorbix/schema/facet.h"
#include "value_text.h"

namespace sorbix::query {
namespace {

namespace qg = query_grammar;
using schema::Field;
using schema::FieldType;
using schema::Term;

// The gap between 1.0f and the next larger float; a boost closer to 1 than this counts as no
// boost.
constexpr float kF32Epsilon = std::numeric_limits<float>::epsilon();
constexpr std::string_view kRangeNeedsField = "Range query need to target a specific field.";
// Used for a JSON field both with and without a path, as neither form can serve as a boundary.
constexpr std::string_view kNoJsonRange = "Range query are not supported on json field.";

bool is_one(float factor) noexcept { return std::fabs(factor - 1.0f) < kF32Epsilon; }

// A factor of 1 returns the tree unwrapped, so that convert_to_query does not build a BoostQuery
// that changes nothing.
LogicalAst boosted(LogicalAst ast, float factor) {
  if (is_one(factor)) return ast;
  LogicalAst out;
  out.node.emplace<LogicalBoost>(std::move(ast), factor);
  return out;
}

}  // namespace

// The mutable state of one resolution. It lives on the stack of compute_logical_ast_lenient, so
// the parser's own methods can stay const and two parses share none of these lists.
struct QueryParser::Walk {
  // Kept in the order of discovery; parse_logical returns the front one.
  std::vector<QueryParserError> errors;
  // Scratch lists of the leaf being resolved, kept for their storage.
  std::vector<Target> targets;
  // Cleared for each target in literal_ast, which moves the entries into the tree before the next
  // target is handled.
  std::vector<LogicalLiteral> literals;
  // Filled by literals_of_str and possibly moved into a phrase, so each use has to start with a
  // clear.
  std::vector<std::pair<std::size_t, Term>> terms;
  // Unknown names are stored too, as nullopt, so the manager is asked once per name. Adding
  // entries to an unordered_map leaves existing elements where they are, so pointers handed out by
  // analyzer() stay valid during the walk.
  std::unordered_map<std::string, std::optional<tokenizer::TextAnalyzer>> analyzers;

  // The last text analysed and by which tokenizer: the default fields of a
  // leaf usually share one tokenizer, so each leaf is analysed once.
  const std::string* tokens_tokenizer = nullptr;
  // Remembered by address and length, without a copy of the characters.
  std::string_view tokens_text;
  std::vector<std::pair<std::size_t, std::string>> tokens;

  // The (position, text) tokens of the text through the named analyzer.
  // REQUIRES: `analyzer` is this walk's analyzer for `name`, and `text`
  // outlives the walk's next call.
  const std::vector<std::pair<std::size_t, std::string>>& tokens_of(tokenizer::TextAnalyzer& analyzer,
                                                                    const std::string& name, std::string_view text) {
    // The tokenizer name is compared by content but the text only by address and length. Equal
    // text stored elsewhere is simply analysed again.
    const bool same = tokens_tokenizer != nullptr && *tokens_tokenizer == name && tokens_text.data() == text.data() &&
                      tokens_text.size() == text.size();
    if (!same) {
      // The callback only appends, so the tokens of the previous text must go first.
      tokens.clear();
      analyzer.token_stream(text)->process(
          [&](const tokenizer::Token& token) { tokens.emplace_back(token.position, token.text); });
      // Keeps a pointer to the caller's string, which therefore has to outlive the next call as
      // well; the callers pass the name held in the schema's indexing options.
      tokens_tokenizer = &name;
      tokens_text = text;
    }
    // The reference is to the walk's own list, which the next call with another text or tokenizer
    // overwrites.
    return tokens;
  }

  // The analyzer registered under the name, nullptr when none is.
  tokenizer::TextAnalyzer* analyzer(const tokenizer::TokenizerManager& manager, const std::string& name) {
    auto it = analyzers.find(name);
    // The lookup result goes into the map whether or not an analyzer was found, which makes a
    // repeated miss as cheap as a hit.
    if (it == analyzers.end()) it = analyzers.emplace(name, manager.get(name)).first;
    return it->second ? &*it->second : nullptr;
  }
};

QueryParser::QueryParser(schema::Schema schema, std::vector<Field> default_fields,
                         tokenizer::TokenizerManager tokenizer_manager)
    : schema_(std::move(schema)),
      default_fields_(std::move(default_fields)),
      tokenizer_manager_(std::move(tokenizer_manager)) {
  // A default field outside the schema is a caller bug: get_field_entry stops.
  for (const Field field : default_fields_) (void)schema_.get_field_entry(field);
}

// Syntax and resolution errors end the parse here, before any query object is built.
std::expected<std::unique_ptr<Query>, QueryParserError> QueryParser::parse_query(std::string_view text) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& logical, parse_logical(text));
  // Trimming has to come before conversion: leaves that produced no terms stand in the tree as
  // empty clauses, and convert_to_query asserts that it meets none.
  std::optional<LogicalAst> trimmed = trim_ast(std::move(logical));
  // With nothing left after trimming, for example when the tokenizer yields no token for the whole
  // text, the result is an EmptyQuery and not an error.
  if (!trimmed) return std::make_unique<EmptyQuery>();
  return convert_to_query(std::move(*trimmed));
}

// Converts recursively and consumes the tree: terms and sub-trees are moved out, so the caller
// must not use the tree afterwards. An error in a sub-tree is passed up at once and drops the
// clauses built so far.
std::expected<std::unique_ptr<Query>, QueryParserError> QueryParser::convert_to_query(LogicalAst&& ast) const {
  if (LogicalClause* clause = ast.as_clause()) {
    SORBIX_ASSERT(!clause->elements.empty(), "Should not be empty after trimming");
    std::vector<BooleanQuery::Clause> clauses;
    clauses.reserve(clause->elements.size());
    for (LogicalClauseElement& element : clause->elements) {
      auto sub = convert_to_query(std::move(element.ast));
      if (!sub) return sub;
      clauses.emplace_back(element.occur, std::move(*sub));
    }
    return std::make_unique<BooleanQuery>(std::move(clauses));
  }
  if (auto* boost = std::get_if<LogicalBoost>(&ast.node)) {
    auto inner = convert_to_query(std::move(boost->ast()));
    if (!inner) return inner;
    return std::make_unique<BoostQuery>(std::move(*inner), boost->factor());
  }
  // Clauses and boosts have returned above, so the node must hold a literal; std::get throws if it
  // holds something else.
  LogicalLiteral& literal = std::get<LogicalLiteral>(ast.node);
  if (Term* term = std::get_if<Term>(&literal)) {
    // Fuzzy settings are stored per field and apply to single terms only. Two or more tokens make
    // a phrase, which is matched exactly even in a field with fuzzy settings.
    if (const auto fuzzy = fuzzy_.find(term->field()); fuzzy != fuzzy_.end()) {
      const Fuzzy& f = fuzzy->second;
      if (f.prefix) {
        return std::make_unique<FuzzyTermQuery>(
            FuzzyTermQuery::new_prefix(std::move(*term), f.distance, f.transpose_cost_one));
      }
      return std::make_unique<FuzzyTermQuery>(std::move(*term), f.distance, f.transpose_cost_one);
    }
    // A single term needs its frequency for scoring but no positions, so those are not requested.
    return std::make_unique<TermQuery>(std::move(*term), schema::IndexRecordOption::WithFreqs);
  }
  if (LogicalPhrase* phrase = std::get_if<LogicalPhrase>(&literal)) {
    std::vector<std::pair<std::uint32_t, Term>> terms;
    terms.reserve(phrase->terms.size());
    // Positions come from the tokenizer and are kept, gaps included: tokens at 0 and 2 remain two
    // apart in the phrase. They are narrowed to 32 bits here.
    for (auto& [position, t] : phrase->terms) terms.emplace_back(static_cast<std::uint32_t>(position), std::move(t));
    // Slop is handed on only to the plain phrase query below.
    if (phrase->prefix) return std::make_unique<PhrasePrefixQuery>(std::move(terms));
    return std::make_unique<PhraseQuery>(std::move(terms), phrase->slop);
  }
  if (const LogicalRange* range = std::get_if<LogicalRange>(&literal)) {
    // Takes only the value part of the boundary term. RangeQuery receives the field by name and
    // the type separately, and checks both when it builds its weight.
    auto value_bytes = [](const Term& t) { return RangeQuery::Bytes(t.value_bytes().begin(), t.value_bytes().end()); };
    return std::make_unique<RangeQuery>(std::move(range->field), range->value_type, range->lower.map(value_bytes),
                                        range->upper.map(value_bytes));
  }
  if (LogicalSet* set = std::get_if<LogicalSet>(&literal)) return std::make_unique<TermSetQuery>(std::move(set->elements));
  // The term, phrase, range and set literals have returned by now; LogicalAll ends up here.
  return std::make_unique<AllQuery>();
}

// The strict form of resolution: one recorded error is enough to reject the query, even if the
// rest of the tree resolved well.
std::expected<LogicalAst, QueryParserError> QueryParser::parse_logical(std::string_view text) const {
  auto user_ast = qg::parse_user_query(text);
  // The error carries the full query text, not the place where the grammar stopped.
  if (!user_ast) return std::unexpected(QueryParserError::syntax_error(std::string(text)));
  auto [ast, errors] = compute_logical_ast_lenient(*user_ast);
  if (!errors.empty()) return std::unexpected(std::move(errors.front()));
  // A structured binding is not moved implicitly on return, so without std::move the whole tree
  // would be copied.
  return std::move(ast);
}

// Always returns a tree, together with the errors met on the way; the caller decides whether they
// are fatal.
std::pair<LogicalAst, std::vector<QueryParserError>> QueryParser::compute_logical_ast_lenient(
    const qg::UserInputAst& user_ast) const {
  Walk walk;
  LogicalAst ast = compute_logical_ast_with_occur(user_ast, walk);
  // An empty top-level clause excludes nothing, so it is returned before the check for purely
  // negative queries and gains no match-all element.
  if (const LogicalClause* clause = ast.as_clause(); clause != nullptr && clause->elements.empty()) {
    return {std::move(ast), std::move(walk.errors)};
  }
  // Excluding documents needs a set to exclude them from. The error is recorded and a match-all
  // element added, so a caller that tolerates errors still has a usable tree: "-a" becomes all
  // documents without a.
  if (all_negative(ast)) {
    walk.errors.push_back(QueryParserError::all_but_query_forbidden());
    // Boosts may wrap the clause, and the new element has to go inside the clause itself, next to
    // the negative ones.
    LogicalAst* node = &ast;
    while (auto* boost = std::get_if<LogicalBoost>(&node->node)) node = &boost->ast();
    if (LogicalClause* clause = node->as_clause()) {
      clause->elements.push_back({Occur::Should, LogicalAst::leaf(LogicalAll{})});
    }
  }
  return {std::move(ast), std::move(walk.errors)};
}

// Mirrors the syntax tree node by node, keeping the order of clause elements, and resolves the
// leaves on the way.
LogicalAst QueryParser::compute_logical_ast_with_occur(const qg::UserInputAst& ast,
                                                       Walk& walk) const {
  if (const auto* clause = ast.as_clause()) {
    // Applies to elements written without an operator: "a b" needs both words when conjunction is
    // the default, and otherwise either one is enough.
    const Occur default_occur = conjunction_by_default_ ? Occur::Must : Occur::Should;
    LogicalClause out;
    out.elements.reserve(clause->elements.size());
    for (const auto& element : clause->elements) {
      out.elements.push_back(
          {element.occur.value_or(default_occur), compute_logical_ast_with_occur(element.ast, walk)});
    }
    return LogicalAst{std::move(out)};
  }
  if (const auto* boost = ast.as_boost()) {
    // The factor is narrowed to float before boosted compares it with 1.
    return boosted(compute_logical_ast_with_occur(boost->ast(), walk), static_cast<float>(boost->factor()));
  }
  std::optional<LogicalAst> leaf = compute_logical_ast_for_leaf(*ast.as_leaf(), walk);
  // A leaf without a result becomes an empty clause, which keeps the walk going so that errors in
  // later leaves are collected too. Trimming deals with it afterwards.
  return leaf ? std::move(*leaf) : LogicalAst::empty_clause();
}

// Returns nullopt when the leaf adds nothing to the query. Any error has been put in the walk by
// then, so the caller has nothing to report.
std::optional<LogicalAst> QueryParser::compute_logical_ast_for_leaf(const qg::UserInputLeaf& leaf,
                                                                    Walk& walk) const {
  if (const auto* literal = std::get_if<qg::UserInputLiteral>(&leaf.value)) return literal_ast(*literal, walk);
  if (std::holds_alternative<qg::UserInputAll>(leaf.value)) return LogicalAst::leaf(LogicalAll{});
  if (std::holds_alternative<qg::UserInputExists>(leaf.value)) {
    // Existence queries are not offered by this parser.
    walk.errors.push_back(QueryParserError::unsupported_query(std::string(kRangeNeedsField)));
    return std::nullopt;
  }
  // Ranges and sets resolve their field the same way.
  const std::optional<std::string>* field_name = nullptr;
  if (const auto* range = std::get_if<qg::UserInputRange>(&leaf.value)) {
    field_name = &range->field;
  } else {
    field_name = &std::get<qg::UserInputSet>(leaf.value).field;
  }
  if (!*field_name) {
    walk.errors.push_back(QueryParserError::unsupported_query(std::string(kRangeNeedsField)));
    return std::nullopt;
  }
  const auto found = schema_.find_field(**field_name);
  if (!found) {
    walk.errors.push_back(QueryParserError::field_does_not_exist(**field_name));
    return std::nullopt;
  }
  const auto [field, path] = *found;
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  const schema::Type value_type = entry.field_type().value_type();

  if (const auto* range = std::get_if<qg::UserInputRange>(&leaf.value)) {
    // Turns one written bound into a term bound. A bound that cannot be parsed is recorded as an
    // error and treated as open, so the other bound is still checked.
    auto resolve = [&](const qg::UserInputBound& bound) {
      if (bound.kind == qg::UserInputBound::Kind::Unbounded || bound.text == "*") return Bound<Term>::unbounded();
      auto term = compute_boundary_term(field, path, bound.text, walk);
      if (!term) {
        walk.errors.push_back(std::move(term.error()));
        return Bound<Term>::unbounded();
      }
      return bound.kind == qg::UserInputBound::Kind::Inclusive ? Bound<Term>::included(std::move(*term))
                                                               : Bound<Term>::excluded(std::move(*term));
    };
    Bound<Term> lower = resolve(range->lower);
    Bound<Term> upper = resolve(range->upper);
    // Open at both ends, whether written as "*" or left so by failed bounds, the range yields no
    // literal and the leaf ends as an empty clause.
    if (lower.is_unbounded() && upper.is_unbounded()) return std::nullopt;
    return LogicalAst::leaf(LogicalRange{entry.name(), value_type, std::move(lower), std::move(upper)});
  }

  // A bad element is recorded and skipped while the others stay in the set. The set is returned
  // even if no element survives.
  LogicalSet set{field, value_type, {}};
  for (const std::string& element : std::get<qg::UserInputSet>(leaf.value).elements) {
    auto term = compute_boundary_term(field, path, element, walk);
    if (term) {
      set.elements.push_back(std::move(*term));
    } else {
      walk.errors.push_back(std::move(term.error()));
    }
  }
  return LogicalAst::leaf(std::move(set));
}

// Works in two steps: first collect the fields the literal is aimed at, then resolve it in each of
// them and join the results as alternatives.
std::optional<LogicalAst> QueryParser::literal_ast(const qg::UserInputLiteral& literal, Walk& walk) const {
  std::vector<Target>& targets = walk.targets;
  targets.clear();
  if (!literal.field_name) {
    if (default_fields_.empty()) {
      walk.errors.push_back(QueryParserError::no_default_field_declared());
      return std::nullopt;
    }
    for (const Field field : default_fields_) targets.push_back({field, {}, literal.phrase});
  } else if (const auto found = schema_.find_field(*literal.field_name)) {
    // A named field gives exactly one target; the path is what find_field left over from the name.
    targets.push_back({found->first, std::string(found->second), literal.phrase});
  } else {
    // An unknown name may be a path inside a default JSON field.
    for (const Field field : default_fields_) {
      const FieldType& type = schema_.get_field_entry(field).field_type();
      const auto* json = type.json_object_options();
      // The whole unknown name becomes the path: with a default JSON field attrs, the name color
      // is looked up as path color inside attrs. JSON fields without indexing are passed over.
      if (json != nullptr && json->indexing) targets.push_back({field, *literal.field_name, literal.phrase});
    }
    if (targets.empty()) {
      walk.errors.push_back(QueryParserError::field_does_not_exist(*literal.field_name));
      return std::nullopt;
    }
  }

  std::vector<LogicalClauseElement> trees;
  trees.reserve(targets.size());
  std::vector<LogicalLiteral>& literals = walk.literals;
  for (const Target& target : targets) {
    literals.clear();
    // A failure in one field does not keep the literal from being tried in the others; its error
    // is recorded all the same.
    if (auto done = literals_of_target(target, literal, walk, literals); !done) {
      walk.errors.push_back(std::move(done.error()));
      continue;
    }
    const float boost = boost_of(target.field);
    for (LogicalLiteral& lit : literals) {
      // Each literal is an optional element, so a match in one field suffices. The field's boost
      // wraps each of them separately.
      trees.push_back({Occur::Should, boosted(LogicalAst::leaf(std::move(lit)), boost)});
    }
  }
  // A lone result is returned bare instead of inside a clause with one element. With no results
  // the clause below is empty and is left to trimming.
  if (trees.size() == 1) return std::move(trees.front().ast);
  return LogicalAst{LogicalClause(std::move(trees))};
}

// Checks what holds for all kinds, then hands over by kind. On failure nothing has been added to
// `out`.
std::expected<void, QueryParserError> QueryParser::literals_of_target(const Target& target,
                                                                      const qg::UserInputLiteral& literal, Walk& walk,
                                                                      std::vector<LogicalLiteral>& out) const {
  const schema::FieldEntry& entry = schema_.get_field_entry(target.field);
  if (!entry.is_indexed()) return std::unexpected(QueryParserError::field_not_indexed(entry.name()));
  const FieldType::Kind kind = entry.field_type().kind();
  // Only JSON fields have paths. For a text field title and the path x the error names "title.x",
  // as no such field exists.
  if (!target.path.empty() && kind != FieldType::Kind::JsonObject) {
    return std::unexpected(QueryParserError::field_does_not_exist(entry.name() + "." + target.path));
  }
  switch (kind) {
    case FieldType::Kind::Str: return literals_of_str(target.field, target.text, literal, walk, out);
    case FieldType::Kind::JsonObject: return literals_of_json(target.field, target.path, target.text, walk, out);
    default: break;
  }
  SORBIX_ASSIGN_OR_RETURN(auto&& term, typed_term(target.field, target.text));
  out.emplace_back(std::move(term));
  return {};
}

// The number of tokens decides the outcome: none adds nothing, one gives a term, two or more give
// a phrase.
std::expected<void, QueryParserError> QueryParser::literals_of_str(Field field, std::string_view text,
                                                                   const qg::UserInputLiteral& literal, Walk& walk,
                                                                   std::vector<LogicalLiteral>& out) const {
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  // Dereferenced without a test: the caller has already rejected fields that are not indexed.
  const schema::TextFieldIndexing& indexing = *entry.field_type().text_options()->indexing;
  tokenizer::TextAnalyzer* analyzer = walk.analyzer(tokenizer_manager_, indexing.tokenizer);
  if (!analyzer) return std::unexpected(QueryParserError::unknown_tokenizer(indexing.tokenizer, entry.name()));
  std::vector<std::pair<std::size_t, Term>>& terms = walk.terms;
  terms.clear();
  for (const auto& [position, token] : walk.tokens_of(*analyzer, indexing.tokenizer, text)) {
    terms.emplace_back(position, Term::from_field_text(field, token));
  }
  if (terms.size() >= 2) {
    // A phrase compares token positions, so the index must have recorded them. A single token
    // works without.
    if (!schema::has_positions(indexing.record)) {
      return std::unexpected(QueryParserError::field_does_not_have_positions_indexed(entry.name()));
    }
    out.emplace_back(LogicalPhrase{std::move(terms), literal.slop, literal.prefix});
    return {};
  }
  // Reached with fewer than two tokens, where there is no phrase whose last word could be a
  // prefix.
  if (literal.prefix) {
    return std::unexpected(
        QueryParserError::phrase_prefix_requires_at_least_two_terms(std::string(text), indexing.tokenizer));
  }
  if (!terms.empty()) out.emplace_back(std::move(terms.front().second));
  return {};
}

// A JSON value has no declared type, so the text may stand for a typed value and for words. Both
// readings are added and become alternatives: 42 can match as a number or as the token 42.
std::expected<void, QueryParserError> QueryParser::literals_of_json(Field field, std::string_view path,
                                                                    std::string_view text, Walk& walk,
                                                                    std::vector<LogicalLiteral>& out) const {
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  const schema::JsonObjectOptions& options = *entry.field_type().json_object_options();
  if (!options.indexing) return std::unexpected(QueryParserError::field_not_indexed(entry.name()));
  tokenizer::TextAnalyzer* analyzer = walk.analyzer(tokenizer_manager_, options.indexing->tokenizer);
  if (!analyzer) {
    return std::unexpected(QueryParserError::unknown_tokenizer(options.indexing->tokenizer, entry.name()));
  }
  Term term = Term::with_capacity(path.size() + text.size() + 2);
  auto writer = schema::JsonTermWriter::from_field_and_json_path(field, path, options.expand_dots_enabled, term);
  std::optional<Term> typed = schema::convert_to_fast_value_and_get_term(writer, text);
  // Runs through the same writer as the typed conversion above, whose term has already been
  // returned by value.
  std::vector<std::pair<std::size_t, Term>> terms = schema::set_string_and_get_terms(writer, text, *analyzer);
  // Tested before either reading is added, so an error leaves `out` untouched.
  if (terms.size() >= 2 && !schema::has_positions(options.indexing->record)) {
    return std::unexpected(QueryParserError::field_does_not_have_positions_indexed(entry.name()));
  }
  if (typed) out.emplace_back(std::move(*typed));
  if (terms.size() <= 1) {
    for (auto& [position, t] : terms) out.emplace_back(std::move(t));
  } else {
    // Phrases in JSON fields are exact: slop 0 and no prefix.
    out.emplace_back(LogicalPhrase{std::move(terms), 0, false});
  }
  return {};
}

// Builds the term for one range bound or one set element. Unlike a literal, it must come down to
// exactly one term.
std::expected<Term, QueryParserError> QueryParser::compute_boundary_term(Field field, std::string_view path,
                                                                         std::string_view text, Walk& walk) const {
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  const FieldType::Kind kind = entry.field_type().kind();
  const bool fast_typed = kind == FieldType::Kind::U64 || kind == FieldType::Kind::I64 ||
                          kind == FieldType::Kind::F64 || kind == FieldType::Kind::Bool ||
                          kind == FieldType::Kind::Date || kind == FieldType::Kind::IpAddr;
  // Numbers, bools, dates and addresses may be fast without being indexed, since RangeQuery can
  // scan their column. Other kinds need the index, so being fast is not enough for them.
  if (!entry.is_indexed() && !(entry.is_fast() && fast_typed)) {
    return std::unexpected(QueryParserError::field_not_indexed(entry.name()));
  }
  if (!path.empty()) {
    if (kind == FieldType::Kind::JsonObject) {
      return std::unexpected(QueryParserError::unsupported_query(std::string(kNoJsonRange)));
    }
    return std::unexpected(
        QueryParserError::unsupported_query("Json path is not supported for field " + debug_quote(entry.name())));
  }
  if (kind == FieldType::Kind::JsonObject) {
    return std::unexpected(QueryParserError::unsupported_query(std::string(kNoJsonRange)));
  }
  if (kind != FieldType::Kind::Str) return typed_term(field, text);
  // A text field gets this far only if it is indexed, so the indexing options are present.
  const schema::TextFieldIndexing& indexing = *entry.field_type().text_options()->indexing;
  tokenizer::TextAnalyzer* analyzer = walk.analyzer(tokenizer_manager_, indexing.tokenizer);
  if (!analyzer) return std::unexpected(QueryParserError::unknown_tokenizer(indexing.tokenizer, entry.name()));
  const auto& tokens = walk.tokens_of(*analyzer, indexing.tokenizer, text);
  // No token is refused as well as several, because either way there is no single value to compare
  // with.
  if (tokens.size() != 1) {
    return std::unexpected(QueryParserError::unsupported_query(
        "Range query boundary cannot have multiple tokens: " + debug_quote(text) + "."));
  }
  return Term::from_field_text(field, tokens.front().second);
}

// Parses the text by the field's kind, without any tokenizer. It must not be called for text or
// JSON fields, which end in the panic below.
std::expected<Term, QueryParserError> QueryParser::typed_term(Field field, std::string_view text) const {
  switch (schema_.get_field_entry(field).field_type().kind()) {
    case FieldType::Kind::U64: {
      // The macro passes the parse failure to the named factory, which turns it into a parser
      // error and returns it.
      SORBIX_ASSIGN_OR_RETURN_WITH(QueryParserError::expected_int, const auto& v, detail::parse_u64_text(text));
      return Term::from_field_u64(field, v);
    }
    case FieldType::Kind::I64: {
      SORBIX_ASSIGN_OR_RETURN_WITH(QueryParserError::expected_int, const auto& v, detail::parse_i64_text(text));
      return Term::from_field_i64(field, v);
    }
    case FieldType::Kind::F64: {
      SORBIX_ASSIGN_OR_RETURN_WITH(QueryParserError::expected_float, const auto& v, detail::parse_f64_text(text));
      return Term::from_field_f64(field, v);
    }
    case FieldType::Kind::Bool: {
      const auto v = detail::parse_bool_text(text);
      if (!v) return std::unexpected(QueryParserError::expected_bool());
      return Term::from_field_bool(field, *v);
    }
    case FieldType::Kind::Date: {
      const auto v = DateTime::parse_rfc3339(text);
      if (!v) return std::unexpected(QueryParserError::date_format_error());
      return Term::from_field_date(field, *v);
    }
    case FieldType::Kind::Facet: {
      auto facet = schema::Facet::from_text(text);
      if (!facet) return std::unexpected(QueryParserError::facet_format_error(facet.error().display()));
      // A reference into the facet, which stays alive until the term has been built from these
      // bytes.
      const std::string& encoded = facet->encoded_str();
      return Term::from_typed_bytes(
          schema::Type::Facet, field,
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()));
    }
    case FieldType::Kind::Bytes: {
      SORBIX_ASSIGN_OR_RETURN_WITH(QueryParserError::expected_base64, auto&& bytes, base64_decode(text));
      return Term::from_field_bytes(field, bytes);
    }
    case FieldType::Kind::IpAddr: {
      const auto addr = detail::parse_ip_addr_text(text);
      if (!addr) return std::unexpected(QueryParserError::ip_format_error());
      return Term::from_field_ip_addr(field, *addr);
    }
    // Listed by name rather than under a default, so that a compiler can warn when a new kind is
    // not handled.
    case FieldType::Kind::Str:
    case FieldType::Kind::JsonObject: break;
  }
  // Text and JSON values go through their analyzers, never here.
  panic("typed_term called for a text or JSON field");
}

// Fields without a configured boost get 1, which boosted then leaves unwrapped.
float QueryParser::boost_of(Field field) const {
  if (boost_.empty()) return 1.0f;
  const auto it = boost_.find(field);
  return it == boost_.end() ? 1.0f : it->second;
}

}  // namespace sorbix::query
