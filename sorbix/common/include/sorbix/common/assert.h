#pragma once
// Broken internal invariants (a caller's bug, never damaged input) stop the
// process with a fixed message.

#include <string_view>

namespace sorbix {

// Calls the panic hook when one is installed (it may end the process itself),
// then writes "panicked: <message>" and a newline to standard error and aborts.
[[noreturn]] void panic(std::string_view message) noexcept;

// The program's start-up installs a hook that chooses how a panic ends the
// process (its message and exit status). Returns the previous hook.
using PanicHook = void (*)(std::string_view message) noexcept;
PanicHook set_panic_hook(PanicHook hook) noexcept;

}  // namespace sorbix

// The message is only evaluated when the condition fails, so it may be a
// formatted std::string.
#define SORBIX_ASSERT(cond, message)            \
  do {                                          \
    if (!(cond)) [[unlikely]] {                 \
      ::sorbix::panic(message);                 \
    }                                           \
  } while (false)
