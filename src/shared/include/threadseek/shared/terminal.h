#pragma once
// Whether the terminal shows OSC 8 hyperlinks, decided once per process.

namespace threadseek {

// HYPERLINKS set (as valid text): false for "0" or "false" in any case, true
// otherwise. Unset: false unless standard output and standard input are both
// terminals, then whether the terminal answers a primary device attributes
// query within a tenth of a second. Never fails; the first call decides (other
// threads wait for it) and later calls reuse the answer.
bool terminal_supports_hyperlinks();

}  // namespace threadseek
