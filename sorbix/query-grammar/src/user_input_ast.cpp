#include "sorbix/query_grammar/user_input_ast.h"

namespace sorbix::query_grammar {

void UserInputLeaf::set_field(const std::optional<std::string>& field) {
  if (auto* lit = std::get_if<UserInputLiteral>(&value)) {
    lit->field_name = field;
  } else if (auto* range = std::get_if<UserInputRange>(&value)) {
    range->field = field;
  } else if (auto* set = std::get_if<UserInputSet>(&value)) {
    set->field = field;
  } else if (auto* exists = std::get_if<UserInputExists>(&value)) {
    if (field) exists->field = *field;
  }
}

UserInputBoost::UserInputBoost(UserInputAst ast, double factor)
    : ast_(std::make_unique<UserInputAst>(std::move(ast))), factor_(factor) {}

UserInputBoost::UserInputBoost(const UserInputBoost& other)
    : ast_(other.ast_ ? std::make_unique<UserInputAst>(*other.ast_) : nullptr), factor_(other.factor_) {}

UserInputBoost& UserInputBoost::operator=(const UserInputBoost& other) {
  if (this != &other) {
    ast_ = other.ast_ ? std::make_unique<UserInputAst>(*other.ast_) : nullptr;
    factor_ = other.factor_;
  }
  return *this;
}

UserInputBoost::~UserInputBoost() = default;

bool operator==(const UserInputBoost& a, const UserInputBoost& b) {
  if (a.factor_ != b.factor_) return false;
  if (!a.ast_ || !b.ast_) return a.ast_ == b.ast_;
  return *a.ast_ == *b.ast_;
}

}  // namespace sorbix::query_grammar
