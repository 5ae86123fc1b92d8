#include "threadseek/index/lock.h"

#include "threadseek/logs/discovery.h"
#include "threadseek/logs/session_lookup.h"
#include "threadseek/base/paths.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "threadseek/testing/child.h"
#include "threadseek/testing/temp_dir.h"
#include "threadseek/testing/log_capture.h"

extern char** environ;

namespace threadseek {
namespace {

using sorbix::log::Level;
using testing::TempDir;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override { config_.index.cache_dir = dir_ / "cache" / "deep"; }
  std::filesystem::path lock_path() const { return dir_ / "cache" / "deep" / "index.lock"; }

  static void expect_busy(const Result<IndexLock>& result, LockKind kind, const std::filesystem::path& path) {
    ASSERT_FALSE(result);
    const Error& error = result.error();
    ASSERT_TRUE(error.is<IndexBusy>());
    EXPECT_EQ(error.cause<IndexBusy>()->lock_type, kind);
    EXPECT_EQ(error.chain(), (std::vector<std::string>{
                                 fmt::format("acquiring {} lock on {}", kind, path.string()),
                                 fmt::format("another process holds the {} index lock", kind)}));
  }

  TempDir dir_;
  Config config_;
};

TEST_F(LockTest, KindsConflictWithinOneProcess) {
  testing::LogCapture logs;
  {
    auto first = IndexLock::acquire(LockKind::Exclusive, config_);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(std::filesystem::exists(lock_path()));
    expect_busy(IndexLock::acquire(LockKind::Exclusive, config_), LockKind::Exclusive, lock_path());
    expect_busy(IndexLock::acquire(LockKind::Shared, config_), LockKind::Shared, lock_path());
    EXPECT_FALSE(IndexLock::probe_shared(config_));
  }
  {
    auto a = IndexLock::acquire(LockKind::Shared, config_);
    auto b = IndexLock::acquire(LockKind::Shared, config_);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(IndexLock::probe_shared(config_));
    expect_busy(IndexLock::acquire(LockKind::Exclusive, config_), LockKind::Exclusive, lock_path());
    auto moved = std::move(*a);  // moving keeps the lock held
    expect_busy(IndexLock::acquire(LockKind::Exclusive, config_), LockKind::Exclusive, lock_path());
  }
  EXPECT_TRUE(IndexLock::acquire(LockKind::Exclusive, config_));

  const auto debug = logs.at(Level::Debug);
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug.front().message, fmt::format("Attempting to acquire Exclusive lock on {}", lock_path().string()));
  EXPECT_EQ(debug.front().target, "threadseek::shared::lock");
  EXPECT_EQ(logs.at(Level::Info).front().message, "Acquired Exclusive lock on index");
  bool released = false;
  for (const auto& e : debug) released |= e.message == "Released Exclusive lock on index";
  EXPECT_TRUE(released);
  EXPECT_TRUE(logs.at(Level::Error).empty());
}

TEST_F(LockTest, ExplicitReleaseGivesTheLockBackOnce) {
  testing::LogCapture logs;
  auto held = IndexLock::acquire(LockKind::Exclusive, config_);
  ASSERT_TRUE(held);
  held->release();
  EXPECT_TRUE(IndexLock::probe_shared(config_));  // free while `held` still lives
  held->release();                                // a second release is harmless
  auto again = IndexLock::acquire(LockKind::Exclusive, config_);
  EXPECT_TRUE(again);
  held = std::move(again);  // assigning over a released lock keeps the new one held
  expect_busy(IndexLock::acquire(LockKind::Shared, config_), LockKind::Shared, lock_path());
  held->release();
  std::size_t released = 0;
  for (const auto& e : logs.at(Level::Debug)) released += e.message == "Released Exclusive lock on index";
  EXPECT_EQ(released, 2u);
}

