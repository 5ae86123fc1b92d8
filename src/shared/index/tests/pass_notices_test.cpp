// The notices of the passes: a log left out is said once while it stays as
// it was, and many logs left out are named up to a bound, then counted.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <fcntl.h>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "pass_test_support.h"
#include "threadseek/base/paths.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/conversation_index.h"
#include "threadseek/index/index_update.h"
#include "threadseek/index/log_offsets.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/testing/log_capture.h"
#include "threadseek/testing/environment.h"

namespace threadseek {
namespace {
namespace fs = std::filesystem;
using namespace pass_tests;

// A log left out again by a later pass, unchanged, is not said again, and
// the logs left out are known as they were; a change makes it said again.
TEST(PassNotices, ALogLeftOutAgainUnchangedIsSaidOnce) {
  SampleHome home;
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  const fs::path bad = home.logs() / "-home-dev-p" / "bad-\xff.jsonl";
  testing::write_file(bad, user_line("s-bad", "u-bad", "odd name"));
  auto cache = CacheManager::load(home.cache());
  ASSERT_TRUE(cache);
  auto index = ConversationIndex::open(home.cache());
  ASSERT_TRUE(index);
  (void)take_pass_notices();
  const std::string notice = path_display(bad) + " is left out of the index: its path contains invalid UTF-8 characters";
  const std::vector<fs::path> discovered = {bad};
  ASSERT_TRUE(update_index(*cache, *index, discovered));
  ASSERT_TRUE(update_index(*cache, *index, discovered));
  EXPECT_EQ(take_pass_notices(), std::vector<std::string>{notice}) << "two passes, one notice";
  ASSERT_TRUE(update_index(*cache, *index, discovered));
  EXPECT_TRUE(take_pass_notices().empty()) << "said already";
  const DiscoveredLog now = stat_log(bad.native());
  const LeftOutLogs left_out = left_out_logs();
  ASSERT_TRUE(left_out.contains(bad.native()));
  struct stat info {};
  ASSERT_EQ(::stat(bad.c_str(), &info), 0);
  EXPECT_EQ(left_out.at(bad.native()),
            (LeftOutLog{.size = now.size, .modified_seconds = now.modified.tv_sec, .changed = info.st_ctim}));
  std::ofstream(bad, std::ios::app) << "{}\n";
  ASSERT_TRUE(update_index(*cache, *index, discovered));
  EXPECT_EQ(take_pass_notices(), std::vector<std::string>{notice}) << "changed: said again";
}

// Many logs left out, each in a folder of its own, give ten lines and a
// count, not a line each.
TEST(PassNotices, SkippedLogsAreNamedUpToTenThenCounted) {
  SampleHome home;
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  std::vector<fs::path> discovered;
  for (int i = 0; i < 12; ++i) {
    discovered.push_back(home.logs() / fmt::format("-home-dev-p{}", i) / fmt::format("bad-{}-\xff.jsonl", i));
    testing::write_file(discovered.back(), user_line("s-bad", "u-bad", "odd name"));
  }
  auto cache = CacheManager::load(home.cache());
  ASSERT_TRUE(cache);
  auto index = ConversationIndex::open(home.cache());
  ASSERT_TRUE(index);
  (void)take_pass_notices();
  ASSERT_TRUE(update_index(*cache, *index, discovered));
  const std::vector<std::string> notices = take_pass_notices();
  ASSERT_EQ(notices.size(), 11u);
  EXPECT_EQ(notices[0], path_display(discovered[0]) + " is left out of the index: its path contains invalid UTF-8 "
                                                     "characters");
  EXPECT_EQ(notices[10], "2 more logs are left out of the index");
}

// Logs indexed by a pass, one message each, then made folders of the same
// name: their reads fail as a log that cannot be read fails, whoever runs
// the test. The logs at `fresh` are folders that were never logs.
struct UnreadableLogs {
  // `folders` project folders, each with `indexed_each` such logs and
  // `fresh_each` such folders.
  UnreadableLogs(int folders, int indexed_each, int fresh_each) {
    for (int f = 0; f < folders; ++f) {
      const fs::path folder = home.logs() / fmt::format("-home-dev-p{:02}", f);
      for (int i = 0; i < indexed_each; ++i) indexed.push_back(folder / fmt::format("s-{}-{}.jsonl", f, i));
      for (int i = 0; i < fresh_each; ++i) fresh.push_back(folder / fmt::format("n-{}-{}.jsonl", f, i));
    }
    for (std::size_t i = 0; i < indexed.size(); ++i) {
      testing::write_file(indexed[i], user_line(fmt::format("s-{}", i), fmt::format("u-{}", i), "keptword"));
    }
    EXPECT_TRUE(ensure_index_at_startup(home.cache()));
    for (const fs::path& log : indexed) {
      fs::remove(log);
      fs::create_directories(log);
    }
    for (const fs::path& log : fresh) fs::create_directories(log);
    (void)take_pass_notices();
  }

  // The notices of an update over every one of them.
  std::vector<std::string> notices() {
    auto cache = CacheManager::load(home.cache());
    EXPECT_TRUE(cache);
    auto index = ConversationIndex::open(home.cache());
    EXPECT_TRUE(index);
    if (!cache || !index) return {};
    std::vector<fs::path> discovered = indexed;
    discovered.insert(discovered.end(), fresh.begin(), fresh.end());
    EXPECT_TRUE(update_index(*cache, *index, discovered));
    return take_pass_notices();
  }

