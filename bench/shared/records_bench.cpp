// Throughput of the conversation log reader and of log discovery.
//
//   scripts/bench.sh, or
//   THREADSEEK_BENCH_CORPUS=/tmp/threadseek-bench-corpus build/release/bench/shared/shared_records_bench
// (the benchmark log folder of bench/corpus.h, found by log discovery)
//
// The files are read into memory once, so the figures are of parsing alone
// (bytes of log text per second). Three stages are timed on the same text so
// that their differences give the split:
//   JsonOnly      lines split and decoded by the JSON reader, nothing else;
//   TaggingOff    the whole reader with tagging off (decoding, selection,
//                 flattening, escape stripping, records);
//   TaggingOn     the whole reader as indexing runs it.
// ParallelFiles parses the files on N threads, one file at a time each, as the
// indexing job does. Discovery walks a tree of 10,000 logs.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/corpus.h"
#include "sorbix/json/document.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/log_reader.h"

namespace {

namespace fs = std::filesystem;
using threadseek::Config;

struct LogFile {
  fs::path path;
  std::string text;
};

const std::vector<LogFile>& corpus() {
  static const std::vector<LogFile> files = [] {
    const fs::path base = threadseek::bench::corpus_folder();
    Config config;
    config.index.tovran_dir = base;
    std::vector<LogFile> out;
    auto paths = threadseek::discover_conversation_files(config);
    if (paths) {
      for (const auto& path : *paths) {
        std::ifstream in(path, std::ios::binary);
        out.push_back({path, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
      }
    }
    return out;
  }();
  return files;
}

std::int64_t corpus_bytes() {
  std::int64_t total = 0;
  for (const auto& f : corpus()) total += static_cast<std::int64_t>(f.text.size());
  return total;
}

bool have_corpus(benchmark::State& state) {
  if (!corpus().empty()) return true;
  state.SkipWithError(threadseek::bench::corpus_missing());
  return false;
}

void BM_JsonOnly(benchmark::State& state) {
  if (!have_corpus(state)) return;
  sorbix::json::Document doc;
  for (auto _ : state) {
    std::size_t ok = 0;
    for (const auto& file : corpus()) {
      std::string_view text = file.text;
      while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && doc.parse(line)) ++ok;
      }
    }
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

void parse_all(benchmark::State& state, bool tagging) {
  if (!have_corpus(state)) return;
  Config config;
  config.index.enable_tagging = tagging;
  std::size_t records = 0;
  for (auto _ : state) {
    records = 0;
    for (const auto& file : corpus()) {
      records += threadseek::parse_conversation_text(false, file.text, file.path, config).size();
    }
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

void BM_TaggingOff(benchmark::State& state) { parse_all(state, false); }
void BM_TaggingOn(benchmark::State& state) { parse_all(state, true); }

void BM_ParallelFiles(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto threads = static_cast<unsigned>(state.range(0));
  Config config;
  for (auto _ : state) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < corpus().size();) {
          const auto& file = corpus()[i];
          benchmark::DoNotOptimize(threadseek::parse_conversation_text(false, file.text, file.path, config));
        }
      });
    }
    for (auto& t : pool) t.join();
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

void BM_ParseFileFromDisk(benchmark::State& state) {
  if (!have_corpus(state)) return;
  Config config;
  for (auto _ : state) {
    for (const auto& file : corpus()) benchmark::DoNotOptimize(threadseek::parse_conversation_file(false, file.path, config));
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

// 250 project folders of 40 logs each (10,000 files), some with side agents.
void BM_Discovery10k(benchmark::State& state) {
  static const fs::path root = [] {
    const fs::path base = fs::temp_directory_path() / "threadseek-discovery-bench";
    const fs::path projects = base / "projects";
    if (!fs::exists(projects / "done")) {
      fs::remove_all(base);
      int made = 0;
      for (int p = 0; p < 250; ++p) {
        const fs::path folder = projects / ("-home-dev-work-project-" + std::to_string(p));
        fs::create_directories(folder);
        for (int s = 0; s < 40; ++s) {
          fs::path file = folder / (std::to_string(p * 1000 + s) + "-session.jsonl");
          if (s % 8 == 7) {
            const fs::path sub = folder / std::to_string(s) / "subagents";
            fs::create_directories(sub);
            file = sub / ("agent-" + std::to_string(s) + ".jsonl");
          }
          std::ofstream(file) << "{}\n";
          ++made;
        }
      }
      std::ofstream(projects / "done") << made;
    }
    return base;
  }();
  Config config;
  config.index.tovran_dir = root;
  std::size_t found = 0;
  for (auto _ : state) {
    auto files = threadseek::discover_conversation_files(config);
    found = files ? files->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["files"] = static_cast<double>(found);
}

}  // namespace

BENCHMARK(BM_JsonOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaggingOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaggingOn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParallelFiles)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFileFromDisk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Discovery10k)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
