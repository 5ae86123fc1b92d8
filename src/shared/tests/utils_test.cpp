/*
 * Checks date arguments, file times, terminal links and the decision whether the terminal supports
 * links. That decision is kept for the life of a process, so its tests fork a child per case and
 * read the outcome from the exit status. The probe cases run against a pseudo-terminal, where a
 * thread plays the terminal's side.
 */
#include "threadseek/shared/utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>

#include <cstdio>
#include <thread>

#include "test_support.h"
#include "threadseek/shared/terminal.h"

namespace threadseek {
namespace {

std::int64_t secs(std::optional<sorbix::DateTime> t) { return t ? t->into_timestamp_secs() : -1; }

TEST(DateArgument, Forms) {
  // A missing argument is a success holding an empty optional; the outer result fails only for
  // text that cannot be read as a date.
  EXPECT_FALSE(*parse_date_argument(std::nullopt));
  struct Good {
    const char* text;
    const char* utc;
  };
  // A bare date means midnight UTC, and an offset is converted: 10:30 at +01:00 becomes 09:30Z.
  // One-digit months and days, a space instead of "T" and a small "z" are accepted.
  for (const Good& g : {Good{"2024-03-05", "2024-03-05T00:00:00Z"}, Good{"2024-3-5", "2024-03-05T00:00:00Z"},
                        Good{"2024-03-05T10:30:00+01:00", "2024-03-05T09:30:00Z"},
                        Good{"2024-03-05 10:30:00.25z", "2024-03-05T10:30:00.25Z"},
                        Good{"2024-02-29", "2024-02-29T00:00:00Z"}}) {
    auto parsed = parse_date_argument(g.text);
    ASSERT_TRUE(parsed && *parsed) << g.text;
    EXPECT_EQ((*parsed)->to_rfc3339(), g.utc) << g.text;
  }
  // A time without an offset is refused, and so is February 29 in 2023, which is no leap year. The
  // years 2263 and 1600 lie outside what signed 64-bit nanoseconds since 1970 can hold, roughly
  // 1677 to 2262.
  for (const char* bad : {"yesterday", "", "2023-02-29", "2024-13-01", "2024-03-05T10:30:00", "24-03-05",
                          "2024-03-05x", "2024-003-05", "2263-01-01", "1600-01-01T00:00:00Z"}) {
    auto parsed = parse_date_argument(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), fmt::format("Invalid date '{}': use YYYY-MM-DD or ISO 8601", bad));
  }
}

TEST(FileModifiedTime, WholeSecondsAndErrors) {
  testing::TempDir dir;
  const auto file = dir / "f.jsonl";
  testing::write_file(file, "x");
  // The second entry is the modification time. Its 0.75 seconds must be dropped, leaving exactly
  // 1,700,000,000 seconds.
  const timespec times[2] = {{1'700'000'000, 750'000'000}, {1'700'000'000, 750'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto time = file_modified_time(file);
  ASSERT_TRUE(time);
  EXPECT_EQ(time->into_timestamp_nanos(), 1'700'000'000LL * 1'000'000'000);
  EXPECT_EQ(file_modified_time(file)->into_timestamp_nanos(), time->into_timestamp_nanos());

  auto missing = file_modified_time(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // A time before 1970 is an error, unlike one too far ahead, which is replaced below.
  const timespec before_epoch[2] = {{-10, 0}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before_epoch, 0), 0);
  EXPECT_FALSE(file_modified_time(file));

  // Past 2262 the time cannot be held; the current time stands in.
  const timespec far[2] = {{10'000'000'000LL, 0}, {10'000'000'000LL, 0}};
  // Runs only where the file system accepts the time. 10,000,000,000 seconds are 10^19
  // nanoseconds, above the signed 64-bit limit of about 9.22 * 10^18; the two bounds show that the
  // result is neither that time nor an old one.
  if (::utimensat(AT_FDCWD, file.c_str(), far, 0) == 0) {
    auto now = file_modified_time(file);
    ASSERT_TRUE(now);
    EXPECT_GT(now->into_timestamp_secs(), 1'700'000'000);
    EXPECT_LT(now->into_timestamp_secs(), 10'000'000'000LL);
  }
  (void)secs;
}

TEST(FileLink, PlainAndHyperlinked) {
  EXPECT_EQ(terminal_file_link("/home/dev/p", "label", false), "label");
  EXPECT_EQ(terminal_file_link("/home/dev/p", "label", true), "\x1b]8;;file:////home/dev/p\x1b\\label\x1b]8;;\x1b\\");
  EXPECT_EQ(terminal_file_link("rel dir/x", "x", true), "\x1b]8;;file:///rel dir/x\x1b\\x\x1b]8;;\x1b\\");
}

TEST(FileLink, ControlCharactersFromLogsNeverPass) {
  const std::string hostile = "/p/\x1b]8;;evil\x07\x1b[2J\n\xC2\x9B";
  const std::string plain = terminal_file_link(hostile, hostile, false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // Each control character becomes one U+FFFD in visible text. The bytes C2 9B are a single
  // character, U+009B, and so give one replacement.
  EXPECT_EQ(plain, "/p/\uFFFD]8;;evil\uFFFD\uFFFD[2J\uFFFD\uFFFD");
  const std::string linked = terminal_file_link(hostile, "label\x1b[31m", true);
  // In the target the same characters are percent-encoded byte by byte, so C2 9B becomes "%C2%9B".
  // A raw escape or bell there could end the link sequence early and let the rest act on the
  // terminal.
  EXPECT_EQ(linked, "\x1b]8;;file:////p/%1B]8;;evil%07%1B[2J%0A%C2%9B\x1b\\label\uFFFD[31m\x1b]8;;\x1b\\");
}

TEST(Hyperlinks, EnvironmentDecidesOncePerProcess) {
  // Each value is decided in a fresh process, since the answer is kept.
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  // Only "0" and "false", in the casings tried here, turn links off; "no" and even an empty value
  // turn them on. An unset variable leaves the choice to the terminal, and with input from
  // /dev/null the answer is no.
  const Case cases[] = {{"0", false}, {"false", false}, {"FALSE", false}, {"False", false}, {"1", true},
                        {"true", true}, {"no", true},     {"", true},          {std::nullopt, false}};
  for (const auto& c : cases) {
    testing::ScopedEnv env("HYPERLINKS", c.value);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Standard input from a file: without HYPERLINKS no terminal is asked.
      std::FILE* null_in = std::freopen("/dev/null", "r", stdin);
      const bool first = terminal_supports_hyperlinks();
      ::setenv("HYPERLINKS", first ? "0" : "1", 1);
      // The variable now says the opposite, so an equal answer proves that the first one was kept.
      const bool again = terminal_supports_hyperlinks();
      const std::string link = terminal_file_link("/x", "y");
      const bool link_ok = link == (first ? "\x1b]8;;file:////x\x1b\\y\x1b]8;;\x1b\\" : "y");
      ::_exit(null_in != nullptr && first == c.expected && again == first && link_ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (c.value ? *c.value : "unset");
  }
}

// The terminal probe against a pseudo-terminal, each case in a fresh process
// (the answer is kept per process). The child reports what the "terminal" saw
// through its exit status: 0 when every check held.
enum class Peer { none, silent, answers };

// Must run in a forked child, as it replaces the process's standard streams and fixes the kept
// answer. Each failing step returns its own status from 10 to 19, which the parent's message then
// shows.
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
  // Must run beside the probe, which waits for a reply while this thread reads the query. The
  // slave side stays open, so the thread normally ends after 400 ms without output.
  std::thread terminal([&] {
    char buffer[64];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 400) <= 0) return;
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) return;
      seen.append(buffer, static_cast<std::size_t>(n));
      // Tests the collected text rather than the last chunk, since the query may arrive in several
      // reads.
      if (peer == Peer::answers && seen.ends_with("\x1b[c")) (void)!::write(master, "\x1b[?62;22c", 9);
    }
  });
  const bool first = terminal_supports_hyperlinks();
  const bool second = terminal_supports_hyperlinks();
  // The thread appends to `seen` without a lock, so it must have ended before the text is
  // compared.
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
  // The first two cases differ in standard input, not in the thread, which stays silent in both:
  // the first expects no query at all, the second one unanswered query.
  for (const Case& c : {Case{"input redirected: no query", false, Peer::none},
                        Case{"terminal that never answers", true, Peer::silent},
                        Case{"terminal that answers", true, Peer::answers}}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // `_exit` ends the child at once with the check's status, so it does not go on to run the
    // remaining tests.
    if (pid == 0) ::_exit(probe_in_child(c.stdin_is_terminal, c.peer));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.what;
  }
}

}  // namespace
}  // namespace threadseek
