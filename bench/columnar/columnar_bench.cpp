// Column values and column indexes: random access per codec, value-range
// search, optional-index rank and select, and writing each codec on one
// column. Figures in values (or operations) per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "sorbix/columnar/column_index.h"
#include "sorbix/columnar/u64_codec.h"

namespace {

using namespace sorbix;
using namespace sorbix::columnar;

// Measures reading and writing u64 columns with different codecs, plus rank and select on an
// optional index. The read benchmarks generate data from a fixed seed, serialize it in memory
// through encode or make_optional, and open the result before the timed loop starts, so they run
// on the stored format. Point reads go either through a concrete codec reader or through the
// ColumnValues interface, which lets the cost of the interface be compared. A failure to serialize
// in these helpers aborts the process.
constexpr std::size_t kRows = 1 << 20;

// Values of about `bits` bits: random for bitpacked, a noisy ramp (timestamps)
// for blockwise linear.
std::vector<std::uint64_t> make_values(std::size_t n, unsigned bits, bool ramp) {
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> v(n);
  // Width 64 is handled apart because shifting a 64-bit 1 by 64 is undefined. For 12 bits the mask
  // is 4095.
  const std::uint64_t mask = bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
  for (std::size_t i = 0; i < n; ++i) {
    // The ramp climbs by 1000 per row with noise on top, so it is not sorted once the noise
    // exceeds the step. With 12 bits, row 0 can add 4000 while row 1 adds 1000 + 0.
    v[i] = ramp ? 1'700'000'000'000ULL + 1000 * i + (rng() & mask) : rng() & mask;
  }
  return v;
}

OwnedBytes encode(const std::vector<std::uint64_t>& v, CodecType codec) {
  io::VecWriter out;
  // A list of one codec leaves the serializer no choice, which is how a benchmark forces the codec
  // it wants.
  const CodecType one[] = {codec};
  if (!serialize_u64_based_column_values(SpanIterable<std::uint64_t>(v), one, out)) std::abort();
  return OwnedBytes::from_vec(out.take());
}

// Opens the codec type directly, without the interface. The caller must name the type that matches
// the one the block was encoded with.
template <class Codec>
Codec open_codec(const OwnedBytes& block) {
  // Codec::open takes the data after the block's first byte, whereas load_u64_based_column_values
  // is given the whole block.
  auto codec = Codec::open(block.slice_from(1));
  if (!codec) std::abort();
  return std::move(*codec);
}

// Rows come unsorted and may repeat, so reads jump around the column instead of streaming through
// it.
std::vector<std::uint32_t> random_rows(std::size_t n, std::size_t count) {
  std::mt19937 rng(3);
  std::vector<std::uint32_t> rows(count);
  for (auto& r : rows) r = static_cast<std::uint32_t>(rng() % n);
  return rows;
}

// get_val on the concrete reader (what per-document loops call) at random rows.
template <class Codec>
void get_val_random(benchmark::State& state, CodecType type, bool ramp) {
  const auto values = make_values(kRows, static_cast<unsigned>(state.range(0)), ramp);
  // The encoded bytes are a temporary that ends with this statement, so the reader relies on the
  // codec holding on to them.
  const CodecColumnValues<Codec, std::uint64_t> reader(open_codec<Codec>(encode(values, type)));
  const auto rows = random_rows(kRows, 1 << 16);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint32_t r : rows) sum += reader.get_val(r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}

void BM_GetValBitpacked(benchmark::State& state) {
  get_val_random<BitpackedCodec>(state, CodecType::Bitpacked, false);
}
// The arguments are value widths in bits.
BENCHMARK(BM_GetValBitpacked)->Arg(8)->Arg(20)->Arg(40);

void BM_GetValBlockwiseLinear(benchmark::State& state) {
  get_val_random<BlockwiseLinearCodec>(state, CodecType::BlockwiseLinear, true);
}
// Here the arguments are the width of the noise on the ramp, not of the values themselves.
BENCHMARK(BM_GetValBlockwiseLinear)->Arg(4)->Arg(12);

// The same through the shared interface, one call per value.
void BM_GetValBitpackedVirtual(benchmark::State& state) {
  const auto values = make_values(kRows, static_cast<unsigned>(state.range(0)), false);
  auto reader = load_u64_based_column_values<std::uint64_t>(encode(values, CodecType::Bitpacked));
  // Unwraps the result and then the pointer once, outside the loop, so only the get_val calls are
  // timed.
  const ColumnValues<std::uint64_t>& r = **reader;
  const auto rows = random_rows(kRows, 1 << 16);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint32_t row : rows) sum += r.get_val(row);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}
// Width 20 also appears in BM_GetValBitpacked, so the two runs show what the interface costs.
BENCHMARK(BM_GetValBitpackedVirtual)->Arg(20);