TEST_F(LockTest, ConflictsAcrossProcessesAndEndsWithTheHolder) {
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto held = IndexLock::acquire(LockKind::Exclusive, config_);
    const char state = held ? 'y' : 'n';
    (void)!::write(to_parent[1], &state, 1);
    char go;
    (void)!::read(to_child[0], &go, 1);
    ::_exit(0);  // ends without releasing: the system drops the lock
  }
  char state = 0;
  ASSERT_EQ(::read(to_parent[0], &state, 1), 1);
  ASSERT_EQ(state, 'y');
  expect_busy(IndexLock::acquire(LockKind::Shared, config_), LockKind::Shared, lock_path());
  EXPECT_FALSE(IndexLock::probe_shared(config_));
  (void)!::write(to_child[1], "g", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(IndexLock::acquire(LockKind::Exclusive, config_));
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST_F(LockTest, ExecutedChildrenDoNotInheritTheLock) {
  auto held = IndexLock::acquire(LockKind::Exclusive, config_);
  ASSERT_TRUE(held);
  pid_t child = 0;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  { auto release = std::move(*held); }
  // Had the child inherited the descriptor, it would still hold the lock.
  EXPECT_TRUE(IndexLock::acquire(LockKind::Exclusive, config_));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(LockTest, DisabledLockingTakesNoLock) {
  config_.locking.enabled = false;
  testing::LogCapture logs;
  {
    auto a = IndexLock::acquire(LockKind::Exclusive, config_);
    auto b = IndexLock::acquire(LockKind::Exclusive, config_);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::filesystem::is_regular_file(lock_path()));
    EXPECT_TRUE(IndexLock::probe_shared(config_));
  }
  EXPECT_TRUE(logs.events().empty());  // neither acquire nor release logs
}

TEST_F(LockTest, LockFileLocations) {
  testing::write_file(lock_path(), "left as found");
  EXPECT_TRUE(IndexLock::acquire(LockKind::Exclusive, config_));
  EXPECT_EQ(testing::read_file(lock_path()), "left as found");

  config_.locking.lock_file = dir_ / "a-folder";
  std::filesystem::create_directories(dir_ / "a-folder");
  auto folder = IndexLock::acquire(LockKind::Shared, config_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().chain(), std::vector<std::string>{"Is a directory (os error 21)"});

  config_.locking.lock_file = dir_ / "file" / "index.lock";
  testing::write_file(dir_ / "file", "");
  auto parent = IndexLock::acquire(LockKind::Shared, config_);
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().chain().size(), 1u);

  // A bare name lives in the current folder; no folder is created.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  config_.locking.lock_file = "bare.lock";
  config_.index.cache_dir.reset();
  EXPECT_TRUE(IndexLock::acquire(LockKind::Exclusive, config_));
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "bare.lock"));
}

// Without HOME, XDG folders and an account entry nothing can be derived (no
// folder, no lock, no logs); the settings that name a path still work. Runs in a child that takes a user id
// without an account entry (only possible as root).
TEST(Paths, NoHomeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take an id without an account entry";
  uid_t uid = 54321;
  while (::getpwuid(uid) != nullptr) ++uid;
  const testing::ChildRun run = testing::run_in_child([&](std::string& failures) {
    for (const char* name : {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(name);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 77;
    auto check = [&](bool ok, const char* what) {
      if (!ok) failures += std::string(what) + "\n";
    };
    auto message = [](const auto& result) { return result ? std::string("no error") : result.error().message(); };
    Config config;
    check(!home_dir() && !user_cache_dir() && !user_config_dir(), "no standard folders");
    check(message(assistant_data_dir(config)) == "Could not find home directory", "data folder error");
    check(message(projects_dir(config)) == "Could not find home directory", "projects folder error");
    check(message(default_cache_dir(config)) == "Could not find cache directory", "cache folder error");
    check(message(lock_file_path(config)) == "Could not find cache directory", "lock file error");
    check(message(IndexLock::acquire(LockKind::Exclusive, config)) == "Could not find cache directory", "lock error");
    check(message(discover_conversation_files(config)) == "Could not find home directory", "discovery error");
    check(message(find_session_file("s", config)) == "Could not find home directory", "session lookup error");
    check(!find_newest_conversation_file(config), "newest file");
    check(!session_file_path("/p", "s", config), "session file path");
    check(display_path("/home/dev/p") == "/home/dev/p", "display path");
    check(message(config_file_path()) == "Could not determine config directory", "settings file error");
    config.locking.lock_file = "/run/x/index.lock";  // needs no cache folder
    check(lock_file_path(config) == std::filesystem::path("/run/x/index.lock"), "lock file setting");
    config.index.tovran_dir = "/data";
    check(projects_dir(config) == std::filesystem::path("/data/projects"), "data folder setting");
    ::setenv("XDG_CACHE_HOME", "/xdg/cache", 1);
    check(default_cache_dir(Config{}) == std::filesystem::path("/xdg/cache/threadseek"), "XDG cache folder");
    return 0;
  });
  ASSERT_TRUE(run.exited);
  if (run.exit_code == 77) GTEST_SKIP() << "cannot change user id";
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "");
}

}  // namespace
}  // namespace threadseek
