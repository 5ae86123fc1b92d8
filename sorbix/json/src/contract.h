#pragma once
// Broken caller contracts (a programming error, never bad input) stop the
// program with a fixed message. This library sits below sorbix_common, so it
// cannot use SORBIX_ASSERT.

namespace sorbix::json::detail {

[[noreturn]] void contract_violation(const char* message) noexcept;

inline void require(bool condition, const char* message) noexcept {
  if (!condition) [[unlikely]] contract_violation(message);
}

}  // namespace sorbix::json::detail
