// Columnar file: recording values into column operation logs, serializing
// a segment's columns, opening a file.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "sorbix/columnar/reader/columnar_reader.h"
#include "sorbix/columnar/reader/dynamic_column.h"
#include "sorbix/columnar/writer/columnar_writer.h"

namespace {

using sorbix::columnar::ColumnarWriter;
using sorbix::columnar::ColumnName;
using sorbix::columnar::NumericalValue;
using sorbix::columnar::RowId;

// Times three stages in the life of a columnar file: recording values into a ColumnarWriter,
// serializing a filled writer, and opening the finished bytes. The recording benchmarks create a
// writer per iteration and feed it row by row, going through the columns within each row. The
// serializing benchmark fills one writer beforehand and writes it out repeatedly. The opening
// benchmarks share a small 20-column file layout that is built before their timed loops.
constexpr RowId kRows = 1'000'000;
constexpr int kColumns = 10;

// Names are built once ahead of the timed loops, so string formatting is not measured.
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
  // Values are drawn ahead of time to keep the generator out of the measurement. The size is a
  // power of two so that `k++ & 4095` wraps the index cheaply: k = 4096 reads slot 0 again.
  std::vector<std::uint64_t> values(4096);
  for (auto& v : values) v = rng() % 1'000'000;
  for (auto _ : state) {
    // A new writer per iteration means its creation, growth and destruction all count towards the
    // time.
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
  // An item is one recorded value, so an iteration counts 1,000,000 * 10.
  state.SetItemsProcessed(state.iterations() * std::int64_t{kRows} * kColumns);
}
BENCHMARK(BM_RecordNumerical)->Unit(benchmark::kMillisecond);

// Strings from a vocabulary of 10,000 terms in 10 columns.
void BM_RecordStr(benchmark::State& state) {
  const auto names = column_names();
  std::vector<std::string> vocabulary;
  // The multiplier makes the terms differ in length and arrive out of string order: term_7919 is
  // made before term_15838 but sorts after it.
  for (int i = 0; i < 10'000; ++i) vocabulary.push_back("term_" + std::to_string(i * 7919));
  std::mt19937_64 rng(2);
  // Holds indexes into the vocabulary rather than strings, reused in a cycle through the same `&
  // 4095` wrap as above.
  std::vector<std::uint32_t> picks(4096);
  for (auto& p : picks) p = static_cast<std::uint32_t>(rng() % vocabulary.size());
  // A fifth of the rows used for numbers, so 2,000,000 strings per iteration.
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

// A writer holding 1 M rows of 10 columns: 4 u64 (random below 10^6, a
// timestamp-like increasing one, small counts, a sparse one), an i64, an f64,
// a date, a bool, and 2 str columns over vocabularies of 50 and 10,000.
ColumnarWriter filled_writer(RowId rows) {
  ColumnarWriter w;
  std::mt19937_64 rng(3);
  std::vector<std::string> small_vocab, large_vocab;
  for (int i = 0; i < 50; ++i) small_vocab.push_back("project-" + std::to_string(i));
  for (int i = 0; i < 10'000; ++i) large_vocab.push_back("session-" + std::to_string(i * 7919));
  auto n = [](std::string_view s) { return sorbix::columnar::as_column_name(s); };
  // All columns draw from one generator in turn, so adding, removing or moving a call to rng()
  // changes the values of the other columns and with them the reported file size. The "increasing"
  // column does rise on every row: the step of 37 is larger than the noise of 0 to 19.
  for (RowId row = 0; row < rows; ++row) {
    (void)w.record_numerical(row, n("random"), NumericalValue::u64(rng() % 1'000'000));
    (void)w.record_numerical(row, n("increasing"), NumericalValue::u64(1'700'000'000'000ULL + row * 37 + rng() % 20));
    (void)w.record_numerical(row, n("count"), NumericalValue::u64(rng() % 16));
    // About nine rows in ten get no value here, which makes this the one column with gaps.
    if (rng() % 10 == 0) (void)w.record_numerical(row, n("sparse"), NumericalValue::u64(rng() % 1000));
    (void)w.record_numerical(row, n("signed"), NumericalValue::i64(static_cast<std::int64_t>(rng() % 2000) - 1000));
    (void)w.record_numerical(row, n("score"), NumericalValue::f64(static_cast<double>(rng() % 100000) / 7.0));
    (void)w.record_datetime(row, n("timestamp"), 1'700'000'000'000'000'000LL + std::int64_t{row} * 1'000'000'000LL);
    (void)w.record_bool(row, n("flag"), (rng() & 3) == 0);
    (void)w.record_str(row, n("project"), small_vocab[rng() % small_vocab.size()]);
    (void)w.record_str(row, n("session"), large_vocab[rng() % large_vocab.size()]);
  }
  return w;
}

void BM_Serialize1MRows10Columns(benchmark::State& state) {
  // Filled once, outside the loop, so recording 1 M rows is not part of the serialize time.
  ColumnarWriter w = filled_writer(kRows);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh output each time keeps `bytes` the size of one file rather than a running total.
    sorbix::io::VecWriter out;
    const auto s = w.serialize(kRows, std::nullopt, out);
    benchmark::DoNotOptimize(s);
    bytes = out.size();
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
  // Items are rows here, not values as in the recording benchmarks, so the two rates cannot be
  // compared directly.
  state.SetItemsProcessed(state.iterations() * std::int64_t{kRows});
}
BENCHMARK(BM_Serialize1MRows10Columns)->Unit(benchmark::kMillisecond);

// Opening a file of 20 columns (the footer and the column-key table).
sorbix::OwnedBytes twenty_column_file() {
  ColumnarWriter w;
  // Filled column by column, unlike the row-by-row recording above. The values follow a simple
  // rule: column 3 holds row * 4, so row 10 gives 40.
  for (int c = 0; c < 20; ++c) {
    const std::string name = "field_" + std::to_string(c);
    for (RowId row = 0; row < 1000; ++row) {
      (void)w.record_numerical(row, sorbix::columnar::as_column_name(name), NumericalValue::u64(row * (c + 1)));
    }
  }
  sorbix::io::VecWriter out;
  (void)w.serialize(1000, std::nullopt, out);
  // The buffer is taken out of the writer, which is not used afterwards.
  return sorbix::OwnedBytes::from_vec(out.take());
}

void BM_Open20Columns(benchmark::State& state) {
  const sorbix::OwnedBytes file = twenty_column_file();
  for (auto _ : state) {
    // Reopens the same in-memory bytes, so no disk access is measured.
    auto reader = sorbix::columnar::ColumnarReader::open(file);
    benchmark::DoNotOptimize(reader);
  }
}
BENCHMARK(BM_Open20Columns)->Unit(benchmark::kMicrosecond);

// Opening the file, then one column by name and type.
void BM_Open20ColumnsAndOneColumn(benchmark::State& state) {
  const sorbix::OwnedBytes file = twenty_column_file();
  for (auto _ : state) {
    auto reader = sorbix::columnar::ColumnarReader::open(file);
    auto handles = reader->read_columns("field_7");
    // Each name was recorded with a single type, so the first handle is the one wanted.
    auto column = handles->at(0).open_column();
    benchmark::DoNotOptimize(column);
  }
}
BENCHMARK(BM_Open20ColumnsAndOneColumn)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
