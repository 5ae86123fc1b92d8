#include "threadseek/logs/discovery.h"
#include "threadseek/logs/session_lookup.h"
#include "threadseek/logs/log_folder_watch.h"
#include "threadseek/logs/listed_folders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

#include "threadseek/testing/child.h"
#include "threadseek/testing/temp_dir.h"
#include "threadseek/testing/environment.h"
#include "threadseek/testing/log_capture.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"

namespace threadseek {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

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
    ScopedEnv xdg("XDG_CACHE_HOME", "relative");
    EXPECT_EQ(*default_cache_dir(config), "/home/dev/.cache/threadseek");
  }
  config.index.cache_dir = "~/c";
  EXPECT_EQ(*default_cache_dir(config), "~/c");  // no expansion
  EXPECT_EQ(*lock_file_path(config), "~/c/index.lock");
  config.locking.lock_file = "idx.lock";
  EXPECT_EQ(*lock_file_path(config), "idx.lock");
}

// A data folder under a name full of pattern characters.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "we[ird *?{a,b}" / "data";
    projects_ = data_ / "projects";
    config_.index.tovran_dir = data_;
  }
  std::vector<std::string> found() {
    auto files = discover_conversation_files(config_);
    EXPECT_TRUE(files) << files.error().message();
    std::vector<std::string> relative;
    for (const auto& f : *files) relative.push_back(f.lexically_relative(projects_).string());
    return relative;
  }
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
  EXPECT_EQ(found(), (std::vector<std::string>{".jsonl", "B.jsonl", "a/.hidden/y.jsonl", "a/x.jsonl", "a-b.jsonl",
                                               "s/sub/subagents/agent-1.jsonl", "x.jsonl", "é.jsonl"}));
}

// A session looked up in a kept listing chooses as the walk does: the exact
// name first, else the one log whose name begins with the id.
TEST_F(DiscoveryTest, SessionLookupInAListingMatchesTheWalk) {
  for (const char* name : {"p/abc-1.jsonl", "p/abc-2.jsonl", "q/abc-1.jsonl", "q/abd.jsonl", "r/abc.jsonl",
                           "r/x\xFF.jsonl", "s/solo.jsonl"}) {
    write_file(projects_ / name, "");
  }
  auto listing = list_conversation_logs(config_);
  ASSERT_TRUE(listing) << listing.error().message();
  auto shown = [&](const Result<std::optional<fs::path>>& found) -> std::string {
    if (!found) return "error: " + found.error().message();
    return *found ? (*found)->lexically_relative(projects_).string() : std::string("none");
  };
  const struct {
    const char* id;
    const char* expected;
  } cases[] = {
      {"abc", "r/abc.jsonl"},  // exact beats the prefixes seen before it
      {"abd", "q/abd.jsonl"},  {"ab", "error"},        {"abc-2", "p/abc-2.jsonl"},
      {"abc-1", "p/abc-1.jsonl"},  // two exact names: the first in walk order
      {"sol", "s/solo.jsonl"}, {"zzz", "none"},        {"x", "none"},  // not valid UTF-8: never matched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string walked = shown(find_session_file(c.id, config_));
    EXPECT_EQ(shown(find_session_file(c.id, std::span<const DiscoveredLog>(listing->logs))), walked);
    EXPECT_EQ(walked.substr(0, std::string_view(c.expected) == "error" ? 5 : std::string::npos), c.expected);
  }
}

TEST_F(DiscoveryTest, ManyProjectsKeepTheOrderOfOneWalk) {
  std::vector<std::string> expected;
  for (int p = 99; p >= 0; --p) {  // created out of order
    for (const char* name : {"b.jsonl", "a/sub/c.jsonl", "a.jsonl", "z/subagents/agent-1.jsonl"}) {
      write_file(projects_ / fmt::format("p{:02}", p) / name, "");
    }
  }
  write_file(projects_ / "top.jsonl", "");
  for (int p = 0; p < 100; ++p) {
    for (const char* name : {"a/sub/c.jsonl", "a.jsonl", "b.jsonl", "z/subagents/agent-1.jsonl"}) {
      expected.push_back(fmt::format("p{:02}/{}", p, name));
    }
  }
  expected.push_back("top.jsonl");
  EXPECT_EQ(found(), expected);
}

