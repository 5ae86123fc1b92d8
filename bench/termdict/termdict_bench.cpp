// Term dictionary build, exact lookup (FST then term info) and full term
// stream (key, ordinal and term info per term) over one million terms.

#include <benchmark/benchmark.h>

#include <random>

#include "sorbix/common/file_slice.h"
#include "sorbix/common/write.h"
#include "sorbix/termdict/term_dictionary.h"
#include "words.h"

namespace {

using sorbix::termdict::TermDictionary;
using sorbix::termdict::TermDictionaryBuilder;
using sorbix::termdict::TermInfo;

constexpr std::size_t kTerms = 1'000'000;

const std::vector<std::string>& words() {
  // Generated once, on first use; the build and the lookup probes draw on the same list.
  static const auto w = bench_words::sorted_distinct_words(kTerms);
  return w;
}

// Produces the same bytes on every call because the generator is seeded afresh. Key and value are
// inserted in pairs, one pair per word, in the order of words().
std::vector<std::uint8_t> build_bytes() {
  sorbix::io::VecWriter out;
  auto b = TermDictionaryBuilder::create(out);
  std::uint64_t p = 0, q = 0;
  std::mt19937_64 rng(3);
  for (const auto& w : words()) {
    (void)b->insert_key(w);
    TermInfo t;
    t.doc_freq = static_cast<std::uint32_t>(1 + rng() % 100);
    // Each range starts where the previous term's ended, so the ranges leave no gaps. Postings
    // take 4 to 403 units and positions 0 to 799, so a positions range can be empty. If the first
    // draw leaves 10, the first postings range is 0 to 14 and the next starts at 14.
    t.postings_range = {p, p + 4 + rng() % 400};
    t.positions_range = {q, q + rng() % 800};
    p = t.postings_range.end;
    q = t.positions_range.end;
    (void)b->insert_value(t);
  }
  (void)b->finish();
  return out.take();
}

const TermDictionary& dict() {
  static const TermDictionary d = *TermDictionary::open(sorbix::FileSlice::from_vec(build_bytes()));
  return d;
}

void BM_TermDictBuild(benchmark::State& state) {
  // Creates the word list ahead of the loop, which would otherwise time its generation in the
  // first iteration.
  words();
  for (auto _ : state) {
    auto bytes = build_bytes();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words().size()));
}
BENCHMARK(BM_TermDictBuild)->Unit(benchmark::kMillisecond);

void BM_TermDictGet(benchmark::State& state) {
  const auto& d = dict();
  // The probe keys sit together, as a query's terms do, so the figure is
  // the lookup and not the fetch of a key from a 1M-entry vector.
  std::vector<std::string> probes;
  std::mt19937_64 rng(1);
  for (int k = 0; k < 4096; ++k) probes.push_back(words()[rng() % words().size()]);
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = d.get(probes[i++ & 4095]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TermDictGet);

void BM_TermInfoFromOrd(benchmark::State& state) {
  const auto& d = dict();
  std::mt19937_64 rng(2);
  std::vector<std::uint64_t> ords(4096);
  // The modulo keeps every ordinal below num_terms().
  for (auto& o : ords) o = rng() % d.num_terms();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = d.term_info_from_ord(ords[i++ & 4095]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TermInfoFromOrd);

void BM_TermDictStream(benchmark::State& state) {
  const auto& d = dict();
  // Counts terms across all iterations, so it is reported as it stands, without multiplying by the
  // iteration count.
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto s = d.stream();
    while (true) {
      auto r = s.advance();
      // Leaves the loop on an error result as well as on the false that marks the end.
      if (!r || !*r) break;
      // Uses a field of each term info, so that reading the value stays part of the measured work.
      benchmark::DoNotOptimize(s.value().doc_freq);
      ++n;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_TermDictStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