  testing::TempHome home;
  std::vector<fs::path> indexed;
  std::vector<fs::path> fresh;
};

// The cause a failed read of a folder gives.
const std::string kIsAFolder = "Is a directory (os error 21)";

// A log that cannot be read is said as what becomes of it: an indexed one
// keeps its documents (and is said so), a new one is left out.
TEST(PassNotices, ALogThatCannotBeReadIsSaidAsWhatBecomesOfIt) {
  UnreadableLogs logs(1, 1, 0);
  logs.fresh.push_back(logs.home.logs() / "-home-dev-b" / "s-9.jsonl");  // in a folder of its own
  fs::create_directories(logs.fresh.back());
  const std::vector<std::string> notices = logs.notices();
  const auto noticed = [&](const std::string& text) {
    return std::count_if(notices.begin(), notices.end(), [&](const std::string& n) { return n.starts_with(text); });
  };
  EXPECT_EQ(notices.size(), 2u) << fmt::format("{}", fmt::join(notices, "\n"));
  EXPECT_EQ(noticed(logs.indexed[0].string() + " could not be read; the index keeps it as it was: "), 1);
  EXPECT_EQ(noticed(logs.fresh[0].string() + " could not be read and is left out of the index: "), 1);
  SearchOptions options;
  options.query = "keptword";
  options.limit = 10;
  EXPECT_FALSE(search_uuids(logs.home.cache(), std::span(&options, 1)).at(0).empty()) << "its documents stay";
}

// The logs of one folder that cannot be read are said in one line, which
// tells how many the index keeps and how many it leaves out; the logs past
// the lines that are named are counted by what becomes of them.
TEST(PassNotices, UnreadableLogsAreSaidOneLineAFolder) {
  const struct {
    const char* name;
    int folders;
    int indexed;  // in each folder
    int fresh;
    std::vector<std::string> expected;  // {folder} is the first folder
  } cases[] = {
      {"one folder", 1, 5, 7,
       {"12 logs in {folder} could not be read; the index keeps 5 as they were and leaves out the other 7: " +
        kIsAFolder}},
      {"one folder, all indexed", 1, 3, 0,
       {"3 logs in {folder} could not be read; the index keeps them as they were: " + kIsAFolder}},
      {"one folder, none indexed", 1, 0, 2,
       {"2 logs in {folder} could not be read and are left out of the index: " + kIsAFolder}},
      {"thirteen folders of one indexed log", 13, 1, 0,
       {"{log} could not be read; the index keeps it as it was: " + kIsAFolder, "", "", "", "", "", "", "", "", "",
        "3 more logs could not be indexed; the index keeps them as they were"}},
      {"twelve folders of one new log", 12, 0, 1,
       {"{log} could not be read and is left out of the index: " + kIsAFolder, "", "", "", "", "", "", "", "", "",
        "2 more logs are left out of the index"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnreadableLogs logs(c.folders, c.indexed, c.fresh);
    const fs::path first_log = !logs.indexed.empty() ? logs.indexed[0] : logs.fresh[0];
    const std::vector<std::string> notices = logs.notices();
    ASSERT_EQ(notices.size(), c.expected.size()) << fmt::format("{}", fmt::join(notices, "\n"));
    for (std::size_t i = 0; i < notices.size(); ++i) {
      if (c.expected[i].empty()) continue;  // another folder's line
      std::string expected = c.expected[i];
      if (const auto at = expected.find("{folder}"); at != std::string::npos) {
        expected.replace(at, 8, first_log.parent_path().string());
      }
      if (const auto at = expected.find("{log}"); at != std::string::npos) expected.replace(at, 5, first_log.string());
      EXPECT_EQ(notices[i], expected) << i;
    }
  }
}

// A log dated ahead of the clock that holds no message is read once: it is
// neither counted stale by later counts nor read by later passes.
TEST(PassNotices, AnEmptyLogDatedAheadOfTheClockIsNotStale) {
  testing::TempHome home;
  const fs::path log = home.logs() / "-home-dev-p" / "s-empty.jsonl";
  testing::write_file(log, "");
  const std::int64_t ahead = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() +
                             3600;
  const struct timespec times[2] = {{ahead, 0}, {ahead, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  for (int pass = 0; pass < 2; ++pass) {
    auto cache = CacheManager::load(home.cache());
    ASSERT_TRUE(cache);
    const std::optional<LogOffsets> record = LogOffsets::load(home.cache() / kLogOffsetsFileName);
    const std::vector<DiscoveredLog> listed = {stat_log(log.native())};
    EXPECT_EQ(count_stale_logs(CachedFileIndex(cache->metadata()), listed,
                               StaleCountOptions{.skip = std::nullopt,
                                                 .logged = nullptr,
                                                 .left_out = nullptr,
                                                 .recheck_changed = false,
                                                 .offsets = record ? &*record : nullptr,
                                                 .proven_by_bytes = nullptr}),
              (StaleCounts{0, 0}))
        << pass;
    testing::LogCapture logs;
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    EXPECT_FALSE(logged(logs, "Processing: " + log.string())) << pass;
  }
}

}  // namespace
}  // namespace threadseek
