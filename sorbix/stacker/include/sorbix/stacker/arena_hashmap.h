#pragma once
// Open-addressing hash map whose keys and values live in a MemoryArena.
//
// A bucket is 8 bytes: the entry's arena address and the key's 32-bit hash
// (MurmurHash2). An entry is the key length as u16 LE, the key bytes, then
// the value record, unaligned. The table is kept at most half full and grows
// by doubling; keys are never rehashed or moved. Keys longer than 65,535
// bytes are cut to their first 65,535 bytes.
//
// SharedArenaHashMap takes the arena on every call (several maps may share
// one); ArenaHashMap owns its arena.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sorbix/common/binary.h"
#include "sorbix/common/murmurhash2.h"
#include "sorbix/stacker/memory_arena.h"

namespace sorbix::stacker {

inline constexpr std::size_t kMaxKeyLen = 65'535;

// Keys up to this length (every term a token window holds) are hashed by
// murmurhash2_short, longer ones by the library routine.
inline constexpr std::size_t kShortKeyLen = 64;

namespace detail {

inline constexpr std::uint32_t kMurmurMultiplier = 0x5BD1E995;

// One 4-byte word of the key folded into the hash.
[[gnu::always_inline]] inline std::uint32_t murmur_fold_word(std::uint32_t h, std::uint32_t k) noexcept {
  k *= kMurmurMultiplier;
  k ^= k >> 24;
  k *= kMurmurMultiplier;
  return (h * kMurmurMultiplier) ^ k;
}

// The trailing `rem` bytes (in the low bytes of `tail`) and the final mix.
[[gnu::always_inline]] inline std::uint32_t murmur_finish(std::uint32_t h, std::uint32_t tail,
                                                          std::size_t rem) noexcept {
  const std::uint32_t mixed = (h ^ tail) * kMurmurMultiplier;
  h = rem != 0 ? mixed : h;
  h ^= h >> 13;
  h *= kMurmurMultiplier;
  h ^= h >> 15;
  return h;
}

}  // namespace detail

// MurmurHash2 of a short key, the same value as murmurhash2: the 1 to 3
// trailing bytes are read with one word load ending at the key's end (when
// the key has a word) and mixed in without a branch, so keys of mixed
// lengths (tokens) cost no jump-table misprediction. Forced inline: the
// library routine, left out of line by the compiler, was a tenth of token
// recording on its own.
[[gnu::always_inline]] inline std::uint32_t murmurhash2_short(const std::uint8_t* p, std::size_t len) noexcept {
  std::uint32_t h = kMurmurHash2DefaultSeed ^ static_cast<std::uint32_t>(len);
  const std::size_t blocks = len >> 2;
  for (std::size_t i = 0; i < blocks; ++i) h = detail::murmur_fold_word(h, load_u32_le(p + 4 * i));
  const std::size_t rem = len & 3;
  std::uint32_t tail;
  if (len >= 4) [[likely]] {
    // The last word holds the trailing bytes in its top rem bytes; a
    // 64-bit shift by 32 (rem == 0) gives 0 instead of undefined behaviour.
    tail = static_cast<std::uint32_t>(std::uint64_t{load_u32_le(p + len - 4)} >> (8 * (4 - rem)));
  } else {
    tail = 0;
    for (std::size_t i = 0; i < rem; ++i) tail |= std::uint32_t{p[i]} << (8 * i);
  }
  return detail::murmur_finish(h, tail, rem);
}

namespace detail {

// Bytes [o, o + 4) of the key prefix (p bytes, readable 3 past its end)
// followed by text (n bytes); o + 4 <= p + n.
[[gnu::always_inline]] inline std::uint32_t prefixed_key_word(const std::uint8_t* prefix, std::size_t p,
                                                              const std::uint8_t* text, std::size_t n,
                                                              std::size_t o) noexcept {
  if (o >= p) return load_u32_le(text + (o - p));
  const std::uint32_t head = load_u32_le(prefix + o);
  if (o + 4 <= p) return head;
  const std::size_t from_prefix = p - o;  // 1 to 3 bytes, then 3 to 1 of text
  std::uint32_t rest = 0;
  if (n >= 4) {
    rest = load_u32_le(text);
  } else {
    for (std::size_t i = 0; i < 4 - from_prefix; ++i) rest |= std::uint32_t{text[i]} << (8 * i);
  }
  const std::uint32_t mask = (std::uint32_t{1} << (8 * from_prefix)) - 1;
  return (head & mask) | (rest << (8 * from_prefix));
}

}  // namespace detail

// MurmurHash2 of the key prefix followed by text (together at most
// kMaxKeyLen bytes), read from where the two parts lie. A token window
// copies each token after the prefix and would hash that copy at once;
// word loads straddling the copy's just-written stores cannot be served
// from the store buffer and stall until the stores retire. `prefix` must be
// readable 3 bytes past its end.
[[gnu::always_inline]] inline std::uint32_t murmurhash2_prefixed(const std::uint8_t* prefix, std::size_t p,
                                                                 const std::uint8_t* text, std::size_t n) noexcept {
  const std::size_t len = p + n;
  std::uint32_t h = kMurmurHash2DefaultSeed ^ static_cast<std::uint32_t>(len);
  for (std::size_t o = 0; o + 4 <= len; o += 4) {
    h = detail::murmur_fold_word(h, detail::prefixed_key_word(prefix, p, text, n, o));
  }
  const std::size_t rem = len & 3;
  std::uint32_t tail = 0;
  if (len >= 4) [[likely]] {
    const std::uint32_t last = detail::prefixed_key_word(prefix, p, text, n, len - 4);
    tail = static_cast<std::uint32_t>(std::uint64_t{last} >> (8 * (4 - rem)));
  } else {
    for (std::size_t i = 0; i < len; ++i) tail |= std::uint32_t{i < p ? prefix[i] : text[i - p]} << (8 * i);
  }
  return detail::murmur_finish(h, tail, rem);
}

// The map's hash of a key (cut to kMaxKeyLen first). Forced inline, hash
// included: it is a few instructions per short key on the indexing hot path.
[[gnu::always_inline]] inline std::uint32_t arena_key_hash(std::span<const std::uint8_t> key) noexcept {
  if (key.size() <= kShortKeyLen) [[likely]] return murmurhash2_short(key.data(), key.size());
  if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
  return murmurhash2(key, kMurmurHash2DefaultSeed);
}

class SharedArenaHashMap {
 public:
  struct Bucket {
    Addr key_addr = kNullAddr;
    std::uint32_t hash = 0;
    bool is_empty() const noexcept { return key_addr == kNullAddr; }
  };
  static_assert(sizeof(Bucket) == 8);