// A helper of the walk that throws (no memory for a listing, say) has left
// its share of the projects unwalked: the walk ends with its exception, never
// with a listing that silently lacks those logs.
TEST_F(DiscoveryTest, AThrowOnAWalkHelperReachesTheCaller) {
  constexpr std::size_t kProjects = 64;
  for (std::size_t p = 0; p < kProjects; ++p) write_file(projects_ / fmt::format("p{:02}", p) / "a.jsonl", "");
  struct ThrowsOffTheCaller final : FolderHook {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> thrown{false};
    void opened(const std::string&, int) override {
      if (std::this_thread::get_id() == caller) return;
      thrown = true;
      throw std::runtime_error("no memory for the listing");
    }
  };
  for (int round = 0; round < 3; ++round) {
    ThrowsOffTheCaller hook;
    try {
      auto listing = list_conversation_logs(config_, &hook);
      ASSERT_TRUE(listing) << listing.error().message();
      // Only a walk that no helper joined may end without the error.
      EXPECT_FALSE(hook.thrown) << "a helper's exception was dropped; logs listed: " << listing->logs.size();
      EXPECT_EQ(listing->logs.size(), kProjects);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(hook.thrown);
      EXPECT_STREQ(e.what(), "no memory for the listing");
    }
  }
}

// A walk cut short by a throw closes every folder it opened, the one being
// pushed as well: a server that walks again after each error must not run
// out of descriptors.
TEST_F(DiscoveryTest, AThrowWhileAFolderIsOpenedLeavesNoDescriptorOpen) {
  for (std::size_t p = 0; p < 16; ++p) write_file(projects_ / fmt::format("p{:02}", p) / "deep" / "a.jsonl", "");
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  struct ThrowsAtDepth final : FolderHook {
    void opened(const std::string& path, int) override {
      if (path.ends_with("/deep")) throw std::runtime_error("no memory for the listing");
    }
  };
  ThrowsAtDepth hook;
  const auto before = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    EXPECT_THROW((void)list_conversation_logs(config_, &hook), std::runtime_error);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(DiscoveryTest, MissingProjectsFolderIsEmpty) {
  EXPECT_TRUE(found().empty());
  EXPECT_FALSE(find_newest_conversation_file(config_));
  EXPECT_EQ(*find_session_file("s", config_), std::nullopt);
  write_file(projects_, "a file, not a folder");
  EXPECT_TRUE(found().empty());
}

TEST_F(DiscoveryTest, LinksAreFollowedButNeverInCircles) {
  write_file(projects_ / "p" / "a.jsonl", "");
  write_file(projects_ / "q" / "deep" / "b.jsonl", "");
  write_file(dir_ / "outside.jsonl", "");
  write_file(dir_ / "elsewhere" / "e.jsonl", "");
  fs::create_directory_symlink("..", projects_ / "p" / "up");                 // back to projects
  fs::create_directory_symlink(".", projects_ / "p" / "self");                // to itself
  fs::create_directory_symlink("../q/deep", projects_ / "p" / "sib");         // a folder inside, relative
  fs::create_directory_symlink(projects_ / "q" / "deep", projects_ / "abs");  // the same, absolute
  fs::create_directory_symlink(dir_ / "elsewhere", projects_ / "ext");        // a real folder outside
  fs::create_directory_symlink(projects_.string() + "-other", projects_ / "twin");  // outside, same prefix
  fs::create_directory_symlink(dir_ / "elsewhere", projects_ / "q" / "ext");  // outside, from deeper down
  fs::create_symlink(dir_ / "outside.jsonl", projects_ / "link.jsonl");       // file links lead anywhere
  fs::create_symlink(dir_ / "gone.jsonl", projects_ / "dead.jsonl");
  write_file(projects_.string() + "-other/o.jsonl", "");
  write_file(projects_ / "d.jsonl" / "in.jsonl", "");  // a folder with the extension
  ASSERT_EQ(::mkfifo((projects_ / "fifo.jsonl").c_str(), 0644), 0);
  // A project moved elsewhere and linked back is walked like any other.
  EXPECT_EQ(found(), (std::vector<std::string>{"abs/b.jsonl", "d.jsonl/in.jsonl", "ext/e.jsonl", "link.jsonl",
                                               "p/a.jsonl", "p/sib/b.jsonl", "q/deep/b.jsonl", "q/ext/e.jsonl",
                                               "twin/o.jsonl"}));
}

// A link to "/" used to take the walk through the whole file system (/proc,
// /sys) without end: links to the projects folder and to the folders above
// it are not followed, wherever they stand, and each is reported once at
// warning level. A link to a folder beside them is.
TEST_F(DiscoveryTest, LinksToTheFoldersAboveTheProjectsAreNotFollowed) {
  write_file(projects_ / "p" / "a.jsonl", "");
  write_file(dir_ / "moved" / "m.jsonl", "");
  fs::create_directory_symlink("/", projects_ / "root");
  fs::create_directory_symlink(dir_.path(), projects_ / "p" / "home");  // the home folder, say
  fs::create_directory_symlink("../../../../../../../../../../..", projects_ / "p" / "up-to-root");
  fs::create_directory_symlink("../..", projects_ / "p" / "up-to-data");
  fs::create_directory_symlink(projects_, projects_ / "p" / "projects");
  fs::create_directory_symlink(dir_ / "moved", projects_ / "moved");
  testing::LogCapture logs;
  EXPECT_EQ(found(), (std::vector<std::string>{"moved/m.jsonl", "p/a.jsonl"}));
  const auto warned = logs.at(sorbix::log::Level::Warn);
  EXPECT_EQ(warned.size(), 5u);
  for (const char* link : {"root", "p/home", "p/up-to-root", "p/up-to-data", "p/projects"}) {
    const std::string named = (projects_ / link).string() + ":";
    EXPECT_EQ(std::count_if(warned.begin(), warned.end(),
                            [&](const auto& e) { return e.message.find(named) != std::string::npos; }),
              1)
        << link;
  }
  logs.clear();
  auto listing = list_conversation_logs(config_);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->logs.size(), 2u);
  EXPECT_TRUE(listing->outcome.saw_link);
  EXPECT_TRUE(logs.at(sorbix::log::Level::Warn).empty());  // once per process
}

