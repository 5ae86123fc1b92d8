// The shared test helpers do what the tests lean on: the old environment
// comes back, folders go, and a child's status and report reach the parent
// whole.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "threadseek/testing/child.h"
#include "threadseek/testing/environment.h"
#include "threadseek/testing/temp_dir.h"

namespace threadseek::testing {
namespace {

// Copies the value, since later changes to the environment may invalidate getenv's pointer, and
// keeps unset apart from empty.
std::optional<std::string> env(const char* name) {
  const char* value = ::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// One variable starts unset and gets a value, the other starts set and is unset, so both branches
// of the constructor and of the destructor run.
TEST(ScopedEnv, RestoresTheValueOrItsAbsence) {
  ::unsetenv("THREADSEEK_TESTING_A");
  ::setenv("THREADSEEK_TESTING_B", "old", 1);
  {
    ScopedEnv a("THREADSEEK_TESTING_A", "new");
    ScopedEnv b("THREADSEEK_TESTING_B", std::nullopt);
    EXPECT_EQ(env("THREADSEEK_TESTING_A"), "new");
    EXPECT_EQ(env("THREADSEEK_TESTING_B"), std::nullopt);
  }
  EXPECT_EQ(env("THREADSEEK_TESTING_A"), std::nullopt);
  EXPECT_EQ(env("THREADSEEK_TESTING_B"), "old");
  ::unsetenv("THREADSEEK_TESTING_B");
}

TEST(TempDir, FilesRoundTripAndTheFolderGoes) {
  // Copied out of the block because the folder's object is gone when the last check runs.
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    // The explicit length keeps the bytes after the embedded NUL; together with 0xff and the line
    // feed they would show any text conversion.
    const std::string bytes("a\0b\xff\n", 5);
    // The folder "x" does not exist yet, so this also covers creating parents.
    write_file(dir / "x" / "y.bin", bytes);
    EXPECT_EQ(read_file(dir / "x" / "y.bin"), bytes);
    EXPECT_EQ(read_file(dir / "missing"), "");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempHome, StandardFoldersFollowIt) {
  // May be nullopt, so the test also holds where HOME is not set.
  const auto outer = env("HOME");
  {
    TempHome home(HomeLogs::Sample);
    EXPECT_EQ(env("HOME"), home.path().string());
    EXPECT_EQ(env("XDG_CACHE_HOME"), std::nullopt);
    EXPECT_EQ(env("XDG_CONFIG_HOME"), std::nullopt);
    EXPECT_EQ(home.cache(), home.path() / ".cache" / "threadseek");
    EXPECT_TRUE(std::filesystem::is_directory(home.logs()));
    EXPECT_FALSE(std::filesystem::is_empty(home.logs()));
  }
  EXPECT_EQ(env("HOME"), outer);
}

TEST(Child, StatusAndReportReachTheParent) {
  struct Case {
    const char* what;
    ChildBody body;
    bool exited;
    // The exit status when `exited` is true, otherwise the signal number.
    int code_or_signal;
    std::string output;
  };
  const std::string large(1 << 20, 'x');  // more than a pipe holds
  // The signal case expects no output although its body fills the report: the report is written to
  // the pipe only after the body returns, and SIGKILL comes before that.
  const std::vector<Case> cases = {
      {"success", [](std::string& r) { r = "fine"; return 0; }, true, 0, "fine"},
      {"status", [](std::string&) { return 77; }, true, 77, ""},
      {"large report", [&](std::string& r) { r = large; return 3; }, true, 3, large},
      {"signal", [](std::string& r) { r = "lost"; ::raise(SIGKILL); return 0; }, false, SIGKILL, ""},
  };
  for (const Case& c : cases) {
    const ChildRun run = run_in_child(c.body);
    EXPECT_EQ(run.exited, c.exited) << c.what;
    EXPECT_EQ(c.exited ? run.exit_code : run.signal, c.code_or_signal) << c.what;
    EXPECT_EQ(run.output, c.output) << c.what;
  }
  EXPECT_TRUE(run_in_child([](std::string&) { return 0; }).succeeded());
}

TEST(Child, SeveralRunAtOnce) {
  // Each child waits for the next one's file: they only finish if all run together.
  TempDir dir;
  // Growing the vector moves running children. A moved-from Child holds pid -1, so its destructor
  // does not wait, which would otherwise stall the loop before the next child starts.
  std::vector<Child> children;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop changes it. The child leaves through _exit,
    // so only the parent's `dir` removes the folder.
    children.emplace_back([&, i](std::string& r) {
      write_file(dir / std::to_string(i), "");
      // The files form a ring, with child 2 waiting for file 0. 5000 tries of at least 1 ms bound
      // the wait, so a missing sibling ends in status 1 and not in a hang.
      for (int tries = 0; tries < 5000 && !std::filesystem::exists(dir / std::to_string((i + 1) % 3)); ++tries) {
        ::usleep(1000);
      }
      r = std::to_string(i);
      return std::filesystem::exists(dir / std::to_string((i + 1) % 3)) ? 0 : 1;
    });
  }
  for (int i = 0; i < 3; ++i) {
    const ChildRun run = children[static_cast<std::size_t>(i)].wait();
    EXPECT_TRUE(run.succeeded()) << i;
    EXPECT_EQ(run.output, std::to_string(i));
  }
}

}  // namespace
}  // namespace threadseek::testing
