// The cache of indexed files: its exact file form, reading older and damaged
// files, clearing around a held lock, statistics, the staleness count and
// when a cached size and time are trusted; the names of the cache folder's
// own entries.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "threadseek/testing/child.h"
#include "threadseek/testing/temp_dir.h"
#include "threadseek/testing/environment.h"
#include "threadseek/testing/log_capture.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/index_update.h"
#include "threadseek/base/dates.h"

namespace threadseek {
namespace {
namespace fs = std::filesystem;

sorbix::DateTime at(const char* text) { return *sorbix::DateTime::parse_rfc3339(text); }

TEST(CacheMetadataJson, EmptyCacheForm) {
  EXPECT_EQ(*cache_metadata_to_json(CacheMetadata{}),
            "{\n  \"indexed_files\": {},\n  \"last_full_scan\": null,\n  \"total_entries\": 0,\n"
            "  \"session_counts\": {}\n}");
}

TEST(CacheMetadataJson, EntryFormAndRoundTrip) {
  CacheMetadata metadata;
  FileMetadata file;
  file.size = 42;
  file.modified = at("2025-01-02T03:04:05Z");
  file.indexed_at = at("2025-01-02T03:05:00.5Z");
  file.entry_count = 7;
  file.conversation_counts = {{"s1", 3}};
  file.counts_backfilled = true;
  metadata.indexed_files[fs::path("/logs/p/s1.jsonl")] = file;
  metadata.last_full_scan = at("2025-01-02T03:05:00.123456789Z");
  metadata.total_entries = 7;
  metadata.session_counts = {{"s1", 3}};
  const std::string text = *cache_metadata_to_json(metadata);
  EXPECT_EQ(text,
            "{\n"
            "  \"indexed_files\": {\n"
            "    \"/logs/p/s1.jsonl\": {\n"
            "      \"size\": 42,\n"
            "      \"modified\": \"2025-01-02T03:04:05Z\",\n"
            "      \"indexed_at\": \"2025-01-02T03:05:00.500Z\",\n"
            "      \"entry_count\": 7,\n"
            "      \"conversation_counts\": {\n"
            "        \"s1\": 3\n"
            "      },\n"
            "      \"counts_backfilled\": true\n"
            "    }\n"
            "  },\n"
            "  \"last_full_scan\": \"2025-01-02T03:05:00.123456789Z\",\n"
            "  \"total_entries\": 7,\n"
            "  \"session_counts\": {\n"
            "    \"s1\": 3\n"
            "  }\n"
            "}");
  EXPECT_EQ(*cache_metadata_from_json(text), metadata);

  // The settings of the documents after the counts, and the logs still to
  // be read again when there are any.
  metadata.document_settings = ParserSettings{.tagging = false, .tool_input_max_chars = 0, .tool_result_max_chars = 5000};
  const std::string known = *cache_metadata_to_json(metadata);
  EXPECT_TRUE(known.ends_with("  \"session_counts\": {\n"
                              "    \"s1\": 3\n"
                              "  },\n"
                              "  \"document_settings\": {\n"
                              "    \"enable_tagging\": false,\n"
                              "    \"tool_input_max_chars\": 0,\n"
                              "    \"tool_result_max_chars\": 5000\n"
                              "  }\n"
                              "}"))
      << known;
  EXPECT_EQ(*cache_metadata_from_json(known), metadata);
  metadata.logs_to_read_again = {"/logs/p/s1.jsonl", "/logs/p/a.jsonl"};
  const std::string again = *cache_metadata_to_json(metadata);
  EXPECT_TRUE(again.ends_with("    \"tool_result_max_chars\": 5000\n"
                              "  },\n"
                              "  \"logs_to_read_again\": [\n"
                              "    \"/logs/p/a.jsonl\",\n"
                              "    \"/logs/p/s1.jsonl\"\n"
                              "  ]\n"
                              "}"))
      << again;
  EXPECT_EQ(*cache_metadata_from_json(again), metadata);
}

TEST(CacheMetadataJson, ReadingRules) {
  // An older file without the count keys.
  auto old = cache_metadata_from_json(
      R"({"indexed_files":{"/a/b.jsonl":{"size":1,"modified":"2025-01-02T04:04:05+01:00",)"
      R"("indexed_at":"2025-01-02T03:04:05Z","entry_count":2,"extra":true}},"total_entries":2})");
  ASSERT_TRUE(old) << old.error().message();
  const FileMetadata& file = old->indexed_files.at("/a/b.jsonl");
  EXPECT_FALSE(file.counts_backfilled);
  EXPECT_TRUE(file.conversation_counts.empty());
  EXPECT_EQ(file.modified, at("2025-01-02T03:04:05Z"));
  EXPECT_FALSE(old->last_full_scan);
  // Nor the settings of its documents: they are not known.
  EXPECT_FALSE(old->document_settings);
  EXPECT_TRUE(old->logs_to_read_again.empty());

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"indexed_files":{}})", "missing field `total_entries`"},
      {R"({"total_entries":0})", "missing field `indexed_files`"},
      {R"({"indexed_files":{},"total_entries":0,"total_entries":1})", "duplicate field `total_entries`"},
      {R"({"indexed_files":{"x":{"size":1,"modified":"2025-01-02T03:04:05Z","entry_count":1}},"total_entries":0})",
       "missing field `indexed_at`"},
      {R"({"indexed_files":{},"total_entries":0,"document_settings":{"enable_tagging":true,"tool_input_max_chars":1}})",
       "missing field `tool_result_max_chars`"},
      {R"({"indexed_files":{},"total_entries":0,"logs_to_read_again":[1]})", "expected a string"},
  };
  for (const Case& c : cases) {
    auto parsed = cache_metadata_from_json(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().message().find(c.error), std::string::npos) << parsed.error().message();
  }
}

