#pragma once
// A compact text form of user query trees for the tests' tables:
//   w                      a bare literal (no field, no quotes, slop 0, no prefix)
//   f:w                    the same with a field name
//   Literal{f, p, D, s, x} any other literal (field "absent" when none)
//   Clause[o t, ...]       elements with their occur ("none" when absent)
//   Range{f, B, B}, Set{f, [e, ...]}, Exists{f}, All, Boost(t, x.y)

#include <string>

#include <fmt/core.h>

#include "sorbix/query_grammar/user_input_ast.h"

namespace sorbix::query_grammar::testing {

inline std::string render_bound(const UserInputBound& b) {
  switch (b.kind) {
    case UserInputBound::Kind::Inclusive: return "Inclusive " + b.text;
    case UserInputBound::Kind::Exclusive: return "Exclusive " + b.text;
    case UserInputBound::Kind::Unbounded: return "Unbounded";
  }
  return "?";
}

inline std::string render_delimiter(Delimiter d) {
  switch (d) {
    case Delimiter::SingleQuotes: return "SingleQuotes";
    case Delimiter::DoubleQuotes: return "DoubleQuotes";
    case Delimiter::None: return "None";
  }
  return "?";
}

inline std::string render_factor(double f) {
  if (f == static_cast<double>(static_cast<long long>(f))) return fmt::format("{:.1f}", f);
  return fmt::format("{}", f);
}

std::string render(const UserInputAst& ast);

inline std::string render_leaf(const UserInputLeaf& leaf) {
  if (const auto* lit = std::get_if<UserInputLiteral>(&leaf.value)) {
    if (lit->delimiter == Delimiter::None && lit->slop == 0 && !lit->prefix) {
      return lit->field_name ? *lit->field_name + ":" + lit->phrase : lit->phrase;
    }
    return fmt::format("Literal{{{}, {}, {}, {}, {}}}", lit->field_name.value_or("absent"), lit->phrase,
                       render_delimiter(lit->delimiter), lit->slop, lit->prefix);
  }
  if (std::holds_alternative<UserInputAll>(leaf.value)) return "All";
  if (const auto* r = std::get_if<UserInputRange>(&leaf.value)) {
    return fmt::format("Range{{{}, {}, {}}}", r->field.value_or("absent"), render_bound(r->lower),
                       render_bound(r->upper));
  }
  if (const auto* s = std::get_if<UserInputSet>(&leaf.value)) {
    std::string out = "Set{" + s->field.value_or("absent") + ", [";
    for (std::size_t i = 0; i < s->elements.size(); ++i) out += (i ? ", " : "") + s->elements[i];
    return out + "]}";
  }
  const auto& e = std::get<UserInputExists>(leaf.value);
  return "Exists{" + e.field + "}";
}

inline std::string render(const UserInputAst& ast) {
  if (const auto* clause = ast.as_clause()) {
    std::string out = "Clause[";
    for (std::size_t i = 0; i < clause->elements.size(); ++i) {
      const auto& el = clause->elements[i];
      if (i) out += ", ";
      out += el.occur ? std::string(occur_name(*el.occur)) : std::string("none");
      out += " " + render(el.ast);
    }
    return out + "]";
  }
  if (const auto* leaf = ast.as_leaf()) return render_leaf(*leaf);
  const auto* boost = ast.as_boost();
  return "Boost(" + render(boost->ast()) + ", " + render_factor(boost->factor()) + ")";
}

}  // namespace sorbix::query_grammar::testing
