// FST build, exact lookup and full stream over one million distinct words.

#include <benchmark/benchmark.h>

#include <random>

#include "sorbix/fst/builder.h"
#include "sorbix/fst/fst.h"
#include "sorbix/fst/stream.h"
#include "words.h"

namespace {

constexpr std::size_t kWords = 1'000'000;

const std::vector<std::string>& words() {
  static const auto w = bench_words::sorted_distinct_words(kWords);
  return w;
}

std::vector<std::uint8_t> build_bytes() {
  auto b = sorbix::fst::FstBuilder::memory();
  std::uint64_t ord = 0;
  for (const auto& w : words()) (void)b.insert(w, ord++);
  return b.finish_into_vec();
}

const sorbix::fst::Fst& fst() {
  static const sorbix::fst::Fst f = *sorbix::fst::Fst::from_bytes(build_bytes());
  return f;
}

void BM_FstBuild(benchmark::State& state) {
  words();
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = build_bytes();
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words().size()));
  state.counters["fst_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_FstBuild)->Unit(benchmark::kMillisecond);

// The dictionaries of a small segment: a few fields of a few hundred to a
// few thousand terms each, built one after the other on one thread, which
// hands each builder the node registry the last one left. What a builder
// costs beyond its keys (taking and clearing the registry) shows here.
void BM_FstBuildSmall(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> keys(words().begin(), words().begin() + static_cast<std::ptrdiff_t>(n));
  for (auto _ : state) {
    auto b = sorbix::fst::FstBuilder::memory();
    std::uint64_t ord = 0;
    for (const auto& k : keys) (void)b.insert(k, ord++);
    auto bytes = b.finish_into_vec();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_FstBuildSmall)->Arg(8)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);

void BM_FstGet(benchmark::State& state) {
  const auto& f = fst();
  // The probe keys sit together, as a query's terms do, so the figure is
  // the lookup and not the fetch of a key from a 1M-entry vector.
  std::vector<std::string> probes;
  std::mt19937_64 rng(1);
  for (int k = 0; k < 4096; ++k) probes.push_back(words()[rng() % words().size()]);
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = f.get(probes[i++ & 4095]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FstGet);

void BM_FstGetMissing(benchmark::State& state) {
  const auto& f = fst();
  std::vector<std::string> probes;
  std::mt19937_64 rng(2);
  for (int i = 0; i < 4096; ++i) probes.push_back(words()[rng() % words().size()] + "zq");
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = f.get(probes[i++ & 4095]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FstGetMissing);

void BM_FstStream(benchmark::State& state) {
  const auto& f = fst();
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto s = sorbix::fst::range(f).into_stream();
    while (true) {
      auto r = s.next();
      if (!r || !r->has_value()) break;
      benchmark::DoNotOptimize((*r)->output);
      ++n;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_FstStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
