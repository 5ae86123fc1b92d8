#include "sorbix/query/logical_ast.h"

namespace sorbix::query {

std::optional<LogicalAst> trim_ast(LogicalAst ast) {
  LogicalClause* clause = ast.as_clause();
  if (clause == nullptr) return ast;
  std::vector<LogicalClauseElement> kept;
  kept.reserve(clause->elements.size());
  for (LogicalClauseElement& element : clause->elements) {
    if (std::optional<LogicalAst> child = trim_ast(std::move(element.ast))) {
      kept.push_back({element.occur, std::move(*child)});
    }
  }
  if (kept.empty()) return std::nullopt;
  return LogicalAst{LogicalClause(std::move(kept))};
}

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
