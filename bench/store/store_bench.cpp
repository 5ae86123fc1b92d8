// Document store: fetching a document by id (cache hit and miss) and writing.
//
// Documents are the lines of the benchmark log folder (bench/corpus.h,
// THREADSEEK_BENCH_CORPUS; every *.jsonl file below it); without one,
// generated text lines of similar sizes are used.
//
//   scripts/bench.sh, or
//   THREADSEEK_BENCH_CORPUS=/tmp/threadseek-bench-corpus build/release/bench/store/store_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "sorbix/schema/schema.h"
#include "sorbix/store/store_reader.h"
#include "store/store_writer.h"
#include "test_support.h"

namespace {

using namespace sorbix;
using namespace sorbix::store;

struct Corpus {
  std::vector<std::string> docs;
  std::size_t bytes = 0;
};

// Keeps bytes equal to the summed size of docs, the figure the benchmarks report throughput from.
// The size is taken before the move, since a moved-from string no longer has a dependable length.
void add_doc(Corpus& c, std::string doc) {
  c.bytes += doc.size();
  c.docs.push_back(std::move(doc));
}

// Adds documents until the total reaches target_bytes, so the last one may run past it. The length
// n averages about 619 (20 plus a geometric mean of 599), which gives about 103 words. The
// smallest n, 20, still gives 3 words, so every document adds bytes and the loop ends.
Corpus generated(std::size_t target_bytes) {
  static const char* words[] = {"the", "index", "segment", "function", "return", "error", "value", "thread",
                                "block", "document", "query", "search", "result", "const", "std::vector", "{",
                                "}", "if", "else", "for", "int", "auto", "\"type\":", "\"text\",", "assistant"};
  constexpr std::size_t kWords = std::size(words);
  // The fixed seed makes repeated runs of one build measure the same text.
  std::mt19937 rng(1);
  std::geometric_distribution<int> len(1.0 / 600);
  Corpus c;
  while (c.bytes < target_bytes) {
    std::string doc;
    const int n = 20 + len(rng);
    for (int i = 0; i < n / 6; ++i) {
      // The smaller of two draws favours the front of the list, so words repeat unevenly, as in
      // real text. With 25 words, index 0 comes up in about 7.8% of draws (49 of 625) and the last
      // index in about 0.16% (1 of 625).
      doc += words[std::min<std::size_t>(rng() % kWords, rng() % kWords)];
      doc += ' ';
    }
    add_doc(c, std::move(doc));
  }
  return c;
}

const Corpus& corpus() {
  // The function-local static loads the corpus once, on first use, and the benchmarks then share
  // it by reference.
  static const Corpus loaded = [] {
    const auto files = threadseek::bench::corpus_files();
    // 64u << 20 is 67,108,864 bytes of generated text.
    if (files.empty()) return generated(64u << 20);
    Corpus c;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) {
        // Blank lines are not stored as documents. Moving line away is fine because getline clears
        // the string before it fills it again.
        if (!line.empty()) add_doc(c, std::move(line));
      }
    }
    return c;
  }();
  return loaded;
}

// A view, not a copy: the string must outlive the span and stay unchanged while it is in use.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Counts what it is given and keeps nothing, so the figures are the writer's
// and not those of a growing output buffer.
class DiscardSink final : public directory::TerminatingWrite {
 public:
  // The counter belongs to the caller and has to outlive the sink, which adds to it on every write
  // and never resets it.
  explicit DiscardSink(std::uint64_t* written) : written_(written) {}
  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    *written_ += bytes.size();
    // Reports the whole span as accepted, so the writer never sees a short write.
    return bytes.size();
  }
  io::Status flush() override { return {}; }
  io::Status terminate_ref() override { return {}; }

 private:
  std::uint64_t* written_;
};

std::uint64_t write_corpus_discarding(Compressor compressor, bool threaded) {
  std::uint64_t written = 0;
  auto writer = StoreWriter::create(directory::WritePtr(std::make_unique<DiscardSink>(&written)), compressor, 16384,
                                    threaded);
  for (const auto& d : corpus().docs) (void)writer->store_bytes(as_bytes(d));
  (void)writer->close();
  // Read after close(), so that bytes the writer puts out while closing are counted too.
  return written;
}

std::vector<std::uint8_t> write_corpus(Compressor compressor, bool threaded) {
  // The state is shared with the memory output, so the bytes can still be reached here after the
  // writer has taken that output. They are moved out once the writer is closed.
  auto state = std::make_shared<testing::SinkState>();
  auto writer = StoreWriter::create(testing::memory_output(state), compressor, 16384, threaded);
  for (const auto& d : corpus().docs) (void)writer->store_bytes(as_bytes(d));
  (void)writer->close();
  return std::move(state->bytes);
}

