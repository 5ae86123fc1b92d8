// The conversation index end to end over a generated log folder:
//   FullRebuild     the start-up pass on an empty cache folder (discovery,
//                   parallel parsing, indexing, one commit, cache save);
//   StartupUnchanged the same pass when nothing changed (warm);
//   SearchWithContext 20 varied queries, limit 10, two messages before and
//                   after each hit; p50 and p99 over the queries;
//   SessionView     loading and rendering one 2,000-message session;
//   SessionViewShownAgain the view alone of that session, already loaded.
//
// The log folder is the shared benchmark corpus (bench/corpus.h, written by
// scripts/bench.sh; 100 MiB by default, 500 MiB for the figures the targets
// were set for). The
// benchmark builds a home folder under the temporary folder whose assistant
// data folder links to each project of the corpus and adds one project with
// the long session; HOME points there for the whole run, so the index lock
// and the cache folder are its own.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/corpus.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/index_update.h"
#include "threadseek/views/result_format.h"
#include "threadseek/views/session_view.h"

namespace {

namespace fs = std::filesystem;
using namespace threadseek;

constexpr std::string_view kLongSession = "5e551010-2000-4000-8000-000000002000";
constexpr int kLongSessionMessages = 2000;

std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  }
  return total;
}

// Writes one session of `kLongSessionMessages` alternating user and assistant
// messages of varied length.
void write_long_session(const fs::path& file) {
  static constexpr std::string_view kWords[] = {
      "index", "segment", "merge", "query", "parser", "token", "thread", "buffer", "commit", "reader",
      "writer", "schema", "field", "docker", "kubernetes", "python", "error", "retry", "timeout", "cache",
      "session", "message", "context", "window", "latency", "throughput", "allocation", "string", "vector",
      "function", "return", "value", "config", "deploy", "build", "test", "failure", "success", "lock"};
  std::mt19937_64 rng(2000);
  std::ofstream out(file, std::ios::binary);
  std::string parent = "null";
  for (int i = 0; i < kLongSessionMessages; ++i) {
    const bool user = i % 2 == 0;
    std::string text;
    const std::size_t words = 8 + rng() % 200;
    for (std::size_t w = 0; w < words; ++w) {
      if (w > 0) text += (rng() % 17 == 0) ? "\\n" : " ";
      text += kWords[rng() % std::size(kWords)];
    }
    const std::string uuid = fmt::format("5e551010-{:04x}-4000-8000-{:012x}", i % 65536, i);
    const std::string stamp = fmt::format("2026-03-01T{:02}:{:02}:{:02}.123Z", 8 + i / 3600, (i / 60) % 60, i % 60);
    if (user) {
      out << fmt::format(
          R"({{"parentUuid":{},"cwd":"/home/dev/long","sessionId":"{}","type":"user","message":{{"role":"user","content":"{}"}},"uuid":"{}","timestamp":"{}"}})",
          parent, kLongSession, text, uuid, stamp);
    } else {
      out << fmt::format(
          R"({{"parentUuid":{},"cwd":"/home/dev/long","sessionId":"{}","type":"assistant","message":{{"role":"assistant","model":"tovran-sprig-4","content":[{{"type":"text","text":"{}"}}]}},"uuid":"{}","timestamp":"{}"}})",
          parent, kLongSession, text, uuid, stamp);
    }
    out << '\n';
    parent = fmt::format("\"{}\"", uuid);
  }
}

// The benchmark's home folder, made once per process.
struct BenchHome {
  fs::path home;
  std::uint64_t log_bytes = 0;
  std::size_t log_files = 0;
  bool ok = false;
  std::string problem;

  BenchHome() {
    const fs::path corpus = threadseek::bench::corpus_folder();
    std::error_code ec;
    if (!fs::is_directory(corpus / "projects", ec)) {
      problem = threadseek::bench::corpus_missing();
      return;
    }
    home = fs::temp_directory_path() / fmt::format("convbench-home-{}", ::getpid());
    fs::remove_all(home, ec);
    const fs::path projects = home / ".tovran" / "projects";
    fs::create_directories(projects);
    for (const auto& entry : fs::directory_iterator(corpus / "projects")) {
      fs::create_directory_symlink(fs::absolute(entry.path()), projects / entry.path().filename());
    }
    fs::create_directories(projects / "-home-dev-long");
    write_long_session(projects / "-home-dev-long" / fmt::format("{}.jsonl", kLongSession));
    for (const auto& entry : fs::recursive_directory_iterator(projects, fs::directory_options::follow_directory_symlink)) {
      if (entry.is_regular_file() && entry.path().extension() == ".jsonl") {
        ++log_files;
        log_bytes += entry.file_size();
      }
    }
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ok = true;
  }
  ~BenchHome() {
    std::error_code ec;
    if (ok) fs::remove_all(home, ec);
  }
  fs::path cache() const { return home / ".cache" / "threadseek"; }
};

