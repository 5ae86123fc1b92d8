#pragma once
// The user query grammar: query text to a user query tree (user_input_ast.h).
//
// Contract: parsing is all-or-nothing. The whole text must be consumed; any
// failure is one SyntaxError without position or message. Pure and
// stateless: any number of threads may parse at once.
//
// The grammar is an ordered-choice recursive descent over code points (bytes
// that are not UTF-8 read as U+FFFD). Its white-space rules are exact: clauses
// are separated by space, tab, line feed and carriage return only; "AND " and
// "OR " take exactly one space; a sign touches its leaf. Parentheses and NOT
// may nest at most kMaxNestingDepth levels: query text comes from users and
// tool calls, so deeper input is a syntax error instead of a deep recursion.
// Every position of the text is parsed a bounded number of times, so the time
// is linear in the length of the text.

#include <cstddef>
#include <expected>
#include <string_view>

#include "sorbix/query_grammar/user_input_ast.h"

namespace sorbix::query_grammar {

struct SyntaxError {
  friend bool operator==(const SyntaxError&, const SyntaxError&) = default;
};

inline constexpr std::size_t kMaxNestingDepth = 100;

std::expected<UserInputAst, SyntaxError> parse_user_query(std::string_view text);

}  // namespace sorbix::query_grammar
