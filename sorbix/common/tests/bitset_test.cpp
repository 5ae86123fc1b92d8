/*
 * Tests a bit set at three levels: a single 64-bit word, the mutable set built from such words,
 * and the read-only view opened over serialized bytes. Data mostly flows one way: a test fills a
 * BitSet, stored() serializes it, open() validates the bytes, and the view is read back through
 * iteration, contains or intersection. Larger tests run a plain standard container beside the set
 * and compare the two. A max_value is exclusive, so a set made with 10 holds values 0 to 9.
 */
#include "sorbix/common/bitset.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace sorbix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ASSERT macros need a function returning void, so a failed serialize is recorded with EXPECT and
// the helper still returns what was written.
Bytes stored(const BitSet& set) {
  io::VecWriter out;
  EXPECT_TRUE(set.serialize(out));
  return out.take();
}

// Keeps the order in which the iterator yields values, so comparing the result with a sorted list
// checks order as well as membership.
std::vector<std::uint32_t> collect(const ReadOnlyBitSet& set) {
  std::vector<std::uint32_t> out;
  for (const std::uint32_t v : set) out.push_back(v);
  return out;
}

// insert reports whether the value was new, which is why the second insert(3) is false and the
// length ends at 2. Popping drains the word in ascending order and then yields nullopt.
TEST(TinySetTest, Operations) {
  TinySet t;
  EXPECT_TRUE(t.insert(3));
  EXPECT_FALSE(t.insert(3));
  EXPECT_TRUE(t.insert(63));
  EXPECT_EQ(t.len(), 2u);
  EXPECT_EQ(t.lowest(), 3u);
  EXPECT_EQ(t.pop_lowest(), 3u);
  EXPECT_EQ(t.pop_lowest(), 63u);
  EXPECT_EQ(t.pop_lowest(), std::nullopt);
  EXPECT_EQ(TinySet::range_lower(0).bits(), 0u);
  // 64 is a legal bound for both range helpers although the highest bit is 63: below 64 means the
  // full word, and from 64 up means the empty one.
  EXPECT_EQ(TinySet::range_lower(64), TinySet::full());
  EXPECT_EQ(TinySet::range_greater_or_equal(62).bits(), 0xC000000000000000ULL);
  EXPECT_EQ(TinySet::range_greater_or_equal(64), TinySet::empty());
}