BenchHome& bench_home() {
  static BenchHome home;
  return home;
}

// The cache folder with a complete index, built on first use.
const fs::path* built_cache(benchmark::State& state) {
  BenchHome& home = bench_home();
  if (!home.ok) {
    state.SkipWithError(home.problem.c_str());
    return nullptr;
  }
  static const bool built = [&] {
    auto done = ensure_index_at_startup(home.cache());
    if (!done) fmt::print(stderr, "index build failed: {}\n", done.error().chain_text());
    return done.has_value();
  }();
  if (!built) {
    state.SkipWithError("index build failed");
    return nullptr;
  }
  static const fs::path cache = home.cache();
  return &cache;
}

void BM_FullRebuild(benchmark::State& state) {
  BenchHome& home = bench_home();
  if (!home.ok) {
    state.SkipWithError(home.problem.c_str());
    return;
  }
  // A cache folder of its own so the shared index of the other benchmarks
  // stays; the lock file is the home's and is free here.
  const fs::path cache = home.home / "rebuild-cache";
  std::uint64_t docs = 0, index_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(cache, ec);
    fs::create_directories(cache);
    state.ResumeTiming();
    auto done = ensure_index_at_startup(cache);
    if (!done) {
      state.SkipWithError(done.error().chain_text().c_str());
      return;
    }
    state.PauseTiming();
    auto loaded = CacheManager::load(cache);
    docs = loaded ? loaded->metadata().total_entries : 0;
    index_bytes = folder_bytes(cache);
    state.ResumeTiming();
  }
  state.counters["docs"] = static_cast<double>(docs);
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(docs), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["index_MiB"] = static_cast<double>(index_bytes) / 1048576.0;
  state.counters["log_MiB"] = static_cast<double>(home.log_bytes) / 1048576.0;
  state.counters["log_files"] = static_cast<double>(home.log_files);
  std::error_code ec;
  fs::remove_all(cache, ec);
}
BENCHMARK(BM_FullRebuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_StartupUnchanged(benchmark::State& state) {
  const fs::path* cache = built_cache(state);
  if (cache == nullptr) return;
  for (auto _ : state) {
    auto done = ensure_index_at_startup(*cache);
    if (!done) {
      state.SkipWithError(done.error().chain_text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_StartupUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// What every command-line search pays before its query: the cache loaded
// and the searcher opened, every segment's field readers checked included.
void BM_SearcherOpen(benchmark::State& state) {
  const fs::path* cache = built_cache(state);
  if (cache == nullptr) return;
  for (auto _ : state) {
    auto loaded = CacheManager::load(*cache);
    if (!loaded) {
      state.SkipWithError(loaded.error().chain_text().c_str());
      return;
    }
    auto searcher = ConversationSearcher::open(*cache, *loaded);
    if (!searcher) {
      state.SkipWithError(searcher.error().chain_text().c_str());
      return;
    }
    benchmark::DoNotOptimize(searcher);
  }
}
BENCHMARK(BM_SearcherOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the start-up pass adds to its schema test to find damaged segments
// (a reader and every field's postings, terms and positions opened): the
// extra cost of every start-up pass, and an upper bound on what the searcher
// open adds.
void BM_CheckIndexReadable(benchmark::State& state) {
  const fs::path* cache = built_cache(state);
  if (cache == nullptr) return;
  for (auto _ : state) {
    auto readable = check_index_readable(*cache);
    if (!readable) {
      state.SkipWithError(readable.error().chain_text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_CheckIndexReadable)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<SearchOptions> varied_queries() {
  std::vector<SearchOptions> out;
  auto add = [&](std::string query, SortOrder order = SortOrder::Relevance,
                 std::optional<std::string> project = std::nullopt) {
    SearchOptions options;
    options.query = std::move(query);
    options.limit = 10;
    options.sort_by = order;
    options.project = std::move(project);
    out.push_back(std::move(options));
  };
  add("error");
  add("docker kubernetes");
  add("\"the object is invalid\"");
  add("segmentation fault");
  add("pytest");
  add("Traceback");
  add("library");
  add("string matches pattern");
  add("license copyright");
  add("redis cache");
  add("+react +typescript");
  add("message_type:User AND iterator");
  add("allocator");
  add("postgres", SortOrder::DateDesc);
  add("graphql", SortOrder::DateAsc);
  add("permission denied");
  add("memory", SortOrder::Relevance, "mobile-6");
  add("nginx OR terraform");
  add("return value", SortOrder::DateDesc);
  add("zzzunmatchedword");
  return out;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

void BM_SearchWithContext(benchmark::State& state) {
  const fs::path* cache = built_cache(state);
  if (cache == nullptr) return;
  auto loaded = CacheManager::load(*cache);
  if (!loaded) {
    state.SkipWithError(loaded.error().chain_text().c_str());
    return;
  }
  auto searcher = ConversationSearcher::open(*cache, *loaded);
  if (!searcher) {
    state.SkipWithError(searcher.error().chain_text().c_str());
    return;
  }
  const std::vector<SearchOptions> queries = varied_queries();
  std::vector<double> millis;
  std::uint64_t results = 0;
  for (auto _ : state) {
    for (const SearchOptions& options : queries) {
      const auto start = std::chrono::steady_clock::now();
      auto found = searcher->search_with_context(options, 2, 2);
      const auto stop = std::chrono::steady_clock::now();
      if (!found) {
        state.SkipWithError(found.error().chain_text().c_str());
        return;
      }
      results += found->size();
      benchmark::DoNotOptimize(found);
      millis.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
  }
  state.counters["p50_ms"] = percentile(millis, 0.50);
  state.counters["p99_ms"] = percentile(millis, 0.99);
  state.counters["max_ms"] = percentile(millis, 1.0);
  state.counters["results_per_query"] =
      static_cast<double>(results) / static_cast<double>(std::max<std::size_t>(1, millis.size()));
}
BENCHMARK(BM_SearchWithContext)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionView(benchmark::State& state) {
  const fs::path* cache = built_cache(state);
  if (cache == nullptr) return;
  // The session tool's defaults: the first page of 50 messages, whole texts.
  SessionViewOptions options;
  options.session_id = std::string(kLongSession);
  options.limit = 50;
  DisplayOptions display;
  display.include_thinking = true;
  display.include_tools = true;
  std::size_t messages = 0, bytes = 0;
  for (auto _ : state) {
    auto loaded = load_session_messages(*cache, kLongSession);
    if (!loaded) {
      state.SkipWithError(loaded.error().chain_text().c_str());
      return;
    }
    std::string page = render_session_view(loaded->messages, loaded->source_path, options, display);
    messages = loaded->messages.size();
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["page_KiB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_SessionView)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same page of a session already loaded, as the MCP server shows a
// session again (it keeps the last session read until its log changes): the
// view alone, tags gathered over every message included.
void BM_SessionViewShownAgain(benchmark::State& state) {
  const fs::path* cache = built_cache(state);
  if (cache == nullptr) return;
  auto loaded = load_session_messages(*cache, kLongSession);
  if (!loaded) {
    state.SkipWithError(loaded.error().chain_text().c_str());
    return;
  }
  SessionViewOptions options;
  options.session_id = std::string(kLongSession);
  options.limit = static_cast<std::uint64_t>(state.range(0));
  DisplayOptions display;
  display.include_thinking = true;
  display.include_tools = true;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string page = render_session_view(loaded->messages, loaded->source_path, options, display);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_KiB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_SessionViewShownAgain)->Arg(50)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A search of a query of N words (first argument) of the logs' own
// vocabulary, as alternatives (second argument 0) or as one phrase (1), up to
// the largest query accepted (1,024 terms). The cost per word should stay
// flat as N grows: time/word is the counter to compare across N.
void BM_SearchQuerySize(benchmark::State& state) {
  const fs::path* cache = built_cache(state);
  if (cache == nullptr) return;
  auto loaded = CacheManager::load(*cache);
  if (!loaded) {
    state.SkipWithError(loaded.error().chain_text().c_str());
    return;
  }
  auto searcher = ConversationSearcher::open(*cache, *loaded);
  if (!searcher) {
    state.SkipWithError(searcher.error().chain_text().c_str());
    return;
  }
  static constexpr std::string_view kVocabulary[] = {
      "index", "segment", "merge", "query", "parser", "token", "thread", "buffer", "commit", "reader",
      "docker", "kubernetes", "python", "error", "retry", "timeout", "cache", "latency", "deploy", "build"};
  const auto words = static_cast<std::size_t>(state.range(0));
  const bool phrase = state.range(1) == 1;
  std::mt19937_64 rng(words);
  std::string text = phrase ? "\"" : "";
  for (std::size_t w = 0; w < words; ++w) {
    if (w > 0) text += ' ';
    text += kVocabulary[rng() % std::size(kVocabulary)];
  }
  if (phrase) text += '"';
  SearchOptions options;
  options.query = text;
  options.limit = 30;
  for (auto _ : state) {
    auto found = searcher->search(options);
    if (!found) {
      state.SkipWithError(found.error().chain_text().c_str());
      return;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["time/word"] = benchmark::Counter(static_cast<double>(state.iterations() * words),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SearchQuerySize)
    ->ArgsProduct({{16, 64, 256, 1024}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
