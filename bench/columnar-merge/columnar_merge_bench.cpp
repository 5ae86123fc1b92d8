// Columnar merge: four segments of 1 M rows and 5 columns (three numbers, a
// date and a string column) merged into one, stacked and shuffled with a
// tenth of the rows deleted.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sorbix/columnar/merge/columnar_merge.h"
#include "sorbix/columnar/reader/columnar_reader.h"
#include "sorbix/columnar/writer/columnar_writer.h"
#include "sorbix/common/bitset.h"
#include "sorbix/common/write.h"

namespace {

using namespace sorbix::columnar;

// Times merging four segments of a million rows into one columnar file under two row mappings.
// inputs() builds the segments and their alive flags once per process, and both benchmarks share
// them. Each benchmark prepares its MergeRowMapping first and hands it to run(), which holds the
// timed loop and the counters.
constexpr RowId kRows = 1'000'000;
constexpr std::uint32_t kSegments = 4;

// The pointers refer to elements of readers, so readers must not grow or be copied away once
// pointers is filled.
struct Inputs {
  std::vector<ColumnarReader> readers;
  std::vector<const ColumnarReader*> pointers;
  std::vector<std::vector<bool>> alive;
};

const Inputs& inputs() {
  // A function-local static is built on the first call only, which matters because recording four
  // million rows is slow.
  static const Inputs built = [] {
    Inputs in;
    std::mt19937_64 rng(5);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 5000; ++i) vocabulary.push_back("term_" + std::to_string(i * 7919));
    for (std::uint32_t s = 0; s < kSegments; ++s) {
      ColumnarWriter w;
      for (RowId r = 0; r < kRows; ++r) {
        (void)w.record_numerical(r, as_column_name("id"), NumericalValue::u64(std::uint64_t{s} * kRows + r));
        (void)w.record_numerical(r, as_column_name("score"), NumericalValue::f64(static_cast<double>(rng() % 100000) / 7.0));
        (void)w.record_numerical(r, as_column_name("delta"), NumericalValue::i64(static_cast<std::int64_t>(rng() % 2000) - 1000));
        (void)w.record_datetime(r, as_column_name("ts"), 1'700'000'000'000'000'000 + std::int64_t{r} * 1'000'000);
        (void)w.record_str(r, as_column_name("kind"), vocabulary[rng() % vocabulary.size()]);
      }
      sorbix::io::VecWriter out;
      (void)w.serialize(kRows, std::nullopt, out);
      // The reader gets its own copy of the bytes, as the local writer goes away at the end of
      // this pass.
      in.readers.push_back(*ColumnarReader::open(sorbix::OwnedBytes::copy_from(out.data())));
      std::vector<bool> alive(kRows);
      // True means the row is kept; about one row in ten is marked deleted.
      for (RowId r = 0; r < kRows; ++r) alive[r] = rng() % 10 != 0;
      in.alive.push_back(std::move(alive));
    }
    // Runs after the last push_back, because a reallocation of readers would leave earlier
    // pointers dangling. Returning `in` by move or in place keeps the element addresses.
    for (const auto& r : in.readers) in.pointers.push_back(&r);
    return in;
  }();
  return built;
}

sorbix::ReadOnlyBitSet to_bitset(const std::vector<bool>& alive) {
  // The bound is the row count, one above the largest row id inserted.
  sorbix::BitSet set = sorbix::BitSet::with_max_value(static_cast<std::uint32_t>(alive.size()));
  for (std::uint32_t r = 0; r < alive.size(); ++r) {
    if (alive[r]) set.insert(r);
  }
  // A ReadOnlyBitSet is opened from serialized bytes, hence the round trip through a writer.
  sorbix::io::VecWriter out;
  (void)set.serialize(out);
  return *sorbix::ReadOnlyBitSet::open(sorbix::OwnedBytes::copy_from(out.data()));
}

void run(benchmark::State& state, const MergeRowMapping& mapping) {
  const Inputs& in = inputs();
  std::size_t bytes = 0;
  for (auto _ : state) {
    sorbix::io::VecWriter out;
    const auto s = merge_columnar(in.pointers, {}, mapping, out);
    if (!s) state.SkipWithError("merge failed");
    bytes = out.size();
    benchmark::DoNotOptimize(out.data().data());
  }
  state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
  // Counts input values, deleted rows included: 1,000,000 * 4 * 5 = 20 million per iteration for
  // both mappings.
  state.SetItemsProcessed(state.iterations() * std::int64_t{kRows} * kSegments * 5);
}

void BM_MergeStacked(benchmark::State& state) {
  // Four elements of 1,000,000 each. Braces would instead make a two-element list.
  const std::vector<std::uint32_t> counts(kSegments, kRows);
  run(state, MergeRowMapping::stacked(counts));
}
BENCHMARK(BM_MergeStacked)->Unit(benchmark::kMillisecond);

void BM_MergeShuffledWithDeletes(benchmark::State& state) {
  const Inputs& in = inputs();
  std::vector<RowAddress> addrs;
  std::vector<std::optional<sorbix::ReadOnlyBitSet>> alive;
  for (std::uint32_t s = 0; s < kSegments; ++s) {
    alive.emplace_back(to_bitset(in.alive[s]));
    for (RowId r = 0; r < kRows; ++r) {
      // Addresses go in segment by segment with rows ascending, and must agree with the alive bit
      // sets passed beside them. About 3.6 million remain.
      if (in.alive[s][r]) addrs.push_back({s, r});
    }
  }
  run(state, MergeRowMapping::shuffled(std::move(addrs), std::move(alive)));
}
BENCHMARK(BM_MergeShuffledWithDeletes)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