TEST(CacheManager, LoadSaveAndDamagedFiles) {
  testing::TempDir dir;
  auto empty = CacheManager::load(dir / "cache");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->metadata(), CacheMetadata{});
  EXPECT_EQ(empty->stats().total_files, 0u);

  empty->metadata().total_entries = 5;
  ASSERT_TRUE(empty->save());
  EXPECT_TRUE(fs::exists(dir / "cache" / "cache-metadata.json"));
  auto again = CacheManager::load(dir / "cache");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->metadata().total_entries, 5u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cache"), fs::directory_iterator()), 1);

  testing::write_file(dir / "cache" / "cache-metadata.json", "{\"indexed_files\":");
  auto broken = CacheManager::load(dir / "cache");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "parsing " + (dir / "cache" / "cache-metadata.json").string());
  testing::write_file(dir / "cache" / "cache-metadata.json", "\xff\xfe");
  broken = CacheManager::load(dir / "cache");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("reading "));
}

// The file is mapped when it can be and read otherwise: an empty file, a
// folder in its place and a file whose last byte ends a page each give the
// answer a plain read gives.
TEST(CacheManager, LoadOfEveryKindOfFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* error_start;  // null: loads
    std::uint64_t total_entries = 0;
  };
  const std::string page_filled = [] {
    std::string text = R"({"indexed_files":{},"total_entries":7})";
    text.insert(text.size() - 1, std::string(4096 - text.size(), ' '));
    return text;
  }();
  const std::vector<Case> cases = {
      {"empty file", [](const fs::path& p) { testing::write_file(p, ""); }, "parsing "},
      {"folder in its place", [](const fs::path& p) { fs::create_directories(p); }, "reading "},
      {"ends on a page boundary", [&](const fs::path& p) { testing::write_file(p, page_filled); }, nullptr, 7},
      {"one byte", [](const fs::path& p) { testing::write_file(p, "{"); }, "parsing "},
  };
  ASSERT_EQ(page_filled.size(), 4096u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    fs::create_directories(dir / "cache");
    const fs::path file = dir / "cache" / "cache-metadata.json";
    c.make(file);
    auto loaded = CacheManager::load(dir / "cache");
    if (c.error_start == nullptr) {
      ASSERT_TRUE(loaded) << loaded.error().chain_text();
      EXPECT_EQ(loaded->metadata().total_entries, c.total_entries);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), std::string(c.error_start) + file.string());
    }
  }
}

