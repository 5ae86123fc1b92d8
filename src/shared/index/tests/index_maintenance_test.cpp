// The index kept usable around rebuilds, first builds and damage: a rebuild
// built aside while searches (fresh ones, and one opened before, as a running
// MCP server holds it) keep answering from the old index; the marker of an
// index being built; waiting for another process's first meta.json; damaged
// segment files rebuilt by the start-up pass and named in the searcher's
// error; the error contexts of emptying the cache folder.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "maintenance_internal.h"
#include "sorbix/index/index.h"
#include "threadseek/testing/temp_dir.h"
#include "threadseek/testing/environment.h"
#include "threadseek/testing/log_capture.h"
#include "threadseek/index/log_offsets.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/conversation_index.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/listed_folders.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/index_update.h"
#include "threadseek/index/lock.h"
#include "threadseek/logs/tagging.h"

namespace threadseek {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sample logs as the assistant's data folder of a temporary HOME.
struct Home : testing::TempHome {
  Home() : TempHome(testing::HomeLogs::Sample) {}
};

SearchOptions query_options(std::string query) {
  SearchOptions options;
  options.query = std::move(query);
  options.limit = 100;
  return options;
}

std::vector<fs::path> discovered() {
  auto files = discover_conversation_files();
  EXPECT_TRUE(files);
  return files ? *files : std::vector<fs::path>{};
}

// Hits of one query through a searcher opened now, as a command does; an
// error as its text.
std::variant<std::size_t, std::string> fresh_search(const fs::path& cache, std::string query) {
  auto loaded = CacheManager::load(cache);
  if (!loaded) return loaded.error().chain_text();
  auto searcher = ConversationSearcher::open(cache, *loaded);
  if (!searcher) return searcher.error().chain_text();
  auto hits = searcher->search(query_options(std::move(query)));
  if (!hits) return hits.error().chain_text();
  return hits->size();
}

std::size_t hits_of(const ConversationSearcher& searcher, std::string query) {
  auto hits = searcher.search(query_options(std::move(query)));
  EXPECT_TRUE(hits) << hits.error().chain_text();
  return hits ? hits->size() : 0;
}

// Every file the committed segments of `folder` name, that exists.
std::vector<std::string> committed_files(const fs::path& folder) {
  auto index = sorbix::index::Index::open_in_dir(folder);
  EXPECT_TRUE(index);
  auto metas = index->searchable_segment_metas();
  EXPECT_TRUE(metas);
  std::vector<std::string> out;
  for (const auto& meta : *metas) {
    for (const auto& file : meta.list_files()) {
      if (fs::exists(folder / file)) out.push_back(file.native());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The names of the segment files `step` read whole and compared with their
// footers, sorted.
template <class Step>
std::vector<std::string> checked_during(Step&& step) {
  testing::LogCapture logs;
  step();
  std::vector<std::string> names;
  for (const auto& event : logs.at(sorbix::log::Level::Debug)) {
    if (event.target == "threadseek::shared::index" && event.message.starts_with("Checked ")) {
      names.push_back(fs::path(event.message.substr(8)).filename().native());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Writes `log` again with one more message before its old ones: a pass reads
// it whole, deleting its documents from the segments that hold them.
void rewrite_with_one_more_message(const fs::path& log) {
  testing::write_file(log, std::string(R"({"type":"user","uuid":"rewritten-1","sessionId":"rewritten",)"
                                       R"("timestamp":"2025-04-01T10:00:00Z","cwd":"/home/dev/shop-api",)"
                                       R"("message":{"role":"user","content":"one more docker question"}})") +
                               "\n" + testing::read_file(log));
  // Dated back as the sample logs are: a log of the second it was indexed
  // in is looked at again by the next pass.
  fs::last_write_time(log, fs::last_write_time(log) - std::chrono::hours(1));
}

const fs::path kRewrittenLog = fs::path("-home-dev-shop-api") / "8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41.jsonl";

// A full rebuild keeps the old index answering: searches opened during it
// (as the command line opens them) and a searcher opened before it (as a
// running MCP server holds one) all find what they found before. Afterwards
// the folder holds only the new index's files, every one recorded as the
// engine's, the lock files and no rebuild folder.
TEST(IndexRebuild, SearchesDuringARebuildAnswerFromTheOldIndex) {
  Home home;
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  const auto before = fresh_search(home.cache(), "docker");
  ASSERT_TRUE(std::holds_alternative<std::size_t>(before));
  const std::size_t expected = std::get<std::size_t>(before);
  ASSERT_GT(expected, 0u);
  const std::vector<std::string> old_files = committed_files(home.cache());
  // A file no index names (left by a stopped pass) goes with the old index.
  testing::write_file(home.cache() / "0123.7.del", "orphan");
  // The compiled tag scanner holds nothing of the index: it stays.
  const fs::path scanner = home.cache() / std::string(kScannerFileName);
  if (!fs::exists(scanner)) testing::write_file(scanner, "scanner");

  auto cache = CacheManager::load(home.cache());
  ASSERT_TRUE(cache);
  auto running = ConversationSearcher::open(home.cache(), *cache);
  ASSERT_TRUE(running);

  std::atomic<bool> done{false};
  std::vector<std::string> wrong;
  std::size_t searches = 0;
  std::thread reader([&] {
    // At least a few searches even when the rebuild is quick.
    while (!done.load() || searches < 5) {
      const auto got = fresh_search(home.cache(), "docker");
      if (!std::holds_alternative<std::size_t>(got)) {
        wrong.push_back(std::get<std::string>(got));
      } else if (std::get<std::size_t>(got) != expected) {
        wrong.push_back(fmt::format("{} hits", std::get<std::size_t>(got)));
      }
      if (const std::size_t held = hits_of(*running, "docker"); held != expected) {
        wrong.push_back(fmt::format("{} hits from the running searcher", held));
      }
      ++searches;
    }
  });
  {
    auto lock = IndexLock::acquire(LockKind::Exclusive);
    ASSERT_TRUE(lock);
    auto rebuilt = rebuild_conversation_index(home.cache(), discovered());
    EXPECT_TRUE(rebuilt) << rebuilt.error().chain_text();
  }
  done = true;
  reader.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << searches << " searches, first: " << wrong.front();

  EXPECT_EQ(std::get<std::size_t>(fresh_search(home.cache(), "docker")), expected);
  EXPECT_EQ(hits_of(*running, "docker"), expected) << "the old segments stay readable to their holder";
  const std::vector<std::string> new_files = committed_files(home.cache());
  for (const auto& file : old_files) EXPECT_FALSE(fs::exists(home.cache() / file)) << file;
  auto index = sorbix::index::Index::open_in_dir(home.cache());
  ASSERT_TRUE(index);
  std::vector<std::string> managed = new_files;
  managed.push_back("meta.json");
  std::sort(managed.begin(), managed.end());
  EXPECT_EQ(index->directory().managed_paths(), managed);
  EXPECT_FALSE(fs::exists(home.cache() / kRebuildFolderName));
  EXPECT_FALSE(fs::exists(home.cache() / "0123.7.del"));
  EXPECT_FALSE(index_build_in_progress(home.cache()));
  EXPECT_TRUE(fs::exists(home.cache() / "index.lock"));
  EXPECT_TRUE(fs::exists(home.cache() / ".sorbix-meta.lock"));
  EXPECT_TRUE(fs::exists(scanner));
  EXPECT_EQ(CacheManager::load(home.cache())->metadata().indexed_files.size(), discovered().size());
}

// The other ways in: no index yet (built in place), no logs any more (the
// new index and the cache are empty, not the old ones), and a rebuild folder
// left by a stopped rebuild (thrown away first).
TEST(IndexRebuild, FromNothingToNothingAndAfterAStoppedRebuild) {
  Home home;
  {
    auto rebuilt = rebuild_conversation_index(home.cache(), discovered());
    ASSERT_TRUE(rebuilt) << rebuilt.error().chain_text();
    EXPECT_GT(std::get<std::size_t>(fresh_search(home.cache(), "docker")), 0u);
    EXPECT_FALSE(index_build_in_progress(home.cache()));
  }
  {
    testing::write_file(home.cache() / kRebuildFolderName / "meta.json", "left over");
    auto rebuilt = rebuild_conversation_index(home.cache(), {});
    ASSERT_TRUE(rebuilt) << rebuilt.error().chain_text();
    EXPECT_EQ(std::get<std::size_t>(fresh_search(home.cache(), "docker")), 0u);
    auto cache = CacheManager::load(home.cache());
    ASSERT_TRUE(cache);
    EXPECT_TRUE(cache->metadata().indexed_files.empty());
    EXPECT_EQ(cache->metadata().total_entries, 0u);
    EXPECT_FALSE(fs::exists(home.cache() / kRebuildFolderName));
  }
}

// An index is marked incomplete from its creation until a pass over it has
// completed; a create that finds an index leaves no mark. The mark is
// private, as everything in the cache folder is, whatever the umask.
TEST(IndexBuildMarker, FromCreationToTheFirstCompletedPass) {
  Home home;
  {
    const mode_t old_umask = ::umask(022);
    auto created = ConversationIndex::create(home.cache());
    ::umask(old_umask);
    ASSERT_TRUE(created);
    EXPECT_TRUE(index_build_in_progress(home.cache()));
    struct stat info {};
    ASSERT_EQ(::stat((home.cache() / kIndexBuildingMarkerName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  EXPECT_FALSE(index_build_in_progress(home.cache()));
  EXPECT_FALSE(ConversationIndex::create(home.cache()));
  EXPECT_FALSE(index_build_in_progress(home.cache()));
}

// What the waiter of await_other_pass has done, told by its wait hook and
// by its return, for a thread that plays the holder of the lock: the holder
// takes each step once the waiter has seen the one before.
class WaiterSteps {
 public:
  WaiterSteps() {
    current_ = this;
    previous_ = index_internal::set_await_hook(&WaiterSteps::on_wait);
  }
  ~WaiterSteps() {
    index_internal::set_await_hook(previous_);
    current_ = nullptr;
  }
  WaiterSteps(const WaiterSteps&) = delete;
  WaiterSteps& operator=(const WaiterSteps&) = delete;

  // Blocks until the waiter is waiting on a folder that `seen` accepts, or
  // has returned (it always does, by its own bound).
  template <class Seen>
  void until_waiting_on(Seen seen) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return returned_ || std::any_of(waits_.begin(), waits_.end(), seen); });
  }
  void until_returned() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return returned_; });
  }
  void returned() {
    {
      std::lock_guard lock(mutex_);
      returned_ = true;
    }
    changed_.notify_all();
  }
  std::size_t waits() {
    std::lock_guard lock(mutex_);
    return waits_.size();
  }

 private:
  static void on_wait(const index_internal::AwaitedFolder& folder) noexcept {
    WaiterSteps& steps = *current_;
    {
      std::lock_guard lock(steps.mutex_);
      steps.waits_.push_back(folder);
    }
    steps.changed_.notify_all();
  }

  static inline WaiterSteps* current_ = nullptr;
  index_internal::AwaitHook previous_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<index_internal::AwaitedFolder> waits_;
  bool returned_ = false;
};

// A start that finds the lock held while the first index is built (no
// meta.json yet, or one still marked as being built) waits: for that build
// to complete (then it skips, as for any busy lock, and reads the whole
// index), or for the lock when the holder goes before the build completed
// (then it holds the lock and goes on with the build), or until the
// time-out. With a completed index in place it does not wait at all.
TEST(AwaitCommittedIndex, WaitsForTheFirstBuildOrTheLock) {
  enum class Holder { BuildsIndex, StopsMidBuild, LetsGo, KeepsHolding, KeepsBuilding, IndexAlreadyThere };
  struct Case {
    const char* name;
    Holder holder;
    bool gets_lock;
  };
  const Case cases[] = {
      {"holder builds the index", Holder::BuildsIndex, false},
      {"holder stops mid-build", Holder::StopsMidBuild, true},
      {"holder lets go", Holder::LetsGo, true},
      {"time-out before meta.json", Holder::KeepsHolding, false},
      {"time-out while building", Holder::KeepsBuilding, false},
      {"index already there", Holder::IndexAlreadyThere, false},
  };
  const auto any_folder = [](const index_internal::AwaitedFolder&) { return true; };
  // The index created, its first build still running.
  const auto mid_build = [](const index_internal::AwaitedFolder& folder) { return folder.meta && folder.marked; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    if (c.holder == Holder::IndexAlreadyThere) {
      ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    }
    auto held = IndexLock::acquire(LockKind::Exclusive);
    ASSERT_TRUE(held);
    WaiterSteps steps;
    std::thread holder([&] {
      if (c.holder == Holder::KeepsHolding) return;
      // A completed index is read at the first look: the holder lets go only
      // once the waiter waited or returned, so a waiter that waited for the
      // lock takes it.
      steps.until_waiting_on(any_folder);
      if (c.holder == Holder::IndexAlreadyThere || c.holder == Holder::LetsGo) {
        held->release();
        return;
      }
      EXPECT_TRUE(ConversationIndex::create(home.cache()));
      if (c.holder == Holder::KeepsBuilding) return;
      // meta.json is there from the start; the build ends once the waiter
      // has seen it mid-build.
      steps.until_waiting_on(mid_build);
      if (c.holder == Holder::BuildsIndex) {
        mark_index_complete(home.cache());
        // The lock is held until the waiter is back, as a build holds it
        // past its completion: a waiter must see the build complete, not
        // merely the lock free.
        steps.until_returned();
      }
      held->release();
    });
    // Only the time-out cases wait out their bound; the others return on
    // what the holder does, which a loaded machine may make slow.
    const bool times_out = c.holder == Holder::KeepsHolding || c.holder == Holder::KeepsBuilding;
    const auto start = std::chrono::steady_clock::now();
    StartupHandOver hand_over;
    auto got = await_other_pass(home.cache(), IndexLock::acquire(LockKind::Exclusive), StartupOptions{}, hand_over,
                                times_out ? 500ms : 30s);
    const auto waited = std::chrono::steady_clock::now() - start;
    const bool complete_on_return = !index_build_in_progress(home.cache());
    steps.returned();
    holder.join();
    EXPECT_EQ(got.has_value(), c.gets_lock);
    if (!got) {
      EXPECT_TRUE(got.error().is<IndexBusy>());
    }
    if (c.holder == Holder::BuildsIndex) {
      EXPECT_TRUE(complete_on_return) << "returned while the first build was still running";
    }
    if (c.holder == Holder::IndexAlreadyThere) {
      EXPECT_EQ(steps.waits(), 0u) << "waited before reading the completed index";
      EXPECT_TRUE(hand_over.other_pass);
      EXPECT_TRUE(hand_over.index.has_value());
    }
    if (times_out) {
      EXPECT_GE(waited, 500ms);
    }
  }
}

// A segment file truncated, emptied, deleted or with one bit of its body
// flipped (which no open of the segment reads: a stored text, a fast field,
// a norm): the schema test reports the damage, a searcher's error names the
// fix, and the start-up pass rebuilds the index (with its warning), after
// which searches answer again. The index has deletes, so that its deletes
// file is damaged too.
TEST(DamagedSegments, AreFoundNamedAndRebuilt) {
  enum class Damage { Truncate, Empty, Delete, FlipBit };
  const char* const kinds[] = {".idx", ".pos", ".fast", ".fieldnorm", ".term", ".store", ".del"};
  for (const char* kind : kinds) {
    for (Damage damage : {Damage::Truncate, Damage::Empty, Damage::Delete, Damage::FlipBit}) {
      SCOPED_TRACE(fmt::format("{} {}", kind, static_cast<int>(damage)));
      Home home;
      ASSERT_TRUE(ensure_index_at_startup(home.cache()));
      rewrite_with_one_more_message(home.logs() / kRewrittenLog);
      ASSERT_TRUE(ensure_index_at_startup(home.cache()));
      const std::size_t expected = std::get<std::size_t>(fresh_search(home.cache(), "docker"));
      std::vector<fs::path> targets;
      for (const auto& file : committed_files(home.cache())) {
        if (file.ends_with(kind)) targets.push_back(home.cache() / file);
      }
      ASSERT_FALSE(targets.empty());
      for (const fs::path& target : targets) {
        if (damage == Damage::Delete) {
          fs::remove(target);
        } else if (damage == Damage::FlipBit) {
          // A third into the body, before the footer (its JSON, then its u32
          // length and magic).
          std::string bytes = testing::read_file(target);
          ASSERT_GE(bytes.size(), 8u);
          std::uint32_t footer = 0;
          std::memcpy(&footer, bytes.data() + bytes.size() - 8, sizeof footer);
          ASSERT_LE(footer + 8u, bytes.size());
          const std::size_t body = bytes.size() - 8 - footer;
          ASSERT_GT(body, 0u);
          bytes[body / 3] = static_cast<char>(bytes[body / 3] ^ 0x40);
          testing::write_file(target, bytes);
        } else {
          fs::resize_file(target, damage == Damage::Empty ? 0 : fs::file_size(target) / 2);
        }
      }

      auto valid = ConversationIndex::validate_schema(home.cache());
      ASSERT_FALSE(valid.has_value());
      EXPECT_TRUE(is_index_damage(valid.error())) << valid.error().chain_text();
      const auto failed = fresh_search(home.cache(), "docker");
      ASSERT_TRUE(std::holds_alternative<std::string>(failed));
      EXPECT_NE(std::get<std::string>(failed).find("run `threadseek index rebuild`"), std::string::npos)
          << std::get<std::string>(failed);

      testing::LogCapture logs;
      ASSERT_TRUE(ensure_index_at_startup(home.cache()));
      bool warned = false;
      for (const auto& event : logs.at(sorbix::log::Level::Warn)) {
        warned = warned || event.message.starts_with("Failed to validate index: ");
      }
      EXPECT_TRUE(warned);
      EXPECT_EQ(fresh_search(home.cache(), "docker"), (std::variant<std::size_t, std::string>(expected)));
    }
  }
}

// Emptying the cache folder names what failed: the folder that could not be
// listed, the entry that could not be removed. Removal is refused by a
// read-only mount when running as root, by the folder's mode otherwise.
TEST(EmptyCacheFolder, NamesTheFolderOrEntryThatFailed) {
  testing::TempDir dir;
  const fs::path folder = dir / "cache";
  fs::create_directories(folder);
  const bool root = ::geteuid() == 0;
  if (root && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "running as root without the right to mount a tmpfs";
  }
  testing::write_file(folder / "meta.json", "{}");
  if (root) {
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
  } else {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto emptied = empty_cache_folder(folder);
  ASSERT_FALSE(emptied);
  EXPECT_EQ(emptied.error().message(), fmt::format("removing {}", (folder / "meta.json").string()));
  EXPECT_EQ(emptied.error().chain().back(),
            root ? "Read-only file system (os error 30)" : "Permission denied (os error 13)");
  if (root) {
    ::umount(folder.c_str());
    return;
  }
  fs::permissions(folder, fs::perms::none);
  auto unlisted = empty_cache_folder(folder);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message(), fmt::format("reading index directory {}", folder.string()));
  fs::permissions(folder, fs::perms::owner_all);
}

// Every entry the program and its engine leave in the cache folder, through
// the passes, searches and rebuilds, carries one of the names the emptying
// of a folder named in the settings takes as the program's: a new file
// whose name is missing there would be left behind by every rebuild.
TEST(EmptyCacheFolder, EveryEntryTheProgramMakesIsKnownAsItsOwn) {
  Home home;
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  EXPECT_GT(std::get<std::size_t>(fresh_search(home.cache(), "docker")), 0u);
  auto rebuilt = rebuild_conversation_index(home.cache(), discovered());
  ASSERT_TRUE(rebuilt) << rebuilt.error().chain_text();
  const fs::path grown = home.logs() / "-home-dev-shop-api" / "8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41.jsonl";
  testing::write_file(grown, "{}\n");
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  EXPECT_GT(std::get<std::size_t>(fresh_search(home.cache(), "docker")), 0u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.cache())) {
    const std::string name = entry.path().filename().native();
    names.push_back(name);
    if (name == "index.lock") continue;
    EXPECT_TRUE(is_own_cache_entry(name, entry.is_directory())) << name;
  }
  for (const char* expected : {"meta.json", ".managed.json", "cache-metadata.json", "listed-folders"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
}

// A pass that runs out of disk space removes what it wrote: afterwards the
// cache folder holds no index file that the committed index does not name,
// and once the log that did not fit is gone, the next pass has the room it
// needs. The cache folder is a small tmpfs (mounting needs root).
TEST(FullDisk, AFailedPassLeavesNoPartialSegments) {
  Home home;
  fs::create_directories(home.cache());
  if (::geteuid() != 0 || ::mount("tmpfs", home.cache().c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount(path.c_str()); }
  } unmount{home.cache()};
  // About 1.5 MB of words no other log has: its index does not fit.
  const fs::path big = home.logs() / "-home-dev-big" / "big-session.jsonl";
  {
    std::string text;
    std::uint64_t state = 3;
    for (int m = 0; m < 1500; ++m) {
      text += fmt::format(R"({{"type":"user","uuid":"big-{}","sessionId":"big-session",)"
                          R"("timestamp":"2025-04-01T10:00:00Z","cwd":"/home/dev/big",)"
                          R"("message":{{"role":"user","content":")",
                          m);
      for (int w = 0; w < 100; ++w) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        text += fmt::format("big{} ", (state >> 33) % 200000);
      }
      text += "\"}}\n";
    }
    testing::write_file(big, text);
  }
  ASSERT_FALSE(ensure_index_at_startup(home.cache())) << "the index was expected not to fit";
  std::vector<std::string> kept = committed_files(home.cache());
  std::vector<std::string> strays;
  for (const auto& entry : fs::directory_iterator(home.cache())) {
    const std::string name = entry.path().filename().native();
    // The program's own files are not the index's.
    if (name.starts_with(".") || name == "meta.json" || name == "index.lock" || name == CacheManager::kFileName ||
        name == kScannerFileName || name == kCheckedSegmentsFileName || name == kListedFoldersFileName || name == kLogOffsetsFileName ||
        std::binary_search(kept.begin(), kept.end(), name)) {
      continue;
    }
    strays.push_back(name);
  }
  EXPECT_TRUE(strays.empty()) << strays.size() << " files the committed index does not name, first " << strays.front();
  fs::remove(big);
  auto next = ensure_index_at_startup(home.cache());
  ASSERT_TRUE(next) << next.error().chain_text();
  EXPECT_GT(std::get<std::size_t>(fresh_search(home.cache(), "docker")), 0u);
}

}  // namespace
}  // namespace threadseek

namespace threadseek {
namespace {

// The record of checked segments is read back only as it was written: any
// text cut short, changed, of the older version or not this program's gives
// nothing.
TEST(CheckedSegmentsRecord, DecodesOnlyWhatWasEncoded) {
  const FileIdentity one{.dev = 1, .ino = 2, .size = 3, .mtime = {4, 5}, .ctime = {6, 7}};
  const FileIdentity two{.dev = 9, .ino = 8, .size = 0, .mtime = {-1, 999999999}, .ctime = {0, 0}};
  for (const std::vector<CheckedSegmentFile>& files :
       {std::vector<CheckedSegmentFile>{},
        std::vector<CheckedSegmentFile>{{"a.idx", one}, {"a.store", two}, {"b c\nd", one}}}) {
    EXPECT_EQ(decode_checked_segments(encode_checked_segments(files)), files);
  }
  const std::string good = encode_checked_segments({{"one.idx", one}, {"two.idx", two}});
  std::string changed = good;
  changed[good.find("one")] = 'O';
  const std::string reordered = encode_checked_segments({{"two.idx", two}, {"one.idx", one}});
  const std::string twice = encode_checked_segments({{"one.idx", one}, {"one.idx", two}});
  const struct {
    const char* name;
    std::string text;
  } damaged[] = {
      {"empty", ""},
      {"header only", "threadseek checked segments 2\n"},
      {"cut short", good.substr(0, good.size() - 1)},
      {"cut before the end line", good.substr(0, good.find("end "))},
      {"a name changed", changed},
      {"a line added", good + "more\n"},
      {"names out of order", reordered},
      {"a name twice", twice},
      // Sealed as that version sealed it: one key a segment, naming three of its files.
      {"the older version", "threadseek checked segments 1\nabc 1:2:3:4.5 1:3:9:4.6 1:4:1:4.7\ndef\n"
                            "end 2 c88819318617744b\n"},
      {"another version", "threadseek checked segments 3" + good.substr(good.find('\n'))},
      {"another program's", "hello\nend 0 0000000000000000\n"},
  };
  for (const auto& c : damaged) EXPECT_EQ(decode_checked_segments(c.text), std::nullopt) << c.name;
}

// A later process trusts the record for segment files that are still the
// same (FileIdentity) and checks the rest; a damaged record makes it check
// every file, damage written in place with the time set back is seen by its
// change time, "index status" always checks them all, and a failed read
// removes the record.
TEST(CheckedSegmentsRecord, SparesOnlyWhatItCanTrust) {
  Home home;
  forget_checked_segments();
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  const fs::path record = home.cache() / kCheckedSegmentsFileName;
  EXPECT_FALSE(fs::exists(record));  // a new index: nothing checked yet
  ASSERT_TRUE(std::holds_alternative<std::size_t>(fresh_search(home.cache(), "docker")));
  auto text = testing::read_file(record);
  auto recorded = decode_checked_segments(text);
  ASSERT_TRUE(recorded);
  const std::vector<std::string> files = committed_files(home.cache());
  std::vector<std::string> names;
  for (const CheckedSegmentFile& file : *recorded) {
    names.push_back(file.name);
    EXPECT_EQ(file_identity(home.cache() / file.name), file.identity) << file.name;
  }
  EXPECT_EQ(names, files);

  const auto validate = [&] {
    auto valid = ConversationIndex::validate_schema(home.cache());
    ASSERT_TRUE(valid) << valid.error().chain_text();
    EXPECT_TRUE(*valid);
  };
  forget_checked_segments();  // as a new process
  EXPECT_EQ(checked_during(validate), std::vector<std::string>{});
  for (const std::string& bad : {std::string("garbage\n"), text.substr(0, text.size() / 2), std::string()}) {
    testing::write_file(record, bad);
    forget_checked_segments();
    EXPECT_EQ(checked_during(validate), files);
    EXPECT_EQ(testing::read_file(record), text);  // written anew, as before
  }
  EXPECT_EQ(checked_during([&] { EXPECT_TRUE(check_index_readable(home.cache())); }), files);

  // Damage that keeps a file's size and modification time: the first half of
  // a term dictionary zeroed, its table of fields and its footer kept. Its
  // change time, which no one can set back, gives it away.
  fs::path target;
  for (const auto& file : files) {
    if (file.ends_with(".term")) target = home.cache() / file;
  }
  ASSERT_FALSE(target.empty());
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  std::string bytes = testing::read_file(target);
  std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2), '\0');
  testing::write_file(target, bytes);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
  forget_checked_segments();  // as a new process
  auto trusted = ConversationIndex::validate_schema(home.cache());
  ASSERT_FALSE(trusted.has_value());
  EXPECT_TRUE(is_index_damage(trusted.error())) << trusted.error().chain_text();
  EXPECT_FALSE(check_index_readable(home.cache()));

  testing::write_file(record, text);
  forget_checked_segments(home.cache());
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(ConversationIndex::validate_schema(home.cache()).has_value());
}

// Every file of the index is read whole once: by the first search over it
// (or by the rebuild that wrote it), never again by the searches after it, in
// this process or in later ones; after an update only the files it wrote
// are read.
TEST(CheckedSegmentsRecord, EveryFileIsReadOnce) {
  Home home;
  forget_checked_segments();
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  const auto search = [&] { EXPECT_TRUE(std::holds_alternative<std::size_t>(fresh_search(home.cache(), "docker"))); };
  const auto pass_and_search = [&] {
    EXPECT_TRUE(ensure_index_at_startup(home.cache()));
    search();
  };
  const std::vector<std::string> none;
  const std::vector<std::string> first = committed_files(home.cache());
  EXPECT_EQ(checked_during(search), first);
  EXPECT_EQ(checked_during(pass_and_search), none);
  forget_checked_segments();  // as a new process
  EXPECT_EQ(checked_during(pass_and_search), none);

  // An update writes a segment and a deletes file for the old one.
  rewrite_with_one_more_message(home.logs() / kRewrittenLog);
  ASSERT_TRUE(ensure_index_at_startup(home.cache()));
  const std::vector<std::string> second = committed_files(home.cache());
  std::vector<std::string> written;
  std::set_difference(second.begin(), second.end(), first.begin(), first.end(), std::back_inserter(written));
  ASSERT_TRUE(std::any_of(written.begin(), written.end(), [](const std::string& f) { return f.ends_with(".del"); }));
  EXPECT_EQ(checked_during(search), written);
  forget_checked_segments();
  EXPECT_EQ(checked_during(pass_and_search), none);

  const std::vector<std::string> read_by_rebuild = checked_during([&] {
    auto done = rebuild_conversation_index(home.cache(), discovered());
    ASSERT_TRUE(done) << done.error().chain_text();
  });
  EXPECT_EQ(read_by_rebuild, committed_files(home.cache()));
  EXPECT_FALSE(read_by_rebuild.empty());
  EXPECT_EQ(checked_during(pass_and_search), none);
  forget_checked_segments();
  EXPECT_EQ(checked_during(pass_and_search), none);
}

}  // namespace
}  // namespace threadseek
