// Columnar writer: recording values into column operation logs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "sorbix/columnar/writer/columnar_writer.h"

namespace {

using sorbix::columnar::ColumnarWriter;
using sorbix::columnar::ColumnName;
using sorbix::columnar::NumericalValue;
using sorbix::columnar::RowId;

constexpr RowId kRows = 1'000'000;
constexpr int kColumns = 10;

std::vector<std::string> column_names() {
  std::vector<std::string> names;
  for (int c = 0; c < kColumns; ++c) names.push_back("field_" + std::to_string(c));
  return names;
}

// One u64 value per row in each of 10 columns: the shape a segment writer
// gives (all columns of a row, row after row).
void BM_RecordNumerical(benchmark::State& state) {
  const auto names = column_names();
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> values(4096);
  for (auto& v : values) v = rng() % 1'000'000;
  for (auto _ : state) {
    ColumnarWriter writer;
    std::size_t k = 0;
    for (RowId row = 0; row < kRows; ++row) {
      for (const std::string& name : names) {
        const auto s = writer.record_numerical(row, sorbix::columnar::as_column_name(name),
                                               NumericalValue::u64(values[k++ & 4095]));
        benchmark::DoNotOptimize(s);
      }
    }
    benchmark::DoNotOptimize(writer.mem_usage());
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t{kRows} * kColumns);
}
BENCHMARK(BM_RecordNumerical)->Unit(benchmark::kMillisecond);

// Strings from a vocabulary of 10,000 terms in 10 columns.
void BM_RecordStr(benchmark::State& state) {
  const auto names = column_names();
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 10'000; ++i) vocabulary.push_back("term_" + std::to_string(i * 7919));
  std::mt19937_64 rng(2);
  std::vector<std::uint32_t> picks(4096);
  for (auto& p : picks) p = static_cast<std::uint32_t>(rng() % vocabulary.size());
  constexpr RowId kStrRows = 200'000;
  for (auto _ : state) {
    ColumnarWriter writer;
    std::size_t k = 0;
    for (RowId row = 0; row < kStrRows; ++row) {
      for (const std::string& name : names) {
        const auto s =
            writer.record_str(row, sorbix::columnar::as_column_name(name), vocabulary[picks[k++ & 4095]]);
        benchmark::DoNotOptimize(s);
      }
    }
    benchmark::DoNotOptimize(writer.mem_usage());
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t{kStrRows} * kColumns);
}
BENCHMARK(BM_RecordStr)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
