#pragma once
// The two commands that hand work to the assistant's own program `tovran`,
// found on the search path and run as a child process:
// - "summary": a plain-text transcript of one session is sent on the child's
//   standard input ("--print --tools '' --no-session-persistence --model
//   sprig"); the child runs in a fresh, empty folder of mode 0700 (the jail)
//   and writes the summary straight to the terminal.
// - "install": registers this executable as the assistant's MCP server
//   "threadseek" (an older registration removed first), in the user's or the
//   project's scope.
//
// Children are started with an argument vector (never through a shell), with
// SIGPIPE back at its default action and an empty signal mask (this process
// ignores SIGPIPE; the child must not inherit that), and the environment
// unchanged. The summary's pipe is made close-on-exec so no other child can
// hold it open. The jail folder is removed on every path, and only after the
// child has been reaped, so it never disappears under a running child.
//
// "summary" can be long: from before the jail exists until it is gone,
// SIGINT, SIGTERM and SIGHUP (those not ignored) are caught and passed on to
// the child. The child is reaped, the jail removed, and then the process ends
// by the same signal with its default action, so the caller still sees a
// process killed by that signal.

#include <signal.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "threadseek/logs/conversation_message.h"
#include "threadseek/base/error.h"

namespace threadseek::cli {

// "summary {session_id}".
Result<void> summary_command(const std::filesystem::path& cache_folder, std::string_view session_id);

// "install [--project]"; prints the executable's path.
Result<void> install_command(bool project);

// The request sent to the child: the fixed instruction, a blank line, then
// "{label}: {content}\n" per message, contents with white space collapsed.
std::string summary_request(std::span<const ConversationMessage> displayable);

// XDG_RUNTIME_DIR when set and valid UTF-8, else the temporary folder.
std::filesystem::path summary_jail_base();

// How a child ended, in the platform's words: "exit status: 2",
// "signal: 9 (SIGKILL)".
std::string exit_status_text(int wait_status);

// Runs `program` with `args` (argument zero is `program`), looked up on the
// search path, and waits for it. With `working_folder` the child starts
// there; with `input` its standard input is a pipe carrying that text, closed
// after it, else it is inherited. Returns the wait status; fails with the
// system error when the child cannot be started or waited for, or when the
// input cannot be written (the child is still reaped first). A child that
// closes its input before it has read all of it (a broken pipe) is no
// failure of the write: its wait status says how it went.
// While it lives, SIGINT, SIGTERM and SIGHUP are recorded instead of ending
// the process, and passed on to the child that run_child has started with
// it. Only one may live at a time; the previous dispositions come back when
// it ends.
class ForwardedSignals {
 public:
  ForwardedSignals();
  ~ForwardedSignals();
  ForwardedSignals(const ForwardedSignals&) = delete;
  ForwardedSignals& operator=(const ForwardedSignals&) = delete;

  // The first signal caught, 0 for none.
  int received() const noexcept;
  // Puts the default action of `signal` back and raises it; returns only when
  // that does not end the process.
  void end_by(int signal) noexcept;

 private:
  struct sigaction saved_[3];
};

// With `signals`, the child is registered there while it runs (signals are
// passed on to it; one caught before the start means it is never started and
// the call fails with "interrupted by signal {}"), and it is forgotten before
// it is reaped, so a signal never goes to a recycled process id.
Result<int> run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::optional<std::filesystem::path>& working_folder,
                      const std::optional<std::string>& input, ForwardedSignals* signals = nullptr);

}  // namespace threadseek::cli
