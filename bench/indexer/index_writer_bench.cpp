// The index writer over conversation messages: every message of a generated
// corpus added through IndexWriter::add_document and committed, with 1, 2, 4
// and 8 indexing workers of 64 MiB each (the program's default budget of
// 512 MiB gives 8 of them); and a commit with nothing added.
//
// Messages come from the benchmark log folder (bench/corpus.h,
// THREADSEEK_BENCH_CORPUS), parsed into documents before timing; the copies
// handed to the writer are made outside the timing too.
//   scripts/bench.sh, or
//   THREADSEEK_BENCH_CORPUS=/tmp/threadseek-bench-corpus build/release/bench/indexer/index_writer_bench
//   (with --benchmark_repetitions=3 --benchmark_report_aggregates_only=true)

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/message_corpus.h"
#include "sorbix/index/index.h"
#include "sorbix/indexer/index_writer.h"
#include "sorbix/reader/index_reader.h"

namespace {

constexpr std::size_t kBudgetPerThread = 64u << 20;

const threadseek::bench::MessageCorpus& corpus() {
  static const threadseek::bench::MessageCorpus c = threadseek::bench::load_message_corpus();
  return c;
}

std::optional<sorbix::Index> fresh_index(const std::filesystem::path& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto index = sorbix::IndexBuilder().schema(threadseek::conversation_schema()).create_in_dir(folder);
  if (!index) return std::nullopt;
  return std::move(*index);
}

// A writer (512 MiB budget) over a fresh index in `folder`; nothing, with the
// benchmark marked as skipped, when either cannot be made.
std::optional<sorbix::indexer::IndexWriter> fresh_writer(const std::filesystem::path& folder,
                                                         benchmark::State& state) {
  auto index = fresh_index(folder);
  if (!index) {
    state.SkipWithError("cannot create the index");
    return std::nullopt;
  }
  auto writer = index->writer(512u << 20);
  if (!writer) {
    state.SkipWithError("cannot create the writer");
    return std::nullopt;
  }
  return std::move(*writer);
}

void BM_IndexMessages(benchmark::State& state) {
  const threadseek::bench::MessageCorpus& c = corpus();
  if (c.docs.empty()) {
    state.SkipWithError(threadseek::bench::corpus_missing());
    return;
  }
  const auto threads = static_cast<std::size_t>(state.range(0));
  const auto folder = std::filesystem::temp_directory_path() / "index-writer-bench";
  double commit_seconds = 0;  // the final commit: the last segments written and synced
  for (auto _ : state) {
    state.PauseTiming();
    auto index = fresh_index(folder);
    if (!index) {
      state.SkipWithError("cannot create the index");
      return;
    }
    std::vector<sorbix::schema::Document> docs = c.docs;
    state.ResumeTiming();
    auto writer = index->writer_with_num_threads(threads, kBudgetPerThread * threads);
    if (!writer) {
      state.SkipWithError("cannot create the writer");
      return;
    }
    for (auto& doc : docs) {
      if (!writer->add_document(std::move(doc))) {
        state.SkipWithError("a document was refused");
        return;
      }
    }
    const auto commit_start = std::chrono::steady_clock::now();
    if (!writer->commit()) {
      state.SkipWithError("the commit failed");
      return;
    }
    commit_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - commit_start).count();
    state.PauseTiming();
    writer = std::unexpected(sorbix::SorbixError::internal_error("released"));
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.content_bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.docs.size()));
  state.counters["docs"] = static_cast<double>(c.docs.size());
  state.counters["commit_s"] = commit_seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IndexMessages)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A commit with nothing added since the last one, on an index of a few
