#pragma once
// Whether the terminal shows OSC 8 hyperlinks, decided once per process.

namespace threadseek {

// HYPERLINKS set (as valid text): false for "0" or "false" in any case, true
// otherwise. Unset: false unless standard output and standard input are both
// terminals and, when they are the controlling terminal, the process is in
// its foreground process group (a background job is never asked: asking
// would stop it), then whether the
// terminal answers a primary device attributes query within a tenth of a
// second. Never fails; the first call decides (other
// threads wait for it) and later calls reuse the answer.
bool terminal_supports_hyperlinks();

// The same answer under the name the result views use.
inline bool hyperlinks_supported() { return terminal_supports_hyperlinks(); }

}  // namespace threadseek
