#pragma once
// What await_other_pass sees each time it waits, for the tests that play the
// process holding the index lock: they take each step once the waiter has
// seen the one before, instead of guessing how long it takes to look. No hook
// is set outside such tests.

namespace threadseek::index_internal {

// The cache folder as the waiter found it before a wait.
struct AwaitedFolder {
  bool meta = false;    // a meta.json was there
  bool marked = false;  // the index was marked as being built
};
using AwaitHook = void (*)(const AwaitedFolder& folder) noexcept;
// Called by await_other_pass each time it has looked at the folder, found no
// index to read whole, and is about to wait. Returns the previous hook.
AwaitHook set_await_hook(AwaitHook hook) noexcept;

}  // namespace threadseek::index_internal