  struct Entry {
    std::span<const std::uint8_t> key;
    Addr value_addr;
  };

  // 4 empty buckets.
  SharedArenaHashMap() : SharedArenaHashMap(4) {}
  // The largest power of two not above n buckets; n == 0 stops the program.
  explicit SharedArenaHashMap(std::size_t n);
  static SharedArenaHashMap with_capacity(std::size_t n) { return SharedArenaHashMap(n); }

  // Empties the map and gives it the largest power of two not above n
  // buckets, reusing the table when it already has that many (a worker's
  // map, segment after segment, keeps its pages).
  void reset(std::size_t n);

  std::size_t len() const noexcept { return len_; }
  bool is_empty() const noexcept { return len_ == 0; }
  std::size_t num_buckets() const noexcept { return size_; }
  // Buckets × 8 bytes.
  std::size_t mem_usage() const noexcept { return size_ * sizeof(Bucket); }

  // Finds the key's value or creates it. update(std::optional<V>) -> V is
  // called exactly once, with the stored value when the key exists and with
  // nullopt when it is new; its result is stored and returned. update may
  // allocate in the arena.
  template <class V, class F>
  V mutate_or_create(std::span<const std::uint8_t> key, MemoryArena& arena, F&& update) {
    return mutate_or_create_hashed<V>(key, arena_key_hash(key), arena, std::forward<F>(update));
  }

