// The start-up pass over the sample log folder: a first run indexes every
// log, a second finds nothing to do, a changed log is indexed again; a busy
// or unusable lock skips, a wrong schema or a damaged meta.json rebuilds, and
// an end left to the caller is the pass's end.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "pass_test_support.h"
#include "sorbix/index/index.h"
#include "threadseek/base/paths.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/index/filtered_search.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/index_update.h"
#include "threadseek/index/lock.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/listed_folders.h"
#include "threadseek/testing/environment.h"
#include "threadseek/testing/log_capture.h"

namespace threadseek {
namespace {
namespace fs = std::filesystem;
using namespace pass_tests;

TEST(StartupPass, IndexesThenSkipsThenReindexesAChangedLog) {
  SampleHome home;
  {
    testing::LogCapture logs;
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    EXPECT_TRUE(logged(logs, "No index found, creating new one..."));
    EXPECT_TRUE(logged(logs, "Incremental indexing complete: 4 files processed, 17 entries added"));
  }
  auto cache = CacheManager::load(home.cache());
  ASSERT_TRUE(cache);
  const CacheMetadata first = cache->metadata();
  EXPECT_EQ(first.indexed_files.size(), 4u);
  EXPECT_EQ(first.total_entries, 17u);
  // Side-agent logs do not count towards their session.
  EXPECT_EQ(first.session_counts.size(), 3u);
  EXPECT_EQ(first.session_counts.at("c47b9e2d-1f6a-4d83-a5c0-3e8f7b2d9a16"), 5u);
  EXPECT_EQ(live_documents(home.cache()), 17u);

  {
    testing::LogCapture logs;
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    EXPECT_TRUE(logged(logs, "No files needed indexing"));
    EXPECT_FALSE(logged(logs, "Processing: "));
  }
  EXPECT_EQ(CacheManager::load(home.cache())->metadata(), first);

  // One more message in a log: the whole file is replaced in the index.
  const fs::path grown = home.logs() / "-home-dev-shop-api" / "8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41.jsonl";
  {
    std::ofstream out(grown, std::ios::app);
    out << R"({"type":"user","sessionId":"8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41","uuid":"8a3e6d10-9999-4000-8000-000000000001",)"
        << R"("timestamp":"2026-11-20T15:10:00Z","cwd":"/home/dev/shop-api","message":{"role":"user","content":"one more question"}})"
        << "\n";
  }
  fs::last_write_time(grown, fs::last_write_time(grown) + std::chrono::seconds(5));
  {
    testing::LogCapture logs;
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    EXPECT_TRUE(logged(logs, "Incremental indexing complete: 1 files processed, 5 entries added"));
  }
  EXPECT_EQ(CacheManager::load(home.cache())->metadata().total_entries, 18u);
  EXPECT_EQ(live_documents(home.cache()), 18u);
}

// Documents made with other settings than the pass's are out of date even
// where their logs did not change: the pass reads every such log again, as
// the cache records them (other settings, settings not known as in a file
// written before they were recorded, or the logs a pass cut short left to
// read again), and records the settings it made them with; with its end
// left to the caller (as before a search) too.
TEST(StartupPass, ReadsEveryLogAgainAfterTheDocumentSettingsChanged) {
  const ParserSettings now = ParserSettings::of(Config::get());
  ParserSettings other = now;
  other.tagging = !other.tagging;
  other.tool_result_max_chars += 1000;
  const std::string infra = "-home-dev-infra/c47b9e2d-1f6a-4d83-a5c0-3e8f7b2d9a16.jsonl";
  const std::string shop = "-home-dev-shop-api/8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41.jsonl";
  struct Case {
    const char* name;
    std::optional<ParserSettings> recorded;
    std::vector<std::string> to_read_again;  // below the logs folder
    const char* end_line;
  };
  std::vector<std::pair<Case, bool>> cases;  // with whether the end is left to the caller
  for (const bool background : {false, true}) {
    cases.push_back({{"other settings", other, {}, "4 files processed, 17 entries added"}, background});
    cases.push_back({{"settings not known", std::nullopt, {}, "4 files processed, 17 entries added"}, background});
    cases.push_back({{"a pass cut short", now, {infra, shop}, "2 files processed, 9 entries added"}, background});
    cases.push_back(
        {{"a pass cut short, then other settings", other, {shop}, "4 files processed, 17 entries added"}, background});
  }
  // A pass and, when it left its end to the caller, that end.
  auto pass = [](const fs::path& cache, bool background) {
    StartupHandOver hand_over;
    auto done = ensure_index_at_startup(cache, StartupOptions{.end_in_background = background}, hand_over);
    if (done && hand_over.end) done = hand_over.end->saved();
    return done.has_value();
  };
  for (const auto& [c, background] : cases) {
    SCOPED_TRACE(fmt::format("{}{}", c.name, background ? ", the end left to the caller" : ""));
    SampleHome home;
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    auto cache = CacheManager::load(home.cache());
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->metadata().document_settings, now);
    EXPECT_TRUE(cache->metadata().logs_to_read_again.empty());
    cache->metadata().document_settings = c.recorded;
    for (const std::string& log : c.to_read_again) {
      ASSERT_TRUE(cache->metadata().indexed_files.contains((home.logs() / log).native()));
      cache->metadata().logs_to_read_again.insert((home.logs() / log).native());
    }
    ASSERT_TRUE(cache->save());
    {
      testing::LogCapture logs;
      ASSERT_TRUE(pass(home.cache(), background));
      EXPECT_TRUE(logged(logs, std::string("Incremental indexing complete: ") + c.end_line));
    }
    const CacheMetadata after = CacheManager::load(home.cache())->metadata();
    EXPECT_EQ(after.document_settings, now);
    EXPECT_TRUE(after.logs_to_read_again.empty());
    EXPECT_EQ(after.total_entries, 17u);
    EXPECT_EQ(live_documents(home.cache()), 17u);
    {
      testing::LogCapture logs;
      ASSERT_TRUE(pass(home.cache(), background));
      EXPECT_TRUE(logged(logs, "No files needed indexing"));
      EXPECT_FALSE(logged(logs, "Processing: "));
    }
  }
}

// The pass takes the folders that did not change from the record of listed
// folders (written here as a walk a minute later would have written it, so
// that the new folders of the test count as old): a new log in a folder the
// record holds, and a grown log in one that did not change, are indexed.
TEST(StartupPass, ARecordOfListedFoldersHidesNoChange) {
  SampleHome home;
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  const fs::path record_file = home.cache() / kListedFoldersFileName;
  struct stat info {};
  ASSERT_EQ(::stat(record_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  {
    ListedFolders record;
    record.trust_times_before(::time(nullptr) + 60);
    auto listing = list_conversation_logs(Config::get(), nullptr, &record);
    ASSERT_TRUE(listing);
    ASSERT_GT(record.size(), 1u);
    ASSERT_TRUE(record.save_if_changed(record_file));
  }
  const std::size_t remembered = ListedFolders::load(record_file).size();
  const fs::path project = home.logs() / "-home-dev-shop-api";
  const fs::path grown = project / "8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41.jsonl";
  {
    std::ofstream out(grown, std::ios::app);
    out << R"({"type":"user","sessionId":"8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41","uuid":"8a3e6d10-9999-4000-8000-000000000002",)"
        << R"("timestamp":"2026-11-20T15:10:00Z","cwd":"/home/dev/shop-api","message":{"role":"user","content":"grown"}})"
        << "\n";
  }
  // In the past, so that once indexed it is trusted by the pass below.
  fs::last_write_time(grown, fs::last_write_time(grown) - std::chrono::minutes(30));
  {
    testing::LogCapture logs;
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    EXPECT_TRUE(logged(logs, "Incremental indexing complete: 1 files processed, 5 entries added"));
  }
  // Every folder unchanged: the record is kept as it was.
  ASSERT_EQ(::stat(record_file.c_str(), &info), 0);
  EXPECT_EQ(ListedFolders::load(record_file).size(), remembered);
  const ino_t kept = info.st_ino;

  testing::write_file(project / "new-session.jsonl",
                      R"({"type":"user","sessionId":"new-session","uuid":"new-session-1",)"
                      R"("timestamp":"2026-11-21T10:00:00Z","cwd":"/home/dev/shop-api","message":{"role":"user","content":"new"}})"
                      "\n");
  {
    testing::LogCapture logs;
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    EXPECT_TRUE(logged(logs, "Incremental indexing complete: 1 files processed, 1 entries added"));
  }
  // The changed folder is listed, and too new to be remembered: the record
  // is written anew without it.
  ASSERT_EQ(::stat(record_file.c_str(), &info), 0);
  EXPECT_NE(info.st_ino, kept);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ListedFolders::load(record_file).size(), remembered - 1);
}

TEST(StartupPass, BusyLockSkipsAndWrongSchemaRebuilds) {
  SampleHome home;
  {
    auto held = IndexLock::acquire(LockKind::Exclusive);
    ASSERT_TRUE(held);
    testing::LogCapture logs;
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    EXPECT_TRUE(logged(logs, "Skipping auto-index: another process is currently indexing"));
    EXPECT_FALSE(fs::exists(home.cache() / "meta.json"));
  }
  // An index without message_type is thrown away and built again.
  {
    sorbix::schema::SchemaBuilder builder;
    builder.add_text_field("uuid", sorbix::schema::TextOptions{});
    ASSERT_TRUE(sorbix::index::IndexBuilder().schema(std::move(builder).build()).create_in_dir(home.cache()));
  }
  // Searched before any pass rebuilt it, it is refused with the fix.
  auto searcher = ConversationSearcher::open(home.cache(), CacheManager::empty(home.cache()));
  ASSERT_FALSE(searcher);
  EXPECT_NE(searcher.error().chain_text().find("has another schema than this program's (field \"uuid\" has other options): "
                                               "run `threadseek index rebuild`"),
            std::string::npos)
      << searcher.error().chain_text();
  testing::LogCapture logs;
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  EXPECT_TRUE(logged(logs, "Index schema mismatch detected. Rebuilding index..."));
  EXPECT_TRUE(fs::exists(home.cache() / "index.lock"));
  EXPECT_EQ(live_documents(home.cache()), 17u);
}

// Appends user message `n` with `text` to a log of the sample home and dates
// the log after its indexing, so the next pass reads it on from its offset.
fs::path grow_shop_log(const SampleHome& home, int n, std::string_view text) {
  const fs::path grown = home.logs() / "-home-dev-shop-api" / "8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41.jsonl";
  {
    std::ofstream out(grown, std::ios::app);
    out << fmt::format(R"({{"type":"user","sessionId":"8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41",)"
                       R"("uuid":"8a3e6d10-9999-4000-8000-{:012}","timestamp":"2026-11-20T15:{:02}:00Z",)"
                       R"("cwd":"/home/dev/shop-api","message":{{"role":"user","content":"{}"}}}})",
                       n, 9 + n, text)
        << "\n";
  }
  fs::last_write_time(grown, fs::last_write_time(grown) + std::chrono::seconds(5));
  return grown;
}

// A pass that leaves its end to the caller (a search, which runs meanwhile):
// the reader handed on already finds the new message, the lock stays held
// until the end is over, and the save's outcome is the pass's. A save that
// fails (its temporary file cannot be made) leaves the cache file as it was,
// so the log is indexed again by the next pass, never claimed without its
// documents.
TEST(StartupPass, AnEndLeftToTheCallerIsThePassesEnd) {
  for (const bool save_fails : {false, true}) {
    SCOPED_TRACE(save_fails ? "the save fails" : "the save succeeds");
    SampleHome home;
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    const CacheMetadata before = CacheManager::load(home.cache())->metadata();
    const fs::path grown = grow_shop_log(home, 1, "zebracorn question");
    const fs::path blocker = home.cache() / fmt::format("{}.{}.tmp", CacheManager::kFileName, ::getpid());
    if (save_fails) fs::create_directory(blocker);

    StartupHandOver hand_over;
    {
      testing::LogCapture logs;
      ASSERT_TRUE(ensure_index_at_startup(home.cache(), StartupOptions{.end_in_background = true}, hand_over));
      ASSERT_TRUE(hand_over.end);
      EXPECT_FALSE(hand_over.cache);
      auto searcher = open_searcher_after_startup(home.cache(), hand_over);
      ASSERT_TRUE(searcher) << searcher.error().chain_text();
      SearchOptions options;
      options.query = "zebracorn";
      auto hits = searcher->search(options);
      ASSERT_TRUE(hits) << hits.error().chain_text();
      EXPECT_EQ(hits->size(), 1u);
      auto saved = hand_over.end->saved();
      EXPECT_EQ(saved.has_value(), !save_fails);
      EXPECT_EQ(logged(logs, "Incremental indexing complete: 1 files processed, 5 entries added"), !save_fails);
      // The lock is given back once the end is over.
      hand_over.end->finish();
      EXPECT_TRUE(IndexLock::acquire(LockKind::Exclusive));
    }
    const CacheMetadata kept_cache = hand_over.end->cache().metadata();
    hand_over = StartupHandOver{};
    const CacheMetadata after = CacheManager::load(home.cache())->metadata();
    // The file holds what the search was given (its text was written beside
    // the commit, the totals set before it).
    if (!save_fails) {
      EXPECT_EQ(after, kept_cache);
    }
    if (save_fails) {
      EXPECT_EQ(after, before);
      fs::remove(blocker);
      testing::LogCapture logs;
      ASSERT_TRUE(ensure_index_at_startup(home.cache()));
      EXPECT_TRUE(logged(logs, "Incremental indexing complete: 1 files processed, 5 entries added"));
    } else {
      EXPECT_EQ(after.total_entries, 18u);
      EXPECT_EQ(after.indexed_files.at(grown.native()).size, fs::file_size(grown));
    }
    EXPECT_EQ(live_documents(home.cache()), 18u);
  }
}

// A save that throws (out of memory, say) on the end's own thread reaches
// the caller waiting for it, who would otherwise wait for ever; the end still
// gives the lock back.
TEST(StartupPass, AThrowWhileAnEndLeftToTheCallerSavesReachesTheCaller) {
  SampleHome home;
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  const CacheMetadata before = CacheManager::load(home.cache())->metadata();
  grow_shop_log(home, 2, "zebracorn again");
  StartupHandOver hand_over;
  {
    testing::LogCapture logs;  // every level on, so the save's last line is written
    sorbix::log::Sink capture = sorbix::log::set_sink([](const sorbix::log::Record& record) {
      if (record.message.starts_with("Incremental indexing complete")) throw std::runtime_error("no memory for the line");
    });
    ASSERT_TRUE(ensure_index_at_startup(home.cache(), StartupOptions{.end_in_background = true}, hand_over));
    ASSERT_TRUE(hand_over.end);
    EXPECT_THROW((void)hand_over.end->saved(), std::runtime_error);
    hand_over.end->finish();
    sorbix::log::set_sink(std::move(capture));
  }
  EXPECT_TRUE(IndexLock::acquire(LockKind::Exclusive));
  hand_over = StartupHandOver{};
  EXPECT_EQ(CacheManager::load(home.cache())->metadata().total_entries, before.total_entries + 1);
}

// With nothing to index the pass needs no index writer: another writer
// holding the engine's writer lock does not make it fail, nor does a log
// whose new time its bytes prove wrong, while a pass with a changed log does
// report the lock.
TEST(StartupPass, NothingToIndexNeedsNoWriter) {
  SampleHome home;
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  auto index = sorbix::index::Index::open_in_dir(home.cache());
  ASSERT_TRUE(index);
  auto other_writer = index->writer(64u << 20);
  ASSERT_TRUE(other_writer);
  {
    testing::LogCapture logs;
    EXPECT_TRUE(ensure_index_at_startup(home.cache()));
    EXPECT_TRUE(logged(logs, "No files needed indexing"));
  }
  const fs::path grown = home.logs() / "-home-dev-shop-api" / "8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41.jsonl";
  fs::last_write_time(grown, fs::last_write_time(grown) + std::chrono::seconds(5));
  EXPECT_TRUE(ensure_index_at_startup(home.cache()));
  {
    std::ofstream out(grown, std::ios::app);
    out << R"({"type":"user","sessionId":"s-grown","uuid":"u-grown","timestamp":"2026-11-20T15:10:00Z",)"
           R"("cwd":"/home/dev/shop-api","message":{"role":"user","content":"one more line"}})" "\n";
  }
  fs::last_write_time(grown, fs::last_write_time(grown) + std::chrono::seconds(10));
  auto refused = ensure_index_at_startup(home.cache());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Failed to acquire index lock."), std::string::npos) << refused.error().message();
}

// Files are parsed and documents indexed on several threads: the same logs
// must still give the same documents and the same result lists, including
// the order among hits of equal score or equal second.
TEST(StartupPass, IndexingTwiceGivesTheSameDocumentsAndResults) {
  SampleHome home;
  const fs::path first = home.cache() / "first", second = home.cache() / "second";
  ASSERT_TRUE(ensure_index_at_startup(first));
  ASSERT_TRUE(ensure_index_at_startup(second));

  const auto docs = stored_documents(first);
  EXPECT_EQ(docs.size(), 17u);
  EXPECT_EQ(docs, stored_documents(second));

  const auto query = [](std::string text, std::uint64_t limit, SortOrder order) {
    SearchOptions options;
    options.query = std::move(text);
    options.limit = limit;
    options.sort_by = order;
    return options;
  };
  const std::vector<SearchOptions> queries = {
      query("kubectl rollout", 10, SortOrder::Relevance),
      // Every message of the session scores the same: only the order of
      // equal hits decides which three come back.
      query("c47b9e2d", 3, SortOrder::Relevance),
      query("the", 4, SortOrder::Relevance),
      query("the OR error", 5, SortOrder::DateDesc),
      query("docker OR cargo OR terraform", 5, SortOrder::DateAsc),
  };
  const auto results = search_uuids(first, queries);
  ASSERT_EQ(results.size(), queries.size());
  for (std::size_t q = 0; q < queries.size(); ++q) EXPECT_FALSE(results[q].empty()) << queries[q].query;
  EXPECT_EQ(results, search_uuids(second, queries));
}

TEST(StartupPass, AnUnusableLockSkipsIndexing) {
  SampleHome home;
  fs::create_directories(home.cache().parent_path());
  testing::write_file(home.cache(), "a file where the cache folder should be");
  testing::LogCapture logs;
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  EXPECT_TRUE(logged(logs, "Skipping auto-index, the index lock is unusable: "));
}

// One-bit changes of meta.json that still parse: each is either refused as
// damage (the pass rebuilds with its notice) or a schema that is not the
// program's (the pass rebuilds after its mismatch line); never read as it
// stands, which would hang searches, hide stored texts, bring deleted
// messages back or fail every search with an error that names no fix.
TEST(StartupPass, AMetaFileDamagedButParsingIsRebuiltNeverMisread) {
  SampleHome home;
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  // A log rewritten with a line before its old ones (not only grown, so it
  // is indexed again whole): the segment of its first version gets a
  // deletes file.
  const fs::path grown = home.logs() / "-home-dev-shop-api" / "8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41.jsonl";
  const std::string before = file_text(grown);
  std::ofstream(grown, std::ios::trunc) << user_line("8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41",
                                                     "8a3e6d10-9999-4000-8000-000000000001", "one more question")
                                        << before;
  fs::last_write_time(grown, fs::last_write_time(grown) + std::chrono::seconds(5));
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  const std::string sound = file_text(home.cache() / "meta.json");
  ASSERT_NE(sound.find("\"num_deleted_docs\""), std::string::npos) << sound;

  const auto query = [](std::string text, SortOrder order) {
    SearchOptions options;
    options.query = std::move(text);
    options.limit = 20;
    options.sort_by = order;
    return options;
  };
  const std::vector<SearchOptions> queries = {query("docker build", SortOrder::Relevance),
                                              query("the OR error", SortOrder::DateDesc),
                                              query("question", SortOrder::Relevance)};
  // Every damage ends in a rebuild: its answers are those of an index built
  // afresh from the same logs.
  const fs::path fresh = home / "fresh";
  ASSERT_TRUE(ensure_index_at_startup(fresh));
  const auto docs = stored_documents(fresh);
  const auto results = search_uuids(fresh, queries);
  ASSERT_EQ(docs.size(), 18u);
  ASSERT_EQ(stored_documents(home.cache()), docs);
  const fs::path snapshot = home / "sound";
  fs::copy(home.cache(), snapshot, fs::copy_options::recursive);

  // The byte at `at` (a position in the text after `after`, from the
  // occurrence of `what`) with one bit flipped.
  const auto flipped = [&](std::string_view after, std::string_view what, std::size_t offset, int bit) {
    const std::size_t from = sound.find(after);
    const std::size_t at = from == std::string::npos ? from : sound.find(what, from);
    EXPECT_NE(at, std::string::npos) << after << " " << what;
    std::string text = sound;
    if (at != std::string::npos) text[at + offset] = static_cast<char>(text[at + offset] ^ (1 << bit));
    return text;
  };
  // The last digit of the first number after `key`.
  const auto digit_flipped = [&](std::string_view key) {
    const std::size_t at = sound.find(key);
    EXPECT_NE(at, std::string::npos) << key;
    std::size_t end = sound.find_first_not_of("0123456789", sound.find_first_of("0123456789", at));
    std::string text = sound;
    text[end - 1] = static_cast<char>(text[end - 1] ^ 1);
    return text;
  };
  enum class Seen { Rebuilt, Mismatch };
  struct Case {
    const char* what;
    std::string text;
    Seen seen;
    // What the notice of a rebuild names: the file the engine found wanting
    // (a meta.json whose counts disagree with the deletes file is found by
    // the deletes file's read).
    std::string_view names = {};
  };
  const std::string_view meta = "meta.json is damaged";
  const std::string_view deletes = ".del is damaged";
  const Case cases[] = {
      {"\"record\" of session_id made \"becord\"", flipped("\"name\": \"session_id\"", "\"record\"", 1, 4), Seen::Rebuilt,
       meta},
      {"\"deletes\" made \"Deletes\"", flipped("\"segments\"", "\"deletes\": {", 1, 5), Seen::Rebuilt, meta},
      {"a \"stored\" made \"storgd\"", flipped("\"schema\"", "\"stored\"", 5, 1), Seen::Rebuilt, meta},
      {"\"fast\" of uuid made \"fasu\"", flipped("\"name\": \"uuid\"", "\"fast\"", 4, 0), Seen::Rebuilt, meta},
      {"a max_doc digit", digit_flipped("\"max_doc\""), Seen::Rebuilt, deletes},
      {"a deleted count digit", digit_flipped("\"num_deleted_docs\""), Seen::Rebuilt, deletes},
      {"the delete opstamp's digit", digit_flipped("\"opstamp\""), Seen::Rebuilt, ".del is missing"},
      {"tools_mentioned renamed", flipped("\"schema\"", "\"tools_mentioned\"", 14, 2), Seen::Mismatch},
      {"the raw tokenizer made \"rav\"", flipped("\"name\": \"source_file\"", "\"raw\"", 3, 0), Seen::Mismatch},
  };
  const std::string rebuilt = fmt::format("the index in {} could not be read and was rebuilt from the logs: ",
                                          path_display(home.cache()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home.cache());
    fs::copy(snapshot, home.cache(), fs::copy_options::recursive);
    std::ofstream(home.cache() / "meta.json", std::ios::binary | std::ios::trunc) << c.text;
    (void)take_pass_notices();
    testing::LogCapture logs;
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    const std::vector<std::string> notices = take_pass_notices();
    if (c.seen == Seen::Rebuilt) {
      ASSERT_EQ(notices.size(), 1u);
      // One short line: the engine's error (with all of meta.json) is for -v.
      ASSERT_TRUE(notices[0].starts_with(rebuilt)) << notices[0];
      const std::string_view named = std::string_view(notices[0]).substr(rebuilt.size());
      EXPECT_TRUE(named.ends_with(c.names)) << named;
      const std::string_view file = named.substr(0, named.rfind(" is "));
      EXPECT_EQ(file.find_first_of("/ \""), std::string_view::npos) << named;
    } else {
      EXPECT_TRUE(logged(logs, "Index schema mismatch detected. Rebuilding index..."));
    }
    EXPECT_EQ(stored_documents(home.cache()), docs);
    EXPECT_EQ(search_uuids(home.cache(), queries), results);
  }
}


// The reader a pass hands on holds the commit it took. A newer commit (here
// a rebuild swapped in, as the pass's own merges or another process do) may
// remove that commit's files before the searcher checks them: that is no
// damage, and the searcher answers from the newer commit, also when it is
// reloaded past one more.
TEST(StartupPass, AReaderHandedOnFollowsACommitThatRemovedItsFiles) {
  SampleHome home;
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  auto files = discover_conversation_files();
  ASSERT_TRUE(files);
  auto index = sorbix::index::Index::open_in_dir(home.cache());
  ASSERT_TRUE(index);
  auto reader = index->reader_builder().reload_policy(sorbix::reader::ReloadPolicy::Manual).build();
  ASSERT_TRUE(reader);
  ASSERT_FALSE(reader->searcher().segment_readers().empty());
  ASSERT_TRUE(rebuild_conversation_index(home.cache(), *files));
  ASSERT_TRUE(index_moved_on(reader->searcher(), home.cache()));
  auto cache = CacheManager::load(home.cache());
  ASSERT_TRUE(cache);
  auto searcher = ConversationSearcher::open(home.cache(), cache->metadata().session_counts, std::move(*index),
                                             std::move(*reader));
  ASSERT_TRUE(searcher) << searcher.error().chain_text();
  SearchOptions docker;
  docker.query = "docker";
  docker.limit = 50;
  const std::vector<std::vector<std::string>> expected = search_uuids(home.cache(), std::span(&docker, 1));
  ASSERT_EQ(expected.size(), 1u);
  ASSERT_FALSE(expected[0].empty());
  auto uuids = [&searcher, &docker] {
    std::vector<std::string> out;
    auto results = searcher->search_with_context(docker, 1, 1);
    EXPECT_TRUE(results) << results.error().chain_text();
    if (!results) return out;
    for (const SearchResult& result : *results) {
      out.push_back(result.hit.uuid);
      for (const SearchHit& context : result.context) out.push_back("  " + context.uuid);
    }
    return out;
  };
  EXPECT_EQ(uuids(), expected[0]);
  ASSERT_TRUE(rebuild_conversation_index(home.cache(), *files));
  ASSERT_TRUE(searcher->reload()) << "reload past a swapped-in rebuild";
  EXPECT_EQ(uuids(), expected[0]);
}
}  // namespace
}  // namespace threadseek
