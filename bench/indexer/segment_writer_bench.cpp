// Writing conversation messages into segments on one thread, the way one
// indexing worker does: tokenizing, postings with positions, fieldnorms,
// fast-field values and the LZ4 document store, a new segment whenever the
// writer's memory reaches its budget minus 1,000,000 bytes.
//
// Messages come from the benchmark log folder (bench/corpus.h,
// THREADSEEK_BENCH_CORPUS; every *.jsonl file below it), parsed into the
// conversation schema's documents before timing:
//   scripts/bench.sh, or
//   THREADSEEK_BENCH_CORPUS=/tmp/threadseek-bench-corpus build/release/bench/indexer/segment_writer_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench/message_corpus.h"
#include "indexer/segment_writer.h"
#include "sorbix/index/index.h"
#include "threadseek/index/conversation_index.h"

namespace {

const threadseek::bench::MessageCorpus& corpus() {
  static const threadseek::bench::MessageCorpus c = threadseek::bench::load_message_corpus();
  return c;
}

void BM_WriteMessageSegments(benchmark::State& state) {
  const threadseek::bench::MessageCorpus& c = corpus();
  if (c.docs.empty()) {
    state.SkipWithError(threadseek::bench::corpus_missing());
    return;
  }
  const auto budget = static_cast<std::uint64_t>(state.range(0)) << 20;
  std::uint64_t peak = 0;
  std::uint64_t segments = 0;
  double finalize_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto folder = std::filesystem::temp_directory_path() / "segment-bench";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    sorbix::IndexSettings settings;
    settings.docstore_compress_dedicated_thread = false;  // one core
    auto index = sorbix::IndexBuilder().schema(threadseek::conversation_schema()).settings(settings).create_in_dir(folder);
    if (!index) {
      state.SkipWithError("cannot create the index");
      return;
    }
    // The writer takes documents by value, as the index writer hands them
    // over; the copies are made outside the timing.
    std::vector<sorbix::schema::Document> docs = c.docs;
    state.ResumeTiming();
    std::optional<sorbix::indexer::SegmentWriter> writer;
    std::uint64_t opstamp = 0;
    for (auto& doc : docs) {
      if (!writer) writer.emplace(std::move(*sorbix::indexer::SegmentWriter::for_segment(budget, index->new_segment())));
      if (!writer->add_document(sorbix::indexer::AddOperation{opstamp++, std::move(doc)})) {
        state.SkipWithError("a document was refused");
        return;
      }
      const std::uint64_t used = writer->mem_usage();
      peak = std::max(peak, used);
      if (used >= budget - 1'000'000) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(std::move(*writer).finalize());
        finalize_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        writer.reset();
        ++segments;
      }
    }
    if (writer) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(std::move(*writer).finalize());
      finalize_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ++segments;
    }
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.content_bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.docs.size()));
  state.counters["peak_mem_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["segments"] = static_cast<double>(segments) / static_cast<double>(state.iterations());
  // Share of the time spent writing the files at the end of each segment.
  state.counters["finalize_s"] = finalize_seconds / static_cast<double>(state.iterations());
  state.counters["docs"] = static_cast<double>(c.docs.size());
}
BENCHMARK(BM_WriteMessageSegments)->Arg(512)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
