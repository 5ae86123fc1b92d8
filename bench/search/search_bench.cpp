// Single-term top-10 searches over the content field of conversation
// messages, and opening a reader on a 10-segment index.
//
// Messages come from the benchmark log folder (bench/corpus.h,
// THREADSEEK_BENCH_CORPUS; every *.jsonl file below it); before timing they
// are written into 10 segments of an index under the temporary folder:
//   scripts/bench.sh, or
//   THREADSEEK_BENCH_CORPUS=/tmp/threadseek-bench-corpus build/release/bench/search/search_bench
//
// The 100 terms are taken from the content dictionary at document
// frequencies spaced evenly on a log scale, from words of one document to
// the most common word, so the figures cover rare, middling and very common
// words alike. Every search benchmark reports the median and 99th percentile
// of one query's time as counters.
//
// The combined queries: two-term OR and AND over 100 fixed pairs of those
// terms (the OR also wrapped as the single Must clause the program's parser
// makes of every query, which is not pruned by block-max WAND), phrases of
// two of the 12 most common words, and a date range over the middle half of
// the corpus's time span intersected with each of the 100 terms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <vector>

#include "bench/message_corpus.h"
#include "indexer/segment_writer.h"
#include "query/phrase_query.h"
#include "sorbix/collector/top_docs.h"
#include "sorbix/index/index.h"
#include "sorbix/query/boolean_query.h"
#include "sorbix/query/range_query.h"
#include "sorbix/query/term_query.h"
#include "sorbix/reader/index_reader.h"
#include "sorbix/search/searcher.h"
#include "threadseek/index/conversation_index.h"
#include "threadseek/logs/log_reader.h"

namespace {

constexpr std::size_t kSegments = 10;
constexpr std::size_t kTerms = 100;

struct Fixture {
  std::optional<sorbix::Index> index;
  std::vector<sorbix::schema::Term> terms;
  std::vector<std::uint32_t> term_doc_freqs;  // in the first segment
  std::vector<sorbix::schema::Term> common;     // the most common words, most common first
  std::int64_t min_secs = 0, max_secs = 0;      // the span of the messages' timestamps
  std::size_t num_docs = 0;
  std::string error;
};

bool write_index(Fixture& f, std::vector<sorbix::schema::Document> docs) {
  const auto folder = std::filesystem::temp_directory_path() / "search-bench-index";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  sorbix::IndexSettings settings;
  settings.docstore_compress_dedicated_thread = false;
  auto index = sorbix::IndexBuilder().schema(threadseek::conversation_schema()).settings(settings).create_in_dir(folder);
  if (!index) return false;
  sorbix::IndexMeta meta = sorbix::IndexMeta::for_new_index(index->schema(), settings);
  const std::size_t per_segment = (docs.size() + kSegments - 1) / kSegments;
  std::uint64_t opstamp = 0;
  for (std::size_t start = 0; start < docs.size(); start += per_segment) {
    auto segment = index->new_segment();
    auto writer = sorbix::indexer::SegmentWriter::for_segment(std::uint64_t{2} << 30, segment);
    if (!writer) return false;
    const std::size_t end = std::min(docs.size(), start + per_segment);
    for (std::size_t i = start; i < end; ++i) {
      if (!writer->add_document(sorbix::indexer::AddOperation{opstamp++, std::move(docs[i])})) return false;
    }
    const std::uint32_t max_doc = writer->max_doc();
    if (!std::move(*writer).finalize()) return false;
    meta.segments.push_back(segment.with_max_doc(max_doc).meta());
  }
  meta.opstamp = opstamp;
  if (!index->save_metas(meta)) return false;
  f.index.emplace(std::move(*index));
  return true;
}

// Terms picked by their document frequency in the first segment (a tenth of
// the corpus).
void pick_terms(Fixture& f) {
  auto reader = f.index->reader_builder().reload_policy(sorbix::ReloadPolicy::Manual).build();
  if (!reader) return;
  const auto searcher = reader->searcher();
  const threadseek::IndexFields fields;
  auto inverted = searcher.segment_readers().front().inverted_index(fields.content);
  if (!inverted) return;
  std::vector<std::pair<std::uint32_t, std::string>> by_freq;
  auto stream = (*inverted)->terms().stream();
  while (true) {
    auto more = stream.advance();
    if (!more || !*more) break;
    by_freq.emplace_back(stream.value().doc_freq,
                         std::string(reinterpret_cast<const char*>(stream.key().data()), stream.key().size()));
  }
  std::sort(by_freq.begin(), by_freq.end());
  if (by_freq.empty()) return;
  for (std::size_t i = 0; i < std::min<std::size_t>(12, by_freq.size()); ++i) {
    f.common.push_back(sorbix::schema::Term::from_field_text(fields.content, by_freq[by_freq.size() - 1 - i].second));
  }
  // Document frequencies spaced evenly on a log scale from 1 to the most
  // common word's: as many common and middling words as rare ones.
  const double top = std::log(static_cast<double>(by_freq.back().first));
  std::size_t last = by_freq.size();
  for (std::size_t i = 0; i < kTerms; ++i) {
    const auto target = static_cast<std::uint32_t>(std::exp(top * static_cast<double>(i) / (kTerms - 1)));
    auto it = std::lower_bound(by_freq.begin(), by_freq.end(), std::pair<std::uint32_t, std::string>{target, ""});
    std::size_t rank = static_cast<std::size_t>(it - by_freq.begin());
    if (rank >= by_freq.size()) rank = by_freq.size() - 1;
    if (rank == last && rank + 1 < by_freq.size()) ++rank;  // distinct terms
    last = rank;
    f.terms.push_back(sorbix::schema::Term::from_field_text(fields.content, by_freq[rank].second));
    f.term_doc_freqs.push_back(by_freq[rank].first);
  }
}

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    auto docs = threadseek::bench::load_message_corpus().docs;
    if (docs.empty()) {
      out.error = threadseek::bench::corpus_missing();
      return out;
    }
    out.num_docs = docs.size();
    const threadseek::IndexFields fields;
    out.min_secs = std::numeric_limits<std::int64_t>::max();
    out.max_secs = std::numeric_limits<std::int64_t>::min();
    for (const auto& doc : docs) {
      for (const auto& fv : doc) {
        if (fv.field != fields.timestamp) continue;
        if (const auto date = fv.value.as_date()) {
          out.min_secs = std::min(out.min_secs, date->into_timestamp_secs());
          out.max_secs = std::max(out.max_secs, date->into_timestamp_secs());
        }
      }
    }
    if (!write_index(out, std::move(docs))) {
      out.error = "cannot write the index";
      return out;
    }
    pick_terms(out);
    return out;
  }();
  return f;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// One iteration runs every query once; each query is timed on its own. By
