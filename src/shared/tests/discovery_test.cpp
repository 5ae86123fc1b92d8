/*
 * Checks how the library derives its folders from settings, HOME and the XDG variables, and how it
 * finds, orders and looks up conversation logs below the projects folder. The DiscoveryTest
 * fixture points a Config at a temporary data folder; its cases write files there and compare
 * results with exact lists, paths or messages. Two tests need a process without root's rights, so
 * they fork, change the user id in the child and send their findings back through a pipe as text.
 * Child status 77 means the id could not be changed, and the parent turns it into a skip.
 */
#include "threadseek/shared/discovery.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"
#include "threadseek/shared/lock.h"
#include "threadseek/shared/paths.h"

namespace threadseek {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The choice follows what is on disk at each call, so the folders made between the calls change
// the answer. `.config/tovran` wins only while it exists alone; once both exist, `.tovran` is
// taken again.
TEST(Paths, DataFolderChoice) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  Config config;
  EXPECT_EQ(*assistant_data_dir(config), home / ".tovran");  // neither exists
  fs::create_directories(home / ".config" / "tovran");
  EXPECT_EQ(*assistant_data_dir(config), home / ".config" / "tovran");
  fs::create_directories(home / ".tovran");
  EXPECT_EQ(*assistant_data_dir(config), home / ".tovran");
  EXPECT_EQ(*projects_dir(config), home / ".tovran" / "projects");
  // A configured folder comes before both default places and is returned even though it does not
  // exist.
  config.index.tovran_dir = "/does/not/exist";
  EXPECT_EQ(*assistant_data_dir(config), "/does/not/exist");
}

TEST(Paths, CacheAndLockFile) {
  ScopedEnv home("HOME", "/home/dev");
  Config config;
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "/xdg/cache");
    EXPECT_EQ(*default_cache_dir(config), "/xdg/cache/threadseek");
    EXPECT_EQ(*lock_file_path(config), "/xdg/cache/threadseek/index.lock");
  }
  {
    // The XDG rules call a relative path invalid, so the value is ignored and the folder comes
    // from HOME instead.
    ScopedEnv xdg("XDG_CACHE_HOME", "relative");
    EXPECT_EQ(*default_cache_dir(config), "/home/dev/.cache/threadseek");
  }
  config.index.cache_dir = "~/c";
  EXPECT_EQ(*default_cache_dir(config), "~/c");  // no expansion
  EXPECT_EQ(*lock_file_path(config), "~/c/index.lock");
  // The lock file setting is used as written and not joined to the cache folder: with `cache_dir`
  // still "~/c" the result is "idx.lock", not "~/c/idx.lock".
  config.locking.lock_file = "idx.lock";
  EXPECT_EQ(*lock_file_path(config), "idx.lock");
}

