// Force-included into every C++ file of a build with
// THREADSEEK_CHECK_DISCARDED_RESULTS (on in the sanitizer build, the CI
// configuration): it declares std::expected [[nodiscard]] before <expected>
// defines it, so a call whose result is dropped — an error no one looks at —
// stops the build (-Werror=unused-result). An unused result is cast to void on
// purpose where it is meant.
//
// libstdc++ 12 declares no attribute on the class, and an attribute on a
// later redeclaration is ignored once the class is defined, hence the early
// declaration. GCC ignores attributes on a partial specialization's
// declaration, so std::expected<void, E> is not covered by this check.
#pragma once
#include <version>
#if defined(__GLIBCXX__) && !defined(__clang__)
namespace std {
template <typename T, typename E>
class [[nodiscard]] expected;
}  // namespace std
#endif