// segments: joining and restarting the workers, meta.json written durably,
// garbage collection.
void BM_EmptyCommit(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / "index-writer-bench-empty";
  auto writer = fresh_writer(folder, state);
  if (!writer) return;
  const threadseek::bench::MessageCorpus& c = corpus();
  for (std::size_t i = 0; i < std::min<std::size_t>(c.docs.size(), 1000); ++i) (void)writer->add_document(c.docs[i]);
  if (!writer->commit()) {
    state.SkipWithError("the first commit failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(writer->commit());
  }
  state.counters["workers"] = static_cast<double>(writer->num_threads());
  writer.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_EmptyCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first `n` messages of the corpus as the documents of one log, `log`,
// which grew: what a small update deletes by the log's term and adds again.
std::vector<sorbix::schema::Document> grown_log_docs(const threadseek::bench::MessageCorpus& c,
                                                     const threadseek::IndexFields& fields, const std::string& log,
                                                     std::size_t n) {
  std::vector<sorbix::schema::Document> docs(c.docs.begin(), c.docs.begin() + static_cast<std::ptrdiff_t>(n));
  for (auto& doc : docs) doc.add_text(fields.source_file, log);
  return docs;
}

// The commit of a log that grew: its documents deleted by one term and its
// messages (the first 250 of the corpus) added again, on an index of a few
// thousand documents. One segment is written and synced, meta.json replaced
// and the previous segment of the log collected, as in the first search
// after the assistant wrote to its log.
void BM_SmallUpdateCommit(benchmark::State& state) {
  const threadseek::bench::MessageCorpus& c = corpus();
  if (c.docs.size() < 250) {
    state.SkipWithError(threadseek::bench::corpus_missing());
    return;
  }
  const auto folder = std::filesystem::temp_directory_path() / "index-writer-bench-small-update";
  auto writer = fresh_writer(folder, state);
  if (!writer) return;
  const threadseek::IndexFields fields;
  const std::string log = "grown.jsonl";
  auto log_docs = [&] { return grown_log_docs(c, fields, log, 250); };
  for (std::size_t i = 250; i < std::min<std::size_t>(c.docs.size(), 4000); ++i) (void)writer->add_document(c.docs[i]);
  for (auto& doc : log_docs()) (void)writer->add_document(std::move(doc));
  if (!writer->commit()) {
    state.SkipWithError("the first commit failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<sorbix::schema::Document> docs = log_docs();
    state.ResumeTiming();
    writer->delete_term(sorbix::schema::Term::from_field_text(fields.source_file, log));
    for (auto& doc : docs) (void)writer->add_document(std::move(doc));
    if (!writer->commit()) {
      state.SkipWithError("the commit failed");
      return;
    }
  }
  writer.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SmallUpdateCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole small update as a process makes it: a one-worker writer opened
// beside a reader whose segments it is offered, the grown log's documents
// deleted and its 180 messages added, the commit, the reader's reload, and
// the writer's drop. From the second pass on, each pass replaces the small
// segment the pass before it wrote, whose files are removed.
void BM_SmallUpdatePass(benchmark::State& state) {
  const threadseek::bench::MessageCorpus& c = corpus();
  constexpr std::size_t kLogDocs = 180;
  if (c.docs.size() < 4000) {
    state.SkipWithError(threadseek::bench::corpus_missing());
    return;
  }
  const auto folder = std::filesystem::temp_directory_path() / "index-writer-bench-small-pass";
  std::optional<sorbix::Index> index = fresh_index(folder);
  if (!index) {
    state.SkipWithError("cannot create the index");
    return;
  }
  const threadseek::IndexFields fields;
  const std::string log = "grown.jsonl";
  auto log_docs = [&] { return grown_log_docs(c, fields, log, kLogDocs); };
  {
    auto writer = index->writer(512u << 20);
    if (!writer) {
      state.SkipWithError("cannot create the writer");
      return;
    }
    for (std::size_t i = kLogDocs; i < 4000; ++i) (void)writer->add_document(c.docs[i]);
    for (auto& doc : log_docs()) (void)writer->add_document(std::move(doc));
    if (!writer->commit()) {
      state.SkipWithError("the first commit failed");
      return;
    }
  }
  std::optional<sorbix::reader::IndexReader> reader;
  if (auto built = index->reader_builder().reload_policy(sorbix::reader::ReloadPolicy::Manual).build()) {
    reader.emplace(std::move(*built));
  } else {
    state.SkipWithError("cannot open the reader");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<sorbix::schema::Document> docs = log_docs();
    state.ResumeTiming();
    {
      auto writer = index->writer_with_num_threads(1, 64u << 20);
      if (!writer) {
        state.SkipWithError("cannot create the writer");
        return;
      }
      writer->offer_open_readers(reader->searcher().segment_readers());
      writer->delete_term(sorbix::schema::Term::from_field_text(fields.source_file, log));
      for (auto& doc : docs) (void)writer->add_document(std::move(doc));
      if (!writer->commit() || !reader->reload()) {
        state.SkipWithError("the commit or the reload failed");
        return;
      }
    }
  }
  reader.reset();
  index.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SmallUpdatePass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
