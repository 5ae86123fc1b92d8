#pragma once
// Error propagation for std::expected: the statements that every fallible
// call site would otherwise spell out by hand.
//
//   SORBIX_TRY(expr);                      // return the error of expr, if any
//   SORBIX_ASSIGN_OR_RETURN(auto x, expr); // x = the value of expr, or return its error
//   SORBIX_TRY_DISCARD(expr);              // return the error of expr, or drop its value
//
// and the same with the error passed through a function (or constructor) of
// one argument on the way up, the common case of an I/O error becoming an
// engine error:
//
//   SORBIX_TRY_WITH(SorbixError::io, out.flush());
//   SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_read, auto file, directory.open_read(path));
//   SORBIX_TRY_DISCARD_WITH(SorbixError::io, out.write(bytes));
//
// expr is any std::expected<T, E>; the enclosing function returns a
// std::expected whose error type can be built from E (the same conversions a
// hand-written `return std::unexpected(std::move(r).error())` relies on). The
// result is held by value exactly as `auto r = expr;` would hold it, and its
// error is moved out, never copied. expr is a variadic argument so that
// template arguments and braced lists need no extra parentheses. Each use
// gets its own temporary (named after __COUNTER__), so several may share a
// scope.
//
// How long the value lives:
// - SORBIX_ASSIGN_OR_RETURN declares its variable, and the hidden result it
//   moves the value out of, in the enclosing scope, like the declaration it
//   replaces: both live to the end of the enclosing block. This is the form
//   for a guard (a lock, a writer) that must be held for the rest of the
//   block: SORBIX_ASSIGN_OR_RETURN(auto lock, IndexLock::acquire(...)).
// - SORBIX_TRY and SORBIX_TRY_DISCARD keep their result inside their own
//   statement, so it may be jumped over (goto, case labels) like any other
//   statement, and whatever the result holds is destroyed when that
//   statement ends. A lock taken that way would be released at once, before
//   the next line runs. SORBIX_TRY therefore only takes std::expected<void,
//   E> (a static_assert refuses a result that carries a value);
//   SORBIX_TRY_DISCARD is the spelled-out form for a value that is not
//   wanted (a count of bytes written, a handle to nothing that matters).

#include <expected>
#include <type_traits>
#include <utility>

namespace sorbix::try_detail {

// What SORBIX_TRY accepts: a result without a value. A result that carries
// one needs SORBIX_ASSIGN_OR_RETURN (to keep it) or SORBIX_TRY_DISCARD (to
// drop it on purpose).
template <class R>
concept ResultWithoutValue = std::is_void_v<typename std::remove_cvref_t<R>::value_type>;

}  // namespace sorbix::try_detail

#define SORBIX_TRY_CONCAT_INNER(a, b) a##b
#define SORBIX_TRY_CONCAT(a, b) SORBIX_TRY_CONCAT_INNER(a, b)

#define SORBIX_TRY(...) SORBIX_TRY_WITH(, __VA_ARGS__)
#define SORBIX_TRY_DISCARD(...) SORBIX_TRY_DISCARD_WITH(, __VA_ARGS__)
#define SORBIX_ASSIGN_OR_RETURN(decl, ...) SORBIX_ASSIGN_OR_RETURN_WITH(, decl, __VA_ARGS__)

#define SORBIX_TRY_WITH(wrap, ...) \
  SORBIX_TRY_IMPL(SORBIX_TRY_CONCAT(sorbix_try_result_, __COUNTER__), wrap, true, __VA_ARGS__)
#define SORBIX_TRY_DISCARD_WITH(wrap, ...) \
  SORBIX_TRY_IMPL(SORBIX_TRY_CONCAT(sorbix_try_result_, __COUNTER__), wrap, false, __VA_ARGS__)
#define SORBIX_TRY_IMPL(tmp, wrap, refuse_value, ...)                                                         \
  do {                                                                                                        \
    if (auto tmp = (__VA_ARGS__); !tmp) [[unlikely]]                                                          \
      return ::std::unexpected(wrap(::std::move(tmp).error()));                                               \
    else                                                                                                      \
      static_assert(!(refuse_value) || ::sorbix::try_detail::ResultWithoutValue<decltype(tmp)>,               \
                    "SORBIX_TRY would destroy the value of this result at the end of its statement: keep it " \
                    "with SORBIX_ASSIGN_OR_RETURN, or drop it on purpose with SORBIX_TRY_DISCARD");           \
  } while (false)

#define SORBIX_ASSIGN_OR_RETURN_WITH(wrap, decl, ...) \
  SORBIX_ASSIGN_OR_RETURN_IMPL(SORBIX_TRY_CONCAT(sorbix_try_result_, __COUNTER__), wrap, decl, __VA_ARGS__)
#define SORBIX_ASSIGN_OR_RETURN_IMPL(tmp, wrap, decl, ...)     \
  auto tmp = (__VA_ARGS__);                                    \
  if (!tmp) [[unlikely]]                                       \
    return ::std::unexpected(wrap(::std::move(tmp).error())); \
  decl = ::std::move(*tmp)
