// Arena hash map: insert then look up 1M distinct 8-16 byte keys.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sorbix/stacker/stacker.h"

namespace {

constexpr std::size_t kKeys = 1'000'000;

std::vector<std::string> make_keys() {
  std::mt19937_64 rng(4);
  std::vector<std::string> keys;
  keys.reserve(kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) {
    // A distinct 8-byte prefix from the index, then 0..8 random letters.
    // (multiplying by an odd constant is a bijection, so prefixes never repeat)
    std::string key(8, '\0');
    // The product wraps modulo 2^64. Index 0 gives eight zero bytes, so keys can contain NULs and
    // must be handled by length, not as C strings.
    const std::uint64_t x = i * 0x9E3779B97F4A7C15ULL;
    std::memcpy(key.data(), &x, 8);
    // Gives 0 to 8 letters, so keys are 8 to 16 bytes long.
    const std::size_t extra = rng() % 9;
    for (std::size_t e = 0; e < extra; ++e) key.push_back(static_cast<char>('a' + rng() % 26));
    keys.push_back(std::move(key));
  }
  return keys;
}

// Values like a postings recorder's state.
struct Value {
  std::uint32_t doc;
  // Only count changes in these benchmarks; doc stays 0.
  std::uint32_t count;
};

void BM_ArenaHashMapInsertLookup(benchmark::State& state) {
  const auto keys = make_keys();
  const bool presized = state.range(0) != 0;
  for (auto _ : state) {
    // The map is made anew in each iteration, so its set-up, and any growth without the presize,
    // is timed. The presized capacity of 2,097,152 is about twice the number of keys.
    sorbix::stacker::ArenaHashMap map =
        presized ? sorbix::stacker::ArenaHashMap::with_capacity(1 << 21) : sorbix::stacker::ArenaHashMap();
    for (const auto& key : keys) {
      // The callback gets an empty optional for a new key and returns the value to store. All keys
      // are distinct, so each call here creates an entry with a count of 1.
      map.mutate_or_create<Value>(key, [](std::optional<Value> old) {
        Value v = old.value_or(Value{0, 0});
        ++v.count;
        return v;
      });
    }
    std::uint64_t sum = 0;
    // The result is dereferenced unchecked because the loop above inserted all these keys. The sum
    // comes to 1,000,000.
    for (const auto& key : keys) sum += map.get<Value>(key)->count;
    benchmark::DoNotOptimize(sum);
  }
  // Two operations per key: the insert and the lookup.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeys * 2));
}

// The same work with the caller hashing a few keys ahead and prefetching
// their buckets, as a token stream can.
void BM_ArenaHashMapInsertLookupPrefetched(benchmark::State& state) {
  const auto keys = make_keys();
  constexpr std::size_t kAhead = 8;
  // Filled during the insert pass and read again by the lookup pass, which therefore hashes
  // nothing itself.
  std::vector<std::uint32_t> hashes(keys.size());
  // Returns a view into keys[i] without copying, so keys must stay unchanged while the views are
  // in use.
  auto bytes = [&](std::size_t i) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(keys[i].data()), keys[i].size());
  };
  for (auto _ : state) {
    sorbix::stacker::ArenaHashMap map;
    // Hashes the first eight keys, which the main loop never reaches, since at step i it fills
    // entry i + 8. Without this, keys 0 to 7 would go in under a wrong hash.
    for (std::size_t i = 0; i < std::min(kAhead, keys.size()); ++i) hashes[i] = sorbix::stacker::arena_key_hash(bytes(i));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i + kAhead < keys.size()) {
        hashes[i + kAhead] = sorbix::stacker::arena_key_hash(bytes(i + kAhead));
        map.prefetch(hashes[i + kAhead]);
      }
      map.mutate_or_create_hashed<Value>(bytes(i), hashes[i], [](std::optional<Value> old) {
        Value v = old.value_or(Value{0, 0});
        ++v.count;
        return v;
      });
    }
    // Lookups: buckets two strides ahead, then their arena entries one stride ahead.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // At step 8 this asks for the bucket of key 24, while the next line asks for the entry of
      // key 16, whose bucket was requested at step 0. Both guards keep the index inside hashes
      // near the end.
      if (i + 2 * kAhead < keys.size()) map.prefetch(hashes[i + 2 * kAhead]);
      if (i + kAhead < keys.size()) map.prefetch_entry(hashes[i + kAhead]);
      // Adds 1 for each key found. Only the address is looked up and the value is not read, unlike
      // in the benchmark without prefetching.
      sum += map.shared().get_value_addr_hashed(bytes(i), hashes[i], map.arena()).has_value();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeys * 2));
}

void BM_ArenaHashMapUpdateExisting(benchmark::State& state) {
  const auto keys = make_keys();
  sorbix::stacker::ArenaHashMap map;
  // Fills the map before timing starts, so the timed loop meets only existing keys and may
  // dereference old without a check. The map is kept across iterations and the counts go on
  // rising.
  for (const auto& key : keys) map.mutate_or_create<Value>(key, [](std::optional<Value>) { return Value{0, 0}; });
  std::mt19937_64 rng(5);
  std::vector<std::uint32_t> order(kKeys);
  // Draws with repeats, so in one pass some keys are updated several times and others not at all.
  for (auto& o : order) o = static_cast<std::uint32_t>(rng() % kKeys);
  for (auto _ : state) {
    for (const auto o : order) {
      map.mutate_or_create<Value>(keys[o], [](std::optional<Value> old) {
        Value v = *old;
        ++v.count;
        return v;
      });
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeys));
}

void BM_ExpUnrolledLinkedListWrite(benchmark::State& state) {
  for (auto _ : state) {
    sorbix::stacker::MemoryArena arena;
    std::vector<sorbix::stacker::ExpUnrolledLinkedList> lists(1024);
    // Deals 2^20 values round-robin to 1024 lists, 1024 values each, so consecutive writes go to
    // different lists. List 5, for example, gets 5, 1029, 2053, 3077 and then 5 again.
    for (std::uint32_t i = 0; i < (1u << 20); ++i) lists[i & 1023].write_vint(i & 0xfff, arena);
    benchmark::DoNotOptimize(lists.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (1 << 20)));
}

BENCHMARK(BM_ArenaHashMapInsertLookup)->ArgName("presized")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArenaHashMapInsertLookupPrefetched)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArenaHashMapUpdateExisting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpUnrolledLinkedListWrite)->Unit(benchmark::kMillisecond);

}  // namespace
