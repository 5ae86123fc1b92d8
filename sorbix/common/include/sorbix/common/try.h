#pragma once
// Error propagation for std::expected: the two statements that every fallible
// call site would otherwise spell out by hand.
//
//   SORBIX_TRY(expr);                      // return the error of expr, if any
//   SORBIX_ASSIGN_OR_RETURN(auto x, expr); // x = the value of expr, or return its error
//
// and the same with the error passed through a function (or constructor) of
// one argument on the way up, the common case of an I/O error becoming an
// engine error:
//
//   SORBIX_TRY_WITH(SorbixError::io, out.flush());
//   SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_read, auto file, directory.open_read(path));
//
// expr is any std::expected<T, E> (T may be void); the enclosing function
// returns a std::expected whose error type can be built from E (the same
// conversions a hand-written `return std::unexpected(std::move(r).error())`
// relies on). The result is held by value exactly as `auto r = expr;` would
// hold it, and its error is moved out, never copied. expr is a variadic
// argument so that template arguments and braced lists need no extra
// parentheses. Each use gets its own temporary (named after __COUNTER__), so
// several may share a scope.
//
// SORBIX_TRY keeps its temporary inside its own statement, so it may be
// jumped over (goto, case labels) like any other statement.
// SORBIX_ASSIGN_OR_RETURN declares its variable in the enclosing scope, like
// the declaration it replaces.

#include <expected>
#include <utility>

#define SORBIX_TRY_CONCAT_INNER(a, b) a##b
#define SORBIX_TRY_CONCAT(a, b) SORBIX_TRY_CONCAT_INNER(a, b)

#define SORBIX_TRY(...) SORBIX_TRY_WITH(, __VA_ARGS__)
#define SORBIX_ASSIGN_OR_RETURN(decl, ...) SORBIX_ASSIGN_OR_RETURN_WITH(, decl, __VA_ARGS__)

#define SORBIX_TRY_WITH(wrap, ...) \
  SORBIX_TRY_IMPL(SORBIX_TRY_CONCAT(sorbix_try_result_, __COUNTER__), wrap, __VA_ARGS__)
#define SORBIX_TRY_IMPL(tmp, wrap, ...)                          \
  do {                                                           \
    if (auto tmp = (__VA_ARGS__); !tmp) [[unlikely]]             \
      return ::std::unexpected(wrap(::std::move(tmp).error())); \
  } while (false)

#define SORBIX_ASSIGN_OR_RETURN_WITH(wrap, decl, ...) \
  SORBIX_ASSIGN_OR_RETURN_IMPL(SORBIX_TRY_CONCAT(sorbix_try_result_, __COUNTER__), wrap, decl, __VA_ARGS__)
#define SORBIX_ASSIGN_OR_RETURN_IMPL(tmp, wrap, decl, ...)     \
  auto tmp = (__VA_ARGS__);                                    \
  if (!tmp) [[unlikely]]                                       \
    return ::std::unexpected(wrap(::std::move(tmp).error())); \
  decl = ::std::move(*tmp)
