// Merging the segments of a conversation index into one, the way a
// background merge does: field norms copied, postings re-fed through
// the postings serializer, stored documents stacked and fast fields merged.
//
// Set up once per process, outside the timing: an index of 8 segments of N
// messages each, written with the segment writer (no deletes, so the merge
// mapping is stacked). N comes from THREADSEEK_BENCH_MERGE_DOCS (default
// 20,000); the messages are those of the benchmark log folder (bench/corpus.h,
// THREADSEEK_BENCH_CORPUS), taken in order and started again from the first
// when the folder holds fewer than 8 x N. Each timed run writes the merged
// segment, which is deleted again outside the timing.
//   scripts/bench.sh, or
//   THREADSEEK_BENCH_CORPUS=/tmp/threadseek-bench-corpus THREADSEEK_BENCH_MERGE_DOCS=100000
//   build/release/bench/indexer/index_merger_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "bench/message_corpus.h"
#include "indexer/index_merger.h"
#include "indexer/segment_serializer.h"
#include "indexer/segment_writer.h"
#include "sorbix/index/index.h"
#include "threadseek/index/conversation_index.h"

namespace {

constexpr std::size_t kSegments = 8;
constexpr std::uint64_t kDefaultDocsPerSegment = 20'000;
constexpr std::uint64_t kWriterBudget = 512u << 20;  // sizes the term table only

std::uint64_t docs_per_segment() {
  const char* value = std::getenv("THREADSEEK_BENCH_MERGE_DOCS");
  if (value == nullptr || *value == '\0') return kDefaultDocsPerSegment;
  const std::uint64_t n = std::strtoull(value, nullptr, 10);
  return n > 0 ? n : kDefaultDocsPerSegment;
}

struct MergeInput {
  std::filesystem::path folder;
  std::optional<sorbix::Index> index;
  std::vector<sorbix::index::Segment> segments;
  std::uint64_t docs = 0;
  std::uint64_t content_bytes = 0;  // message text of every input document
  std::string error;                // set when the input could not be built

  ~MergeInput() {
    segments.clear();
    index.reset();
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
};

// The message text of one document, counted as load_message_corpus counts it.
std::uint64_t content_bytes(const sorbix::schema::Document& doc) {
  const sorbix::schema::OwnedValue* value = doc.get_first(threadseek::IndexFields{}.content);
  const std::string* text = value != nullptr ? value->as_str() : nullptr;
  return text != nullptr ? text->size() : 0;
}

void build_input(MergeInput& in) {
  const threadseek::bench::MessageCorpus corpus = threadseek::bench::load_message_corpus();
  if (corpus.docs.empty()) {
    in.error = threadseek::bench::corpus_missing();
    return;
  }
  in.folder = std::filesystem::temp_directory_path() / "index-merger-bench";
  std::filesystem::remove_all(in.folder);
  std::filesystem::create_directories(in.folder);
  sorbix::IndexSettings settings;
  settings.docstore_compress_dedicated_thread = false;  // one core
  auto index = sorbix::IndexBuilder().schema(threadseek::conversation_schema()).settings(settings).create_in_dir(in.folder);
  if (!index) {
    in.error = "cannot create the index";
    return;
  }
  in.index.emplace(std::move(*index));
  const std::uint64_t per_segment = docs_per_segment();
  std::size_t next = 0;
  std::uint64_t opstamp = 0;
  for (std::size_t s = 0; s < kSegments; ++s) {
    sorbix::index::Segment segment = in.index->new_segment();
    auto writer = sorbix::indexer::SegmentWriter::for_segment(kWriterBudget, segment);
    if (!writer) {
      in.error = "cannot create a segment writer";
      return;
    }
    for (std::uint64_t i = 0; i < per_segment; ++i) {
      const std::size_t k = next++ % corpus.docs.size();
      in.content_bytes += content_bytes(corpus.docs[k]);
      if (!writer->add_document(sorbix::indexer::AddOperation{opstamp++, corpus.docs[k]})) {
        in.error = "a document was refused";
        return;
      }
    }
    const std::uint32_t max_doc = writer->max_doc();
    if (!std::move(*writer).finalize()) {
      in.error = "cannot write a segment";
      return;
    }
    in.segments.push_back(segment.with_max_doc(max_doc));
    in.docs += max_doc;
  }
}

const MergeInput& input() {
  static MergeInput in;
  static const bool built = (build_input(in), true);
  (void)built;
  return in;
}

std::set<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::set<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.insert(entry.path());
  return out;
}

// Kept until the run is reported: the library takes the text as a pointer.
void skip(benchmark::State& state, std::string text) {
  static std::string last;
  last = std::move(text);
  state.SkipWithError(last.c_str());
}

void BM_MergeEightSegments(benchmark::State& state) {
  const MergeInput& in = input();
  if (!in.error.empty()) {
    skip(state, in.error);
    return;
  }
  const std::set<std::filesystem::path> before = files_in(in.folder);
  std::uint64_t merged_docs = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto merger = sorbix::indexer::IndexMerger::open(in.index->schema(), in.index->settings(), in.segments);
    if (!merger) {
      skip(state, "cannot open the merger: " + merger.error().display());
      return;
    }
    if (state.range(0) == 0) merger->set_parallelism({.postings_threads = 1, .side_by_side = false});
    auto serializer = sorbix::indexer::SegmentSerializer::for_segment(in.index->new_segment(), true);
    if (!serializer) {
      skip(state, "cannot open the merged segment: " + serializer.error().display());
      return;
    }
    auto written = merger->write(std::move(*serializer));
    if (!written) {
      skip(state, "the merge failed: " + written.error().display());
      return;
    }
    merged_docs = *written;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    for (const auto& path : files_in(in.folder)) {
      if (!before.contains(path)) std::filesystem::remove(path);
    }
    state.ResumeTiming();
  }
  if (merged_docs != in.docs) {
    state.SkipWithError("the merged segment lost documents");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.content_bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.docs));
  const double runs = static_cast<double>(state.iterations());
  state.counters["seconds"] = seconds / runs;
  state.counters["docs_per_s"] = static_cast<double>(in.docs) * runs / seconds;
  state.counters["text_MB_per_s"] = static_cast<double>(in.content_bytes) * runs / seconds / 1e6;
  state.counters["segments"] = static_cast<double>(in.segments.size());
  state.counters["docs_per_segment"] = static_cast<double>(in.docs / in.segments.size());
  state.counters["text_MiB"] = static_cast<double>(in.content_bytes) / (1 << 20);
}
// spread:0 merges on the calling thread alone; spread:1 as a merge thread
// does, with helper threads for the postings ranges, stored documents and
// fast fields.
BENCHMARK(BM_MergeEightSegments)->ArgName("spread")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What a background merge adds in front of the merge above: every file of
// the eight segments read whole and compared with its footer's checksum
// (the files are in the page cache, as right after the merge reads them).
void BM_VerifyEightSegments(benchmark::State& state) {
  const MergeInput& in = input();
  if (!in.error.empty()) {
    skip(state, in.error);
    return;
  }
  std::uint64_t bytes = 0;
  for (const auto& path : files_in(in.folder)) bytes += std::filesystem::file_size(path);
  for (auto _ : state) {
    for (const auto& segment : in.segments) {
      if (auto s = segment.verify_files(); !s) {
        skip(state, "a segment does not verify: " + s.error().display());
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_VerifyEightSegments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
