/*
 * Turns key lists into serialized FST bytes, opens such bytes as an Fst, and drains streams back
 * into key/value pairs that a test can compare with its input. Byte images can also be laid out by
 * hand through hex and framed, without the builder.
 */
#pragma once
// Small helpers shared by the FST tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sorbix/fst/builder.h"
#include "sorbix/fst/fst.h"
#include "sorbix/fst/stream.h"

namespace fst_test {

using Bytes = std::vector<std::uint8_t>;
using KeyValues = std::vector<std::pair<std::string, std::uint64_t>>;

inline Bytes build(const KeyValues& kv) {
  auto b = sorbix::fst::FstBuilder::memory();
  for (const auto& [k, v] : kv) {
    // Pairs go in as listed, unsorted; a rejected insert fails the test, but the loop continues.
    auto st = b.insert(k, v);
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  return b.finish_into_vec();
}

inline Bytes build_set(const std::vector<std::string>& keys) {
  KeyValues kv;
  for (const auto& k : keys) kv.emplace_back(k, 0);
  return build(kv);
}

inline sorbix::fst::Fst open(Bytes bytes) {
  auto f = sorbix::fst::Fst::from_bytes(std::move(bytes));
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return std::move(*f);
}

inline std::string key_string(std::span<const std::uint8_t> k) { return std::string(k.begin(), k.end()); }

template <class S>
KeyValues collect(S& stream) {
  KeyValues out;
  while (true) {
    auto r = stream.next();
    EXPECT_TRUE(r.has_value()) << r.error().debug();
    // An error ends the loop just as normal exhaustion does, so the pairs read before it are still
    // returned.
    if (!r || !r->has_value()) break;
    out.emplace_back(key_string((*r)->key), (*r)->output);
  }
  return out;
}

inline Bytes hex(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Header (version 2, type 0), the node bytes, then key count and root.
inline Bytes framed(const Bytes& nodes, std::uint64_t count, std::uint64_t root) {
  Bytes out(16, 0);
  // The other 15 header bytes stay zero, and node bytes start at offset 16.
  out[0] = 2;
  for (const std::uint8_t b : nodes) out.push_back(b);
  // Lowest byte first: a count of 258 becomes 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(root >> (8 * i)));
  return out;
}

}  // namespace fst_test