  // Hints that a key of this hash (arena_key_hash) comes soon: its buckets
  // start loading. Callers that know their next keys (a token stream) hash
  // a few ahead, prefetch, and pass the hash on to the *_hashed calls, so
  // the table's cache misses overlap instead of queueing.
  //
  // Both prefetch calls are forced inline: a prefetch has no visible effect,
  // so an out-of-line call to one is taken for a pure function and dropped.
  [[gnu::always_inline]] void prefetch(std::uint32_t hash) const noexcept {
    __builtin_prefetch(table_.get() + ((static_cast<std::size_t>(hash) + 1) & mask_));
  }

  // The second stage, some keys after prefetch(hash): reads the (now cached)
  // bucket and starts loading the arena entry of the first bucket with this
  // hash, which a lookup compares against.
  [[gnu::always_inline]] void prefetch_entry(std::uint32_t hash, const MemoryArena& arena) const noexcept {
    std::size_t i = (static_cast<std::size_t>(hash) + 1) & mask_;
    for (int step = 0; step < 4; ++step, i = (i + 1) & mask_) {
      const Bucket& b = table_[i];
      if (b.is_empty()) return;
      if (b.hash == hash) {
        __builtin_prefetch(arena.ptr(b.key_addr));
        return;
      }
    }
  }

  // mutate_or_create with the key's hash already computed by arena_key_hash.
  template <class V, class F>
  V mutate_or_create_hashed(std::span<const std::uint8_t> key, std::uint32_t hash, MemoryArena& arena, F&& update) {
    static_assert(std::is_trivially_copyable_v<V>, "values are stored as raw bytes");
    if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
    if (2 * len_ >= size_) resize();
    const Probe found = probe(hash, key, arena);
    if (found.value_addr != kNullAddr) {
      const V updated = update(std::optional<V>(arena.read<V>(found.value_addr)));
      arena.write<V>(found.value_addr, updated);
      return updated;
    }
    const V created = update(std::optional<V>());
    const Addr addr = arena.allocate(2 + key.size() + sizeof(V));
    std::uint8_t* p = arena.ptr(addr);
    store_u16_le(p, static_cast<std::uint16_t>(key.size()));
    copy_short(p + 2, key.data(), key.size());
    std::memcpy(p + 2 + key.size(), &created, sizeof(V));
    table_[found.index] = Bucket{addr, hash};
    ++len_;
    return created;
  }
  template <class V, class F>
  V mutate_or_create(std::string_view key, MemoryArena& arena, F&& update) {
    return mutate_or_create<V>(as_bytes(key), arena, std::forward<F>(update));
  }

  // mutate_or_create for a key already found at value_addr (a value address
  // from this map stays valid for the map's life: entries never move).
  template <class V, class F>
  [[gnu::always_inline]] static V mutate_found(Addr value_addr, MemoryArena& arena, F&& update) {
    static_assert(std::is_trivially_copyable_v<V>, "values are stored as raw bytes");
    const V updated = update(std::optional<V>(arena.read<V>(value_addr)));
    arena.write<V>(value_addr, updated);
    return updated;
  }

  // The address of the key's value, if present.
  std::optional<Addr> get_value_addr(std::span<const std::uint8_t> key, const MemoryArena& arena) const noexcept {
    return get_value_addr_hashed(key, arena_key_hash(key), arena);
  }
  std::optional<Addr> get_value_addr_hashed(std::span<const std::uint8_t> key, std::uint32_t hash,
                                            const MemoryArena& arena) const noexcept {
    if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
    const Probe found = probe(hash, key, arena);
    if (found.value_addr == kNullAddr) return std::nullopt;
    return found.value_addr;
  }
  template <class V>
  std::optional<V> get(std::span<const std::uint8_t> key, const MemoryArena& arena) const noexcept {
    const std::optional<Addr> addr = get_value_addr(key, arena);
    if (!addr) return std::nullopt;
    return arena.read<V>(*addr);
  }
  template <class V>
  std::optional<V> get(std::string_view key, const MemoryArena& arena) const noexcept {
    return get<V>(as_bytes(key), arena);
  }

  // One step of iteration: the first occupied bucket at or after *bucket,
  // which is moved past it. nullopt at the end.
  std::optional<Entry> next_entry(std::size_t& bucket, const MemoryArena& arena) const noexcept {
    while (bucket < size_) {
      prefetch_entry_at(bucket + kIterAhead, arena);
      const Bucket& b = table_[bucket++];
      if (!b.is_empty()) return entry_at(b.key_addr, arena);
    }
    return std::nullopt;
  }

