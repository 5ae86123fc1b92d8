// Bit set iteration and opening (population count) speed.
#include <benchmark/benchmark.h>

#include <random>

#include "sorbix/common/bitset.h"

namespace {

// Times walking a bit set over 4,194,304 possible values, through for_each and through its
// iterator, and opening an alive bit set from bytes. make_set draws the set to walk from a fixed
// seed, so both walks see the same sets for the same percentage.
constexpr std::uint32_t kMaxValue = 1 << 22;

sorbix::ReadOnlyBitSet make_set(int percent) {
  std::mt19937_64 rng(3);
  sorbix::BitSet set = sorbix::BitSet::with_max_value(kMaxValue);
  for (std::uint32_t v = 0; v < kMaxValue; ++v) {
    // Draws run from 0 to 99, so 1 keeps about one value in a hundred and 99 all but about one.
    if (static_cast<int>(rng() % 100) < percent) set.insert(v);
  }
  sorbix::io::VecWriter out;
  (void)set.serialize(out);
  // The set is written out and reopened, because the read-only type works on serialized bytes.
  return *sorbix::ReadOnlyBitSet::open(sorbix::OwnedBytes::from_vec(out.take()));
}

void BM_BitSetForEach(benchmark::State& state) {
  const auto set = make_set(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // The sum gives each visited value a use, so the walk cannot be optimized away.
    set.for_each([&](std::uint32_t v) { sum += v; });
    benchmark::DoNotOptimize(sum);
  }
  // Counts the range covered rather than the bits set, so a denser set shows a lower rate for the
  // same cost per value. kIsRate divides the total by the elapsed time.
  state.counters["bits/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMaxValue,
                                                benchmark::Counter::kIsRate);
}

void BM_BitSetIterator(benchmark::State& state) {
  const auto set = make_set(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::uint32_t v : set) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  state.counters["bits/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMaxValue,
                                                benchmark::Counter::kIsRate);
}

void BM_AliveBitSetOpen(benchmark::State& state) {
  const auto set = make_set(50);
  // All values are present, and serialization happens before the loop, so only opening is timed.
  sorbix::BitSet full = sorbix::BitSet::with_max_value_and_full(kMaxValue);
  sorbix::io::VecWriter out;
  (void)full.serialize(out);
  const sorbix::OwnedBytes bytes = sorbix::OwnedBytes::from_vec(out.take());
  for (auto _ : state) {
    auto alive = sorbix::AliveBitSet::open(bytes);
    benchmark::DoNotOptimize(alive->num_alive_docs());
  }
  state.counters["bits/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMaxValue,
                                                benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BitSetForEach)->ArgName("percent_set")->Arg(1)->Arg(50)->Arg(99);
BENCHMARK(BM_BitSetIterator)->ArgName("percent_set")->Arg(1)->Arg(50)->Arg(99);
BENCHMARK(BM_AliveBitSetOpen);

}  // namespace