TEST(CacheManager, ClearSparesTheLockFileByPathAndByInode) {
  testing::TempDir dir;
  testing::ScopedEnv cache_home("XDG_CACHE_HOME", dir.path().string());
  const fs::path cache = dir / "threadseek";
  testing::write_file(cache / "index.lock", "");
  testing::write_file(cache / "meta.json", "{}");
  testing::write_file(cache / "seg" / "x.idx", "x");
  ASSERT_EQ(::link((cache / "index.lock").c_str(), (cache / "other-name.lock").c_str()), 0);
  auto manager = CacheManager::load(cache);
  ASSERT_TRUE(manager);
  manager->metadata().total_entries = 3;
  ASSERT_TRUE(manager->clear());
  EXPECT_TRUE(fs::exists(cache / "index.lock"));
  EXPECT_TRUE(fs::exists(cache / "other-name.lock"));
  EXPECT_FALSE(fs::exists(cache / "meta.json"));
  EXPECT_FALSE(fs::exists(cache / "seg"));
  EXPECT_EQ(CacheManager::load(cache)->metadata(), CacheMetadata{});
}

TEST(CacheManager, StaleAndNewCounts) {
  testing::TempDir dir;
  const fs::path same = dir / "p" / "same.jsonl", grown = dir / "p" / "grown.jsonl", touched = dir / "q" / "t.jsonl",
                 fresh = dir / "p" / "new.jsonl", gone = dir / "p" / "gone.jsonl", ancient = dir / "u.jsonl",
                 vanished = dir / "v.jsonl";
  for (const fs::path& p : {same, grown, touched, fresh, ancient}) testing::write_file(p, "abc");
  auto manager = CacheManager::load(dir / "cache");
  ASSERT_TRUE(manager);
  auto entry = [&](const fs::path& p, std::uint64_t size) {
    FileMetadata file;
    file.size = size;
    file.modified = fs::exists(p) ? *file_modified_time(p) : at("2020-01-01T00:00:00Z");
    // Indexed after the second of its time, as a log is that was not
    // written during its indexing.
    file.indexed_at = *sorbix::DateTime::from_timestamp_secs(file.modified.into_timestamp_secs() + 60);
    file.entry_count = 2;
    manager->metadata().indexed_files[p] = file;
  };
  entry(same, 3);
  entry(grown, 2);
  entry(touched, 3);
  manager->metadata().indexed_files[touched].modified = at("2001-01-01T00:00:00Z");
  entry(gone, 3);
  entry(ancient, 3);
  entry(vanished, 3);
  // A time the cache cannot hold: stale, with a line saying why. A log gone
  // since it was discovered is neither stale nor new.
  const timespec before_1970[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ancient.c_str(), before_1970, 0), 0);
  testing::LogCapture logs;
  const std::vector<fs::path> discovered = {same, grown, touched, fresh, ancient, vanished};
  EXPECT_EQ(manager->count_stale_files(discovered), (std::pair<std::uint64_t, std::uint64_t>{3, 1}));
  std::string logged;
  for (const auto& event : logs.events()) logged += event.message + "\n";
  EXPECT_EQ(logged,
            "Counting " + ancient.string() + " as stale: modification time is before 1970-01-01 00:00:00 UTC\n");

  CacheManager empty = *CacheManager::load(dir / "none");
  EXPECT_EQ(empty.count_stale_files(discovered), (std::pair<std::uint64_t, std::uint64_t>{0, 6}));

  // The count over a listing read by a walk gives the same, from the walk's
  // metadata; leaving a log out drops it from either count. A path given
  // with a doubled "/" still finds its entry (paths compare by components).
  std::vector<DiscoveredLog> listed;
  for (const fs::path& p : discovered) listed.push_back(stat_log(p.native()));
  const std::size_t slash = listed[2].path.rfind('/');
  ASSERT_NE(slash, std::string::npos);
  listed[2].path.insert(slash, "/");
  const CachedFileIndex index(manager->metadata());
  logs.clear();
  std::vector<std::string> lines;
  EXPECT_EQ(count_stale_logs(index, listed, std::nullopt, &lines), (StaleCounts{3, 1}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Counting " + ancient.string() + " as stale: modification time is before"),
            std::string::npos);
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].message, lines[0]);
  EXPECT_EQ(count_stale_logs(index, listed, 1, nullptr), (StaleCounts{2, 1}));  // without the grown one
  EXPECT_EQ(count_stale_logs(index, listed, 3, nullptr), (StaleCounts{3, 0}));  // without the new one
  EXPECT_EQ(count_stale_logs(CachedFileIndex(empty.metadata()), listed, 0, nullptr), (StaleCounts{0, 4}));

  CacheStats stats = manager->stats();
  EXPECT_EQ(stats.total_files, 6u);
  ASSERT_EQ(stats.projects.size(), 3u);  // "p", "q" and the folder of u.jsonl
}