// score, or newest first by the timestamp fast field (which walks every
// matching document without scores).
template <class Q>
void time_queries(benchmark::State& state, const std::vector<Q>& queries, bool by_date = false) {
  const Fixture& f = fixture();
  auto reader = f.index->reader_builder().reload_policy(sorbix::ReloadPolicy::Manual).build();
  const auto searcher = reader->searcher();
  const auto top10 = *sorbix::TopDocs::with_limit(10);
  std::vector<double> millis;
  std::uint64_t hits_returned = 0;
  for (auto _ : state) {
    for (const auto& q : queries) {
      const auto start = std::chrono::steady_clock::now();
      if (by_date) {
        auto hits = searcher.search_with_executor_by_field(
            q, top10.order_by_fast_field("timestamp", sorbix::index::Order::Desc));
        benchmark::DoNotOptimize(hits);
        hits_returned += hits ? hits->size() : 0;
      } else {
        auto hits = searcher.search_with_executor_by_score(q, top10);
        benchmark::DoNotOptimize(hits);
        hits_returned += hits ? hits->size() : 0;
      }
      millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
  state.counters["p50_ms"] = percentile(millis, 0.5);
  state.counters["p99_ms"] = percentile(millis, 0.99);
  state.counters["max_ms"] = percentile(millis, 1.0);
  state.counters["docs"] = static_cast<double>(f.num_docs);
  state.counters["hits_per_query"] = static_cast<double>(hits_returned) / static_cast<double>(millis.size());
}

bool fixture_ready(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.error.empty() || f.terms.empty()) {
    state.SkipWithError(f.error.empty() ? "no terms" : f.error.c_str());
    return false;
  }
  return true;
}

std::unique_ptr<sorbix::query::Query> term_query(const sorbix::schema::Term& t) {
  return std::make_unique<sorbix::query::TermQuery>(t, sorbix::schema::IndexRecordOption::WithFreqs);
}

// 100 fixed pairs of distinct picked terms, spread over all frequencies.
std::vector<std::pair<std::size_t, std::size_t>> term_pairs(std::size_t n) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t j = (i * 37 + 11) % n;
    if (j == i) j = (j + 1) % n;
    pairs.emplace_back(i, j);
  }
  return pairs;
}