// Without HOME, XDG folders and an account entry nothing can be derived; the
// settings that name a path still work. Runs in a child that takes a user id
// without an account entry (only possible as root).
TEST(Paths, NoHomeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take an id without an account entry";
  uid_t uid = 54321;
  while (::getpwuid(uid) != nullptr) ++uid;
  // Carries the child's findings to the parent. Each side closes the end it does not use; if the
  // parent kept its write end open, its read loop would never reach end of file.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    for (const char* name : {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(name);
    // The group must change first, because after setuid has given up root the process may no
    // longer switch to a foreign group.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(77);
    std::string failures;
    // Failures are gathered as text, since a gtest expectation that fails in the child would not
    // mark the test as failed in the parent.
    auto check = [&](bool ok, const char* what) {
      if (!ok) failures += std::string(what) + "\n";
    };
    // Generic so that it accepts results of different value types; a success becomes "no error",
    // which then differs from the expected message.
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
    // From here a missing home folder shows as an empty value rather than a message, and
    // display_path leaves its text unchanged because it has no folder to replace.
    check(!find_newest_conversation_file(config), "newest file");
    check(!session_file_path("/p", "s", config), "session file path");
    check(display_path("/home/dev/p") == "/home/dev/p", "display path");
    check(message(config_file_path()) == "Could not determine config directory", "settings file error");
    config.locking.lock_file = "/run/x/index.lock";  // needs no cache folder
    check(lock_file_path(config) == std::filesystem::path("/run/x/index.lock"), "lock file setting");
    config.index.tovran_dir = "/data";
    check(projects_dir(config) == std::filesystem::path("/data/projects"), "data folder setting");
    ::setenv("XDG_CACHE_HOME", "/xdg/cache", 1);
    // A new Config holds none of the settings made above, so the path can only come from the
    // variable just set. The earlier cache folder error in this same process must therefore not
    // have been kept.
    check(default_cache_dir(Config{}) == std::filesystem::path("/xdg/cache/threadseek"), "XDG cache folder");
    (void)!::write(pipe_fds[1], failures.data(), failures.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string failures;
  char buffer[1024];
  // Reads up to end of file before waitpid, so a child with more text than the pipe holds cannot
  // block while the parent waits for its exit.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) failures.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // This has to come before the checks below, which would otherwise report a child that could not
  // change its id as a failure.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot change user id";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(failures, "");
}

// A data folder under a name full of pattern characters.
class DiscoveryTest : public ::testing::Test {
 protected:
  // Sets paths only and creates nothing, which MissingProjectsFolderIsEmpty relies on. Read as a
  // glob, "we[ird *?{a,b}" would not stand for itself, so the tests find files only if the path is
  // taken literally.
  void SetUp() override {
    data_ = dir_ / "we[ird *?{a,b}" / "data";
    projects_ = data_ / "projects";
    config_.index.tovran_dir = data_;
  }
  // Returns the found paths relative to `projects_` in the order discovery gave them. Nothing is
  // sorted here, so comparing with a list checks the order too.
  std::vector<std::string> found() {
    auto files = discover_conversation_files(config_);
    EXPECT_TRUE(files) << files.error().message();
    std::vector<std::string> relative;
    for (const auto& f : *files) relative.push_back(f.lexically_relative(projects_).string());
    return relative;
  }
  // Owns the tree on disk and removes it at the end; gtest builds a new fixture for each test, so
  // no files carry over.
  TempDir dir_;
  fs::path data_;
  fs::path projects_;
  Config config_;
};

TEST_F(DiscoveryTest, FindsLogsLiterallyInByteOrder) {
  for (const char* name : {"a/x.jsonl", "x.jsonl", "a/.hidden/y.jsonl", "a/x.JSONL", "a/notes.txt", "B.jsonl",
                           "a-b.jsonl", "é.jsonl", ".jsonl", "s/sub/subagents/agent-1.jsonl"}) {
    write_file(projects_ / name, "{}\n");
  }
  // Names are compared folder by folder, not as whole strings: "-" (0x2D) sorts before "/" (0x2F),
  // yet "a/x.jsonl" precedes "a-b.jsonl" because the component "a" is a prefix of "a-b.jsonl". "B"
  // comes before "a" and "é" last by byte value. "x.JSONL" is missing because the extension must
  // match in case, while hidden folders and a bare ".jsonl" count.
  EXPECT_EQ(found(), (std::vector<std::string>{".jsonl", "B.jsonl", "a/.hidden/y.jsonl", "a/x.jsonl", "a-b.jsonl",
                                               "s/sub/subagents/agent-1.jsonl", "x.jsonl", "é.jsonl"}));
}

// However the walk is divided, its result must equal one ordered pass over 100 projects with four
// logs each plus one top-level file, 401 paths. Two-digit numbers make byte order agree with
// number order.
TEST_F(DiscoveryTest, ManyProjectsKeepTheOrderOfOneWalk) {
  std::vector<std::string> expected;
  for (int p = 99; p >= 0; --p) {  // created out of order
    for (const char* name : {"b.jsonl", "a/sub/c.jsonl", "a.jsonl", "z/subagents/agent-1.jsonl"}) {
      write_file(projects_ / fmt::format("p{:02}", p) / name, "");
    }
  }
  write_file(projects_ / "top.jsonl", "");
  for (int p = 0; p < 100; ++p) {
    // "a/sub/c.jsonl" stands before "a.jsonl" because the folder name "a" sorts before the file
    // name "a.jsonl".
    for (const char* name : {"a/sub/c.jsonl", "a.jsonl", "b.jsonl", "z/subagents/agent-1.jsonl"}) {
      expected.push_back(fmt::format("p{:02}/{}", p, name));
    }
  }
  expected.push_back("top.jsonl");
  EXPECT_EQ(found(), expected);
}

TEST_F(DiscoveryTest, MissingProjectsFolderIsEmpty) {
  EXPECT_TRUE(found().empty());
  EXPECT_FALSE(find_newest_conversation_file(config_));
  // The lookup succeeds and holds an empty optional: an unknown session is not an error, unlike an
  // ambiguous one.
  EXPECT_EQ(*find_session_file("s", config_), std::nullopt);
  // Puts a regular file where the folder is expected; that too must give an empty list and no
  // error.
  write_file(projects_, "a file, not a folder");
  EXPECT_TRUE(found().empty());
}

TEST_F(DiscoveryTest, LinksAreFollowedButNeverInCircles) {
  write_file(projects_ / "p" / "a.jsonl", "");
  write_file(dir_ / "outside.jsonl", "");
  write_file(dir_ / "elsewhere" / "e.jsonl", "");
  fs::create_directory_symlink("..", projects_ / "p" / "up");           // back to projects
  fs::create_directory_symlink(".", projects_ / "p" / "self");          // to itself
  fs::create_directory_symlink(dir_ / "elsewhere", projects_ / "ext");  // a real folder outside
  fs::create_symlink(dir_ / "outside.jsonl", projects_ / "link.jsonl");
  fs::create_symlink(dir_ / "gone.jsonl", projects_ / "dead.jsonl");
  write_file(projects_ / "d.jsonl" / "in.jsonl", "");  // a folder with the extension
  // A pipe has the right extension but is no regular file, and opening one for reading can block
  // until a writer appears.
  ASSERT_EQ(::mkfifo((projects_ / "fifo.jsonl").c_str(), 0644), 0);
  // Each real log appears once: following "up" or "self" would add paths such as "p/up/p/a.jsonl".
  // Linked entries keep the path of the link, not of the target. The dead link and the pipe are
  // left out, and "d.jsonl" is walked as a folder instead of being listed as a log.
  EXPECT_EQ(found(), (std::vector<std::string>{"d.jsonl/in.jsonl", "ext/e.jsonl", "link.jsonl", "p/a.jsonl"}));
}

TEST_F(DiscoveryTest, NewestFile) {
  write_file(projects_ / "a.jsonl", "");
  write_file(projects_ / "b" / "b.jsonl", "");
  write_file(projects_ / "c.jsonl", "");
  // Sets access and modification time to whole seconds, so that two files can tie exactly.
  auto set_time = [&](const char* name, time_t sec) {
    const timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (projects_ / name).c_str(), t, 0), 0);
  };
  // The times fall in walk order, so the newest file is the first one met and simply keeping the
  // last one would fail.
  set_time("a.jsonl", 3000);
  set_time("b/b.jsonl", 2000);
  set_time("c.jsonl", 1000);
  EXPECT_EQ(find_newest_conversation_file(config_), projects_ / "a.jsonl");
  set_time("c.jsonl", 3000);  // a tie goes to the later one in walk order
  EXPECT_EQ(find_newest_conversation_file(config_), projects_ / "c.jsonl");
}

