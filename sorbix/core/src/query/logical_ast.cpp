/*
 * Prunes clauses that have nothing left in them out of a query tree, and tells whether a tree can
 * only exclude documents.
 */
#include "sorbix/query/logical_ast.h"

namespace sorbix::query {

namespace {

// Drops the empty clauses below `ast` where they stand; false when `ast`
// itself comes to nothing.
bool trim_in_place(LogicalAst& ast) {
  LogicalClause* clause = ast.as_clause();
  if (clause == nullptr) return true;
  auto& elements = clause->elements;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!trim_in_place(elements[i].ast)) continue;
    // Survivors close up toward the front in their old order; the test avoids moving an element
    // onto itself.
    if (kept != i) elements[kept] = std::move(elements[i]);
    ++kept;
  }
  elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(kept), elements.end());
  return !elements.empty();
}

}  // namespace

std::optional<LogicalAst> trim_ast(LogicalAst ast) {
  if (!trim_in_place(ast)) return std::nullopt;
  return ast;
}

// Anything but a clause gives false. An empty clause gives true, as no element in it speaks
// against.
bool all_negative(const LogicalAst& ast) {
  const LogicalAst* node = &ast;
  while (const LogicalBoost* boost = node->as_boost()) node = &boost->ast();
  const LogicalClause* clause = node->as_clause();
  if (clause == nullptr) return false;
  for (const LogicalClauseElement& element : clause->elements) {
    if (element.occur != Occur::MustNot && !all_negative(element.ast)) return false;
  }
  return true;
}

}  // namespace sorbix::query