using sorbix::query::BooleanQuery;

BooleanQuery two_terms(const Fixture& f, std::pair<std::size_t, std::size_t> pair, bool all) {
  std::vector<std::unique_ptr<sorbix::query::Query>> parts;
  parts.push_back(term_query(f.terms[pair.first]));
  parts.push_back(term_query(f.terms[pair.second]));
  return all ? BooleanQuery::intersection(std::move(parts)) : BooleanQuery::union_of(std::move(parts));
}

void BM_SingleTermTop10(benchmark::State& state) {
  if (!fixture_ready(state)) return;
  std::vector<sorbix::query::TermQuery> queries;
  for (const auto& t : fixture().terms) queries.emplace_back(t, sorbix::schema::IndexRecordOption::WithFreqs);
  time_queries(state, queries);
}
BENCHMARK(BM_SingleTermTop10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwoTermOrTop10(benchmark::State& state) {
  if (!fixture_ready(state)) return;
  std::vector<BooleanQuery> queries;
  for (const auto& pair : term_pairs(fixture().terms.size())) queries.push_back(two_terms(fixture(), pair, false));
  time_queries(state, queries);
}
BENCHMARK(BM_TwoTermOrTop10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwoTermOrByDateTop10(benchmark::State& state) {
  if (!fixture_ready(state)) return;
  std::vector<BooleanQuery> queries;
  for (const auto& pair : term_pairs(fixture().terms.size())) queries.push_back(two_terms(fixture(), pair, false));
  time_queries(state, queries, true);
}
BENCHMARK(BM_TwoTermOrByDateTop10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwoTermOrAsMustClauseTop10(benchmark::State& state) {
  if (!fixture_ready(state)) return;
  std::vector<BooleanQuery> queries;
  for (const auto& pair : term_pairs(fixture().terms.size())) {
    std::vector<BooleanQuery::Clause> clauses;
    clauses.emplace_back(sorbix::query::Occur::Must, std::make_unique<BooleanQuery>(two_terms(fixture(), pair, false)));
    queries.emplace_back(std::move(clauses));
  }
  time_queries(state, queries);
}
BENCHMARK(BM_TwoTermOrAsMustClauseTop10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwoTermAndTop10(benchmark::State& state) {
  if (!fixture_ready(state)) return;
  std::vector<BooleanQuery> queries;
  for (const auto& pair : term_pairs(fixture().terms.size())) queries.push_back(two_terms(fixture(), pair, true));
  time_queries(state, queries);
}
BENCHMARK(BM_TwoTermAndTop10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommonWordPhraseTop10(benchmark::State& state) {
  if (!fixture_ready(state)) return;
  const auto& common = fixture().common;
  std::vector<sorbix::query::PhraseQuery> queries;
  for (std::size_t i = 0; i < common.size(); ++i) {
    for (std::size_t j = 0; j < common.size(); j += 3) {
      if (i != j) queries.push_back(sorbix::query::PhraseQuery::from_terms({common[i], common[j]}));
    }
  }
  time_queries(state, queries);
}
BENCHMARK(BM_CommonWordPhraseTop10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DateRangeAndTermTop10(benchmark::State& state) {
  if (!fixture_ready(state)) return;
  const Fixture& f = fixture();
  const std::int64_t quarter = (f.max_secs - f.min_secs) / 4;
  const auto lower = sorbix::query::Bound<sorbix::DateTime>::included(*sorbix::DateTime::from_timestamp_secs(f.min_secs + quarter));
  const auto upper = sorbix::query::Bound<sorbix::DateTime>::excluded(*sorbix::DateTime::from_timestamp_secs(f.max_secs - quarter));
  std::vector<BooleanQuery> queries;
  for (const auto& t : f.terms) {
    std::vector<std::unique_ptr<sorbix::query::Query>> parts;
    parts.push_back(std::make_unique<sorbix::query::RangeQuery>(sorbix::query::RangeQuery::new_date("timestamp", lower, upper)));
    parts.push_back(term_query(t));
    queries.push_back(BooleanQuery::intersection(std::move(parts)));
  }
  time_queries(state, queries);
}
BENCHMARK(BM_DateRangeAndTermTop10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenReader10Segments(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto reader = f.index->reader_builder().reload_policy(sorbix::ReloadPolicy::Manual).build();
    benchmark::DoNotOptimize(reader);
  }
}
BENCHMARK(BM_OpenReader10Segments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