// A log whose metadata cannot be read (its folder made unsearchable, say)
// cannot be indexed while it stays so: the counts take it for neither
// changed nor new, and instead of an error line on every count it is said
// once as a notice - again only when it fails after it could be examined.
// A log gone since the listing is not counted, and not said either.
TEST(CacheManager, LogsThatCannotBeExaminedAreNotCounted) {
  testing::TempDir dir;
  const fs::path cached = dir / "p" / "cached.jsonl", fresh = dir / "p" / "fresh.jsonl",
                 gone = dir / "q" / "gone.jsonl", plain = dir / "q" / "plain.jsonl";
  for (const fs::path& p : {cached, fresh, gone, plain}) testing::write_file(p, "abc");
  auto manager = CacheManager::load(dir / "cache");
  ASSERT_TRUE(manager);
  for (const fs::path& p : {cached, gone, plain}) {
    FileMetadata& file = manager->metadata().indexed_files[p];
    file.size = 3;
    file.modified = *file_modified_time(p);
    file.indexed_at = *sorbix::DateTime::from_timestamp_secs(file.modified.into_timestamp_secs() + 60);
  }
  const CachedFileIndex index(manager->metadata());
  // The listing as a walk into a folder it could list but not search gives
  // it; the log that went away grew before it went.
  std::vector<DiscoveredLog> listed;
  for (const fs::path& p : {cached, fresh, gone, plain}) listed.push_back(stat_log(p.native()));
  listed[0].stat_error = listed[1].stat_error = EACCES;
  listed[2].size = 4;
  fs::remove(gone);
  const std::string kept_note =
      cached.string() + " could not be read; the index keeps it as it was: Permission denied (os error 13)";
  // The two logs of one folder, said in one line.
  const std::string folder_note = (dir / "p").string() +
                                  " could not be read; the index keeps 1 as it was and leaves out the other 1: "
                                  "Permission denied (os error 13)";

  // The count that reads the metadata itself, of a folder that is truly
  // unsearchable (the listing below stands for one). Root searches it all
  // the same: the count runs in a child that gives up its privileges first.
  for (const fs::path& p : {dir.path(), dir / "p", dir / "q"}) {
    fs::permissions(p, fs::perms::all, fs::perm_options::add);
  }
  fs::permissions(dir / "p", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const testing::ChildRun run = testing::run_in_child([&](std::string& report) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 77;
    (void)take_pass_notices();
    testing::LogCapture child_logs;
    const auto [stale, fresh_count] = manager->count_stale_files(std::vector<fs::path>{cached, fresh, plain});
    report = fmt::format("{} stale, {} new, {} error lines\n", stale, fresh_count,
                         child_logs.at(sorbix::log::Level::Error).size());
    for (const std::string& notice : take_pass_notices()) report += notice + "\n";
    return 0;
  });
  fs::permissions(dir / "p", fs::perms::all, fs::perm_options::add);
  ASSERT_TRUE(run.exited);
  if (run.exit_code != 77) {
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "0 stale, 1 new, 0 error lines\n" + kept_note + "\n");
  }

  (void)take_pass_notices();
  testing::LogCapture logs;
  const struct {
    const char* name;
    StaleCountOptions options;
    StaleCounts expected;  // the grown log counts only when nothing asks the file
    std::vector<std::string> said;
  } cases[] = {
      {"the listing as it is", {}, {.stale = 1, .fresh = 0}, {"2 logs in " + folder_note}},
      {"again", {}, {.stale = 1, .fresh = 0}, {}},
      {"rechecked", {.skip = {}, .logged = nullptr, .left_out = nullptr, .recheck_changed = true}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_stale_logs(index, listed, c.options), c.expected);
    EXPECT_EQ(take_pass_notices(), c.said);
  }
  // Examined once in between, the log that fails again is said again.
  listed[0] = stat_log(cached.native());
  EXPECT_EQ(count_stale_logs(index, std::span(listed).first(2), std::nullopt), (StaleCounts{}));
  EXPECT_EQ(take_pass_notices(), std::vector<std::string>{});
  listed[0].stat_error = EACCES;
  EXPECT_EQ(count_stale_logs(index, std::span(listed).first(2), std::nullopt), (StaleCounts{}));
  EXPECT_EQ(take_pass_notices(), std::vector<std::string>{kept_note});
  EXPECT_EQ(logs.at(sorbix::log::Level::Error).size(), 0u);
}