// The listing with metadata is the plain listing, each log with what stat()
// gives; the newest log follows the rule of find_newest_conversation_file.
TEST_F(DiscoveryTest, ListingWithMetadataAndNewestLog) {
  for (int p = 0; p < 30; ++p) write_file(projects_ / fmt::format("p{:02}", p) / "s.jsonl", std::string(p, 'x'));
  write_file(projects_ / "top.jsonl", "1234");
  auto listing = list_conversation_logs(config_);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->logs.size(), 31u);
  auto plain = discover_conversation_files(config_);
  for (std::size_t i = 0; i < listing->logs.size(); ++i) {
    const DiscoveredLog& log = listing->logs[i];
    EXPECT_EQ(log.path, (*plain)[i].native());
    struct stat info {};
    ASSERT_EQ(::stat(log.path.c_str(), &info), 0);
    EXPECT_EQ(log.stat_error, 0);
    EXPECT_EQ(log.size, static_cast<std::uint64_t>(info.st_size));
    EXPECT_EQ(log.modified.tv_sec, info.st_mtim.tv_sec);
    EXPECT_EQ(log.modified.tv_nsec, info.st_mtim.tv_nsec);
    EXPECT_EQ(log.links, 1u);
  }

  auto log = [](int error, std::int64_t sec, long nsec) {
    DiscoveredLog out;
    out.stat_error = error;
    out.modified = {sec, nsec};
    return out;
  };
  struct Case {
    std::vector<DiscoveredLog> logs;
    std::optional<std::size_t> newest;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{log(0, 5, 0)}, 0},
      {{log(0, 5, 0), log(0, 5, 1), log(0, 4, 999)}, 1},
      {{log(0, 5, 1), log(0, 5, 1)}, 1},              // a tie: the later one
      {{log(ENOENT, 0, 0), log(0, 1, 0)}, 1},         // a time replaces no time
      {{log(0, 1, 0), log(ENOENT, 9, 0)}, 0},         // no time never replaces a time
      {{log(ENOENT, 0, 0), log(EACCES, 0, 0)}, 1},    // without times, the last one
  };
  for (const Case& c : cases) EXPECT_EQ(newest_log(c.logs), c.newest);
}

TEST_F(DiscoveryTest, NewestFile) {
  write_file(projects_ / "a.jsonl", "");
  write_file(projects_ / "b" / "b.jsonl", "");
  write_file(projects_ / "c.jsonl", "");
  auto set_time = [&](const char* name, time_t sec) {
    const timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (projects_ / name).c_str(), t, 0), 0);
  };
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
  EXPECT_EQ(*find_session_file("s1", config_), projects_ / "q" / "s1.jsonl");  // exact wins, wherever it is
  EXPECT_EQ(*find_session_file("s10", config_), projects_ / "p" / "s10.jsonl");
  EXPECT_EQ(*find_session_file("s2", config_), std::nullopt);
  auto ambiguous = find_session_file("s", config_);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message(),
            fmt::format("session id 's' matches 2 files: {}, {}", (projects_ / "p" / "s10.jsonl").string(),
                        (projects_ / "q" / "s1.jsonl").string()));
  EXPECT_FALSE(find_session_file("", config_));  // the empty id is a prefix of every log
  fs::remove(projects_ / "p" / "s10.jsonl");
  EXPECT_EQ(*find_session_file("", config_), projects_ / "q" / "s1.jsonl");
}

