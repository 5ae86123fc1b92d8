// Postings throughput: scanning and seeking a long posting list, and
// recording tokens into the in-memory term map.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "postings/postings_serializer.h"
#include "postings/postings_writer.h"
#include "sorbix/common/write.h"
#include "sorbix/postings/block_segment_postings.h"
#include "sorbix/postings/segment_postings.h"
#include "sorbix/schema/field_entry.h"
#include "sorbix/tokenizer/pre_tokenized.h"

namespace {

using namespace sorbix;
using namespace sorbix::postings;

// Builds one synthetic posting list in memory and times reading it by document, by block and by
// seek, then times writing it and recording tokens through a postings writer. The read benchmarks
// encode the list with long_term() before their loops and decode it afresh in each iteration. The
// same kDocs goes to new_term, close_term and each open, so the count given to the reader matches
// what was written.
constexpr std::uint32_t kDocs = 1'000'000;

// A term in 1 M documents out of about 3 M (gaps 1..5), frequencies 1..4.
std::vector<std::uint8_t> long_term(IndexRecordOption option) {
  // The fixed seed makes each call produce the same list, so runs and record options are compared
  // on the same documents.
  std::mt19937 rng(1);
  io::VecWriter out;
  PostingsSerializer s(out, option, nullptr);
  s.new_term(kDocs, true);
  DocId doc = 0;
  for (std::uint32_t i = 0; i < kDocs; ++i) {
    // The remainder 0..4 plus 1 gives a gap of 1..5, so ids strictly increase, document 0 never
    // occurs and the last id is at most 5,000,000.
    doc += 1 + rng() % 5;
    s.write_doc(doc, 1 + rng() % 4);
  }
  (void)s.close_term(kDocs);
  return out.take();
}

// `field` must be the option the bytes were written with; `requested` is what the caller wants
// decoded and may be less.
SegmentPostings open(const std::vector<std::uint8_t>& bytes, IndexRecordOption field,
                     IndexRecordOption requested) {
  auto block = BlockSegmentPostings::open(kDocs, OwnedBytes::from_vec(bytes), field, requested);
  return SegmentPostings(std::move(*block));
}

void BM_ScanDocs(benchmark::State& state) {
  const auto field = static_cast<IndexRecordOption>(state.range(0));
  const auto requested = static_cast<IndexRecordOption>(state.range(1));
  const auto bytes = long_term(field);
  for (auto _ : state) {
    SegmentPostings p = open(bytes, field, requested);
    std::uint64_t sum = 0;
    // A fresh cursor already stands on the first document, so doc() is read before any advance().
    // Adding term_freq() makes the loop consume frequencies too. The sum needs 64 bits: a million
    // ids averaging about 1.5 million come to about 1.5e12.
    for (DocId d = p.doc(); d != TERMINATED; d = p.advance()) sum += d + p.term_freq();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kDocs);
}
// (field, requested): basic/basic, freq/basic (frequencies skipped), freq/freq.
BENCHMARK(BM_ScanDocs)->Args({0, 0})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

void BM_ScanBlocks(benchmark::State& state) {
  const auto bytes = long_term(IndexRecordOption::WithFreqs);
  for (auto _ : state) {
    auto b = BlockSegmentPostings::open(kDocs, OwnedBytes::from_vec(bytes), IndexRecordOption::WithFreqs,
                                        IndexRecordOption::WithFreqs);
    std::uint64_t sum = 0;
    // An empty block marks the end of the list. The first block is loaded by open, so advance()
    // comes after the sum.
    while (!b->docs().empty()) {
      for (DocId d : b->docs()) sum += d;
      b->advance();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kDocs);
}
BENCHMARK(BM_ScanBlocks)->Unit(benchmark::kMillisecond);

// Seeks with strides of `range(0)` documents.
void BM_Seek(benchmark::State& state) {
  const auto bytes = long_term(IndexRecordOption::WithFreqs);
  const auto stride = static_cast<DocId>(state.range(0));
  std::int64_t seeks = 0;
  for (auto _ : state) {
    SegmentPostings p = open(bytes, IndexRecordOption::WithFreqs, IndexRecordOption::WithFreqs);
    // Gaps are at most 5, so a seek lands no more than 5 past its target, and with strides of 10
    // or more the next target is always ahead of the cursor. The final seek, which returns
    // TERMINATED, is not counted.
    for (DocId target = 0; p.seek(target) != TERMINATED; target += stride) ++seeks;
  }
  state.SetItemsProcessed(seeks);
}
BENCHMARK(BM_Seek)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SerializeLongTerm(benchmark::State& state) {
  // The random draws of long_term() are inside the timed loop, so the figure covers them as well
  // as the serializer.
  for (auto _ : state) benchmark::DoNotOptimize(long_term(IndexRecordOption::WithFreqsAndPositions));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kDocs);
}
BENCHMARK(BM_SerializeLongTerm)->Unit(benchmark::kMillisecond);

// Documents of 200 tokens drawn from a Zipf-like vocabulary of 50 000 words:
// the cost of recording each token (one hash lookup, a few arena bytes).
// range(0) is the record option, range(1) whether teardown is timed too.
void BM_RecordTokens(benchmark::State& state) {
  const auto option = static_cast<IndexRecordOption>(state.range(0));
  const bool teardown_paused = state.range(1) != 0;
  std::mt19937 rng(2);
  std::vector<std::string> vocab;
  for (int i = 0; i < 50'000; ++i) {
    std::string word = "w";
    // 1,000,003 is prime and larger than the vocabulary, so the words are all distinct: i = 127
    // gives 1,005,713 and thus "w5710". The product stays below 400 million and fits an int.
    word += std::to_string(i * 7919 % 1'000'003);
    vocab.push_back(std::move(word));
  }
  std::vector<double> weights;
  // Word i has weight 1 / (i + 1); the weights sum to about 11.4, so the first word makes up about
  // 9% of the tokens.
  for (int i = 0; i < 50'000; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> zipf(weights.begin(), weights.end());
  constexpr int kDocsPerRun = 2'000;
  constexpr int kTokensPerDoc = 200;
  std::vector<tokenizer::PreTokenizedString> docs(kDocsPerRun);
  for (auto& d : docs) {
    for (int t = 0; t < kTokensPerDoc; ++t) {
      tokenizer::Token token;
      token.text = vocab[static_cast<std::size_t>(zipf(rng))];
      token.position = static_cast<std::size_t>(t);
      d.tokens.push_back(std::move(token));
    }
  }
  schema::TextOptions options;
  options.indexing = schema::TextFieldIndexing{option, true, "default"};
  const auto entry = schema::FieldEntry::new_text("body", options);
  long faults = 0;
  for (auto _ : state) {
    // Each iteration records into an empty context with new streams; building these is kept out of
    // the time.
    state.PauseTiming();
    IndexingContext ctx;
    auto writer = postings_writer_for_field(entry);
    std::vector<std::unique_ptr<tokenizer::PreTokenizedStream>> streams;
    streams.reserve(docs.size());
    for (const auto& d : docs) streams.push_back(std::make_unique<tokenizer::PreTokenizedStream>(d));
    state.ResumeTiming();
    rusage before{};
    // Read after the setup and again before the teardown, so the difference holds only the faults
    // taken while recording.
    getrusage(RUSAGE_SELF, &before);
    schema::Term term = schema::Term::from_field_text(schema::Field(0), "");
    for (std::size_t i = 0; i < streams.size(); ++i) {
      // A new position state for each document keeps one document's positions from carrying over
      // into the next.
      IndexingPosition pos;
      writer->index_text(static_cast<DocId>(i), *streams[i], term, ctx, pos);
    }
    benchmark::DoNotOptimize(ctx.term_index.len());
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    faults += after.ru_minflt - before.ru_minflt;
    // range(1) != 0 leaves freeing the streams, writer and arena out of the
    // figure, which then is the recording alone.
    if (teardown_paused) state.PauseTiming();
    // Freed by hand rather than at the end of the scope, so that the teardown falls between the
    // optional pause and resume.
    streams.clear();
    writer.reset();
    ctx = IndexingContext();
    if (teardown_paused) state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kDocsPerRun * kTokensPerDoc);
  // First touches of fresh memory, per run: each costs a kernel fault.
  state.counters["faults"] = static_cast<double>(faults) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecordTokens)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