TEST_F(DiscoveryTest, SessionLookup) {
  write_file(projects_ / "p" / "s10.jsonl", "");
  write_file(projects_ / "q" / "s1.jsonl", "");
  // "s1" is also a prefix of "s10", which the walk meets first under "p"; the exact name must
  // still win.
  EXPECT_EQ(*find_session_file("s1", config_), projects_ / "q" / "s1.jsonl");  // exact wins, wherever it is
  EXPECT_EQ(*find_session_file("s10", config_), projects_ / "p" / "s10.jsonl");
  EXPECT_EQ(*find_session_file("s2", config_), std::nullopt);
  // "s" is the exact name of neither log and a prefix of both, so the lookup fails and names the
  // candidates in walk order.
  auto ambiguous = find_session_file("s", config_);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message(),
            fmt::format("session id 's' matches 2 files: {}, {}", (projects_ / "p" / "s10.jsonl").string(),
                        (projects_ / "q" / "s1.jsonl").string()));
  EXPECT_FALSE(find_session_file("", config_));  // the empty id is a prefix of every log
  fs::remove(projects_ / "p" / "s10.jsonl");
  // With one log left the empty prefix has a single match, so it now finds that log.
  EXPECT_EQ(*find_session_file("", config_), projects_ / "q" / "s1.jsonl");
}

TEST_F(DiscoveryTest, SessionFilePath) {
  // The folder name is the project path with "/" and "." turned into "-". The path is computed
  // without looking for the file, as none is written in this test.
  EXPECT_EQ(session_file_path("/home/dev/web.app", "s1", config_), projects_ / "-home-dev-web-app" / "s1.jsonl");
  // A backslash becomes "-" as well, while the colon stays.
  EXPECT_EQ(session_file_path("C:\\x", "s", config_), projects_ / "C:-x" / "s.jsonl");
  // An id with path parts is refused, since joining it would climb from the project's folder to
  // above `projects_`.
  EXPECT_EQ(session_file_path("/p", "../../etc/passwd", config_), std::nullopt);
}

