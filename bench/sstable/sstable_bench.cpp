// Sorted-string table throughput: writing, streaming and point lookups over
// tables of 1 M keys. Two key sets: random bytes (blocks stay raw, zstd
// cannot shrink them) and word-like lowercase terms (blocks get compressed).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "sorbix/sstable/dictionary.h"
#include "sorbix/sstable/writer.h"

namespace {

using namespace sorbix::sstable;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kKeys = 1'000'000;

// The set does two jobs: it drops duplicates, so the loop runs until there are exactly kKeys
// distinct keys, and it returns them in ascending byte order, the order in which build and the
// write benchmarks insert them.
std::vector<Bytes> make_keys(bool words) {
  std::mt19937_64 rng(words ? 2 : 1);
  std::set<Bytes> set;
  while (set.size() < kKeys) {
    // Words are 4 to 13 letters long and random keys 8 to 16 bytes.
    Bytes k(words ? 4 + rng() % 10 : 8 + rng() % 9);
    for (auto& b : k) b = words ? static_cast<std::uint8_t>('a' + rng() % 26) : static_cast<std::uint8_t>(rng());
    set.insert(std::move(k));
  }
  return {set.begin(), set.end()};
}

// The first call makes both sets, whichever one is asked for. They live until the program ends, so
// the references handed out stay valid.
const std::vector<Bytes>& keys(bool words) {
  static const std::vector<Bytes> raw = make_keys(false);
  static const std::vector<Bytes> text = make_keys(true);
  return words ? text : raw;
}

// Keys go in with empty values, in the order given, so ks must already be sorted. finish has to
// run before the bytes are taken from out.
Bytes build(const std::vector<Bytes>& ks) {
  sorbix::io::VecWriter out;
  VoidSstableWriter writer(out);
  for (const Bytes& k : ks) (void)writer.insert(k, {});
  (void)writer.finish();
  return out.take();
}

// Both tables are built on the first call, from the same lists that keys returns. The lookup and
// range benchmarks rely on this: a key picked from keys(words) is present in dict(words). Callers
// fetch the dictionary before their timing loop, so building it is not timed.
const VoidDictionary& dict(bool words) {
  static const VoidDictionary raw = *VoidDictionary::from_bytes(sorbix::OwnedBytes::from_vec(build(keys(false))));
  static const VoidDictionary text = *VoidDictionary::from_bytes(sorbix::OwnedBytes::from_vec(build(keys(true))));
  return words ? text : raw;
}

// Argument 0 selects the random keys and 1 the words, as in the other benchmarks that take an
// argument. The output buffer starts empty in each iteration, so its growth is part of the time.
void BM_Write(benchmark::State& state) {
  const auto& ks = keys(state.range(0) != 0);
  for (auto _ : state) {
    sorbix::io::VecWriter out;
    VoidSstableWriter writer(out);
    for (const Bytes& k : ks) (void)writer.insert(k, {});
    (void)writer.finish();
    benchmark::DoNotOptimize(out.data().data());
    state.counters["bytes"] = static_cast<double>(out.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ks.size()));
}
BENCHMARK(BM_Write)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WriteRanges(benchmark::State& state) {
  const auto& ks = keys(true);
  for (auto _ : state) {
    sorbix::io::VecWriter out;
    RangeSstableWriter writer(out);
    // Each range starts where the previous one ended: keys of 5 and 7 bytes get {0, 5} and {5,
    // 12}.
    std::uint64_t at = 0;
    for (const Bytes& k : ks) {
      (void)writer.insert(k, ByteRange{at, at + k.size()});
      at += k.size();
    }
    (void)writer.finish();
    benchmark::DoNotOptimize(out.data().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ks.size()));
}
BENCHMARK(BM_WriteRanges)->Unit(benchmark::kMillisecond);

void BM_Stream(benchmark::State& state) {
  const VoidDictionary& d = dict(state.range(0) != 0);
  for (auto _ : state) {
    auto stream = *d.stream();
    // Adding up key lengths makes the loop read each key, not just step past it.
    std::size_t n = 0;
    while (stream.advance()) n += stream.key().size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.num_terms()));
}
BENCHMARK(BM_Stream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Draws 4096 keys from the table itself, repeats allowed, so the lookups are all hits. Drawing
// them up front keeps the generator out of the timed loop.
std::vector<Bytes> probes(bool words) {
  const auto& ks = keys(words);
  std::mt19937_64 rng(3);
  std::vector<Bytes> out;
  for (int i = 0; i < 4096; ++i) out.push_back(ks[rng() % ks.size()]);
  return out;
}

void BM_LookupByKey(benchmark::State& state) {
  const bool words = state.range(0) != 0;
  const VoidDictionary& d = dict(words);
  const auto ps = probes(words);
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index from 4095 back to 0. It works only because probes returns 4096
    // keys, a power of two, so the two numbers must change together.
    auto ord = d.term_ord(ps[i++ & 4095]);
    benchmark::DoNotOptimize(ord);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LookupByKey)->Arg(0)->Arg(1);

void BM_OrdToTerm(benchmark::State& state) {
  const VoidDictionary& d = dict(state.range(0) != 0);
  std::mt19937_64 rng(4);
  // Declared outside the loop so that one buffer serves all the lookups.
  Bytes key;
  for (auto _ : state) {
    auto ok = d.ord_to_term(rng() % d.num_terms(), key);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_OrdToTerm)->Arg(0)->Arg(1);

void BM_RangeStream100(benchmark::State& state) {
  const bool words = state.range(0) != 0;
  const VoidDictionary& d = dict(words);
  const auto& ks = keys(words);
  std::mt19937_64 rng(5);
  for (auto _ : state) {
    // The largest start is 999,899, so at + 100 is at most 999,999, the last valid index. With the
    // lower bound included and the upper one excluded, a range covers exactly 100 keys.
    const std::size_t at = rng() % (ks.size() - 100);
    auto stream = *d.range().ge(ks[at]).lt(ks[at + 100]).into_stream();
    std::size_t n = 0;
    while (stream.advance()) ++n;
    benchmark::DoNotOptimize(n);
  }
  // One item is a whole range of 100 keys, including setting up its stream, not a single key.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RangeStream100)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