// Serializes the corpus once and opens one reader per cache size, on first request. The benchmark
// library may call a benchmark function several times to settle its iteration count, and this
// keeps the setup from being repeated. cache_blocks is also the index into readers, so it must be
// below 128; the callers pass 0, 1 and 100. The returned reference stays valid because the vector
// is never resized.
const StoreReader& reader(std::size_t cache_blocks) {
  static const std::vector<std::uint8_t> bytes = write_corpus(Compressor::Lz4, false);
  static std::vector<std::unique_ptr<StoreReader>> readers(128);
  auto& r = readers[cache_blocks];
  if (!r) r = std::make_unique<StoreReader>(std::move(*StoreReader::open(FileSlice::from_owned_bytes(OwnedBytes::copy_from(bytes)), cache_blocks)));
  return *r;
}

void BM_FetchCacheHit(benchmark::State& state) {
  const StoreReader& r = reader(100);
  // Documents of a few blocks, all of them held by the cache.
  std::vector<DocId> ids;
  std::mt19937 rng(2);
  const DocId first = r.num_docs() / 2;
  // Draws 1024 ids from a window of 200 neighbouring documents that begins in the middle of the
  // store.
  for (int i = 0; i < 1024; ++i) ids.push_back(first + rng() % 200);
  // Fetches each id once before timing, so the first loads of these blocks are not measured.
  for (DocId id : ids) (void)r.get_document_bytes(id);
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index without a division, which works because 1024 is a power of two:
    // 1024 & 1023 is 0 again.
    auto doc = r.get_document_bytes(ids[i++ & 1023]);
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FetchCacheHit);

void BM_FetchCacheMiss(benchmark::State& state) {
  const StoreReader& r = reader(0);
  std::vector<DocId> ids;
  std::mt19937 rng(3);
  // Ids are spread over the whole store, unlike the narrow window of the hit benchmark, and the
  // list is drawn before timing starts.
  for (int i = 0; i < 4096; ++i) ids.push_back(rng() % r.num_docs());
  std::size_t i = 0;
  for (auto _ : state) {
    auto doc = r.get_document_bytes(ids[i++ & 4095]);
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["blocks"] = static_cast<double>(r.skip_index().num_blocks());
  // The mean stored size of a block in KiB: data length divided by the block count, then by 1024.
  state.counters["block_kib"] = static_cast<double>(r.block_data_len()) / static_cast<double>(r.skip_index().num_blocks()) / 1024.0;
}
BENCHMARK(BM_FetchCacheMiss);

void BM_RawIteration(benchmark::State& state) {
  const StoreReader& r = reader(1);
  for (auto _ : state) {
    auto it = r.iter_raw(nullptr);
    // Summing the sizes and handing over the total gives each document's result a use, so the
    // compiler cannot drop the walk.
    std::size_t n = 0;
    while (auto doc = it.next()) n += (*doc)->size();
    benchmark::DoNotOptimize(n);
  }
  // Counts the documents' own bytes, not their size in the store, so the rate compares directly
  // with the write benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().bytes));
}
BENCHMARK(BM_RawIteration)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  // The two arguments follow the order of ArgNames below: range(0) selects Lz4 when nonzero,
  // range(1) the writer thread.
  const auto compressor = state.range(0) ? Compressor::Lz4 : Compressor::None;
  const bool threaded = state.range(1) != 0;
  (void)corpus();  // loaded outside the timed loop
  std::size_t out = 0;
  for (auto _ : state) {
    out = write_corpus_discarding(compressor, threaded);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().bytes));
  // Stored size over input size, from the last iteration: 0.25 would mean the output is a quarter
  // of the corpus.
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(corpus().bytes);
}
// Real time: with the thread, compression runs off the measured thread.
BENCHMARK(BM_Write)
    ->ArgNames({"lz4", "thread"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Whole documents (one stored text field holding the line), serialized by
// the writer into its open block: the segment writer's path.
void BM_WriteDocuments(benchmark::State& state) {
  schema::SchemaBuilder b;
  schema::TextOptions stored;
  stored.stored = true;
  const schema::Field text = b.add_text_field("text", stored);
  const schema::Schema schema = std::move(b).build();
  // The documents are built before the timed loop, so the figure covers storing them and not
  // constructing them.
  std::vector<schema::Document> docs;
  docs.reserve(corpus().docs.size());
  for (const auto& d : corpus().docs) {
    schema::Document doc;
    doc.add_text(text, d);
    docs.push_back(std::move(doc));
  }
  std::uint64_t written = 0;
  for (auto _ : state) {
    // The sink only adds, so the count has to start from zero for each new writer.
    written = 0;
    auto writer = StoreWriter::create(directory::WritePtr(std::make_unique<DiscardSink>(&written)),
                                      Compressor::Lz4, 16384, false);
    for (const auto& d : docs) (void)writer->store(d, schema);
    (void)writer->close();
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().bytes));
}
BENCHMARK(BM_WriteDocuments)->Unit(benchmark::kMillisecond);

}  // namespace