// Equal size and time prove a log unchanged only when the time is older
// than the second in which it was indexed: within that second it may have
// been written again after it was read, to the same size.
TEST(CacheManager, SizeAndTimeAreTrustedOnlyBeforeTheSecondOfIndexing) {
  const struct {
    const char* name;
    std::uint64_t size;
    const char* modified;
    const char* indexed_at;
    bool unchanged;
  } cases[] = {
      {"indexed in a later second", 10, "2026-03-01T10:00:00Z", "2026-03-01T10:00:01Z", true},
      {"indexed long after", 10, "2026-03-01T10:00:00Z", "2026-03-02T08:00:00.5Z", true},
      {"indexed within its second", 10, "2026-03-01T10:00:00Z", "2026-03-01T10:00:00.999Z", false},
      {"indexed at the start of its second", 10, "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z", false},
      {"a time after the indexing", 10, "2026-03-01T10:00:07Z", "2026-03-01T10:00:01.5Z", false},
      {"another size", 11, "2026-03-01T10:00:00Z", "2026-03-01T10:00:01Z", false},
      {"another time", 10, "2026-03-01T09:59:59Z", "2026-03-01T10:00:01Z", false},
  };
  for (const auto& c : cases) {
    FileMetadata file;
    file.size = 10;
    file.modified = at("2026-03-01T10:00:00Z");
    file.indexed_at = at(c.indexed_at);
    EXPECT_EQ(unchanged_since_indexed(file, c.size, at(c.modified)), c.unchanged) << c.name;
  }

  // The staleness counts follow the same rule: a log whose entry was made
  // within the second of its time is counted modified.
  testing::TempDir dir;
  const fs::path log = dir / "p" / "s.jsonl";
  testing::write_file(log, "abc");
  auto manager = CacheManager::load(dir / "cache");
  ASSERT_TRUE(manager);
  FileMetadata& entry = manager->metadata().indexed_files[log.native()];
  entry.size = 3;
  entry.modified = *file_modified_time(log);
  const std::vector<fs::path> discovered = {log};
  DiscoveredLog listed;
  listed.path = log.native();
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  listed.size = 3;
  listed.modified = info.st_mtim;
  for (const auto& [offset_ms, stale] : {std::pair{999, 1u}, std::pair{1000, 0u}}) {
    entry.indexed_at = *sorbix::DateTime::from_timestamp_millis(entry.modified.into_timestamp_secs() * 1000 + offset_ms);
    EXPECT_EQ(manager->count_stale_files(discovered).first, stale) << offset_ms;
    EXPECT_EQ(count_stale_logs(CachedFileIndex(manager->metadata()), std::span(&listed, 1), std::nullopt).stale, stale)
        << offset_ms;
  }
}