TEST(DisplayPath, ReplacesTheHomeFolder) {
  {
    ScopedEnv home("HOME", "/home/dev");
    EXPECT_EQ(display_path("unknown"), "unknown");
    EXPECT_EQ(display_path(""), "");
    EXPECT_EQ(display_path("/home/dev/p"), "~/p");
    // The home folder is replaced as plain text wherever it occurs, not just at the start of a
    // path.
    EXPECT_EQ(display_path("/x/home/dev"), "/x~");
    EXPECT_EQ(display_path("/home/dev/a:/home/dev/b"), "~/a:~/b");
    // The escape character becomes U+FFFD, so a path cannot send a control sequence to the
    // terminal.
    EXPECT_EQ(display_path("/home/dev/\x1b[31mred"), "~/\uFFFD[31mred");
  }
  {
    // With "/" as home folder the same text replacement hits each slash.
    ScopedEnv home("HOME", "/");
    EXPECT_EQ(display_path("/a/b"), "~a~b");
  }
}

// Unreadable folders: root reads every folder, so the walk runs in a child
// that gives up its privileges first.
TEST(DiscoveryUnreadable, ReportedOncePerProcessOneLinePerWalk) {
  TempDir dir;
  const fs::path projects = dir / "data" / "projects";
  for (const char* name : {"a/x.jsonl", "locked1/x.jsonl", "m/locked2/x.jsonl", "z/locked3/x.jsonl"}) {
    write_file(projects / name, "");
  }
  // Enough project folders that the walk is shared out between threads.
  for (int i = 0; i < 40; ++i) write_file(projects / fmt::format("f{:02}", i) / "x.jsonl", "");
  // A second data folder with its own locked entry shows that a path not yet reported is still
  // logged after an earlier walk has made its report.
  const fs::path other = dir / "other" / "projects";
  write_file(other / "only" / "x.jsonl", "");
  // Opens the whole tree to other users so that the child can walk it after dropping root. This
  // must come before the locks below, which it would otherwise undo. The iterator does not visit
  // its starting folder, which mkdtemp made private, so that one is opened separately.
  for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it) {
    fs::permissions(it->path(), fs::perms::all, fs::perm_options::add);
  }
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
  for (const char* name : {"locked1", "m/locked2", "z/locked3"}) fs::permissions(projects / name, fs::perms::none);
  fs::permissions(other / "only", fs::perms::none);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // Only root has to change its id; for another user the removed permissions already apply.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
    Config config;
    config.index.tovran_dir = dir / "data";
    std::string report;
    {
      testing::LogCapture logs;
      auto first = discover_conversation_files(config);
      report += first ? std::to_string(first->size()) : "error";
      report += '\n';
      for (const auto& e : logs.events()) report += e.target + "|" + e.message + "\n";
      report += "--\n";
      logs.clear();
      // Same process and same folder: the count is again 41, but no log line may follow because
      // these paths were already reported.
      auto second = discover_conversation_files(config);
      report += std::to_string(second->size()) + "\n";
      for (const auto& e : logs.events()) report += e.target + "|" + e.message + "\n";
      report += "--\n";
      logs.clear();
      config.index.tovran_dir = dir / "other";
      (void)discover_conversation_files(config);
      for (const auto& e : logs.events()) report += e.target + "|" + e.message + "\n";
    }
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop privileges";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The count is 41: "a/x.jsonl" plus the 40 "f" folders, without the three locked ones. Those
  // share one line that names "locked1", the first in path order, whichever thread met it. The
  // second walk adds nothing between the separators, and a single skipped path has its own wording
  // without "first".
  EXPECT_EQ(report, fmt::format("41\nthreadseek::shared::path_utils|Skipped 3 unreadable paths under {} (first: "
                                "{}: Permission denied (os error 13))\n--\n41\n--\n"
                                "threadseek::shared::path_utils|Skipped one unreadable path under {}: {}: "
                                "Permission denied (os error 13)\n",
                                projects.string(), (projects / "locked1").string(), other.string(),
                                (other / "only").string()));
}

}  // namespace
}  // namespace threadseek