  // Calls f(key, value_addr) for every entry in bucket order (neither
  // insertion nor key order).
  template <class F>
  void for_each(const MemoryArena& arena, F&& f) const {
    for (std::size_t i = 0; i < size_; ++i) {
      prefetch_entry_at(i + kIterAhead, arena);
      const Bucket& b = table_[i];
      if (!b.is_empty()) {
        const Entry e = entry_at(b.key_addr, arena);
        f(e.key, e.value_addr);
      }
    }
  }

  class Iterator {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Entry operator*() const noexcept { return *current_; }
    Iterator& operator++() noexcept {
      current_ = map_->next_entry(next_bucket_, *arena_);
      return *this;
    }
    void operator++(int) noexcept { ++*this; }
    friend bool operator==(const Iterator& it, std::default_sentinel_t) noexcept { return !it.current_; }

   private:
    friend class SharedArenaHashMap;
    Iterator(const SharedArenaHashMap* map, const MemoryArena* arena) noexcept : map_(map), arena_(arena) {
      ++*this;
    }
    const SharedArenaHashMap* map_ = nullptr;
    const MemoryArena* arena_ = nullptr;
    std::size_t next_bucket_ = 0;
    std::optional<Entry> current_;
  };

  struct Range {
    const SharedArenaHashMap* map;
    const MemoryArena* arena;
    Iterator begin() const noexcept { return Iterator(map, arena); }
    std::default_sentinel_t end() const noexcept { return {}; }
  };
  // for (auto [key, value_addr] : map.iter(arena)) ...
  Range iter(const MemoryArena& arena) const noexcept { return Range{this, &arena}; }

 private:
  static std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  // Iteration walks the table in order but the entries lie in the order
  // their keys came: the entry of the bucket this far ahead starts loading.
  static constexpr std::size_t kIterAhead = 16;
  [[gnu::always_inline]] void prefetch_entry_at(std::size_t bucket, const MemoryArena& arena) const noexcept {
    if (bucket >= size_) return;
    const Addr addr = table_[bucket].key_addr;
    if (addr != kNullAddr) __builtin_prefetch(arena.ptr(addr));
  }

  static Entry entry_at(Addr key_addr, const MemoryArena& arena) noexcept {
    const std::uint8_t* p = arena.ptr(key_addr);
    const std::uint16_t len = load_u16_le(p);
    return Entry{{p + 2, len}, key_addr + 2 + len};
  }

  // The value address when the entry at key_addr holds exactly key.
  static std::optional<Addr> match(const MemoryArena& arena, Addr key_addr,
                                   std::span<const std::uint8_t> key) noexcept {
    const std::uint8_t* p = arena.ptr(key_addr);
    if (load_u16_le(p) != key.size()) return std::nullopt;
    if (!bytes_equal(p + 2, key.data(), key.size())) return std::nullopt;
    return key_addr + 2 + static_cast<Addr>(key.size());
  }

  // Short keys (the common case: terms) compare with two overlapping word
  // loads instead of a library call; nothing outside [0, n) is read.
  static bool bytes_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
    if (n >= 8 && n <= 16) {
      return ((load_u64_le(a) ^ load_u64_le(b)) | (load_u64_le(a + n - 8) ^ load_u64_le(b + n - 8))) == 0;
    }
    if (n >= 4 && n < 8) {
      return ((load_u32_le(a) ^ load_u32_le(b)) | (load_u32_le(a + n - 4) ^ load_u32_le(b + n - 4))) == 0;
    }
    return n == 0 || std::memcmp(a, b, n) == 0;
  }

  // Where a key is (value_addr set) or would go (the first empty bucket of
  // its probe run, value_addr kNullAddr).
  struct Probe {
    std::size_t index;
    Addr value_addr;
  };