TEST_F(DiscoveryTest, SessionFilePath) {
  EXPECT_EQ(session_file_path("/home/dev/web.app", "s1", config_), projects_ / "-home-dev-web-app" / "s1.jsonl");
  EXPECT_EQ(session_file_path("C:\\x", "s", config_), projects_ / "C:-x" / "s.jsonl");
  EXPECT_EQ(session_file_path("/p", "../../etc/passwd", config_), std::nullopt);
}

TEST(DisplayPath, ReplacesTheHomeFolder) {
  {
    ScopedEnv home("HOME", "/home/dev");
    EXPECT_EQ(display_path("unknown"), "unknown");
    EXPECT_EQ(display_path(""), "");
    EXPECT_EQ(display_path("/home/dev/p"), "~/p");
    EXPECT_EQ(display_path("/x/home/dev"), "/x~");
    EXPECT_EQ(display_path("/home/dev/a:/home/dev/b"), "~/a:~/b");
    EXPECT_EQ(display_path("/home/dev/\x1b[31mred"), "~/\uFFFD[31mred");
  }
  {
    ScopedEnv home("HOME", "/");
    EXPECT_EQ(display_path("/a/b"), "~a~b");
  }
}

// Unreadable folders: root reads every folder, so the walk runs in a child
// that gives up its privileges first. Each walk's report is a warning, also
// handed on for the front ends that show none; a folder is reported again
// only after a walk could list it.
TEST(ForkedDiscoveryUnreadable, ReportedOncePerProcessOneLinePerWalk) {
  TempDir dir;
  const fs::path projects = dir / "data" / "projects";
  for (const char* name : {"a/x.jsonl", "locked1/x.jsonl", "m/locked2/x.jsonl", "z/locked3/x.jsonl"}) {
    write_file(projects / name, "");
  }
  // Enough project folders that the walk is shared out between threads.
  for (int i = 0; i < 40; ++i) write_file(projects / fmt::format("f{:02}", i) / "x.jsonl", "");
  const fs::path other = dir / "other" / "projects";
  write_file(other / "only" / "x.jsonl", "");
  for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it) {
    fs::permissions(it->path(), fs::perms::all, fs::perm_options::add);
  }
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
  for (const char* name : {"locked1", "m/locked2", "z/locked3"}) fs::permissions(projects / name, fs::perms::none);
  fs::permissions(other / "only", fs::perms::none);
  // The child may open it for a while.
  ASSERT_EQ(::chown((projects / "locked1").c_str(), 65534, 65534), ::geteuid() == 0 ? 0 : -1);

  const testing::ChildRun run = testing::run_in_child([&](std::string& report) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 77;
    Config config;
    config.index.tovran_dir = dir / "data";
    {
      testing::LogCapture logs;
      std::size_t warnings = 0;
      const auto walk = [&] {
        auto found = discover_conversation_files(config);
        report += found ? std::to_string(found->size()) : "error";
        report += '\n';
        for (const auto& e : logs.events()) {
          report += e.target + "|" + e.message + "\n";
          warnings += e.level == sorbix::log::Level::Warn ? 1 : 0;
        }
        for (const std::string& text : take_walk_reports()) report += "handed on|" + text + "\n";
        report += "--\n";
        logs.clear();
      };
      walk();
      walk();
      config.index.tovran_dir = dir / "other";
      walk();
      config.index.tovran_dir = dir / "data";
      fs::permissions(projects / "locked1", fs::perms::owner_all);
      walk();
      fs::permissions(projects / "locked1", fs::perms::none);
      walk();
      report += fmt::format("{} warnings\n", warnings);
    }
    return 0;
  });
  ASSERT_TRUE(run.exited);
  if (run.exit_code == 77) GTEST_SKIP() << "cannot drop privileges";
  ASSERT_EQ(run.exit_code, 0);
  const std::string all =
      fmt::format("Skipped 3 unreadable paths under {} (first: {}: Permission denied (os error 13))", projects.string(),
                  (projects / "locked1").string());
  const std::string other_one = fmt::format("Skipped one unreadable path under {}: {}: Permission denied (os error 13)",
                                            other.string(), (other / "only").string());
  const std::string again = fmt::format("Skipped one unreadable path under {}: {}: Permission denied (os error 13)",
                                        projects.string(), (projects / "locked1").string());
  EXPECT_EQ(run.output, fmt::format("41\nthreadseek::shared::path_utils|{0}\nhanded on|{0}\n--\n"
                                    "41\n--\n"
                                    "0\nthreadseek::shared::path_utils|{1}\nhanded on|{1}\n--\n"
                                    "42\n--\n"
                                    "41\nthreadseek::shared::path_utils|{2}\nhanded on|{2}\n--\n"
                                    "3 warnings\n",
                                    all, other_one, again));
}

}  // namespace
}  // namespace threadseek

