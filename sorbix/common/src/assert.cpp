/*
 * Holds an optional hook and ends the process on a fatal error, printing the message before it
 * aborts.
 */
#include "sorbix/common/assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace sorbix {

namespace {
std::atomic<PanicHook> g_hook{nullptr};
}  // namespace

// Returns the hook it replaces, so a caller can restore it.
PanicHook set_panic_hook(PanicHook hook) noexcept { return g_hook.exchange(hook); }

void panic(std::string_view message) noexcept {
  if (PanicHook hook = g_hook.load()) hook(message);
  std::string line = "panicked: ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace sorbix
