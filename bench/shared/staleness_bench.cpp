// What the search paths pay around the engine, over the benchmark log folder
// (bench/corpus.h): reading the cache of indexed files (the direct reader and
// the generic one it replaced) and writing it (the text, and the file
// replaced on disk), one walk of the log tree with the metadata of
// every log (one thread and the default), the staleness count over that
// listing, and a call of the watched listing when nothing changed; and the
// record of offsets a pass writes after the cache (its text encoded and the
// file replaced) and a start-up pass reads.
//
//   THREADSEEK_BENCH_CORPUS=/work/corpus/c500 build/release/bench/shared/shared_staleness_bench
//
// The cache is made from the listing itself (every log fresh), so the figures
// need no index.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench/corpus.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/log_folder_watch.h"
#include "threadseek/logs/listed_folders.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/index_update.h"
#include "threadseek/index/log_offsets.h"
#include "threadseek/base/paths.h"

namespace {

using threadseek::Config;

Config corpus_config() {
  Config config;
  config.index.tovran_dir = threadseek::bench::corpus_folder();
  return config;
}

// A cache of every log of the folder, as an update would have written it.
const std::string& cache_text() {
  static const std::string text = [] {
    threadseek::CacheMetadata metadata;
    auto listing = threadseek::list_conversation_logs(corpus_config());
    if (!listing) return std::string();
    for (const auto& log : listing->logs) {
      threadseek::FileMetadata file;
      file.size = log.size;
      file.modified = *sorbix::DateTime::from_timestamp_secs(log.modified.tv_sec);
      file.indexed_at = sorbix::DateTime::from_timestamp_nanos(log.modified.tv_sec * 1'000'000'000 + 123'456'789);
      file.entry_count = log.size / 2000;
      file.conversation_counts[log.path.substr(log.path.size() - 42, 36)] = file.entry_count / 2;
      file.counts_backfilled = true;
      metadata.total_entries += file.entry_count;
      metadata.session_counts[log.path.substr(log.path.size() - 42, 36)] += file.entry_count / 2;
      metadata.indexed_files[log.path] = file;
    }
    metadata.last_full_scan = sorbix::DateTime::from_timestamp_nanos(1'700'000'000'123'456'789);
    return *threadseek::cache_metadata_to_json(metadata);
  }();
  return text;
}

bool have_corpus(benchmark::State& state) {
  if (!cache_text().empty() && cache_text().size() > 200) return true;
  state.SkipWithError("no logs in the benchmark folder");
  return false;
}

void BM_CacheReadDirect(benchmark::State& state) {
  if (!have_corpus(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(threadseek::cache_metadata_from_json(cache_text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cache_text().size()));
  state.counters["file_kb"] = static_cast<double>(cache_text().size()) / 1024.0;
}

void BM_CacheReadGeneric(benchmark::State& state) {
  if (!have_corpus(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(threadseek::cache_metadata_from_json_generic(cache_text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cache_text().size()));
}

// Writing the cache file as each pass that indexed anything does: the text
// alone, then the text replaced on disk (in a private temporary folder).
// A folder of its own under /tmp for a benchmark that writes files, removed
// at its end; none (and the benchmark skipped) when it cannot be made.
struct TempFolder {
  explicit TempFolder(benchmark::State& state) {
    char name[] = "/tmp/threadseek-bench-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
      state.SkipWithError("no temporary folder");
      return;
    }
    path = name;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

void BM_CacheWrite(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto metadata = threadseek::cache_metadata_from_json(cache_text());
  for (auto _ : state) benchmark::DoNotOptimize(threadseek::cache_metadata_to_json(*metadata));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cache_text().size()));
}

void BM_CacheSave(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const TempFolder folder(state);
  if (folder.path.empty()) return;
  auto cache = threadseek::CacheManager::empty(folder.path);
  cache.metadata() = *threadseek::cache_metadata_from_json(cache_text());
  for (auto _ : state) benchmark::DoNotOptimize(cache.save());
}

// The record of offsets of every log of the folder, each settled, as a pass
// writes it after the cache.
threadseek::LogOffsets offsets_record() {
  threadseek::LogOffsets offsets;
  offsets.opstamp = 4242;
  auto listing = threadseek::list_conversation_logs(corpus_config());
  if (!listing) return offsets;
  for (const auto& log : listing->logs) {
    offsets.logs[log.path] = threadseek::LogOffset{.device = log.device,
                                                   .inode = log.inode,
                                                   .size = log.size,
                                                   .modified = log.modified.tv_sec,
                                                   .entry_count = log.size / 2000,
                                                   .offset = log.size,
                                                   .lines = log.size / 1000,
                                                   .tail_kept = false,
                                                   .prefix_checksum = log.inode * 0x9E3779B97F4A7C15ULL,
                                                   .settled = log.identity()};
  }
  return offsets;
}

void BM_OffsetsRecordSave(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const TempFolder folder(state);
  if (folder.path.empty()) return;
  const threadseek::LogOffsets offsets = offsets_record();
  const std::filesystem::path file = folder.path / threadseek::kLogOffsetsFileName;
  for (auto _ : state) benchmark::DoNotOptimize(threadseek::replace_record_file(file, offsets.encode()));
  state.counters["logs"] = static_cast<double>(offsets.logs.size());
}

void BM_OffsetsRecordLoad(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const TempFolder folder(state);
  if (folder.path.empty()) return;
  const std::filesystem::path file = folder.path / threadseek::kLogOffsetsFileName;
  if (!threadseek::replace_record_file(file, offsets_record().encode())) {
    state.SkipWithError("cannot write the record");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(threadseek::LogOffsets::load(file));
}

void BM_ListLogs(benchmark::State& state) {
  const Config config = corpus_config();
  std::size_t logs = 0;
  for (auto _ : state) {
    auto listing = threadseek::list_conversation_logs(config);
    logs = listing ? listing->logs.size() : 0;
    benchmark::DoNotOptimize(listing);
  }
  state.counters["logs"] = static_cast<double>(logs);
}

// The same walk with a record of the folders an earlier walk listed, none of
// which changed: a stat a folder and a log instead of listing each folder.
void BM_ListLogsRemembered(benchmark::State& state) {
  const Config config = corpus_config();
  threadseek::ListedFolders record;
  (void)threadseek::list_conversation_logs(config, nullptr, &record);
  std::size_t logs = 0, unlisted = 0;
  for (auto _ : state) {
    auto listing = threadseek::list_conversation_logs(config, nullptr, &record);
    logs = listing ? listing->logs.size() : 0;
    unlisted = listing ? listing->outcome.unlisted : 0;
    benchmark::DoNotOptimize(listing);
  }
  state.counters["logs"] = static_cast<double>(logs);
  state.counters["unlisted_folders"] = static_cast<double>(unlisted);
}

// Reading that record back, as each pass does.
void BM_ListedFoldersLoad(benchmark::State& state) {
  const Config config = corpus_config();
  threadseek::ListedFolders record;
  (void)threadseek::list_conversation_logs(config, nullptr, &record);
  const std::string text = record.encode();
  for (auto _ : state) benchmark::DoNotOptimize(threadseek::ListedFolders::decode(text));
  state.counters["file_kb"] = static_cast<double>(text.size()) / 1024.0;
}

void BM_StaleCount(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto metadata = threadseek::cache_metadata_from_json(cache_text());
  const threadseek::CachedFileIndex index(*metadata);
  auto listing = threadseek::list_conversation_logs(corpus_config());
  for (auto _ : state) {
    const auto newest = threadseek::newest_log(listing->logs);
    benchmark::DoNotOptimize(threadseek::count_stale_logs(index, listing->logs, newest));
  }
}

void BM_WatchedListingUnchanged(benchmark::State& state) {
  const Config config = corpus_config();
  threadseek::LogFolderWatch watch(config);
  (void)watch.logs();
  for (auto _ : state) benchmark::DoNotOptimize(watch.logs());
  state.counters["walks"] = static_cast<double>(watch.walks());
  state.counters["watching"] = watch.watching() ? 1 : 0;
}

// The start-up pass over the index of the user's cache folder (HOME and the
// XDG folders say which) when nothing changed since the last pass: only with
// THREADSEEK_BENCH_STARTUP_PASS=1, as scripts/bench-e2e.sh runs it with a
// private HOME per log folder.
void BM_StartupPassUnchanged(benchmark::State& state) {
  const char* wanted = std::getenv("THREADSEEK_BENCH_STARTUP_PASS");
  if (wanted == nullptr || std::string_view(wanted) != "1") {
    state.SkipWithError("set THREADSEEK_BENCH_STARTUP_PASS=1 (and a HOME with an index)");
    return;
  }
  auto cache_dir = threadseek::default_cache_dir(Config::get());
  if (!cache_dir) {
    state.SkipWithError("no cache folder");
    return;
  }
  if (auto first = threadseek::ensure_index_at_startup(*cache_dir); !first) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    // Each pass as the first of a process, as the command line makes it.
    threadseek::forget_checked_segments();
    benchmark::DoNotOptimize(threadseek::ensure_index_at_startup(*cache_dir));
  }
}

}  // namespace

BENCHMARK(BM_StartupPassUnchanged)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheReadDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheReadGeneric)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheSave)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OffsetsRecordSave)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OffsetsRecordLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListLogs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListLogsRemembered)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListedFoldersLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StaleCount)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WatchedListingUnchanged)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
