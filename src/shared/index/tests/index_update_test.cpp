// The incremental update: logs gone, emptied, unreadable or untimed, cached
// logs found in any listing order, logs of the second of their indexing
// proven by their bytes, and grown logs read by their new lines alone.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/core.h>
#include <xxhash.h>
#include <span>
#include <string>
#include <vector>

#include "sorbix/index/index.h"
#include "sorbix/indexer/index_writer.h"
#include "sorbix/reader/index_reader.h"
#include "threadseek/testing/temp_dir.h"
#include "threadseek/testing/environment.h"
#include "threadseek/testing/log_capture.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/record_file.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/index/filtered_search.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/index_update.h"
#include "threadseek/index/lock.h"
#include "threadseek/index/log_offsets.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/listed_folders.h"
#include "threadseek/logs/log_bytes.h"
#include "log_preparation.h"
#include "pass_test_support.h"

namespace threadseek {
namespace {
using namespace pass_tests;
namespace fs = std::filesystem;

TEST(ConversationIndex, CreateRefusesAnExistingIndexAndOpenNeedsEveryField) {
  SampleHome home;
  ASSERT_TRUE(ConversationIndex::create(home.cache()));
  auto again = ConversationIndex::create(home.cache());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Index already exists");
  EXPECT_EQ(*ConversationIndex::validate_schema(home.cache()), true);
  auto missing = ConversationIndex::validate_schema(home.cache() / "nope");
  EXPECT_FALSE(missing);
}

std::size_t segment_count(const fs::path& cache) {
  auto index = sorbix::index::Index::open_in_dir(cache);
  EXPECT_TRUE(index.has_value());
  auto metas = index->searchable_segment_metas();
  EXPECT_TRUE(metas.has_value());
  return metas->size();
}

// A few changed logs (a session grown by a line) are one segment on one
// worker, however many workers a rebuild of this machine would get.
TEST(IncrementalUpdate, SmallUpdateIsOneSegment) {
  SampleHome home;
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  const std::size_t before = segment_count(home.cache());
  testing::ScopedEnv workers("THREADSEEK_INDEX_WORKERS", "8");
  auto index = ConversationIndex::open(home.cache());
  ASSERT_TRUE(index);
  constexpr int kLogs = 4, kMessages = 5;
  index->expect_log_bytes(kLogs * kMessages * 12'000);
  for (int log = 0; log < kLogs; ++log) {
    std::vector<ConversationMessage> messages(kMessages);
    for (int m = 0; m < kMessages; ++m) {
      messages[m].uuid = fmt::format("small-update-{}-{}", log, m);
      messages[m].session_id = fmt::format("small-update-{}", log);
      messages[m].content = std::string(10'000, 'a' + m);
    }
    ASSERT_TRUE(index->build_message_documents(std::move(messages), fmt::format("/logs/{}.jsonl", log)));
  }
  ASSERT_TRUE(index->commit());
  EXPECT_EQ(segment_count(home.cache()), before + 1);
  EXPECT_EQ(live_documents(home.cache()), 17u + kLogs * kMessages);
}

// A new index's queue is cut into runs of at least run_log_bytes each, the
// last taking what is left. The runs must come out as a whole number of
// rounds of the workers (none idle at the end while another indexes a last
// run), at least two rounds, and each small enough to fill one segment of a
// worker's budget (about 1.4 times its log bytes) without spilling into a
// second one. A pass of unknown size gets the largest run.
TEST(NewIndexRuns, WholeRoundsOfRunsThatEachFillOneSegment) {
  struct Case {
    const char* workers;
    std::uint64_t log_bytes;
  };
  constexpr std::uint64_t kMiB = 1 << 20;
  const Case cases[] = {{"8", 500 * kMiB}, {"8", 9 * kMiB},    {"8", 40 * kMiB}, {"8", 5000 * kMiB},
                        {"3", 500 * kMiB}, {"1", 500 * kMiB},  {"1", 2000 * kMiB}, {"6", 123'456'789}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} workers, {} bytes of logs", c.workers, c.log_bytes));
    SampleHome home;
    testing::ScopedEnv workers("THREADSEEK_INDEX_WORKERS", c.workers);
    auto index = ConversationIndex::create(home.cache() / "new");
    ASSERT_TRUE(index);
    const std::uint64_t num_workers = std::stoull(c.workers);
    const std::uint64_t budget =
        conversation_writer_split(num_workers, std::uint64_t{Config::get().index.writer_heap_mb} << 20)
            .budget_per_thread;
    auto unknown = index->run_log_bytes();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, budget / 5 * 3);

    index->expect_log_bytes(c.log_bytes);
    auto target = index->run_log_bytes();
    ASSERT_TRUE(target);
    const std::uint64_t runs = (c.log_bytes + *target - 1) / *target;
    EXPECT_EQ(runs % num_workers, 0u) << runs << " runs of " << *target;
    EXPECT_GE(runs, num_workers == 1 ? 1 : 2 * num_workers);
    EXPECT_LE(*target * 7 / 5, budget - sorbix::indexer::kMarginInBytes);
  }
}

TEST(IncrementalUpdate, VanishedEmptyUnreadableAndUntimedFiles) {
  SampleHome home;
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  const fs::path dir = home.logs() / "-home-dev-p";
  fs::create_directories(dir);
  const fs::path emptied = home.logs() / "-home-dev-shop-api" / "8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41.jsonl";
  const fs::path vanished = home.logs() / "-home-dev-shop-api" / "5f1c2a9e-3b7d-4c21-9e0a-7d2b1c4e8f30.jsonl";
  const fs::path unreadable = dir / "not-a-file.jsonl";
  const fs::path old = dir / "old.jsonl";
  const fs::path fresh = dir / "fresh.jsonl";
  const fs::path bad_name = dir / "bad-\xff.jsonl";
  fs::create_directories(unreadable);  // a folder: it cannot be read as a log
  testing::write_file(old, user_line("s-old", "u-old", "from long ago"));
  {
    // June 1969: before the times the cache can hold.
    const struct timespec times[2] = {{-18'000'000, 0}, {-18'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  }
  testing::write_file(fresh, user_line("s-new", "u-new", "brand new words"));
  testing::write_file(bad_name, user_line("s-bad", "u-bad", "odd name"));
  testing::write_file(emptied, "not json at all\n");
  fs::last_write_time(emptied, fs::last_write_time(emptied) + std::chrono::seconds(5));

  auto cache = CacheManager::load(home.cache());
  ASSERT_TRUE(cache);
  auto index = ConversationIndex::open(home.cache());
  ASSERT_TRUE(index);
  std::vector<fs::path> discovered = {vanished, emptied, unreadable, old, fresh, bad_name};
  fs::remove(vanished);  // gone between discovery and the update
  (void)take_pass_notices();
  testing::LogCapture logs;
  ASSERT_TRUE(update_index(*cache, *index, discovered));
  // Each log left out is also a notice, for those who see no warnings.
  const std::vector<std::string> notices = take_pass_notices();
  const auto noticed = [&](const std::string& text) {
    return std::count_if(notices.begin(), notices.end(), [&](const std::string& n) { return n.starts_with(text); });
  };
  EXPECT_EQ(notices.size(), 3u);
  EXPECT_EQ(noticed(unreadable.string() + " could not be read and is left out of the index: "), 1);
  EXPECT_EQ(noticed(old.string() + " is left out of the index: "), 1);
  EXPECT_EQ(noticed(path_display(bad_name) + " is left out of the index: its path contains invalid UTF-8 characters"), 1);
  EXPECT_TRUE(take_pass_notices().empty()) << "said once";

  const auto& files = cache->metadata().indexed_files;
  EXPECT_FALSE(files.contains(vanished));
  EXPECT_TRUE(logged(logs, "Removed deleted file from cache: " + vanished.string()));
  ASSERT_TRUE(files.contains(emptied));
  EXPECT_EQ(files.at(emptied).entry_count, 0u);  // no message now; its old documents stay
  EXPECT_FALSE(files.contains(unreadable));
  EXPECT_TRUE(logged(logs, "Failed to parse " + unreadable.string()));
  EXPECT_FALSE(files.contains(old));
  EXPECT_TRUE(logged(logs, "Skipping " + old.string()));
  EXPECT_FALSE(files.contains(bad_name));
  EXPECT_TRUE(logged(logs, "path contains invalid UTF-8 characters"));
  ASSERT_TRUE(files.contains(fresh));
  EXPECT_EQ(files.at(fresh).entry_count, 1u);
  EXPECT_EQ(cache->metadata().session_counts.at("s-new"), 1u);
  EXPECT_TRUE(logged(logs, "Incremental indexing complete: 2 files processed, 1 entries added"));
  index = std::unexpected(Error("closed"));  // drop the writer before reading
  // 17 sample documents, 6 of the vanished log still indexed, 4 of the emptied
  // one kept, one new: the documents of a log that yields nothing stay.
  EXPECT_EQ(live_documents(home.cache()), 18u);
}

// The update finds each listed log's cache entry whatever the order and
// spelling of the listing: walk order (the cache's own), reversed, with
// doubled separators, with a log gone from the middle, with a changed log
// behind unchanged ones. A listed log whose metadata cannot be read loses
// its entry only when it is gone: one that cannot be examined (its folder
// not searchable for a while; the listing's stat error stands in for it, as
// root searches any folder) keeps it, and is not indexed again in full once
// it can be examined.
TEST(IncrementalUpdate, CachedLogsAreFoundInAnyListingOrder) {
  struct Case {
    const char* name;
    bool reverse = false;
    bool doubled_separators = false;
    int vanish = -1;  // position in walk order of a log removed before the update
    int grow = -1;    // position in walk order of a log that grew
    int stat_error = 0;  // the listing's error of reading the first log's metadata
  };
  const Case cases[] = {
      {.name = "walk order"},
      {.name = "reversed", .reverse = true},
      {.name = "doubled separators", .doubled_separators = true},
      {.name = "a log gone from the middle", .vanish = 1},
      {.name = "the last log grown", .grow = 3},
      {.name = "reversed, a log gone and one grown", .reverse = true, .vanish = 2, .grow = 0},
      {.name = "a log that cannot be examined", .stat_error = EACCES},
      {.name = "a log behind a link loop", .stat_error = ELOOP},
      {.name = "a log that is gone by the listing", .stat_error = ENOENT},
      {.name = "a log whose folder is now a file", .stat_error = ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleHome home;
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    auto walked = discover_conversation_files();
    ASSERT_TRUE(walked);
    std::vector<fs::path> discovered = *walked;
    ASSERT_EQ(discovered.size(), 4u);
    if (c.vanish >= 0) fs::remove(discovered[c.vanish]);
    if (c.grow >= 0) {
      const fs::path grown = discovered[c.grow];
      std::ofstream(grown, std::ios::app) << "{}\n";
      fs::last_write_time(grown, fs::last_write_time(grown) + std::chrono::seconds(5));
    }
    if (c.doubled_separators) {
      for (fs::path& path : discovered) {
        const std::string text = path.string();
        const std::size_t slash = text.rfind('/');
        path = text.substr(0, slash) + "//" + text.substr(slash + 1);
      }
    }
    if (c.reverse) std::reverse(discovered.begin(), discovered.end());

    auto cache = CacheManager::load(home.cache());
    ASSERT_TRUE(cache);
    auto index = ConversationIndex::open(home.cache());
    ASSERT_TRUE(index);
    testing::LogCapture logs;
    if (c.stat_error == 0) {
      ASSERT_TRUE(update_index(*cache, *index, discovered));
    } else {
      std::vector<DiscoveredLog> listed;
      for (const fs::path& path : discovered) listed.push_back(stat_log(path.native()));
      listed[0].stat_error = c.stat_error;
      ASSERT_TRUE(update_index(*cache, *index, listed));
    }
    const bool unexamined = c.stat_error != 0 && c.stat_error != ENOENT && c.stat_error != ENOTDIR;
    const bool gone = c.vanish >= 0 || (c.stat_error != 0 && !unexamined);
    const std::size_t processed = static_cast<std::size_t>(
        std::ranges::count_if(logs.events(), [](const auto& e) { return e.message.starts_with("Processing: "); }));
    EXPECT_EQ(processed, c.grow >= 0 ? 1u : 0u);
    EXPECT_EQ(cache->metadata().indexed_files.size(), gone ? 3u : 4u);
    EXPECT_EQ(logged(logs, "Removed deleted file from cache: "), gone);
    EXPECT_EQ(logged(logs, "Skipping " + discovered[0].string() + ": "), unexamined);
  }
}

// A log written again to the same size within the second in which it was
// indexed keeps its size and whole-second time: the pass must not take it as
// unchanged, or its new words are never indexed. The cache is set as a pass
// that read the log at that moment would have left it.
TEST(IncrementalUpdate, ALogRewrittenWithinTheSecondOfItsIndexingIsIndexedAgain) {
  const struct {
    const char* name;
    std::int64_t indexed_after_ms;  // the entry's indexed_at, from the start of the log's second
    bool indexed_again;
  } cases[] = {
      {"indexed within the log's second", 500, true},
      {"indexed at the start of the log's second", 0, true},
      {"the log's time after its indexing", -90'000, true},
      {"indexed in the next second", 1000, false},
  };
  const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count() -
                              3600;
  for (const auto& c : cases) {
    testing::TempHome home;
    const fs::path log = home.logs() / "-home-dev-p" / "s-1.jsonl";
    const auto write = [&](std::string_view word) {
      testing::write_file(log, user_line("s-1", "u-1", word));
      const struct timespec times[2] = {{second, 250'000'000}, {second, 250'000'000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
    };
    write("alphaword");
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    {
      auto cache = CacheManager::load(home.cache());
      ASSERT_TRUE(cache);
      FileMetadata& entry = cache->metadata().indexed_files.at(log.native());
      ASSERT_EQ(entry.modified.into_timestamp_secs(), second);
      entry.indexed_at = *sorbix::DateTime::from_timestamp_millis(second * 1000 + c.indexed_after_ms);
      ASSERT_TRUE(cache->save());
    }
    write("bravoword");
    {
      testing::LogCapture logs;
      ASSERT_TRUE(ensure_index_at_startup(home.cache()));
      EXPECT_EQ(logged(logs, "Processing: " + log.string()), c.indexed_again) << c.name;
    }
    SearchOptions options;
    options.query = "bravoword";
    options.limit = 10;
    EXPECT_EQ(!search_uuids(home.cache(), std::span(&options, 1)).at(0).empty(), c.indexed_again) << c.name;
    // Indexed now, an hour after the log's second: trusted from here on.
    testing::LogCapture logs;
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    EXPECT_TRUE(logged(logs, "No files needed indexing")) << c.name;
  }
}

// The clock's second `offset` seconds from now.
std::int64_t second_from_now(std::int64_t offset) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         offset;
}

// Writes `log` with two messages of session s-1, the first holding `word`,
// dated a quarter into `second`.
void write_two_messages(const fs::path& log, std::string_view word, std::int64_t second) {
  testing::write_file(log, user_line("s-1", "u-1", word) + user_line("s-1", "u-2", "second message"));
  const struct timespec times[2] = {{second, 250'000'000}, {second, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
}

// A home whose one log, of session s-1, is written by `write` with two
// messages dated within `second`.
struct TwoMessageLog {
  explicit TwoMessageLog(std::int64_t second_) : second(second_) {}
  void write(std::string_view word) const { write_two_messages(log, word, second); }

  const std::int64_t second;
  testing::TempHome home;
  const fs::path log = home.logs() / "-home-dev-p" / "s-1.jsonl";
};

// Dates the log's cache entry half a second into `second`, as a pass run in
// the second the log was written would have.
void date_indexing_within(const testing::TempHome& home, const fs::path& log, std::int64_t second) {
  auto cache = CacheManager::load(home.cache());
  ASSERT_TRUE(cache);
  cache->metadata().indexed_files.at(log.native()).indexed_at =
      *sorbix::DateTime::from_timestamp_millis(second * 1000 + 500);
  ASSERT_TRUE(cache->save());
}

// A log whose time is that of the second it was indexed in, and whose bytes
// are still the ones indexed, is read and found unchanged: its documents
// stay (no deletes), its entry is dated anew, and the next pass trusts it.
// The same log with one byte changed (same size) is indexed again whole.
TEST(IncrementalUpdate, ALogOfItsIndexingSecondIsCheckedByItsBytesNotParsedAgain) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "one byte changed" : "bytes as indexed");
    const TwoMessageLog sample(second_from_now(-3600));
    const auto& [second, home, log] = sample;
    const auto write = [&](std::string_view word) { sample.write(word); };
    write("alphaword");
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    write(changed ? "bravoword" : "alphaword");
    ASSERT_NO_FATAL_FAILURE(date_indexing_within(home, log, second));
    const auto meta_text = [&] { return file_text(home.cache() / "meta.json"); };
    const std::string meta_before = meta_text();
    const auto meta_inode = [&] {
      struct stat info {};
      EXPECT_EQ(::stat((home.cache() / "meta.json").c_str(), &info), 0);
      return info.st_ino;
    };
    const ino_t meta_inode_before = meta_inode();
    {
      testing::LogCapture logs;
      ASSERT_TRUE(ensure_index_at_startup(home.cache()));
      EXPECT_TRUE(logged(logs, "Processing: " + log.string()));
    }
    // Read again whole, the log's documents would go to a new segment.
    const auto segments = [](const std::string& text) {
      std::vector<std::string> ids;
      for (std::size_t at = text.find("\"segment_id\""); at != std::string::npos;
           at = text.find("\"segment_id\"", at + 1)) {
        ids.push_back(text.substr(at, 60));
      }
      return ids;
    };
    const std::string meta = meta_text();
    EXPECT_EQ(segments(meta) != segments(meta_before), changed) << meta;
    // Bytes proven unchanged change no document: nothing is committed, and
    // the record of offsets still goes with the commit in place.
    EXPECT_EQ(meta_inode() == meta_inode_before, !changed) << "meta.json replaced";
    const auto record = LogOffsets::load(home.cache() / kLogOffsetsFileName);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->logs.contains(log.native()));
    EXPECT_NE(meta.find(fmt::format("\"opstamp\": {}", record->opstamp)), std::string::npos) << meta;
    SearchOptions options;
    options.query = changed ? "bravoword" : "alphaword";
    options.limit = 10;
    // The hit and its window of two.
    EXPECT_EQ(search_uuids(home.cache(), std::span(&options, 1)).at(0).size(), 3u);
    auto cache = CacheManager::load(home.cache());
    ASSERT_TRUE(cache);
    EXPECT_GT(cache->metadata().indexed_files.at(log.native()).indexed_at.into_timestamp_secs(), second);
    testing::LogCapture logs;
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    EXPECT_TRUE(logged(logs, "No files needed indexing"));
  }
}

// The staleness count of `logs` against the cache and the record of offsets
// of `cache`, as the MCP server makes it.
StaleCounts stale_counts(const fs::path& cache, const std::vector<fs::path>& logs) {
  auto loaded = CacheManager::load(cache);
  EXPECT_TRUE(loaded);
  if (!loaded) return {};
  const std::optional<LogOffsets> record = LogOffsets::load(cache / kLogOffsetsFileName);
  std::vector<DiscoveredLog> listed;
  for (const fs::path& log : logs) listed.push_back(stat_log(log.native()));
  return count_stale_logs(CachedFileIndex(loaded->metadata()), listed,
                          StaleCountOptions{.skip = std::nullopt,
                                            .logged = nullptr,
                                            .left_out = nullptr,
                                            .recheck_changed = false,
                                            .offsets = record ? &*record : nullptr,
                                            .proven_by_bytes = nullptr});
}

// A log changed and indexed within one second keeps a size and a time that
// prove nothing (the time is not older than the second of its indexing):
// its bytes, checked against the record, do. Counted right after, it is not
// stale; rewritten to the same size in that second, it is.
TEST(IncrementalUpdate, ALogCheckedByItsBytesIsNotStale) {
  const TwoMessageLog sample(second_from_now(-3600));
  const auto& [second, home, log] = sample;
  const auto write = [&](std::string_view word) { sample.write(word); };
  write("alphaword");
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  // Indexed within the log's second, as a reindex right after the change.
  ASSERT_NO_FATAL_FAILURE(date_indexing_within(home, log, second));
  EXPECT_EQ(stale_counts(home.cache(), {log}), (StaleCounts{0, 0}));
  EXPECT_EQ(stale_counts(home.cache(), {log}), (StaleCounts{0, 0}));
  write("bravoword");
  EXPECT_EQ(stale_counts(home.cache(), {log}), (StaleCounts{1, 0}));
  // Without a record the time decides, as it must.
  fs::remove(home.cache() / kLogOffsetsFileName);
  write("alphaword");
  EXPECT_EQ(stale_counts(home.cache(), {log}), (StaleCounts{1, 0}));
}

// Counts the opens of the files it watches, as inotify reports them: a pass
// that reads a log or proves it by its bytes opens it; one that trusts its
// metadata only stats it.
class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { EXPECT_GE(fd_, 0); }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  void add(const fs::path& file) { EXPECT_GE(::inotify_add_watch(fd_, file.c_str(), IN_OPEN), 0) << file; }
  // The opens since the last call.
  std::size_t opens() {
    std::size_t count = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return count;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) != 0) ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
};

// Waits until a read of `log` would settle it: until the coarse clock, which
// the file times come from, has passed its change time (a log written a
// moment before a pass may still share its tick).
void wait_until_settling(const fs::path& log) {
  for (;;) {
    const timespec clock = sighting_clock();
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const bool settles = sight_log(fd, info, clock).settles;
    ::close(fd);
    if (settles) return;
    std::this_thread::yield();
  }
}

// Runs a start-up pass over the cache folder `cache`, which must find
// nothing to index, `log` included.
void expect_nothing_indexed(const fs::path& cache, const fs::path& log) {
  testing::LogCapture logs;
  ASSERT_TRUE(ensure_index_at_startup(cache));
  EXPECT_FALSE(logged(logs, "Processing: " + log.string()));
  EXPECT_TRUE(logged(logs, "No files needed indexing"));
}

// Writes the log of `sample`, indexed with "alphaword", again to the same
// size and time with "bravoword": counted stale, read by the next pass, and
// found by its new word only.
void expect_rewrite_seen(const TwoMessageLog& sample) {
  sample.write("bravoword");
  EXPECT_EQ(stale_counts(sample.home.cache(), {sample.log}), (StaleCounts{1, 0}));
  {
    testing::LogCapture logs;
    ASSERT_TRUE(ensure_index_at_startup(sample.home.cache()));
    EXPECT_TRUE(logged(logs, "Processing: " + sample.log.string()));
  }
  SearchOptions options;
  options.query = "bravoword";
  options.limit = 10;
  EXPECT_EQ(search_uuids(sample.home.cache(), std::span(&options, 1)).at(0).size(), 3u);  // the hit and its window of two
  options.query = "alphaword";
  EXPECT_TRUE(search_uuids(sample.home.cache(), std::span(&options, 1)).at(0).empty());
}

// A log dated ahead of the clock is never proven unchanged by its time: the
// pass that reads it settles it, and the passes after it neither parse it
// again nor rewrite the index, the cache or the record; nor is it counted
// stale. Rewritten to the same size and time, it is counted stale and
// indexed again.
TEST(IncrementalUpdate, ALogDatedAheadOfTheClockIsReadOnce) {
  const TwoMessageLog sample(second_from_now(3600));
  const auto& [ahead, home, log] = sample;
  const auto write = [&](std::string_view word) { sample.write(word); };
  write("alphaword");
  ASSERT_NO_FATAL_FAILURE(wait_until_settling(log));
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  const auto identities = [&] {
    std::vector<std::optional<FileIdentity>> out;
    for (const auto* name : {"meta.json", CacheManager::kFileName, kLogOffsetsFileName.data()}) {
      out.push_back(file_identity(home.cache() / name));
    }
    return out;
  };
  const auto before = identities();
  const std::string meta_before = file_text(home.cache() / "meta.json");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_NO_FATAL_FAILURE(expect_nothing_indexed(home.cache(), log));
    EXPECT_EQ(identities(), before);
    EXPECT_EQ(file_text(home.cache() / "meta.json"), meta_before);
    EXPECT_EQ(stale_counts(home.cache(), {log}), (StaleCounts{0, 0}));
  }
  ASSERT_NO_FATAL_FAILURE(expect_rewrite_seen(sample));
  EXPECT_EQ(stale_counts(home.cache(), {log}), (StaleCounts{0, 0}));

  // Its documents to be made again (under other settings): its bytes prove
  // nothing of them, and it is read again.
  {
    auto cache = CacheManager::load(home.cache());
    ASSERT_TRUE(cache);
    cache->metadata().logs_to_read_again.insert(log.native());
    ASSERT_TRUE(cache->save());
  }
  {
    testing::LogCapture logs;
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    EXPECT_TRUE(logged(logs, "Processing: " + log.string()));
  }
  auto cache = CacheManager::load(home.cache());
  ASSERT_TRUE(cache);
  EXPECT_FALSE(cache->metadata().logs_to_read_again.contains(log.native()));
}

// The documents of an index in an order that does not depend on where a
// pass put them: by uuid, then log, then sequence number.
// Logs whose cache entry counts no message keep the documents they had
// (a whole reindex that finds no message deletes nothing): those are left
// out.
std::vector<sorbix::schema::Document> documents_by_key(const fs::path& cache) {
  auto docs = stored_documents(cache);
  auto loaded = CacheManager::load(cache);
  EXPECT_TRUE(loaded);
  std::set<std::string> empty;
  if (loaded) {
    for (const auto& [path, file] : loaded->metadata().indexed_files) {
      if (file.entry_count == 0) empty.insert(path);
    }
  }
  std::erase_if(docs, [&](const sorbix::schema::Document& d) {
    const auto* value = d.get_first(sorbix::schema::Field{17});
    return value && value->as_str() && empty.contains(*value->as_str());
  });
  auto key = [](const sorbix::schema::Document& d) {
    const auto text = [&](std::uint32_t field) {
      const auto* value = d.get_first(sorbix::schema::Field{field});
      return value && value->as_str() ? *value->as_str() : std::string();
    };
    const auto* seq = d.get_first(sorbix::schema::Field{14});
    return fmt::format("{}\n{}\n{:020}", text(0), text(17), seq && seq->as_u64() ? *seq->as_u64() : 0);
  };
  std::sort(docs.begin(), docs.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return docs;
}

std::uint64_t deleted_documents(const fs::path& cache) { return count_documents(cache, true); }

// The live documents of each segment of the index at `cache`, smallest first.
std::vector<std::uint32_t> segment_sizes(const fs::path& cache) {
  std::vector<std::uint32_t> sizes;
  const auto searcher = committed_searcher(cache);
  if (!searcher) return sizes;
  for (const auto& segment : searcher->segment_readers()) sizes.push_back(segment.num_docs());
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

// One pass of the update over `logs` into the index of `cache` (created
// when missing), as the start-up pass runs it.
void update_cache(const fs::path& cache, const std::vector<fs::path>& logs) {
  auto index = fs::exists(cache / "meta.json") ? ConversationIndex::open(cache) : ConversationIndex::create(cache);
  ASSERT_TRUE(index) << index.error().chain_text();
  auto loaded = CacheManager::load(cache);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(update_index(*loaded, *index, logs));
}

// The cache entries without their time of indexing, and the totals.
struct CountsView {
  std::map<std::string, std::tuple<std::uint64_t, std::uint64_t, std::map<std::string, std::uint64_t>>> files;
  std::uint64_t total = 0;
  std::map<std::string, std::uint64_t> sessions;
  bool operator==(const CountsView&) const = default;
};

CountsView counts_of(const fs::path& cache) {
  CountsView out;
  auto loaded = CacheManager::load(cache);
  EXPECT_TRUE(loaded);
  if (!loaded) return out;
  for (const auto& [path, file] : loaded->metadata().indexed_files) {
    std::map<std::string, std::uint64_t> sessions(file.conversation_counts.begin(), file.conversation_counts.end());
    out.files[path] = {file.size, file.entry_count, std::move(sessions)};
  }
  out.total = loaded->metadata().total_entries;
  out.sessions.insert(loaded->metadata().session_counts.begin(), loaded->metadata().session_counts.end());
  return out;
}

// Each list of result uuids sorted: hits of equal score come back in the
// order the documents were added, which a grown log changes.
std::vector<std::vector<std::string>> sorted_results(const fs::path& cache, std::span<const SearchOptions> queries) {
  auto results = search_uuids(cache, queries);
  for (auto& list : results) std::sort(list.begin(), list.end());
  return results;
}

// A log of two messages with some 32 KB of lines between them.
void write_log_of_two_messages(const fs::path& log) {
  fs::create_directories(log.parent_path());
  std::string text = user_line("s1", "u1", "first docker question");
  while (text.size() < 32768) text += R"({"type":"system","uuid":"x"})" "\n";
  text += user_line("s1", "u2", "second");
  testing::write_file(log, text);
}

// Appends a message to a log and moves its time on.
void append_message(const fs::path& log, std::string_view uuid, std::chrono::seconds later) {
  {
    std::ofstream out(log, std::ios::app);
    out << user_line("s1", uuid, fmt::format("message {} about docker", uuid));
  }
  fs::last_write_time(log, fs::last_write_time(log) + later);
}

// A grown log is indexed by its new lines alone: its earlier documents stay
// where they are, none deleted (a whole read deletes and adds them again).
TEST(AppendedLines, OnlyTheNewLinesOfAGrownLogAreRead) {
  testing::TempHome home;
  const fs::path log = home.logs() / "-home-dev-p" / "s1.jsonl";
  write_log_of_two_messages(log);
  update_cache(home.cache(), {log});
  ASSERT_EQ(live_documents(home.cache()), 2u);
  append_message(log, "u3", std::chrono::seconds(5));
  update_cache(home.cache(), {log});
  EXPECT_EQ(live_documents(home.cache()), 3u);
  EXPECT_EQ(deleted_documents(home.cache()), 0u);
  const auto counts = counts_of(home.cache());
  EXPECT_EQ(std::get<1>(counts.files.at(log.native())), 3u);
  EXPECT_EQ(counts.sessions.at("s1"), 3u);

  EXPECT_EQ(segment_sizes(home.cache()), (std::vector<std::uint32_t>{1, 2}));

  // A damaged record: the whole log again, its documents replaced by those
  // of one new segment (the old ones, all deleted, go).
  {
    std::ofstream out(home.cache() / kLogOffsetsFileName, std::ios::app);
    out << "x";
  }
  append_message(log, "u4", std::chrono::seconds(10));
  update_cache(home.cache(), {log});
  EXPECT_EQ(segment_sizes(home.cache()), std::vector<std::uint32_t>{4});
  EXPECT_TRUE(LogOffsets::load(home.cache() / kLogOffsetsFileName));
}

// A full rebuild records how far it read each log, as a pass does, whether
// it builds in place (no index yet) or aside and swaps the new index in: the
// first growth of a log after it is read by its new lines alone.
TEST(AppendedLines, ALogGrownAfterARebuildIsReadByItsNewLines) {
  for (const bool index_before : {false, true}) {
    SCOPED_TRACE(index_before ? "rebuilt aside" : "rebuilt in place");
    testing::TempHome home;
    const fs::path log = home.logs() / "-home-dev-p" / "s1.jsonl";
    write_log_of_two_messages(log);
    if (index_before) update_cache(home.cache(), {log});
    ASSERT_TRUE(rebuild_conversation_index(home.cache(), {log}));
    ASSERT_EQ(live_documents(home.cache()), 2u);
    ASSERT_TRUE(LogOffsets::load(home.cache() / kLogOffsetsFileName));
    append_message(log, "u3", std::chrono::seconds(5));
    update_cache(home.cache(), {log});
    EXPECT_EQ(live_documents(home.cache()), 3u);
    EXPECT_EQ(deleted_documents(home.cache()), 0u);
  }
}

// The record as an older version wrote it, with the parser settings its
// lines were made with: versions 3 and 4 knew no settled log.
std::string as_older_version(const LogOffsets& offsets, int version, const ParserSettings& settings) {
  std::string out = fmt::format("threadseek log offsets {}\n", version);
  out += fmt::format("commit {} {} {} {}\n", offsets.opstamp, settings.tagging ? 1 : 0, settings.tool_input_max_chars,
                     settings.tool_result_max_chars);
  for (const auto& [path, log] : offsets.logs) {
    out += fmt::format("log {} {} {} {} {} {} {} {} {:x} ", log.device, log.inode, log.size, log.modified,
                       log.entry_count, log.offset, log.lines, log.tail_kept ? 1 : 0, log.prefix_checksum);
    if (version >= 5 && log.settled) {
      out += fmt::format("{}.{} {}.{} ", log.settled->mtime.tv_sec, log.settled->mtime.tv_nsec,
                         log.settled->ctime.tv_sec, log.settled->ctime.tv_nsec);
    } else if (version >= 5) {
      out += "- ";
    }
    out += fmt::format("{}:{}\n", path.size(), path);
  }
  seal_record(out, offsets.logs.size());
  return out;
}

// A record written before the checksum of a prefix was made of its pieces'
// digests (version 3, a checksum that was the XXH3-64 of the prefix as one
// stream) is not used: the grown log is read whole once, and its next growth
// by its new lines alone.
TEST(AppendedLines, ARecordOfTheVersionBeforeReadsAGrownLogWholeOnce) {
  testing::TempHome home;
  const fs::path log = home.logs() / "-home-dev-p" / "s1.jsonl";
  write_log_of_two_messages(log);
  update_cache(home.cache(), {log});
  const fs::path record = home.cache() / kLogOffsetsFileName;
  {
    auto offsets = LogOffsets::load(record);
    ASSERT_TRUE(offsets);
    const std::string bytes = testing::read_file(log);
    for (auto& [path, line] : offsets->logs) line.prefix_checksum = XXH3_64bits(bytes.data(), line.offset);
    testing::write_file(record, as_older_version(*offsets, 3, ParserSettings::of(Config::get())));
  }
  append_message(log, "u3", std::chrono::seconds(5));
  update_cache(home.cache(), {log});
  // Its documents replaced by those of one new segment (the old ones, all
  // deleted, go).
  EXPECT_EQ(segment_sizes(home.cache()), std::vector<std::uint32_t>{3});
  append_message(log, "u4", std::chrono::seconds(10));
  update_cache(home.cache(), {log});
  EXPECT_EQ(segment_sizes(home.cache()), (std::vector<std::uint32_t>{1, 3}));
}

// The records of versions 4 and 5 named the parser settings their lines were
// made with, which the cache file now keeps alone: such a record serves
// while they are this process's (a grown log is read by its new lines), and
// one made with other settings is not used (the log is read whole once).
TEST(AppendedLines, ARecordOfAnOlderVersionServesOnlyWithTheSettingsOfThisProcess) {
  struct Case {
    int version;
    bool same_settings;
    std::vector<std::uint32_t> segments;  // after the growth
  };
  for (const Case& c : {Case{5, true, {1, 2}}, Case{4, true, {1, 2}}, Case{5, false, {3}}, Case{4, false, {3}}}) {
    SCOPED_TRACE(fmt::format("version {}, {} settings", c.version, c.same_settings ? "the same" : "other"));
    testing::TempHome home;
    const fs::path log = home.logs() / "-home-dev-p" / "s1.jsonl";
    write_log_of_two_messages(log);
    update_cache(home.cache(), {log});
    const fs::path record = home.cache() / kLogOffsetsFileName;
    const auto offsets = LogOffsets::load(record);
    ASSERT_TRUE(offsets);
    ParserSettings settings = ParserSettings::of(Config::get());
    if (!c.same_settings) settings.tool_input_max_chars += 1;
    testing::write_file(record, as_older_version(*offsets, c.version, settings));
    append_message(log, "u3", std::chrono::seconds(5));
    update_cache(home.cache(), {log});
    EXPECT_EQ(segment_sizes(home.cache()), c.segments);
    EXPECT_EQ(live_documents(home.cache()), 3u);
    // Written again in the layout of now, without the settings.
    const auto written = LogOffsets::load(record);
    ASSERT_TRUE(written);
    EXPECT_FALSE(written->older_settings);
    EXPECT_TRUE(testing::read_file(record).starts_with("threadseek log offsets 6\ncommit "));
  }
}

// The record's lines go with documents made with the settings the cache
// file names: a log still to be read again (its documents made with other
// settings) keeps no line, and gets one once it is read again.
TEST(AppendedLines, ALogToReadAgainHasNoLineInTheRecord) {
  testing::TempHome home;
  const fs::path grown = home.logs() / "-home-dev-p" / "s1.jsonl";
  const fs::path again = home.logs() / "-home-dev-p" / "s2.jsonl";
  write_log_of_two_messages(grown);
  write_log_of_two_messages(again);
  update_cache(home.cache(), {grown, again});
  const fs::path record = home.cache() / kLogOffsetsFileName;
  const auto lines = [&] {
    std::set<std::string> out;
    const auto offsets = LogOffsets::load(record);
    EXPECT_TRUE(offsets);
    if (offsets) {
      for (const auto& [path, line] : offsets->logs) out.insert(path);
    }
    return out;
  };
  ASSERT_EQ(lines(), (std::set<std::string>{grown.native(), again.native()}));
  {
    auto cache = CacheManager::load(home.cache());
    ASSERT_TRUE(cache);
    cache->metadata().logs_to_read_again.insert(again.native());
    ASSERT_TRUE(cache->save());
  }
  // A pass that reads only the grown log: the other stays to be read again.
  append_message(grown, "u3", std::chrono::seconds(5));
  update_cache(home.cache(), {grown});
  EXPECT_EQ(lines(), std::set<std::string>{grown.native()});
  update_cache(home.cache(), {grown, again});
  EXPECT_EQ(lines(), (std::set<std::string>{grown.native(), again.native()}));
}

// A log of `lines` messages of one length each, the i-th holding `word`
// (`prefix` starts its uuid), and the same log grown by one line.
std::string numbered_lines(std::size_t begin, std::size_t end, std::string_view prefix, std::string_view word) {
  std::string text;
  for (std::size_t i = begin; i < end; ++i) {
    text += user_line("s1", fmt::format("{}{:05}", prefix, i), fmt::format("message {:05} about {} and more", i, word));
  }
  return text;
}

// A log whose bytes before its recorded offset are no longer those indexed,
// though it kept its inode and grew, is read whole: its documents are those
// of a whole reindex of the same bytes. Each change lies far before the
// offset (a window of the last bytes before it would not see it).
TEST(AppendedLines, ALogChangedBeforeItsOffsetAndGrownIsReadWhole) {
  constexpr std::size_t kLines = 2000;  // about 400 KB
  const std::string grown_line = user_line("s1", "appended", "appended line about kafka");
  const std::string original = numbered_lines(0, kLines, "u", "alphaword");
  const std::size_t line_length = original.size() / kLines;
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"a word changed early in place, then a line appended",
       [&](const fs::path& log) {
         std::fstream out(log, std::ios::in | std::ios::out | std::ios::binary);
         out.seekp(static_cast<std::streamoff>(original.find("alphaword", 5600)));
         out << "bravoword";
         out.close();
         std::ofstream(log, std::ios::app | std::ios::binary) << grown_line;
       }},
      {"the first 95% replaced in place by other messages of the same length, the rest kept, then a line appended",
       [&](const fs::path& log) {
         const std::string other = numbered_lines(0, kLines * 95 / 100, "w", "bravoword");
         ASSERT_EQ(other.size(), kLines * 95 / 100 * line_length);
         std::fstream out(log, std::ios::in | std::ios::out | std::ios::binary);
         out.write(other.data(), static_cast<std::streamsize>(other.size()));
         out.close();
         std::ofstream(log, std::ios::app | std::ios::binary) << grown_line;
       }},
      {"written again from its start (the same inode) with one word changed and one line more",
       [&](const fs::path& log) {
         std::string text = original;
         text.replace(text.find("alphaword", 5600), 9, "bravoword");
         testing::write_file(log, text + grown_line);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const fs::path log = home.logs() / "-home-dev-p" / "s1.jsonl";
    testing::write_file(log, original);
    update_cache(home.cache(), {log});
    ASSERT_EQ(live_documents(home.cache()), kLines);
    struct stat before {};
    ASSERT_EQ(::stat(log.c_str(), &before), 0);
    c.change(log);
    struct stat after {};
    ASSERT_EQ(::stat(log.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_GT(after.st_size, before.st_size);
    update_cache(home.cache(), {log});
    const fs::path rebuilt = home.path() / "rebuilt";
    update_cache(rebuilt, {log});
    EXPECT_EQ(documents_by_key(home.cache()), documents_by_key(rebuilt));
    EXPECT_EQ(counts_of(home.cache()), counts_of(rebuilt));
    std::vector<SearchOptions> queries(3);
    queries[0].query = "bravoword";
    queries[1].query = "alphaword";
    queries[2].query = "kafka";
    for (SearchOptions& q : queries) q.limit = 5000;
    EXPECT_EQ(sorted_results(home.cache(), queries), sorted_results(rebuilt, queries));
    EXPECT_FALSE(search_uuids(home.cache(), std::span(queries).first(1)).at(0).empty());
  }
}

// Random logs grown by random appends (whole lines, half lines completed
// later, repeated ids, lines that are no record, a last line without its
// line feed), cut short and replaced: after every pass the index holds the
// documents, the cache the counts and the searches the results of a whole
// rebuild of the same bytes. THREADSEEK_APPEND_MODEL_ROUNDS sets the number
// of passes (default 25).
TEST(AppendedLines, ModelOfGrowingLogsAgainstAWholeRebuild) {
  std::size_t rounds = 25;
  if (const char* text = std::getenv("THREADSEEK_APPEND_MODEL_ROUNDS")) rounds = std::strtoull(text, nullptr, 10);
  testing::TempHome home;
  const fs::path live = home.cache();
  std::mt19937_64 random(20261217);
  const std::vector<std::string> words = {"docker", "build", "cargo", "error", "search", "the", "kubectl", "fix"};
  std::vector<fs::path> logs = {home.logs() / "-home-dev-a" / "s1.jsonl", home.logs() / "-home-dev-a" / "s2.jsonl",
                                home.logs() / "-home-dev-b" / "subagents" / "agent-x1.jsonl"};
  for (const fs::path& log : logs) fs::create_directories(log.parent_path());
  std::vector<std::string> half(logs.size());  // the rest of a line cut in two
  std::uint64_t next_id = 0;
  std::int64_t clock = 0;
  const auto base_time = fs::file_time_type::clock::now();
  auto line = [&](std::size_t which) {
    std::string text;
    for (int w = 0; w < 3; ++w) text += words[random() % words.size()] + " ";
    const std::string uuid =
        random() % 6 == 0 && next_id > 0 ? fmt::format("id{}", random() % next_id) : fmt::format("id{}", next_id++);
    // Two sessions a log, of that log alone: a session's messages then
    // have sequence numbers of their own, which order its windows.
    const std::string session = fmt::format("s{}{}", which, random() % 2 == 0 ? "a" : "b");
    switch (random() % 8) {
      case 0: return std::string("{\"type\":\"system\",\"uuid\":\"x\"}\n");
      case 1: return std::string("not json\n");
      case 2:
        return fmt::format(R"({{"type":"summary","sessionId":"{}","uuid":"{}","timestamp":"2026-11-20T15:10:00Z",)"
                           R"("summary":"{}"}})"
                           "\n",
                           session, uuid, text);
      default: return user_line(session, uuid, text);
    }
  };
  const std::vector<SearchOptions> queries = [&] {
    std::vector<SearchOptions> out;
    for (const char* text : {"docker", "cargo OR error", "the build"}) {
      SearchOptions options;
      options.query = text;
      options.limit = 1000;
      out.push_back(options);
    }
    return out;
  }();
  for (std::size_t round = 0; round < rounds; ++round) {
    const std::size_t which = random() % logs.size();
    const fs::path& log = logs[which];
    const auto op = random() % 10;
    if (op == 0 && fs::exists(log)) {
      // Cut short, perhaps inside a line.
      fs::resize_file(log, random() % (fs::file_size(log) + 1));
      half[which].clear();
    } else if (op == 1) {
      // Replaced by another file.
      const fs::path other = log.native() + ".new";
      {
        std::ofstream out(other);
        for (std::uint64_t n = random() % 4; n > 0; --n) out << line(which);
      }
      fs::rename(other, log);
      half[which].clear();
    } else {
      std::ofstream out(log, std::ios::app);
      out << half[which];
      half[which].clear();
      for (std::uint64_t n = random() % 4; n > 0; --n) out << line(which);
      if (random() % 3 == 0) {
        // Half a line now, the rest at a later append.
        std::string next = line(which);
        const std::size_t cut = random() % next.size();
        out << next.substr(0, cut);
        half[which] = next.substr(cut);
      } else if (random() % 5 == 0) {
        // A whole record still without its line feed.
        std::string next = line(which);
        next.pop_back();
        out << next;
        half[which] = "\n";
      }
    }
    // Only the changed log gets a new time: the others stay unchanged, so a
    // log grows over many passes from one whole read.
    if (fs::exists(log)) fs::last_write_time(log, base_time + std::chrono::seconds(clock));
    clock += 10;
    std::vector<fs::path> present;
    for (const fs::path& path : logs) {
      if (fs::exists(path)) present.push_back(path);
    }
    update_cache(live, present);
    const fs::path rebuilt = home.path() / fmt::format("rebuilt{}", round);
    update_cache(rebuilt, present);
    ASSERT_EQ(documents_by_key(live), documents_by_key(rebuilt)) << "round " << round;
    ASSERT_EQ(counts_of(live), counts_of(rebuilt)) << "round " << round;
    const CountsView counts = counts_of(live);
    const bool stale_documents = std::any_of(counts.files.begin(), counts.files.end(),
                                             [](const auto& file) { return std::get<1>(file.second) == 0; });
    if (!stale_documents) {
      ASSERT_EQ(sorted_results(live, queries), sorted_results(rebuilt, queries)) << "round " << round;
    }
    fs::remove_all(rebuilt);
  }
}


// The log a parse job replaces while it looks at it (another file renamed
// over it, as an editor saves), set by the test below.
fs::path replaced_log, replacement_log;
void replace_log(const fs::path& path) {
  if (path == replaced_log && !replacement_log.empty()) fs::rename(std::exchange(replacement_log, {}), path);
}

// A log replaced by another file while its parse job reads it: the cache
// entry and the record of offsets describe the one file whose messages were
// indexed, so that the next pass sees the log changed and indexes it again;
// in a new index (a worker reads the log) and in one that exists (the
// pipeline does).
TEST(IncrementalUpdate, ALogReplacedWhileItIsReadIsRecordedAsTheFileRead) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an index that exists" : "a new index");
    testing::TempHome home;
    const fs::path dir = home.logs() / "-home-dev-p";
    const fs::path log = dir / "s-1.jsonl";
    const std::string first = user_line("s-1", "u-1", "alphaword");
    const std::string second = user_line("s-2", "u-2", "bravoword") + user_line("s-2", "u-3", "more words");
    if (existing) {
      testing::write_file(dir / "other.jsonl", user_line("s-0", "u-0", "other"));
      ASSERT_NO_FATAL_FAILURE(update_cache(home.cache(), {dir / "other.jsonl"}));
    }
    testing::write_file(log, first);
    testing::write_file(dir / "s-1.replacement", second);
    replaced_log = log;
    replacement_log = dir / "s-1.replacement";
    index_internal::set_log_looked_at_hook(&replace_log);
    ASSERT_NO_FATAL_FAILURE(update_cache(home.cache(), {log}));
    index_internal::set_log_looked_at_hook(nullptr);
    ASSERT_TRUE(replacement_log.empty()) << "the log was not replaced";

    SearchOptions options;
    options.query = "bravoword";
    options.limit = 10;
    const bool read_second = !search_uuids(home.cache(), std::span(&options, 1)).at(0).empty();
    const std::string& read = read_second ? second : first;
    auto cache = CacheManager::load(home.cache());
    ASSERT_TRUE(cache);
    const FileMetadata& entry = cache->metadata().indexed_files.at(log.native());
    EXPECT_EQ(entry.size, read.size());
    EXPECT_EQ(entry.entry_count, read_second ? 2u : 1u);
    const auto record = LogOffsets::load(home.cache() / kLogOffsetsFileName);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->logs.contains(log.native()));
    EXPECT_EQ(record->logs.at(log.native()).size, read.size());
    EXPECT_EQ(record->logs.at(log.native()).offset, read.size());

    // The log as it is now is another file than the one the entry names
    // unless that was the one read: indexed again then, it ends as the
    // second file.
    testing::LogCapture logs;
    ASSERT_NO_FATAL_FAILURE(update_cache(home.cache(), {log}));
    EXPECT_EQ(logged(logs, "Processing: " + log.string()), !read_second);
    EXPECT_FALSE(search_uuids(home.cache(), std::span(&options, 1)).at(0).empty());
    EXPECT_EQ(CacheManager::load(home.cache())->metadata().indexed_files.at(log.native()).size, second.size());
  }
}

// A log whose size and time prove nothing (it is dated in the second of its
// indexing, or ahead of the clock), read once by a pass or a rebuild, is
// neither read, nor proven by its bytes, nor indexed again by the passes
// after it, nor counted stale, while a stat shows it as that read saw it.
TEST(SettledLogs, ALogReadOnceIsNotReadAgainWhileItsMetadataStay) {
  const struct {
    const char* name;
    std::int64_t second;  // of the log's time, from now
    bool empty;
    bool rebuilt;        // indexed by a rebuild rather than a pass
    bool dated_within;   // its entry dated in the log's own second
  } cases[] = {
      {"indexed in the second it was written", -3600, false, false, true},
      {"rebuilt in the second it was written", -3600, false, true, true},
      {"dated ahead of the clock", 3600, false, false, false},
      {"dated ahead of the clock and rebuilt", 3600, false, true, false},
      {"empty, dated ahead of the clock", 3600, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoMessageLog sample(second_from_now(c.second));
    const auto& [second, home, log] = sample;
    if (c.empty) {
      testing::write_file(log, "");
      const struct timespec times[2] = {{second, 250'000'000}, {second, 250'000'000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
    } else {
      sample.write("alphaword");
    }
    ASSERT_NO_FATAL_FAILURE(wait_until_settling(log));
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    if (c.rebuilt) {
      ASSERT_TRUE(rebuild_conversation_index(home.cache(), {log}));
    }
    if (c.dated_within) {
      ASSERT_NO_FATAL_FAILURE(date_indexing_within(home, log, second));
    }
    const std::string meta_before = file_text(home.cache() / "meta.json");
    OpenWatch watch;
    watch.add(log);
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      ASSERT_NO_FATAL_FAILURE(expect_nothing_indexed(home.cache(), log));
      EXPECT_EQ(watch.opens(), 0u) << "the log was read";
      EXPECT_EQ(stale_counts(home.cache(), {log}), (StaleCounts{0, 0}));
      EXPECT_EQ(watch.opens(), 0u) << "the count read the log";
    }
    EXPECT_EQ(file_text(home.cache() / "meta.json"), meta_before) << "something was committed";
    if (!c.empty) {
      SearchOptions options;
      options.query = "alphaword";
      options.limit = 10;
      EXPECT_EQ(search_uuids(home.cache(), std::span(&options, 1)).at(0).size(), 3u);  // the hit and its window of two
    }
  }
}

// The log whose parse job runs out of memory, set by the test below.
fs::path huge_log;
void run_out_of_memory(const fs::path& path) {
  if (path == huge_log) throw std::bad_alloc();
}

// Memory that runs out on one log (a line longer than what the process may
// hold) fails the pass, naming the log, as a failure to index its documents
// does: the cache file does not name the log, and the next pass, with the
// memory for it, indexes every log. In a new index (a worker reads the logs)
// and in one that exists (the pipeline's threads do, or the caller when one
// log is queued).
TEST(IncrementalUpdate, MemoryRunningOutOnALogFailsThePassNamingTheLog) {
  const struct {
    const char* name;
    bool existing;
    std::size_t logs;
  } cases[] = {
      {"a new index", false, 3},
      {"an index that exists, several logs", true, 3},
      {"an index that exists, one log", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const fs::path dir = home.logs() / "-home-dev-p";
    if (c.existing) {
      testing::write_file(dir / "other.jsonl", user_line("s-0", "u-0", "other"));
      ASSERT_NO_FATAL_FAILURE(update_cache(home.cache(), {dir / "other.jsonl"}));
    }
    std::vector<fs::path> logs;
    for (std::size_t k = 1; k <= c.logs; ++k) {
      logs.push_back(dir / fmt::format("s-{}.jsonl", k));
      testing::write_file(logs.back(), user_line(fmt::format("s-{}", k), fmt::format("u-{}", k), "dockerword"));
    }
    huge_log = logs[logs.size() / 2];
    index_internal::set_log_looked_at_hook(&run_out_of_memory);
    Result<void> updated;
    {
      auto index = c.existing ? ConversationIndex::open(home.cache()) : ConversationIndex::create(home.cache());
      ASSERT_TRUE(index) << index.error().chain_text();
      auto loaded = CacheManager::load(home.cache());
      ASSERT_TRUE(loaded);
      updated = update_index(*loaded, *index, logs);
    }
    index_internal::set_log_looked_at_hook(nullptr);
    ASSERT_FALSE(updated) << "the pass succeeded although memory ran out on " << huge_log;
    const std::string said = updated.error().chain_text();
    EXPECT_NE(said.find("reading and parsing " + huge_log.string() + ": out of memory"), std::string::npos) << said;
    auto cache = CacheManager::load(home.cache());
    ASSERT_TRUE(cache);
    EXPECT_FALSE(cache->metadata().indexed_files.contains(huge_log.native()));

    ASSERT_NO_FATAL_FAILURE(update_cache(home.cache(), logs));
    SearchOptions options;
    options.query = "dockerword";
    options.limit = 10;
    const std::vector<std::string> found = search_uuids(home.cache(), std::span(&options, 1)).at(0);
    for (std::size_t k = 1; k <= c.logs; ++k) {
      EXPECT_NE(std::find(found.begin(), found.end(), fmt::format("u-{}", k)), found.end()) << k;
    }
  }
}

// A settled log written again to the same size, its time set back to the
// one it had, shows another change time: it is counted stale, read and
// indexed again.
TEST(SettledLogs, ASameSizeRewriteOfASettledLogIsSeen) {
  for (const std::int64_t offset : {std::int64_t{-3600}, std::int64_t{3600}}) {
    SCOPED_TRACE(offset);
    const TwoMessageLog sample(second_from_now(offset));
    const auto& [second, home, log] = sample;
    sample.write("alphaword");
    ASSERT_NO_FATAL_FAILURE(wait_until_settling(log));
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    ASSERT_NO_FATAL_FAILURE(date_indexing_within(home, log, second));
    const auto record = LogOffsets::load(home.cache() / kLogOffsetsFileName);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->logs.contains(log.native()));
    EXPECT_EQ(record->logs.at(log.native()).settled, file_identity(log));
    ASSERT_NO_FATAL_FAILURE(expect_rewrite_seen(sample));
  }
}

// A settled log indexed within the second of its time, which therefore
// proves nothing, is dated by the next pass that finds it settled, as a
// read would date it: a copy of it later (the same bytes and times, another
// inode and change time, as a restore or a copy of the folder makes) is
// proven by its time, not read and indexed again.
TEST(SettledLogs, ASettledLogIsDatedSoThatItsCopyIsNotReadAgain) {
  const TwoMessageLog sample(second_from_now(-3600));
  const auto& [second, home, log] = sample;
  sample.write("alphaword");
  ASSERT_NO_FATAL_FAILURE(wait_until_settling(log));
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  ASSERT_NO_FATAL_FAILURE(date_indexing_within(home, log, second));
  ASSERT_NO_FATAL_FAILURE(expect_nothing_indexed(home.cache(), log));
  {
    auto cache = CacheManager::load(home.cache());
    ASSERT_TRUE(cache);
    EXPECT_GT(cache->metadata().indexed_files.at(log.native()).indexed_at.into_timestamp_secs(), second);
  }
  const fs::path copy = log.string() + ".copy";
  fs::copy_file(log, copy);
  const struct timespec times[2] = {{second, 250'000'000}, {second, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  fs::rename(copy, log);
  ASSERT_NO_FATAL_FAILURE(expect_nothing_indexed(home.cache(), log));
}

// A record of the version before still serves: a log it names whose time
// proves nothing is proven by its bytes once, not indexed again, and is
// settled from then on.
TEST(SettledLogs, ARecordOfTheVersionBeforeProvesALogOnceThenItSettles) {
  const TwoMessageLog sample(second_from_now(3600));
  const auto& [ahead, home, log] = sample;
  sample.write("alphaword");
  ASSERT_NO_FATAL_FAILURE(wait_until_settling(log));
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  const fs::path record_file = home.cache() / kLogOffsetsFileName;
  const auto record = LogOffsets::load(record_file);
  ASSERT_TRUE(record);
  testing::write_file(record_file, as_older_version(*record, 4, ParserSettings::of(Config::get())));
  const std::string meta_before = file_text(home.cache() / "meta.json");
  OpenWatch watch;
  watch.add(log);
  for (const std::size_t opens : {1u, 0u, 0u}) {
    testing::LogCapture logs;
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    EXPECT_FALSE(logged(logs, "Processing: " + log.string()));
    EXPECT_EQ(watch.opens(), opens);
  }
  EXPECT_EQ(file_text(home.cache() / "meta.json"), meta_before);
  EXPECT_EQ(LogOffsets::load(record_file), record) << "settled as a read would have";
}

}  // namespace
}  // namespace threadseek