namespace threadseek {
namespace {

// The watched listing against a fresh walk (the model) after each change of a
// table: always the same logs with the same metadata; changes to logs in
// known folders are followed without a walk, the others with one.
class WatchedListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    projects_ = dir_ / "data" / "projects";
    config_.index.tovran_dir = dir_ / "data";
  }
  std::vector<DiscoveredLog> fresh() {
    auto listing = list_conversation_logs(config_);
    EXPECT_TRUE(listing);
    return listing ? listing->logs : std::vector<DiscoveredLog>{};
  }
  TempDir dir_;
  fs::path projects_;
  Config config_;
};

void append(const fs::path& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

TEST_F(WatchedListingTest, FollowsEveryChangeAsAFreshWalkSeesIt) {
  for (int p = 0; p < 20; ++p) write_file(projects_ / fmt::format("p{:02}", p) / "a.jsonl", "{}\n");
  write_file(projects_ / "p00" / "notes.txt", "");
  LogFolderWatch watch(config_);
  ASSERT_TRUE(watch.logs());
  ASSERT_TRUE(watch.watching());
  ASSERT_EQ(watch.walks(), 1u);

  struct Change {
    const char* what;
    std::function<void()> apply;
    bool walks;  // the watch walks the tree again for it
  };
  const std::vector<Change> changes = {
      {"nothing", [] {}, false},
      {"append", [&] { append(projects_ / "p01" / "a.jsonl", "{\"x\":1}\n"); }, false},
      {"touch",
       [&] {
         const timespec t[2] = {{1000, 5}, {1000, 5}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (projects_ / "p02" / "a.jsonl").c_str(), t, 0), 0);
       },
       false},
      {"truncate", [&] { fs::resize_file(projects_ / "p03" / "a.jsonl", 0); }, false},
      {"new log", [&] { write_file(projects_ / "p04" / "b.jsonl", "{}\n"); }, false},
      {"new log at the top", [&] { write_file(projects_ / "top.jsonl", "{}\n"); }, false},
      {"removed log", [&] { fs::remove(projects_ / "p05" / "a.jsonl"); }, false},
      {"renamed log", [&] { fs::rename(projects_ / "p06" / "a.jsonl", projects_ / "p06" / "c.jsonl"); }, false},
      {"moved between folders", [&] { fs::rename(projects_ / "p07" / "a.jsonl", projects_ / "p08" / "m.jsonl"); },
       false},
      {"text file renamed to a log", [&] { fs::rename(projects_ / "p00" / "notes.txt", projects_ / "p00" / "n.jsonl"); },
       false},
      {"replaced in one step",
       [&] {
         write_file(projects_ / "p09" / "tmp", "{}\n{}\n");
         fs::rename(projects_ / "p09" / "tmp", projects_ / "p09" / "a.jsonl");
       },
       false},
      {"unrelated file", [&] { write_file(projects_ / "p10" / "x.txt", "x"); }, false},
      {"many writes to one log",
       [&] {
         for (int i = 0; i < 50; ++i) append(projects_ / "p11" / "a.jsonl", "{}\n");
       },
       false},
      {"new folder", [&] { write_file(projects_ / "p12" / "sub" / "subagents" / "agent-1.jsonl", "{}\n"); }, true},
      {"log in the new folder", [&] { append(projects_ / "p12" / "sub" / "subagents" / "agent-1.jsonl", "{}\n"); },
       false},
      {"removed folder", [&] { fs::remove_all(projects_ / "p13"); }, true},
      {"renamed folder", [&] { fs::rename(projects_ / "p14", projects_ / "q14"); }, true},
      {"a link to a folder inside", [&] { fs::create_directory_symlink(projects_ / "p15", projects_ / "l15"); }, true},
      {"a change while links are there", [&] { append(projects_ / "p15" / "a.jsonl", "{}\n"); }, true},
      {"the link removed", [&] { fs::remove(projects_ / "l15"); }, true},
      {"a log linked twice", [&] { fs::create_hard_link(projects_ / "p16" / "a.jsonl", projects_ / "p17" / "h.jsonl"); },
       true},
      {"a change through the other name", [&] { append(projects_ / "p17" / "h.jsonl", "{}\n"); }, true},
      {"the second name removed", [&] { fs::remove(projects_ / "p17" / "h.jsonl"); }, true},
      {"projects folder replaced",
       [&] {
         fs::rename(projects_, dir_ / "data" / "old");
         fs::create_directories(projects_ / "r");
         write_file(projects_ / "r" / "z.jsonl", "{}\n");
       },
       true},
      {"a change in the new folder", [&] { append(projects_ / "r" / "z.jsonl", "{}\n"); }, false},
      {"projects folder gone", [&] { fs::remove_all(projects_); }, true},
      {"projects folder back", [&] { write_file(projects_ / "s" / "y.jsonl", "{}\n"); }, true},
      {"after it came back", [&] { write_file(projects_ / "s" / "w.jsonl", "{}\n"); }, false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const std::uint64_t walks = watch.walks();
    change.apply();
    auto logs = watch.logs();
    ASSERT_TRUE(logs);
    const std::vector<DiscoveredLog> watched(logs->begin(), logs->end());
    EXPECT_EQ(watched, fresh());
    EXPECT_EQ(watch.walks() != walks, change.walks);
    // Asked again with nothing changed: the same, without a walk when watching.
    const std::uint64_t generation = watch.generation();
    const std::uint64_t walks_after = watch.walks();
    const bool was_watching = watch.watching();
    auto again = watch.logs();
    ASSERT_TRUE(again);
    EXPECT_EQ(std::vector<DiscoveredLog>(again->begin(), again->end()), watched);
    if (was_watching) {
      EXPECT_EQ(watch.generation(), generation);
      EXPECT_EQ(watch.walks(), walks_after);
    }
  }
}

// A walk with a record of listed folders against a fresh walk without one
// (the model) after each change of a table: always the same logs with the
// same metadata. The folders are made to look old enough to be remembered
// (the record is told to trust every time before a minute from now); which
// folders the walk took from the record instead of listing them is checked
// too, so that a change it must see is not seen only because it listed all.
class ListedFoldersTest : public WatchedListingTest {
 protected:
  // Walks with the record, as a later process would (the record saved and
  // read back), and checks the listing against a fresh walk.
  std::size_t walk_with_record() {
    ListedFolders record = ListedFolders::load(record_file());
    record.trust_times_before(::time(nullptr) + 60);
    auto listing = list_conversation_logs(config_, nullptr, &record);
    EXPECT_TRUE(listing);
    if (!listing) return 0;
    EXPECT_EQ(listing->logs, fresh());
    EXPECT_TRUE(record.save_if_changed(record_file()));
    return listing->outcome.unlisted;
  }
  fs::path record_file() const { return dir_ / kListedFoldersFileName; }
  // Sets a folder's modification time back to what it was, as a tool that
  // restores times would: only its change time tells.
  void restore_time(const fs::path& folder, const struct stat& before) {
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
  }
  // Every folder below the projects folder gets a modification time long
  // past: a later change sets a time no record of them holds.
  void set_folder_times_back() {
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    for (const auto& entry : fs::recursive_directory_iterator(projects_)) {
      if (entry.is_directory()) {
        ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), times, 0), 0);
      }
    }
  }
  static struct stat stat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info;
  }
};