// What a folder named in the settings loses when it is emptied: the names the
// program and its engine give their files, and nothing the user may have put
// beside them.
TEST(CacheFolder, OwnEntriesByName) {
  const struct {
    const char* name;
    bool folder;
    bool own;
  } cases[] = {
      {"meta.json", false, true},
      {".managed.json", false, true},
      {".sorbix-writer.lock", false, true},
      {".sorbix-meta.lock", false, true},
      {".sorbix-failed-merges", false, true},
      {"cache-metadata.json", false, true},
      {"cache-metadata.json.4242.tmp", false, true},
      {"checked-segments", false, true},
      {"checked-segments.17.tmp", false, true},
      {"listed-folders", false, true},
      {"listed-folders.9.tmp", false, true},
      {"tag-scanner.db", false, true},
      {".index-building", false, true},
      {".tmpAb3dE9", false, true},
      {"0123456789abcdef0123456789abcdef.idx", false, true},
      {"0123456789abcdef0123456789abcdef.pos", false, true},
      {"0123456789abcdef0123456789abcdef.fast", false, true},
      {"0123456789abcdef0123456789abcdef.fieldnorm", false, true},
      {"0123456789abcdef0123456789abcdef.term", false, true},
      {"0123456789abcdef0123456789abcdef.store", false, true},
      {"0123456789abcdef0123456789abcdef.store.temp", false, true},
      {"0123456789abcdef0123456789abcdef.12.del", false, true},
      {".rebuild", true, true},
      // The user's, or someone else's.
      {"user-notes.txt", false, false},
      {"index.lock", false, false},  // the lock file is never removed
      {"notes", true, false},
      {"meta.json", true, false},
      {".rebuild", false, false},
      {"meta.json.bak", false, false},
      {"cache-metadata.json.tmp", false, false},
      {"cache-metadata.json.12a.tmp", false, false},
      {"notes.txt.12.tmp", false, false},
      {".tmpAb3dE", false, false},
      {".tmpAb3dE9x", false, false},
      {".tmpAb3-E9", false, false},
      {"0123456789ABCDEF0123456789abcdef.idx", false, false},
      {"0123456789abcdef0123456789abcde.idx", false, false},
      {"0123456789abcdef0123456789abcdef.txt", false, false},
      {"0123456789abcdef0123456789abcdef", false, false},
      {"0123456789abcdef0123456789abcdef..del", false, false},
      {"0123456789abcdef0123456789abcdef.1x.del", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_cache_entry(c.name, c.folder), c.own) << c.name << " " << c.folder;
}

// A count over a listing kept by a folder watch, which may be older than
// the cache: with recheck_changed, a log the listing shows changed is asked
// again and its metadata now decides. A log left out by a pass, unchanged
// since, is counted neither new nor stale; changed since, it counts again.
TEST(CacheManager, CountsOverAnOlderListingAndLogsLeftOut) {
  testing::TempDir dir;
  const fs::path indexed = dir / "indexed.jsonl", changed = dir / "changed.jsonl", left = dir / "left.jsonl",
                 left_changed = dir / "left-changed.jsonl", cached_left = dir / "cached-left.jsonl",
                 left_chmod = dir / "left-chmod.jsonl";
  for (const fs::path& p : {indexed, changed, left, left_changed, cached_left, left_chmod}) testing::write_file(p, "abc");
  CacheMetadata metadata;
  for (const fs::path& p : {indexed, changed, cached_left}) {
    FileMetadata& file = metadata.indexed_files[p];
    file.size = 3;
    file.modified = *file_modified_time(p);
    file.indexed_at = *sorbix::DateTime::from_timestamp_secs(file.modified.into_timestamp_secs() + 60);
  }
  metadata.indexed_files[cached_left].size = 2;  // it changed and was then left out as it is
  const CachedFileIndex index(metadata);
  // The listing as a watch kept it: "indexed" as it was before its last
  // pass (one byte shorter); "changed" grew after the listing and the cache.
  std::vector<DiscoveredLog> listed;
  for (const fs::path& p : {indexed, changed, left, left_changed, cached_left, left_chmod}) {
    listed.push_back(stat_log(p.native()));
  }
  listed[0].size = 2;
  testing::write_file(changed, "abcd");
  listed[1].size = 4;
  const auto state_now = [](const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0);
    return LeftOutLog{.size = static_cast<std::uint64_t>(info.st_size),
                      .modified_seconds = info.st_mtim.tv_sec,
                      .changed = info.st_ctim};
  };
  LeftOutLog left_changed_state = state_now(left);
  left_changed_state.size = 1;
  // Left out as it is, then its mode was changed (made readable again, say):
  // its size and modification time stay, its status change time moved.
  LeftOutLog left_chmod_state = state_now(left_chmod);
  left_chmod_state.changed.tv_nsec = left_chmod_state.changed.tv_nsec == 0 ? 1 : 0;
  const LeftOutLogs left_out = {
      {left.native(), state_now(left)},
      {left_changed.native(), left_changed_state},
      {left_chmod.native(), left_chmod_state},
      {cached_left.native(), state_now(cached_left)},
  };
  const struct {
    const char* name;
    StaleCountOptions options;
    StaleCounts expected;
  } cases[] = {
      {"the listing as it is", {}, {.stale = 3, .fresh = 3}},
      {"rechecked", {.skip = {}, .logged = nullptr, .left_out = nullptr, .recheck_changed = true}, {.stale = 2, .fresh = 3}},
      {"logs left out", {.skip = {}, .logged = nullptr, .left_out = &left_out, .recheck_changed = false}, {.stale = 2, .fresh = 2}},
      {"rechecked, logs left out", {.skip = {}, .logged = nullptr, .left_out = &left_out, .recheck_changed = true}, {.stale = 1, .fresh = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_stale_logs(index, listed, c.options), c.expected);
  }
}

}  // namespace
// Entries are found by the paths' components whichever side has a doubled
// "/", also after the look-up was moved (it keys on the texts it holds).
TEST(CachedFileIndex, FindsEntriesByComponentsAfterAMove) {
  CacheMetadata metadata;
  metadata.indexed_files["/logs/p//a.jsonl"].size = 1;
  metadata.indexed_files["/logs/q/b.jsonl"].size = 2;
  CachedFileIndex built(metadata);
  const CachedFileIndex index(std::move(built));
  const struct {
    std::string_view path;
    std::uint64_t size;  // 0: not found
  } cases[] = {
      {"/logs/p/a.jsonl", 1}, {"/logs/p//a.jsonl", 1}, {"/logs//p/a.jsonl", 1},
      {"/logs/q/b.jsonl", 2}, {"/logs/q//b.jsonl", 2}, {"/logs/q/c.jsonl", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const FileMetadata* found = index.find(c.path);
    if (c.size == 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->size, c.size);
    }
  }
}

}  // namespace threadseek
