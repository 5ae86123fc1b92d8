/*
 * Sets or clears the field name on whichever leaf kind the variant holds; a leaf matching no
 * branch stays as it is.
 */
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
    // This field is a plain string, so nullopt keeps the current name.
    if (field) exists->field = *field;
  }
}

}  // namespace sorbix::query_grammar
