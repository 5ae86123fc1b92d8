/*
 * Runs a function in a forked child and carries its report back through a pipe. The constructor
 * starts the child; wait() reads the pipe to its end, then reaps the process and decodes its
 * status. A pid_ of -1 marks an object with nothing to wait for, after a failed start, a move or a
 * finished wait.
 */
#include "threadseek/testing/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace threadseek::testing {

Child::Child(const ChildBody& body) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    const int status = body(report);
    // One write may take only part of a long report, so the rest is sent in further rounds.
    for (std::size_t done = 0; done < report.size();) {
      const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  pid_ = pid;
  report_fd_ = fds[0];
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), report_fd_(std::exchange(other.report_fd_, -1)) {}

Child::~Child() {
  if (pid_ >= 0) (void)wait();
}

ChildRun Child::wait() {
  ChildRun run;
  if (pid_ < 0) return run;
  char buffer[4096];
  // Reading has to come before waitpid: a child whose report exceeds the pipe's capacity blocks in
  // write until the parent reads.
  for (;;) {
    const ssize_t n = ::read(report_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report_fd_);
  report_fd_ = -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFEXITED(status)) {
    run.exited = true;
    run.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

ChildRun run_in_child(const ChildBody& body) { return Child(body).wait(); }

}  // namespace threadseek::testing
