// Links to files on a terminal and whether the terminal shows them. A
// program of its own: the answer is decided once per process, so no other
// test may ask first, and each case decides it in a fresh child.

#include "threadseek/views/terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "threadseek/testing/child.h"
#include "threadseek/testing/environment.h"

namespace threadseek {
namespace {

TEST(FileLink, PlainAndHyperlinked) {
  EXPECT_EQ(terminal_file_link("/home/dev/p", "label", false), "label");
  EXPECT_EQ(terminal_file_link("/home/dev/p", "label", true), "\x1b]8;;file:////home/dev/p\x1b\\label\x1b]8;;\x1b\\");
  EXPECT_EQ(terminal_file_link("rel dir/x", "x", true), "\x1b]8;;file:///rel dir/x\x1b\\x\x1b]8;;\x1b\\");
}

TEST(FileLink, ControlCharactersFromLogsNeverPass) {
  const std::string hostile = "/p/\x1b]8;;evil\x07\x1b[2J\n\xC2\x9B";
  const std::string plain = terminal_file_link(hostile, hostile, false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_EQ(plain, "/p/\uFFFD]8;;evil\uFFFD\uFFFD[2J\uFFFD\uFFFD");
  const std::string linked = terminal_file_link(hostile, "label\x1b[31m", true);
  EXPECT_EQ(linked, "\x1b]8;;file:////p/%1B]8;;evil%07%1B[2J%0A%C2%9B\x1b\\label\uFFFD[31m\x1b]8;;\x1b\\");
}

TEST(Hyperlinks, EnvironmentDecidesOncePerProcess) {
  // Each value is decided in a fresh process, since the answer is kept.
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  const Case cases[] = {{"0", false}, {"false", false}, {"FALSE", false}, {"False", false}, {"1", true},
                        {"true", true}, {"no", true},     {"", true},          {std::nullopt, false}};
  for (const auto& c : cases) {
    testing::ScopedEnv env("HYPERLINKS", c.value);
    const testing::ChildRun run = testing::run_in_child([&](std::string&) {
      // Standard input from a file: without HYPERLINKS no terminal is asked.
      std::FILE* null_in = std::freopen("/dev/null", "r", stdin);
      const bool first = terminal_supports_hyperlinks();
      ::setenv("HYPERLINKS", first ? "0" : "1", 1);
      const bool again = terminal_supports_hyperlinks();
      const std::string link = terminal_file_link("/x", "y");
      const bool link_ok = link == (first ? "\x1b]8;;file:////x\x1b\\y\x1b]8;;\x1b\\" : "y");
      return null_in != nullptr && first == c.expected && again == first && link_ok ? 0 : 1;
    });
    EXPECT_TRUE(run.succeeded()) << (c.value ? *c.value : "unset");
  }
}

// The terminal probe against a pseudo-terminal, each case in a fresh process
// (the answer is kept per process). The child reports what the "terminal" saw
// through its exit status: 0 when every check held.
enum class Peer { none, silent, answers };

int probe_in_child(bool stdin_is_terminal, Peer peer) {
  ::unsetenv("HYPERLINKS");
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 10;
  termios before {};
  if (::tcgetattr(slave, &before) != 0) return 11;
  if (::dup2(slave, STDOUT_FILENO) < 0) return 12;
  if (stdin_is_terminal) {
    if (::dup2(slave, STDIN_FILENO) < 0) return 13;
  } else if (std::freopen("/dev/null", "r", stdin) == nullptr) {
    return 14;
  }
  // The terminal side: collects what is written to it and, when asked to,
  // answers the query like a VT220 would.
  std::string seen;
  std::thread terminal([&] {
    char buffer[64];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 400) <= 0) return;
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) return;
      seen.append(buffer, static_cast<std::size_t>(n));
      if (peer == Peer::answers && seen.ends_with("\x1b[c")) (void)!::write(master, "\x1b[?62;22c", 9);
    }
  });
  const bool first = terminal_supports_hyperlinks();
  const bool second = terminal_supports_hyperlinks();
  terminal.join();
  termios after {};
  if (::tcgetattr(slave, &after) != 0) return 15;
  if (first != second) return 16;
  if (first != (peer == Peer::answers)) return 17;
  if (seen != (stdin_is_terminal ? "\x1b[c" : "")) return 18;  // asked at most once, and only a terminal
  if (after.c_lflag != before.c_lflag || after.c_cc[VMIN] != before.c_cc[VMIN] ||
      after.c_cc[VTIME] != before.c_cc[VTIME]) {
    return 19;  // the terminal's own mode is back
  }
  return 0;
}

TEST(Hyperlinks, TerminalProbe) {
  struct Case {
    const char* what;
    bool stdin_is_terminal;
    Peer peer;
  };
  for (const Case& c : {Case{"input redirected: no query", false, Peer::none},
                        Case{"terminal that never answers", true, Peer::silent},
                        Case{"terminal that answers", true, Peer::answers}}) {
    const testing::ChildRun run =
        testing::run_in_child([&](std::string&) { return probe_in_child(c.stdin_is_terminal, c.peer); });
    ASSERT_TRUE(run.exited) << c.what;
    EXPECT_EQ(run.exit_code, 0) << c.what;
  }
}

}  // namespace
}  // namespace threadseek