// The word count is max_value divided by 64, rounded up: 0 gives no words, 64 gives one, 65 gives
// two and 130 gives three. A full set must leave the unused high bits of its last word clear, so a
// max_value of 3 gives 7 (bits 0, 1 and 2) and not all ones.
TEST(BitSetTest, ShapesOfNewSets) {
  struct Case {
    std::uint32_t max_value;
    bool full;
    std::vector<std::uint64_t> words;
    std::uint64_t len;
  };
  const Case cases[] = {
      {0, false, {}, 0},
      {0, true, {}, 0},
      {64, true, {~0ULL}, 64},
      {65, true, {~0ULL, 1}, 65},
      {3, true, {7}, 3},
      {130, false, {0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    const BitSet set = c.full ? BitSet::with_max_value_and_full(c.max_value) : BitSet::with_max_value(c.max_value);
    EXPECT_EQ(std::vector<std::uint64_t>(set.words().begin(), set.words().end()), c.words) << c.max_value;
    EXPECT_EQ(set.len(), c.len);
    EXPECT_EQ(set.max_value(), c.max_value);
  }
}

// With 1000 possible values and 20,000 steps, many inserts hit a present value and many removes an
// absent one. The length has to change only on a real change, so it is compared after each step.
TEST(BitSetTest, InsertRemoveContainsAgainstModel) {
  std::mt19937_64 rng(1);
  BitSet set = BitSet::with_max_value(1000);
  std::set<std::uint32_t> model;
  for (int i = 0; i < 20'000; ++i) {
    const auto v = static_cast<std::uint32_t>(rng() % 1000);
    if (rng() % 3 == 0) {
      set.remove(v);
      model.erase(v);
    } else {
      set.insert(v);
      model.insert(v);
    }
    ASSERT_EQ(set.len(), model.size());
  }
  // Probing up to 1099 covers the spare bits 1000 to 1023 of the sixteenth word and values past
  // the last word. Both must read as absent.
  for (std::uint32_t v = 0; v < 1100; ++v) ASSERT_EQ(set.contains(v), model.count(v) == 1) << v;
  std::vector<std::uint32_t> seen;
  set.for_each([&](std::uint32_t v) { seen.push_back(v); });
  EXPECT_EQ(seen, std::vector<std::uint32_t>(model.begin(), model.end()));
}

// The search includes the bucket it starts from. Value 199 is 64 * 3 + 7, so it sits in bucket 3
// as bit 7.
TEST(BitSetTest, FirstNonEmptyBucket) {
  BitSet set = BitSet::with_max_value(64 * 5);
  set.insert(64 * 3 + 7);
  EXPECT_EQ(set.first_non_empty_bucket(0), 3u);
  EXPECT_EQ(set.first_non_empty_bucket(3), 3u);
  EXPECT_EQ(set.first_non_empty_bucket(4), std::nullopt);
  // A start equal to the bucket count is accepted and finds nothing; only a larger start stops the
  // program, as the death test below shows.
  EXPECT_EQ(set.first_non_empty_bucket(5), std::nullopt);
  EXPECT_EQ(set.tinyset(3).lowest(), 7u);
}

// insert(10) must die even though the single word has room for bit 10, because the limit is
// max_value and not the word size. contains is lenient instead and answers false for values out of
// range.
TEST(BitSetDeathTest, OutOfRange) {
  BitSet set = BitSet::with_max_value(10);
  EXPECT_DEATH(set.insert(10), "out of range");
  EXPECT_DEATH(set.remove(64), "out of range");
  EXPECT_DEATH((void)set.first_non_empty_bucket(2), "out of range for slice of length 1");
  EXPECT_FALSE(set.contains(10));
  EXPECT_FALSE(set.contains(1'000'000));
}

TEST(ReadOnlyBitSetTest, StoredFormExample) {
  BitSet set = BitSet::with_max_value(3);
  set.insert(0);
  set.insert(2);
  const Bytes bytes = stored(set);
  // The form is max_value as four little-endian bytes, then each word as eight. Values 0 and 2 set
  // bits 1 and 4, which makes the word 5.
  EXPECT_EQ(bytes, (Bytes{3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
  auto alive = AliveBitSet::open(OwnedBytes::copy_from(bytes));
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->max_value(), 3u);
  EXPECT_EQ(alive->num_alive_docs(), 2u);
  EXPECT_TRUE(alive->is_alive(0));
  EXPECT_TRUE(alive->is_deleted(1));
  EXPECT_TRUE(alive->is_alive(2));
  EXPECT_TRUE(alive->is_deleted(3));
  EXPECT_EQ(collect(alive->bitset()), (std::vector<std::uint32_t>{0, 2}));

  // A max_value of 0 needs no words, so the four header bytes alone are a complete set.
  auto empty = ReadOnlyBitSet::open(OwnedBytes::copy_from(Bytes{0, 0, 0, 0}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->num_words(), 0u);
  EXPECT_TRUE(collect(*empty).empty());
  EXPECT_FALSE(empty->contains(0));
}

// The byte length must match the word count implied by max_value exactly, so both missing and
// extra words are rejected. In the last case the length is right, but 0x0d sets bits 0, 2 and 3,
// and bit 3 is not below the max_value of 3.
TEST(ReadOnlyBitSetTest, CorruptStoredFormsAreInvalidData) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"three bytes", {1, 0, 0}},
      {"partial word", {3, 0, 0, 0, 5, 0, 0}},
      {"missing word", {65, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"extra word", {3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"words for max 0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"huge max value", {0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"bit above max value", {3, 0, 0, 0, 0x0d, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = AliveBitSet::open(OwnedBytes::copy_from(c.bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), io::ErrorKind::InvalidData);
  }
}

// A max_value of 200 takes four words, so the stored form has 4 + 32 = 36 bytes and each prefix of
// 0 to 35 bytes must be refused.
TEST(ReadOnlyBitSetTest, EveryTruncationOfAStoredSetFails) {
  BitSet set = BitSet::with_max_value_and_full(200);
  const Bytes bytes = stored(set);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(ReadOnlyBitSet::open(OwnedBytes::copy_from(std::span(bytes.data(), n)))) << n;
  }
}

TEST(ReadOnlyBitSetTest, RoundTripIterationAdvanceAndIntersection) {
  std::mt19937_64 rng(2);
  // These sizes sit on and around word boundaries, where a partly used last word or an extra word
  // changes the layout.
  for (const std::uint32_t max_value : {1u, 63u, 64u, 65u, 1000u, 4097u}) {
    SCOPED_TRACE(max_value);
    BitSet a = BitSet::with_max_value(max_value);
    BitSet b = BitSet::with_max_value(max_value);
    std::vector<std::uint32_t> model_a, model_ab;
    for (std::uint32_t v = 0; v < max_value; ++v) {
      const bool in_a = rng() % 3 == 0;
      const bool in_b = rng() % 2 == 0;
      if (in_a) a.insert(v), model_a.push_back(v);
      if (in_b) b.insert(v);
      if (in_a && in_b) model_ab.push_back(v);
    }
    // Unaligned word area: the stored words start 4 bytes into the buffer.
    auto ra = ReadOnlyBitSet::open(OwnedBytes::copy_from(stored(a)));
    auto rb = ReadOnlyBitSet::open(OwnedBytes::copy_from(stored(b)));
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(collect(*ra), model_a);
    EXPECT_EQ(ra->count(), model_a.size());
    std::vector<std::uint32_t> via_for_each;
    ra->for_each([&](std::uint32_t v) { via_for_each.push_back(v); });
    EXPECT_EQ(via_for_each, model_a);
    for (std::uint32_t v = 0; v < max_value + 70; ++v) {
      ASSERT_EQ(ra->contains(v), a.contains(v)) << v;
    }
    // advance_by counts members, not values: a skip of 5 lands on the sixth member. Skipping as
    // many members as there are, or more, must stop at end().
    for (const std::size_t skip : {0u, 1u, 5u, 64u, 100'000u}) {
      auto it = ra->begin();
      it.advance_by(skip);
      if (skip >= model_a.size()) {
        EXPECT_TRUE(it == ra->end());
      } else {
        EXPECT_EQ(*it, model_a[skip]);
      }
    }
    EXPECT_EQ(collect(ReadOnlyBitSet::intersect(*ra, *rb)), model_ab);
    BitSet c = a;
    c.intersect_update(*rb);
    // intersect_update changes words in bulk, so the cached-looking length has to agree with the
    // surviving bits afterwards.
    EXPECT_EQ(c.len(), model_ab.size());
    std::vector<std::uint32_t> got;
    c.for_each([&](std::uint32_t v) { got.push_back(v); });
    EXPECT_EQ(got, model_ab);
    EXPECT_EQ(AliveBitSet::from_bitset(a).num_alive_docs(), model_a.size());
  }
}

// The operands have max values 10 and 100, hence one word against two. Intersection requires equal
// shapes and stops the program otherwise.
TEST(ReadOnlyBitSetDeathTest, IntersectOfDifferentShapes) {
  auto a = ReadOnlyBitSet::open(OwnedBytes::copy_from(stored(BitSet::with_max_value(10))));
  auto b = ReadOnlyBitSet::open(OwnedBytes::copy_from(stored(BitSet::with_max_value(100))));
  ASSERT_TRUE(a && b);
  EXPECT_DEATH((void)ReadOnlyBitSet::intersect(*a, *b), "assertion `left == right` failed");
}

}  // namespace
}  // namespace sorbix
