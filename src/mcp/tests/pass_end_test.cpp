// How each front end ends a pass over a grown log, with the save of the
// cache of indexed files failing or not: the command line's start-up pass,
// a search's start-up pass that ends in the background, the server's
// start-up pass and its reindex. The cache is saved before the index is
// marked complete and before the record of offsets, which names the cache's
// entries, is written: a save that fails leaves the cache file, the mark of
// an unfinished index and the record as they were, and the failure is the
// pass's.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "sorbix/index/index.h"
#include "support.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/index_update.h"
#include "threadseek/index/log_offsets.h"
#include "threadseek/mcp/conversations.h"
#include "threadseek/testing/log_capture.h"

namespace threadseek::mcp {
namespace {

namespace fs = std::filesystem;

std::string user_line(int n) {
  return fmt::format(R"({{"type":"user","sessionId":"s1","uuid":"u-{}","timestamp":"2026-11-20T15:10:00Z",)"
                     R"("cwd":"/home/u/proj","message":{{"role":"user","content":"zebracorn {}"}}}})"
                     "\n",
                     n, n);
}

// The bytes of `file`; none when it is missing.
std::optional<std::string> contents(const fs::path& file) {
  if (!fs::exists(file)) return std::nullopt;
  return threadseek::testing::read_file(file);
}

std::uint64_t committed_opstamp(const fs::path& cache) {
  auto index = sorbix::index::Index::open_in_dir(cache);
  EXPECT_TRUE(index);
  if (!index) return 0;
  auto metas = index->load_metas();
  EXPECT_TRUE(metas);
  return metas ? metas->opstamp : 0;
}

bool logged(const threadseek::testing::LogCapture& logs, std::string_view text) {
  for (const auto& event : logs.events()) {
    if (event.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// A front end, and its pass over `cache`: `arm` grows the log and puts the
// faults in place once the front end holds what it holds before its pass
// (the server: its searcher and watch); the pass's outcome is as the front
// end tells it, false when it failed.
struct FrontEnd {
  const char* name;
  std::function<bool(const fs::path& cache, const std::function<void()>& arm)> pass;
  // Whether the index is marked unfinished before the pass (left so by a
  // pass that was stopped): a search then ends its pass in the foreground,
  // so that row leaves it unmarked.
  bool marked;
};

TEST(PassEnd, TheCacheIsSavedBeforeTheIndexIsMarkedCompleteOrItsOffsetsRecorded) {
  const FrontEnd front_ends[] = {
      {"the command line's start-up pass",
       [](const fs::path& cache, const std::function<void()>& arm) {
         arm();
         return ensure_index_at_startup(cache).has_value();
       },
       true},
      {"a search's start-up pass, ended in the background",
       [](const fs::path& cache, const std::function<void()>& arm) {
         arm();
         StartupHandOver hand_over;
         if (!ensure_index_at_startup(cache, StartupOptions{.end_in_background = true}, hand_over)) return false;
         EXPECT_TRUE(hand_over.end);
         if (!hand_over.end) return false;
         const bool saved = hand_over.end->saved().has_value();
         hand_over.end->finish();
         return saved;
       },
       false},
      {"the server's start-up pass",
       [](const fs::path& cache, const std::function<void()>& arm) {
         arm();
         threadseek::testing::LogCapture logs;
         auto conversations = open_conversations(cache);
         EXPECT_TRUE(conversations) << conversations.error().chain_text();
         // The server answers from the index as it was, and says why.
         return conversations && !logged(logs, "The index could not be updated");
       },
       true},
      {"the server's reindex",
       [](const fs::path& cache, const std::function<void()>& arm) {
         auto conversations = open_conversations(cache);
         EXPECT_TRUE(conversations) << conversations.error().chain_text();
         if (!conversations) return false;
         arm();
         return (*conversations)->reindex(false).has_value();
       },
       true},
  };
  for (const auto& front_end : front_ends) {
    for (const bool save_fails : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, the save {}", front_end.name, save_fails ? "fails" : "succeeds"));
      testing::TempHome home;
      const fs::path projects = home.path() / ".tovran" / "projects" / "-home-u-proj";
      fs::create_directories(projects);
      const fs::path log = projects / "s1.jsonl";
      { std::ofstream(log) << user_line(1) << user_line(2); }
      const auto written = fs::last_write_time(log) - std::chrono::minutes(5);
      fs::last_write_time(log, written);
      const fs::path cache = home.cache();
      ASSERT_TRUE(ensure_index_at_startup(cache));
      const fs::path cache_file = cache / CacheManager::kFileName;
      const fs::path offsets_file = cache / kLogOffsetsFileName;
      const fs::path marker = cache / kIndexBuildingMarkerName;
      ASSERT_TRUE(fs::exists(offsets_file));
      const std::optional<std::string> cache_before = contents(cache_file);
      const std::optional<std::string> offsets_before = contents(offsets_file);

      // The cache's temporary file cannot be made: its save fails.
      const fs::path blocker = cache / fmt::format("{}.{}.tmp", CacheManager::kFileName, ::getpid());
      const bool passed = front_end.pass(cache, [&] {
        { std::ofstream(log, std::ios::app) << user_line(3); }
        fs::last_write_time(log, written + std::chrono::minutes(1));
        if (front_end.marked) std::ofstream(marker).flush();
        if (save_fails) fs::create_directory(blocker);
      });
      EXPECT_EQ(passed, !save_fails);
      EXPECT_EQ(fs::exists(marker), front_end.marked && save_fails);
      if (save_fails) {
        EXPECT_EQ(contents(cache_file), cache_before);
        // No record names the entries the cache file lacks.
        EXPECT_EQ(contents(offsets_file), offsets_before);
        fs::remove(blocker);
        continue;
      }
      auto saved = CacheManager::load(cache);
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->metadata().indexed_files.at(log.native()).size, fs::file_size(log));
      // The record goes with the commit the cache names.
      const std::optional<LogOffsets> record = LogOffsets::load(offsets_file);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->opstamp, committed_opstamp(cache));
    }
  }
}

}  // namespace
}  // namespace threadseek::mcp