TEST_F(ListedFoldersTest, ListsWhatChangedAndTakesTheRestFromTheRecord) {
  for (int p = 0; p < 20; ++p) {
    write_file(projects_ / fmt::format("p{:02}", p) / "a.jsonl", "{}\n");
    write_file(projects_ / fmt::format("p{:02}", p) / "s" / "subagents" / "agent-1.jsonl", "{}\n");
  }
  write_file(projects_ / "p00" / "notes.txt", "");
  // 20 projects with 2 folders each below them.
  constexpr std::size_t kFolders = 60;
  EXPECT_EQ(walk_with_record(), 0u);  // no record yet
  EXPECT_EQ(walk_with_record(), kFolders);

  struct Change {
    const char* what;
    std::function<void()> apply;
    // Remembered folders the next walk cannot take from the record: changed
    // or gone.
    std::size_t relisted;
  };
  const std::vector<Change> changes = {
      {"nothing", [] {}, 0},
      {"append", [&] { append(projects_ / "p01" / "a.jsonl", "{\"x\":1}\n"); }, 0},
      {"touch a log",
       [&] {
         const timespec t[2] = {{1000, 5}, {1000, 5}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (projects_ / "p02" / "a.jsonl").c_str(), t, 0), 0);
       },
       0},
      {"truncate", [&] { fs::resize_file(projects_ / "p03" / "a.jsonl", 0); }, 0},
      {"new log", [&] { write_file(projects_ / "p04" / "b.jsonl", "{}\n"); }, 1},
      {"new log deep down", [&] { write_file(projects_ / "p04" / "s" / "subagents" / "agent-2.jsonl", "{}\n"); }, 1},
      {"new log, the folder's time set back",
       [&] {
         const struct stat before = stat_of(projects_ / "p05");
         write_file(projects_ / "p05" / "b.jsonl", "{}\n");
         restore_time(projects_ / "p05", before);
       },
       1},
      {"new log at the top", [&] { write_file(projects_ / "top.jsonl", "{}\n"); }, 0},  // the top is always listed
      {"removed log", [&] { fs::remove(projects_ / "p06" / "a.jsonl"); }, 1},
      {"removed log, the time set back",
       [&] {
         const struct stat before = stat_of(projects_ / "p06" / "s" / "subagents");
         fs::remove(projects_ / "p06" / "s" / "subagents" / "agent-1.jsonl");
         restore_time(projects_ / "p06" / "s" / "subagents", before);
       },
       1},
      {"renamed log", [&] { fs::rename(projects_ / "p07" / "a.jsonl", projects_ / "p07" / "c.jsonl"); }, 1},
      {"moved between folders", [&] { fs::rename(projects_ / "p07" / "c.jsonl", projects_ / "p08" / "m.jsonl"); }, 2},
      {"text file renamed to a log",
       [&] { fs::rename(projects_ / "p00" / "notes.txt", projects_ / "p00" / "n.jsonl"); }, 1},
      {"new subfolder in an unchanged-looking tree",
       [&] {
         const struct stat before = stat_of(projects_ / "p09" / "s");
         write_file(projects_ / "p09" / "s" / "t" / "x.jsonl", "{}\n");
         restore_time(projects_ / "p09" / "s", before);
       },
       1},
      {"removed folder", [&] { fs::remove_all(projects_ / "p10" / "s"); }, 3},
      {"renamed folder", [&] { fs::rename(projects_ / "p11" / "s", projects_ / "p11" / "r"); }, 3},
      {"folder replaced by another of the same name",
       [&] {
         fs::rename(projects_ / "p12" / "s", dir_ / "aside");
         write_file(projects_ / "p12" / "s" / "subagents" / "agent-1.jsonl", "{}\n");
         fs::remove_all(dir_ / "aside");
       },
       3},
      {"a link to a folder inside", [&] { fs::create_directory_symlink(projects_ / "p13", projects_ / "p14" / "l"); },
       1},
      // A folder with a link in it is listed by every walk, and the folder
      // the link leads to is walked from the link too.
      {"a change behind the link", [&] { write_file(projects_ / "p13" / "b.jsonl", "{}\n"); }, 1},
      // Not remembered while it held the link: listed again, and remembered.
      {"the link removed", [&] { fs::remove(projects_ / "p14" / "l"); }, 0},
      {"a pipe named like a log", [&] { ASSERT_EQ(::mkfifo((projects_ / "p15" / "f.jsonl").c_str(), 0644), 0); }, 1},
      {"the pipe removed", [&] { fs::remove(projects_ / "p15" / "f.jsonl"); }, 0},
      {"a folder named like a log",
       [&] { write_file(projects_ / "p16" / "d.jsonl" / "in.jsonl", "{}\n"); }, 1},
      {"a log linked twice", [&] { fs::create_hard_link(projects_ / "p17" / "a.jsonl", projects_ / "p18" / "h.jsonl"); },
       1},
      {"a change through the other name", [&] { append(projects_ / "p18" / "h.jsonl", "{}\n"); }, 0},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply();
    const std::size_t before = ListedFolders::load(record_file()).size();
    EXPECT_EQ(walk_with_record(), before - change.relisted);
    const std::size_t after = ListedFolders::load(record_file()).size();
    // Asked again with nothing changed: nothing listed, the record kept.
    const struct stat saved = stat_of(record_file());
    EXPECT_EQ(walk_with_record(), after);
    EXPECT_EQ(stat_of(record_file()).st_ino, saved.st_ino);
  }

  // The projects folder replaced: the record is for another folder.
  fs::rename(projects_, dir_ / "data" / "old");
  write_file(projects_ / "r" / "z.jsonl", "{}\n");
  EXPECT_EQ(walk_with_record(), 0u);
  EXPECT_EQ(walk_with_record(), 1u);
}

