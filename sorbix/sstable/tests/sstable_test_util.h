#pragma once
// Small helpers shared by the table tests: building tables from key lists,
// byte literals, and walking streams into plain vectors.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sorbix/sstable/dictionary.h"
#include "sorbix/sstable/writer.h"

namespace sorbix::sstable::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::span<const std::uint8_t> S(const Bytes& b) { return b; }

inline Bytes write_void_table(const std::vector<Bytes>& keys) {
  io::VecWriter out;
  VoidSstableWriter writer(out);
  for (const Bytes& k : keys) EXPECT_TRUE(writer.insert(k, {}));
  EXPECT_TRUE(writer.finish());
  return out.take();
}

// Consecutive ranges: key i gets [start_i, start_i + len_i).
inline Bytes write_range_table(const std::vector<std::pair<Bytes, ByteRange>>& entries) {
  io::VecWriter out;
  RangeSstableWriter writer(out);
  for (const auto& [k, r] : entries) EXPECT_TRUE(writer.insert(k, r));
  EXPECT_TRUE(writer.finish());
  return out.take();
}

template <SSTableKind K>
Dictionary<K> open_table(const Bytes& bytes) {
  auto dict = Dictionary<K>::from_bytes(OwnedBytes::copy_from(bytes));
  EXPECT_TRUE(dict) << dict.error().message();
  return std::move(*dict);
}

struct Item {
  Bytes key;
  std::uint64_t ord;
  friend bool operator==(const Item&, const Item&) = default;
};

// Every (key, ordinal) a stream yields; the stream must end cleanly.
template <SSTableKind K>
std::vector<Item> drain(Streamer<K>& stream) {
  std::vector<Item> items;
  while (stream.advance()) items.push_back({Bytes(stream.key().begin(), stream.key().end()), stream.term_ord()});
  EXPECT_FALSE(stream.error()) << stream.error()->message();
  return items;
}

// Distinct random keys over a small alphabet (so keys share prefixes), sorted.
inline std::vector<Bytes> random_keys(std::size_t n, std::mt19937_64& rng, std::size_t max_len = 12,
                                      std::uint8_t alphabet = 4) {
  std::map<Bytes, int> set;
  while (set.size() < n) {
    Bytes k(rng() % (max_len + 1));
    for (auto& b : k) b = static_cast<std::uint8_t>('a' + rng() % alphabet);
    set.emplace(std::move(k), 0);
  }
  std::vector<Bytes> keys;
  for (auto& [k, v] : set) keys.push_back(k);
  return keys;
}

// Keys of 1000 random letters after a 3-byte big-endian counter: entries of
// 1004 bytes, so blocks hold four keys and `blocks` blocks take 4 * blocks keys.
inline std::vector<Bytes> keys_for_blocks(std::size_t blocks, std::mt19937_64& rng) {
  std::vector<Bytes> keys;
  for (std::size_t i = 0; i < 4 * blocks; ++i) {
    Bytes k(1000);
    for (auto& b : k) b = static_cast<std::uint8_t>('a' + rng() % 26);
    k[0] = static_cast<std::uint8_t>(i >> 16);
    k[1] = static_cast<std::uint8_t>(i >> 8);
    k[2] = static_cast<std::uint8_t>(i);
    keys.push_back(std::move(k));
  }
  return keys;
}

// Number of blocks a table's index knows.
template <SSTableKind K>
std::uint64_t count_blocks(const Dictionary<K>& dict) {
  if (dict.index().form() == SSTableIndex::Form::V3NoIndex) return dict.num_terms() == 0 ? 0 : 1;
  std::uint64_t n = 0;
  while (dict.index().get_block(n)) ++n;
  return n;
}

}  // namespace sorbix::sstable::testing
