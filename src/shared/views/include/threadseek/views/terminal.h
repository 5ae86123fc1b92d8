#pragma once
// What the views put on a terminal beyond plain text: whether it shows OSC 8
// hyperlinks (decided once per process) and links to files.

#include <string>
#include <string_view>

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

// The label as an OSC 8 hyperlink to "file:///{path}" when the terminal shows
// hyperlinks (terminal_supports_hyperlinks), else the label alone. Control
// characters never pass: in the label they become U+FFFD and in the address
// they are percent-encoded, so names from the logs cannot end the sequence
// early or send their own.
std::string terminal_file_link(std::string_view path, std::string_view label);

// The same with the hyperlink switch given, for callers that decided it.
std::string terminal_file_link(std::string_view path, std::string_view label, bool hyperlinks);

}  // namespace threadseek