  // Probes four buckets per step: the candidates (empty, or same hash) of a
  // group come from plain compares without branches, so the probe length
  // does not cost mispredictions and lookups of different keys overlap their
  // cache misses.
  [[gnu::always_inline]] Probe probe(std::uint32_t hash, std::span<const std::uint8_t> key,
                                     const MemoryArena& arena) const noexcept {
    std::size_t i = (static_cast<std::size_t>(hash) + 1) & mask_;
    while (true) {
      if (i + 4 <= size_) [[likely]] {
        const Bucket* g = table_.get() + i;
        std::uint32_t candidates = 0;
        for (std::uint32_t k = 0; k < 4; ++k) {
          candidates |= static_cast<std::uint32_t>((g[k].key_addr == kNullAddr) | (g[k].hash == hash)) << k;
        }
        while (candidates != 0) {
          const std::size_t j = i + static_cast<std::size_t>(std::countr_zero(candidates));
          const Bucket& b = table_[j];
          if (b.is_empty()) return {j, kNullAddr};
          if (const std::optional<Addr> value_addr = match(arena, b.key_addr, key)) return {j, *value_addr};
          candidates &= candidates - 1;
        }
        i = (i + 4) & mask_;
      } else {
        const Bucket& b = table_[i];
        if (b.is_empty()) return {i, kNullAddr};
        if (b.hash == hash) {
          if (const std::optional<Addr> value_addr = match(arena, b.key_addr, key)) return {i, *value_addr};
        }
        i = (i + 1) & mask_;
      }
    }
  }

  void resize();

  struct TableDeleter {
    void operator()(Bucket* p) const noexcept;
  };
  using Table = std::unique_ptr<Bucket[], TableDeleter>;
  // n empty buckets; large tables are asked to sit on huge pages.
  static Table new_table(std::size_t n);

  Table table_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  std::size_t len_ = 0;
};

// A SharedArenaHashMap with an arena of its own.
class ArenaHashMap {
 public:
  ArenaHashMap() = default;
  // See SharedArenaHashMap(n).
  explicit ArenaHashMap(std::size_t n) : map_(n) {}
  static ArenaHashMap with_capacity(std::size_t n) { return ArenaHashMap(n); }

  template <class V, class F>
  V mutate_or_create(std::span<const std::uint8_t> key, F&& update) {
    return map_.mutate_or_create<V>(key, arena_, std::forward<F>(update));
  }
  template <class V, class F>
  V mutate_or_create(std::string_view key, F&& update) {
    return map_.mutate_or_create<V>(key, arena_, std::forward<F>(update));
  }
  template <class V, class F>
  V mutate_or_create_hashed(std::span<const std::uint8_t> key, std::uint32_t hash, F&& update) {
    return map_.mutate_or_create_hashed<V>(key, hash, arena_, std::forward<F>(update));
  }
  //
  // Both prefetch calls are forced inline: a prefetch has no visible effect,
  // so an out-of-line call to one is taken for a pure function and dropped.
  [[gnu::always_inline]] void prefetch(std::uint32_t hash) const noexcept { map_.prefetch(hash); }
  void prefetch_entry(std::uint32_t hash) const noexcept { map_.prefetch_entry(hash, arena_); }
  template <class V>
  std::optional<V> get(std::span<const std::uint8_t> key) const noexcept {
    return map_.get<V>(key, arena_);
  }
  template <class V>
  std::optional<V> get(std::string_view key) const noexcept {
    return map_.get<V>(key, arena_);
  }
  template <class F>
  void for_each(F&& f) const {
    map_.for_each(arena_, std::forward<F>(f));
  }
  SharedArenaHashMap::Range iter() const noexcept { return map_.iter(arena_); }

  std::size_t len() const noexcept { return map_.len(); }
  bool is_empty() const noexcept { return map_.is_empty(); }
  std::size_t num_buckets() const noexcept { return map_.num_buckets(); }
  // Table bytes plus arena pages.
  std::size_t mem_usage() const noexcept { return map_.mem_usage() + arena_.mem_usage(); }

  MemoryArena& arena() noexcept { return arena_; }
  const MemoryArena& arena() const noexcept { return arena_; }
  SharedArenaHashMap& shared() noexcept { return map_; }
  const SharedArenaHashMap& shared() const noexcept { return map_; }

 private:
  SharedArenaHashMap map_;
  MemoryArena arena_;
};

}  // namespace sorbix::stacker