// Batch access through the interface (one call per batch).
void BM_GetValsBatch(benchmark::State& state) {
  const bool ramp = state.range(0) == 1;
  // The codec and the data shape change together: noisy ramp with 12 bits of noise for blockwise
  // linear, random 20-bit values for bitpacked.
  const auto values = make_values(kRows, ramp ? 12 : 20, ramp);
  auto reader = load_u64_based_column_values<std::uint64_t>(
      encode(values, ramp ? CodecType::BlockwiseLinear : CodecType::Bitpacked));
  const auto rows = random_rows(kRows, 1 << 16);
  // One output slot per requested row, allocated before the timing starts.
  std::vector<std::uint64_t> out(rows.size());
  for (auto _ : state) {
    (*reader)->get_vals(rows, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
  state.SetLabel(ramp ? "blockwise" : "bitpacked");
}
BENCHMARK(BM_GetValsBatch)->Arg(0)->Arg(1);

// Value-range search over a 10 M-value column, about 10 % of rows matching.
void BM_RangeSearch(benchmark::State& state) {
  constexpr std::size_t n = 10'000'000;
  const bool ramp = state.range(0) == 1;
  const auto values = make_values(n, 20, ramp);
  auto reader = load_u64_based_column_values<std::uint64_t>(
      encode(values, ramp ? CodecType::BlockwiseLinear : CodecType::Bitpacked));
  // Random values lie in 0 to 1,048,575, so a span of 100,000 covers about 9.5 % of them. On the
  // ramp the bounds are the values at rows 5,000,000 and 6,000,000; the climb of 10^9 between them
  // far exceeds the noise of about 10^6, so lo stays below hi.
  const std::uint64_t lo = ramp ? values[n / 2] : 100'000;
  const std::uint64_t hi = ramp ? values[n / 2 + n / 10] : 200'000;
  std::vector<std::uint32_t> out;
  // Reserves for the case that every row matches, so growth of the vector does not disturb the
  // timing.
  out.reserve(n);
  for (auto _ : state) {
    (*reader)->get_row_ids_for_value_range(lo, hi, 0, static_cast<std::uint32_t>(n), out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts rows searched, not rows found.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetLabel(ramp ? "blockwise" : "bitpacked");
}
BENCHMARK(BM_RangeSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Optional index with `density` per mille of 4 M rows present.
OptionalIndex make_optional(std::uint32_t num_rows, unsigned density, std::vector<RowId>& present) {
  std::mt19937 rng(5);
  // An output parameter: the caller gets back the row ids that were indexed, and the select
  // benchmark needs their count.
  present.clear();
  for (RowId r = 0; r < num_rows; ++r) {
    // Draws run from 0 to 999, so a density of 20 keeps about 2 % of the rows and 500 about half.
    if (rng() % 1000 < density) present.push_back(r);
  }
  io::VecWriter out;
  if (!serialize_optional_index(SpanIterable<RowId>(present), num_rows, out)) std::abort();
  auto index = OptionalIndex::open(OwnedBytes::from_vec(out.take()));
  if (!index) std::abort();
  return std::move(*index);
}

void BM_OptionalRank(benchmark::State& state) {
  constexpr std::uint32_t n = 4 << 20;
  std::vector<RowId> present;
  const OptionalIndex index = make_optional(n, static_cast<unsigned>(state.range(0)), present);
  const auto rows = random_rows(n, 1 << 16);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // The rows are drawn from the whole range, so rank is also asked for rows that have no value.
    for (RowId r : rows) sum += index.rank(r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
  // The label follows the density argument alone: 20 reads "sparse" and 500 "dense".
  state.SetLabel(state.range(0) >= 79 ? "dense" : "sparse");
}
BENCHMARK(BM_OptionalRank)->Arg(20)->Arg(500);

void BM_OptionalRankIfExists(benchmark::State& state) {
  constexpr std::uint32_t n = 4 << 20;
  std::vector<RowId> present;
  const OptionalIndex index = make_optional(n, static_cast<unsigned>(state.range(0)), present);
  const auto rows = random_rows(n, 1 << 16);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // A row without a value yields an empty result and adds 0 to the sum.
    for (RowId r : rows) sum += index.rank_if_exists(r).value_or(0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_OptionalRankIfExists)->Arg(20)->Arg(500);

// Select of every 7th value row, ascending, with one cursor.
void BM_OptionalSelect(benchmark::State& state) {
  constexpr std::uint32_t n = 4 << 20;
  std::vector<RowId> present;
  const OptionalIndex index = make_optional(n, static_cast<unsigned>(state.range(0)), present);
  std::vector<std::uint32_t> ranks;
  // Ranks must stay below the number of present rows. Taking every 7th gives about 12,000 ranks at
  // density 20 and about 300,000 at 500.
  for (std::uint32_t v = 0; v < present.size(); v += 7) ranks.push_back(v);
  for (auto _ : state) {
    // A new cursor per iteration, because the ranks start again from 0.
    OptionalSelectCursor cursor = index.select_cursor();
    std::uint64_t sum = 0;
    for (std::uint32_t v : ranks) sum += cursor.select(v);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ranks.size()));
}
BENCHMARK(BM_OptionalSelect)->Arg(20)->Arg(500);

// Writing one column with each codec forced, and with the choice.
void BM_Serialize(benchmark::State& state) {
  const auto values = make_values(kRows, 12, true);
  const SpanIterable<std::uint64_t> it(values);
  const CodecType one[] = {static_cast<CodecType>(state.range(0))};
  // Argument 3 is not used as a codec: it passes the full candidate list, so the serializer
  // chooses. Arguments 0 to 2 pass the single forced codec.
  const std::span<const CodecType> codecs =
      state.range(0) == 3 ? std::span<const CodecType>(kColumnValuesCodecs) : std::span<const CodecType>(one);
  std::size_t bytes = 0;
  for (auto _ : state) {
    io::VecWriter out;
    if (!serialize_u64_based_column_values(it, codecs, out)) std::abort();
    bytes = out.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
  // Uses the whole output size, so anything stored besides the packed values is included.
  state.counters["bytes_per_value"] = static_cast<double>(bytes) / static_cast<double>(values.size());
}
// DenseRange includes both ends, giving the runs 0, 1, 2 and 3.
BENCHMARK(BM_Serialize)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
