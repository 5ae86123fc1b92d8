// The notices of the passes: a log left out is said once while it stays as
// it was, and many logs left out are named up to a bound, then counted.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "pass_test_support.h"
#include "threadseek/base/paths.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/conversation_index.h"
#include "threadseek/index/index_update.h"
#include "threadseek/logs/discovery.h"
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

// Many logs left out give ten lines and a count, not a line each.
TEST(PassNotices, SkippedLogsAreNamedUpToTenThenCounted) {
  SampleHome home;
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  std::vector<fs::path> discovered;
  for (int i = 0; i < 12; ++i) {
    discovered.push_back(home.logs() / "-home-dev-p" / fmt::format("bad-{}-\xff.jsonl", i));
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

}  // namespace
}  // namespace threadseek
