#include "sorbix/query/logical_ast.h"

namespace sorbix::query {

LogicalBoost::LogicalBoost(LogicalAst ast, float factor)
    : ast_(std::make_unique<LogicalAst>(std::move(ast))), factor_(factor) {}

LogicalBoost::LogicalBoost(const LogicalBoost& other)
    : ast_(other.ast_ ? std::make_unique<LogicalAst>(*other.ast_) : nullptr), factor_(other.factor_) {}

LogicalBoost& LogicalBoost::operator=(const LogicalBoost& other) {
  if (this != &other) {
    ast_ = other.ast_ ? std::make_unique<LogicalAst>(*other.ast_) : nullptr;
    factor_ = other.factor_;
  }
  return *this;
}

LogicalBoost::~LogicalBoost() = default;

bool operator==(const LogicalBoost& a, const LogicalBoost& b) {
  if (a.factor_ != b.factor_) return false;
  if (!a.ast_ || !b.ast_) return a.ast_ == b.ast_;
  return *a.ast_ == *b.ast_;
}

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
