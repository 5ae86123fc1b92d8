#pragma once
// Running a check in a forked child: for what must start in a fresh process
// (values a process decides once), what changes the process itself (user id,
// standard input) and what must happen in another process (locks, races).

#include <sys/types.h>

#include <functional>
#include <string>

namespace threadseek::testing {

// How a child ended and what it reported.
struct ChildRun {
  bool exited = false;  // ended by _exit, not by a signal
  int exit_code = -1;   // with `exited`: the status it gave
  int signal = 0;       // without `exited`: the signal that ended it
  std::string output;   // what the body put in its report

  bool succeeded() const { return exited && exit_code == 0; }
};

// The body runs in the child: its return value is the child's exit status
// and the text it leaves in `report` reaches the parent. The child ends with
// _exit, so neither the parent's exit handlers nor the test framework's run
// there; a body may also _exit itself (its report is then lost).
using ChildBody = std::function<int(std::string& report)>;

// A child started and not yet waited for, so several can run at once.
class Child {
 public:
  explicit Child(const ChildBody& body);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // waits when wait() was not called

  pid_t pid() const { return pid_; }
  // Reads the whole report, then reaps the child. Once only.
  ChildRun wait();

 private:
  pid_t pid_ = -1;
  int report_fd_ = -1;
};

// Child(body).wait(). A failed fork gives a run that neither exited nor
// was signalled.
ChildRun run_in_child(const ChildBody& body);

}  // namespace threadseek::testing
