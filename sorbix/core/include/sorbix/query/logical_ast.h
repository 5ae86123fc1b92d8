#pragma once
// The logical query tree: a user query tree resolved against a schema, with
// terms in place of texts. The query parser builds it and turns it into
// query objects; trim_ast removes the empty clauses before that.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sorbix/common/box.h"
#include "sorbix/query/bound.h"
#include "sorbix/query_grammar/occur.h"
#include "sorbix/schema/field.h"
#include "sorbix/schema/term.h"
#include "sorbix/schema/type.h"

namespace sorbix::query {

using query_grammar::Occur;

struct LogicalPhrase {
  std::vector<std::pair<std::size_t, schema::Term>> terms;  // (position, term) as the analyzer counted
  std::uint32_t slop = 0;
  bool prefix = false;
  friend bool operator==(const LogicalPhrase&, const LogicalPhrase&) = default;
};

struct LogicalRange {
  std::string field;  // the field's name as the schema spells it
  schema::Type value_type = schema::Type::Str;
  Bound<schema::Term> lower = Bound<schema::Term>::unbounded();
  Bound<schema::Term> upper = Bound<schema::Term>::unbounded();
  friend bool operator==(const LogicalRange&, const LogicalRange&) = default;
};

struct LogicalSet {
  schema::Field field{0};
  schema::Type value_type = schema::Type::Str;
  std::vector<schema::Term> elements;
  friend bool operator==(const LogicalSet&, const LogicalSet&) = default;
};

struct LogicalAll {
  friend bool operator==(const LogicalAll&, const LogicalAll&) = default;
};

using LogicalLiteral = std::variant<schema::Term, LogicalPhrase, LogicalRange, LogicalSet, LogicalAll>;

struct LogicalAst;
struct LogicalClauseElement;

// The special members are defined below, once the element type is complete.
struct LogicalClause {
  std::vector<LogicalClauseElement> elements;  // empty: nothing to search

  LogicalClause();
  explicit LogicalClause(std::vector<LogicalClauseElement> elems);
  LogicalClause(const LogicalClause&);
  LogicalClause(LogicalClause&&) noexcept;
  LogicalClause& operator=(const LogicalClause&);
  LogicalClause& operator=(LogicalClause&&) noexcept;
  ~LogicalClause();

  friend bool operator==(const LogicalClause&, const LogicalClause&);
};

// A boosted subtree; the child lives on the heap, copies are deep.
class LogicalBoost {
 public:
  LogicalBoost(LogicalAst ast, float factor);

  const LogicalAst& ast() const noexcept { return *ast_; }
  LogicalAst& ast() noexcept { return *ast_; }
  float factor() const noexcept { return factor_; }

  friend bool operator==(const LogicalBoost&, const LogicalBoost&) = default;

 private:
  Box<LogicalAst> ast_;
  float factor_;
};

struct LogicalAst {
  std::variant<LogicalClause, LogicalLiteral, LogicalBoost> node;

  static LogicalAst empty_clause() { return LogicalAst{LogicalClause{}}; }
  static LogicalAst leaf(LogicalLiteral literal) { return LogicalAst{std::move(literal)}; }

  const LogicalClause* as_clause() const noexcept { return std::get_if<LogicalClause>(&node); }
  LogicalClause* as_clause() noexcept { return std::get_if<LogicalClause>(&node); }
  const LogicalLiteral* as_leaf() const noexcept { return std::get_if<LogicalLiteral>(&node); }
  const LogicalBoost* as_boost() const noexcept { return std::get_if<LogicalBoost>(&node); }

  friend bool operator==(const LogicalAst&, const LogicalAst&) = default;
};

struct LogicalClauseElement {
  Occur occur = Occur::Should;
  LogicalAst ast;
  friend bool operator==(const LogicalClauseElement&, const LogicalClauseElement&) = default;
};

inline LogicalClause::LogicalClause() = default;
inline LogicalClause::LogicalClause(std::vector<LogicalClauseElement> elems) : elements(std::move(elems)) {}
inline LogicalClause::LogicalClause(const LogicalClause&) = default;
inline LogicalClause::LogicalClause(LogicalClause&&) noexcept = default;
inline LogicalClause& LogicalClause::operator=(const LogicalClause&) = default;
inline LogicalClause& LogicalClause::operator=(LogicalClause&&) noexcept = default;
inline LogicalClause::~LogicalClause() = default;
inline bool operator==(const LogicalClause& a, const LogicalClause& b) { return a.elements == b.elements; }
inline LogicalBoost::LogicalBoost(LogicalAst ast, float factor) : ast_(std::move(ast)), factor_(factor) {}

// Drops every clause that is empty, or becomes empty once its own empty
// children are dropped; nothing when the whole tree goes. Leaves and boosts
// stay as they are (a boost around an empty clause is kept).
std::optional<LogicalAst> trim_ast(LogicalAst ast);

// Through boosts: a leaf is not; a clause is when each child is MustNot or
// is itself all-negative (so an empty clause is).
bool all_negative(const LogicalAst& ast);

}  // namespace sorbix::query
