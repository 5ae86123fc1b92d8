#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "sorbix/stacker/stacker.h"

namespace sorbix::stacker {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(MemoryArenaTest, PagesAndAddresses) {
  MemoryArena arena;
  EXPECT_EQ(arena.mem_usage(), 1'048'576u);
  const Addr a = arena.allocate(10);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(arena.ptr(a)[9], 0);  // zero-filled
  // An allocation ending exactly at 2^20 still fits in the page.
  const Addr b = arena.allocate(MemoryArena::kPageSize - 10);
  EXPECT_EQ(b, 10u);
  EXPECT_EQ(arena.num_pages(), 1u);
  // One byte more opens a new page.
  const Addr c = arena.allocate(1);
  EXPECT_EQ(c, Addr{1} << 20);
  EXPECT_EQ(arena.mem_usage(), 2u * 1'048'576u);
  arena.write<std::uint64_t>(a + 1, 0x1122334455667788ULL);  // unaligned
  EXPECT_EQ(arena.read<std::uint64_t>(a + 1), 0x1122334455667788ULL);
  // A large allocation that does not fit leaves the rest of the page empty.
  MemoryArena other;
  other.allocate(100);
  EXPECT_EQ(other.allocate(MemoryArena::kPageSize), Addr{1} << 20);
  EXPECT_EQ(other.allocate(1), Addr{2} << 20);
}

// A reset arena hands out the same addresses as a fresh one, from the pages
// it already holds (the same memory, not new mappings), and grows past them
// as a fresh one would; a reset map starts empty at the asked size and keys
// recorded after the reset read back.
TEST(MemoryArenaTest, ResetReusesPagesWithFreshAddresses) {
  MemoryArena arena;
  std::vector<std::uint8_t*> first_pages;
  for (int i = 0; i < 40; ++i) {
    const Addr a = arena.allocate(MemoryArena::kPageSize - 3);
    first_pages.push_back(arena.ptr(a));
  }
  ASSERT_EQ(arena.num_pages(), 40u);
  SharedArenaHashMap map(64);
  for (int i = 0; i < 100; ++i) {
    map.mutate_or_create<std::uint32_t>(std::string("old") + std::to_string(i), arena, [](auto) { return 7u; });
  }
  ASSERT_GT(map.num_buckets(), 64u);  // grew

  arena.reset();
  map.reset(64);
  MemoryArena fresh;
  EXPECT_EQ(arena.mem_usage(), fresh.mem_usage());
  EXPECT_EQ(arena.num_pages(), 1u);
  EXPECT_EQ(map.len(), 0u);
  EXPECT_EQ(map.num_buckets(), 64u);
  EXPECT_FALSE(map.get<std::uint32_t>("old3", arena));
  for (int i = 0; i < 100; ++i) {
    const std::size_t n = i % 2 == 0 ? MemoryArena::kPageSize : 1000 + i;
    const Addr got = arena.allocate(n);
    EXPECT_EQ(got, fresh.allocate(n)) << i;
    EXPECT_EQ(arena.num_pages(), fresh.num_pages()) << i;
  }
  ASSERT_GT(arena.num_pages(), first_pages.size());
  // Pages are handed out again in their old order before any new mapping.
  for (std::size_t p = 0; p < first_pages.size(); ++p) {
    EXPECT_EQ(arena.ptr(static_cast<Addr>(p) << MemoryArena::kPageBits), first_pages[p]) << p;
  }
  for (int i = 0; i < 100; ++i) {
    map.mutate_or_create<std::uint32_t>(std::string("new") + std::to_string(i), arena,
                                        [i](auto) { return static_cast<std::uint32_t>(i); });
  }
  EXPECT_EQ(map.len(), 100u);
  EXPECT_EQ(map.get<std::uint32_t>("new42", arena), 42u);
  map.reset(256);
  EXPECT_EQ(map.num_buckets(), 256u);
  EXPECT_EQ(map.len(), 0u);
}

TEST(MemoryArenaDeathTest, PageLimit) {
  EXPECT_DEATH(
      {
        MemoryArena arena;
        for (int i = 0; i < 4097; ++i) arena.allocate(MemoryArena::kPageSize);
      },
      "assertion failed: page_id < 4096");
}

TEST(ArenaHashMapTest, CapacityRounding) {
  EXPECT_EQ(ArenaHashMap::with_capacity(5).num_buckets(), 4u);
  EXPECT_EQ(ArenaHashMap::with_capacity(1).num_buckets(), 1u);
  EXPECT_EQ(ArenaHashMap::with_capacity(1024).num_buckets(), 1024u);
  EXPECT_EQ(ArenaHashMap().num_buckets(), 4u);
  EXPECT_EQ(SharedArenaHashMap::with_capacity(6).num_buckets(), 4u);
  EXPECT_EQ(ArenaHashMap().shared().mem_usage(), 32u);
}

TEST(ArenaHashMapDeathTest, ZeroCapacity) {
  EXPECT_DEATH((void)ArenaHashMap::with_capacity(0), "assertion failed: n > 0");
}

TEST(ArenaHashMapTest, UpdateIsCalledOnceWithTheOldValue) {
  ArenaHashMap map;
  std::vector<std::optional<std::uint32_t>> seen;
  auto add = [&](std::string_view key) {
    return map.mutate_or_create<std::uint32_t>(key, [&](std::optional<std::uint32_t> old) {
      seen.push_back(old);
      return old.value_or(0) + 1;
    });
  };
  EXPECT_EQ(add("a"), 1u);
  EXPECT_EQ(add("b"), 1u);
  EXPECT_EQ(map.num_buckets(), 4u);
  // Third call: 2 × 2 >= 4, the table doubles first, even for an existing key.
  EXPECT_EQ(add("a"), 2u);
  EXPECT_EQ(map.num_buckets(), 8u);
  EXPECT_EQ(map.len(), 2u);
  EXPECT_EQ(seen, (std::vector<std::optional<std::uint32_t>>{std::nullopt, std::nullopt, 1u}));
  EXPECT_EQ(map.get<std::uint32_t>("a"), 2u);
  EXPECT_EQ(map.get<std::uint32_t>("c"), std::nullopt);
  EXPECT_EQ(add(""), 1u);  // the empty key is a key
  EXPECT_EQ(map.get<std::uint32_t>(""), 1u);
}

TEST(ArenaHashMapTest, LongKeysAreCut) {
  ArenaHashMap map;
  std::string a(70'000, 'k');
  std::string b = a.substr(0, 65'535) + "different tail";
  map.mutate_or_create<std::uint64_t>(a, [](std::optional<std::uint64_t> old) { return old.value_or(0) + 1; });
  map.mutate_or_create<std::uint64_t>(b, [](std::optional<std::uint64_t> old) { return old.value_or(0) + 1; });
  EXPECT_EQ(map.len(), 1u);
  EXPECT_EQ(map.get<std::uint64_t>(std::string_view(a).substr(0, 65'535)), 2u);
  for (auto [key, value_addr] : map.iter()) {
    EXPECT_EQ(key.size(), 65'535u);
    EXPECT_EQ(map.arena().read<std::uint64_t>(value_addr), 2u);
  }
}

struct Record {
  std::uint32_t count;
  std::uint64_t sum;  // unaligned in the arena
};

TEST(ArenaHashMapTest, AgreesWithModelOverManyKeys) {
  std::mt19937_64 rng(8);
  ArenaHashMap map;
  std::map<std::string, Record> model;
  for (int i = 0; i < 200'000; ++i) {
    std::string key = "key" + std::to_string(rng() % 50'000);
    if (rng() % 7 == 0) key.append(rng() % 40, 'x');
    const std::uint64_t add = rng() % 1000;
    auto update = [&](std::optional<Record> old) {
      Record r = old.value_or(Record{0, 0});
      ++r.count;
      r.sum += add;
      return r;
    };
    if (i % 3 == 0) {
      map.mutate_or_create<Record>(key, update);
    } else if (i % 3 == 1) {
      // Looked up first, then updated through the found address, as the
      // token window does for known terms.
      if (const auto found = map.shared().get_value_addr(
              std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), map.arena())) {
        SharedArenaHashMap::mutate_found<Record>(*found, map.arena(), update);
      } else {
        map.mutate_or_create<Record>(key, update);
      }
    } else {
      // The caller-hashed path, as a prefetching token stream uses it.
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
      const std::uint32_t hash = arena_key_hash(bytes);
      map.prefetch(hash);
      map.prefetch_entry(hash);  // a hint only: present or not, nothing changes
      map.mutate_or_create_hashed<Record>(bytes, hash, update);
    }
    Record& m = model[key];
    ++m.count;
    m.sum += add;
  }
  ASSERT_EQ(map.len(), model.size());
  EXPECT_LE(2 * map.len(), map.num_buckets());
  std::map<std::string, Record> from_map;
  for (auto [key, value_addr] : map.iter()) {
    from_map[std::string(key.begin(), key.end())] = map.arena().read<Record>(value_addr);
  }
  ASSERT_EQ(from_map.size(), model.size());
  for (const auto& [key, rec] : model) {
    ASSERT_EQ(from_map[key].count, rec.count) << key;
    ASSERT_EQ(from_map[key].sum, rec.sum) << key;
    ASSERT_EQ(map.get<Record>(key)->sum, rec.sum);
  }
  std::size_t visited = 0;
  map.for_each([&](std::span<const std::uint8_t>, Addr) { ++visited; });
  EXPECT_EQ(visited, model.size());
  EXPECT_EQ(map.mem_usage(), map.num_buckets() * 8 + map.arena().mem_usage());
}

// The short-key hash reads the trailing bytes with one word load ending at
// the key's end: every length on both sides of the switch to the library
// routine, at every alignment, gives the library's value.
TEST(ArenaHashMapTest, KeyHashIsMurmurHash2AtEveryLength) {
  std::mt19937 rng(7);
  Bytes buffer(kShortKeyLen + 40);
  for (auto& b : buffer) b = static_cast<std::uint8_t>(rng());
  for (std::size_t offset = 0; offset < 4; ++offset) {
    for (std::size_t len = 0; offset + len <= buffer.size(); ++len) {
      const std::span<const std::uint8_t> key(buffer.data() + offset, len);
      ASSERT_EQ(arena_key_hash(key), murmurhash2(key, kMurmurHash2DefaultSeed)) << "len " << len << " at " << offset;
    }
  }
}

// A key hashed in two parts, prefix and text, without joining them: every
// split of every length the token window uses (the block that straddles the
// two parts, text shorter than a word, keys shorter than a word).
TEST(ArenaHashMapTest, PrefixedKeyHashIsTheJoinedKeysHash) {
  std::mt19937 rng(11);
  Bytes bytes(80);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  for (std::size_t p = 0; p <= 12; ++p) {
    // The prefix lies in its own buffer, readable 3 bytes past its end.
    Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(p));
    prefix.resize(p + 3, 0xEE);
    for (std::size_t n = 0; n <= 60; ++n) {
      Bytes text(bytes.begin() + 16, bytes.begin() + 16 + static_cast<std::ptrdiff_t>(n));
      Bytes joined(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(p));
      joined.insert(joined.end(), text.begin(), text.end());
      ASSERT_EQ(murmurhash2_prefixed(prefix.data(), p, text.data(), n),
                murmurhash2(std::span<const std::uint8_t>(joined), kMurmurHash2DefaultSeed))
          << "prefix " << p << " text " << n;
    }
  }
}

TEST(ArenaHashMapTest, SharedArenaServesSeveralMaps) {
  MemoryArena arena;
  SharedArenaHashMap first, second;
  first.mutate_or_create<std::uint32_t>(std::string_view("k"), arena, [](auto) { return 1u; });
  second.mutate_or_create<std::uint32_t>(std::string_view("k"), arena, [](auto) { return 2u; });
  EXPECT_EQ(first.get<std::uint32_t>("k", arena), 1u);
  EXPECT_EQ(second.get<std::uint32_t>("k", arena), 2u);
  std::size_t bucket = 0;
  auto entry = first.next_entry(bucket, arena);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->key.size(), 1u);
  EXPECT_FALSE(first.next_entry(bucket, arena));
}

TEST(ExpUnrolledLinkedListTest, BlockLayout) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  Bytes out;
  list.read_to_end(arena, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(list.is_empty());
  EXPECT_TRUE(list.first_block(arena).empty());

  const auto first_bytes = [&] {
    const auto view = list.first_block(arena);
    return Bytes(view.begin(), view.end());
  };
  list.write(Bytes{1, 2, 3}, arena);
  EXPECT_EQ(first_bytes(), (Bytes{1, 2, 3}));
  list.write(Bytes{4, 5, 6, 7, 8}, arena);
  const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(list.num_blocks, 3);
  EXPECT_EQ(list.remaining_cap, 0);
  EXPECT_EQ(first_bytes(), eight);
  list.read_to_end(arena, out);
  EXPECT_EQ(out, eight);

  const Addr first_block = list.head;
  list.write(Bytes{9}, arena);
  EXPECT_EQ(list.num_blocks, 4);
  EXPECT_EQ(list.remaining_cap, 15);
  EXPECT_EQ(load_u32_le(arena.ptr(first_block + 8)), list.tail - 1);  // the link slot
  out.clear();
  list.read_to_end(arena, out);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(list.len(), 9u);
  // Two blocks: the bytes are no longer in one place.
  EXPECT_TRUE(list.first_block(arena).empty());
}

// Byte runs and words of 1 to 8 bytes written in turns into interleaved
// lists read back as written, across block ends and link slots.
TEST(ExpUnrolledLinkedListTest, InterleavedListsRoundTrip) {
  std::mt19937_64 rng(6);
  MemoryArena arena;
  std::vector<ExpUnrolledLinkedList> lists(50);
  std::vector<Bytes> model(50);
  for (int i = 0; i < 50'000; ++i) {
    const std::size_t which = rng() % lists.size();
    Bytes chunk(rng() % (rng() % 10 == 0 ? 5000 : 12));
    for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
    if (!chunk.empty() && chunk.size() <= 8 && rng() % 2 == 0) {
      // The word form, as an occurrence's bytes are written: the unused
      // high bytes hold junk, which must not reach the list.
      std::uint64_t word = rng() << (8 * chunk.size() - 1) << 1;
      for (std::size_t k = 0; k < chunk.size(); ++k) word |= std::uint64_t{chunk[k]} << (8 * k);
      lists[which].write_word(word, chunk.size(), arena);
    } else {
      lists[which].write(chunk, arena);
    }
    model[which].insert(model[which].end(), chunk.begin(), chunk.end());
  }
  for (std::size_t i = 0; i < lists.size(); ++i) {
    Bytes out;
    lists[i].read_to_end(arena, out);
    ASSERT_EQ(out, model[i]) << i;
    ASSERT_EQ(lists[i].len(), model[i].size());
    ASSERT_GT(lists[i].num_blocks, 15);  // blocks past the 32 KiB cap were used
  }
}

TEST(ExpUnrolledLinkedListTest, VIntWritesReadBack) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  std::vector<std::uint64_t> values;
  std::mt19937_64 rng(12);
  for (int i = 0; i < 5000; ++i) {
    values.push_back(rng() >> (rng() % 64));
    list.write_vint(values.back(), arena);
  }
  Bytes out;
  list.read_to_end(arena, out);
  ByteCursor cursor(out);
  for (const auto v : values) ASSERT_EQ(*VInt::deserialize_u64(cursor), v);
  EXPECT_TRUE(cursor.empty());
}

}  // namespace
}  // namespace sorbix::stacker
