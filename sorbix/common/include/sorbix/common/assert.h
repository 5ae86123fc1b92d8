#pragma once
// Broken internal invariants (a caller's bug, never damaged input) stop the
// process with a fixed message.

#include <string_view>

namespace sorbix {

// Writes "panicked: <message>" and a newline to standard error, then aborts.
[[noreturn]] void panic(std::string_view message) noexcept;

}  // namespace sorbix

// The message is only evaluated when the condition fails, so it may be a
// formatted std::string.
#define SORBIX_ASSERT(cond, message)            \
  do {                                          \
    if (!(cond)) [[unlikely]] {                 \
      ::sorbix::panic(message);                 \
    }                                           \
  } while (false)