// A folder whose times are within 2 s of the walk is listed again by the
// next one: a change in the same tick of the clock would leave its times as
// they were. Setting its modification time far back does not make a new
// folder look old: its change time is set by that too.
TEST_F(ListedFoldersTest, FoldersChangedJustBeforeTheWalkAreNotRemembered) {
  write_file(projects_ / "new" / "a.jsonl", "{}\n");
  write_file(projects_ / "set-back" / "b.jsonl", "{}\n");
  const timespec ancient[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (projects_ / "set-back").c_str(), ancient, 0), 0);
  for (int walk = 0; walk < 2; ++walk) {
    ListedFolders record = ListedFolders::load(record_file());
    auto listing = list_conversation_logs(config_, nullptr, &record);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->logs, fresh());
    EXPECT_EQ(listing->outcome.unlisted, 0u);
    EXPECT_EQ(record.size(), 0u);
    ASSERT_TRUE(record.save_if_changed(record_file()));
  }
  // The same folders seen a minute later are remembered.
  ListedFolders later;
  later.trust_times_before(::time(nullptr) + 60);
  ASSERT_TRUE(list_conversation_logs(config_, nullptr, &later));
  EXPECT_EQ(later.size(), 2u);
  EXPECT_TRUE(later.changed());
}

// The record's text: what encode() writes decodes to the same record; a
// record cut short, changed, or of another version is refused whole, and a
// walk with a refused record lists every folder and finds every log.
TEST_F(ListedFoldersTest, DamagedRecordsAreRefusedAndEveryFolderListed) {
  for (int p = 0; p < 3; ++p) write_file(projects_ / fmt::format("p{}", p) / "s\nx" / "a.jsonl", "{}\n");
  write_file(projects_ / "p0" / "b.jsonl", "{}\n");
  EXPECT_EQ(walk_with_record(), 0u);
  auto text = read_whole_file(record_file());
  ASSERT_TRUE(text);
  auto decoded = ListedFolders::decode(*text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 6u);
  EXPECT_EQ(decoded->encode(), *text);
  EXPECT_EQ(walk_with_record(), 6u);

  std::vector<std::pair<std::string, std::string>> damaged;
  for (std::size_t cut : {std::size_t{0}, std::size_t{10}, text->size() / 2, text->size() - 1}) {
    damaged.emplace_back(fmt::format("cut at {}", cut), text->substr(0, cut));
  }
  for (std::size_t at : {std::size_t{40}, text->size() / 3, text->size() - 30}) {
    std::string flipped = *text;
    flipped[at] ^= 0x01;
    damaged.emplace_back(fmt::format("byte {} changed", at), flipped);
  }
  std::string other_version = *text;
  other_version.replace(other_version.find(" 1\n"), 3, " 2\n");
  damaged.emplace_back("another version", other_version);
  damaged.emplace_back("trailing bytes", *text + "x");
  // Well sealed, but naming what no walk could have listed.
  auto resealed = [&](std::string_view from, std::string_view to) {
    std::string body = text->substr(0, text->rfind("end "));
    const std::size_t at = body.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) body.replace(at, from.size(), to);
    return body + fmt::format("end {} {:016x}\n", decoded->size(), record_checksum(body));
  };
  EXPECT_TRUE(ListedFolders::decode(resealed("folder ", "folder ")));  // the resealing itself
  damaged.emplace_back("a folder above the projects folder", resealed(" 2:p1\n", " 2:..\n"));
  damaged.emplace_back("a folder named twice", resealed(" 2:p1\n", " 2:p0\n"));
  damaged.emplace_back("a log not named as one", resealed("f 7:b.jsonl\n", "f 7:b.jsonx\n"));
  damaged.emplace_back("a name with a slash", resealed("f 7:b.jsonl\n", "f 7:b/jsonl\n"));
  damaged.emplace_back("empty", "");
  for (const auto& [what, bytes] : damaged) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(ListedFolders::decode(bytes));
    write_file(record_file(), bytes);
    EXPECT_EQ(walk_with_record(), 0u);  // every folder listed, every log found
    auto rewritten = read_whole_file(record_file());
    ASSERT_TRUE(rewritten);
    EXPECT_TRUE(ListedFolders::decode(*rewritten));
    EXPECT_EQ(stat_of(record_file()).st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace threadseek
