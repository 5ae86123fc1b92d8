#pragma once
// Process-wide start-up: how the process ends on a fatal fault, the two
// logger set-ups, the final error report, and printing results to standard
// output.
//
// Exit statuses: 0 on success, 1 when the program ends with an error (the
// report "Error: ..." on standard error; a result that could not be written
// is such an error), 101 after any fatal fault (a panic, an uncaught
// exception, a crash signal) with "panicked: ..." on standard error, and 0
// without a word when standard output is a closed pipe ("Broken pipe"): a
// reader that quit early is no failure.

#include <cstdint>
#include <string>
#include <string_view>

#include "threadseek/base/error.h"

namespace threadseek::cli {

inline constexpr int kPanicStatus = 101;

// Ignores SIGPIPE (so writes to a closed pipe fail with EPIPE), and routes
// sorbix::panic, uncaught exceptions and, outside sanitizer builds, crash
// signals to the fatal-fault ending above.
void install_process_hooks();

// The fatal-fault ending: status 0 and nothing printed when `message` names a
// broken pipe, else "panicked: {message}" and status 101.
[[noreturn]] void end_on_fault(std::string_view message) noexcept;

// "Error: {message}" and, when there are causes, a blank line, "Caused by:"
// and one line per cause (four spaces and the text for a single cause,
// numbered "    0: " ... for several), ending in a line feed.
std::string error_report(const Error& error);

// The MCP server's logger: errors only, every target, the target shown.
void init_mcp_logging();
// The commands' logger: 0 error, 1 warn, 2 info, 3 or more debug; no target.
void init_cli_logging(std::uint8_t verbose);

// One log line in the layout both set-ups share (without colours).
std::string log_line(std::int64_t unix_nanos, std::string_view level, std::string_view target,
                     std::string_view message, bool colour);

// Writes a command's output to standard output. A closed pipe ends the
// process quietly with status 0. Any other failed write (a full disk, an I/O
// error) is kept: later prints are dropped, the command runs to its end, and
// stdout_outcome() gives the failure for the final report.
void print_stdout(std::string_view text);

// Success, or the first failed write of print_stdout as the error
// "failed printing to stdout" caused by the OS error.
Result<void> stdout_outcome();

// Writes a note or warning to standard error; a failed write is dropped.
void print_stderr(std::string_view text) noexcept;

}  // namespace threadseek::cli
