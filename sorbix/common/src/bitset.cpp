/*
 * Holds sets of integers below a fixed maximum as 64-bit words, with value v at bit v % 64 of word
 * v / 64. BitSet changes in memory and tracks its length as it goes. Its serialized form is the
 * maximum followed by the words, little-endian, and ReadOnlyBitSet::open checks that form before
 * accepting it. AliveBitSet adds a count taken once at opening. Counting works on whole words, so
 * bits at or above the maximum must stay zero.
 */
#include "sorbix/common/bitset.h"

#include <algorithm>

#include <fmt/core.h>

#include "sorbix/common/assert.h"
#include "sorbix/common/try.h"

namespace sorbix {

// n counts words, not bytes. Four separate sums keep one addition from waiting for the previous
// one. The second loop takes the last n % 4 words, so for n = 6 it handles words 4 and 5.
std::uint64_t count_ones_le_words(const std::uint8_t* words, std::size_t n) noexcept {
  std::uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    c0 += static_cast<std::uint64_t>(std::popcount(load_u64_le(words + 8 * i)));
    c1 += static_cast<std::uint64_t>(std::popcount(load_u64_le(words + 8 * i + 8)));
    c2 += static_cast<std::uint64_t>(std::popcount(load_u64_le(words + 8 * i + 16)));
    c3 += static_cast<std::uint64_t>(std::popcount(load_u64_le(words + 8 * i + 24)));
  }
  for (; i < n; ++i) c0 += static_cast<std::uint64_t>(std::popcount(load_u64_le(words + 8 * i)));
  return c0 + c1 + c2 + c3;
}

namespace {

// Bits of the last word that lie below max_value.
std::uint64_t last_word_mask(std::uint32_t max_value) noexcept {
  // A remainder of 0 means the last word is fully used, and the shift formula would wrongly give 0
  // for it. A maximum of 70 leaves 6, so the mask is 0x3F.
  const std::uint32_t rem = max_value % 64;
  return rem == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << rem) - 1;
}

}  // namespace

BitSet BitSet::with_max_value(std::uint32_t max_value) {
  return BitSet(std::vector<std::uint64_t>(bitset_num_words(max_value), 0), 0, max_value);
}

BitSet BitSet::with_max_value_and_full(std::uint32_t max_value) {
  std::vector<std::uint64_t> words(bitset_num_words(max_value), ~std::uint64_t{0});
  // Trims the bits past the maximum, so the words agree with the length passed below.
  if (!words.empty()) words.back() = last_word_mask(max_value);
  return BitSet(std::move(words), max_value, max_value);
}

void BitSet::insert(std::uint32_t v) {
  if (v >= max_value_) panic(fmt::format("BitSet::insert: value {} out of range 0..{}", v, max_value_));
  std::uint64_t& word = words_[v >> 6];
  const std::uint64_t before = word;
  word |= std::uint64_t{1} << (v & 63);
  // Adds 1 only if the bit was clear, so inserting a value twice counts it once.
  len_ += (before != word);
}

void BitSet::remove(std::uint32_t v) {
  if (v >= max_value_) panic(fmt::format("BitSet::remove: value {} out of range 0..{}", v, max_value_));
  std::uint64_t& word = words_[v >> 6];
  const std::uint64_t before = word;
  word &= ~(std::uint64_t{1} << (v & 63));
  len_ -= (before != word);
}

TinySet BitSet::tinyset(std::size_t bucket) const {
  if (bucket >= words_.size()) {
    panic(fmt::format("index out of bounds: the len is {} but the index is {}", words_.size(), bucket));
  }
  return TinySet(words_[bucket]);
}

std::optional<std::uint32_t> BitSet::first_non_empty_bucket(std::uint32_t bucket) const {
  // A start equal to the number of words is allowed and finds nothing; only a larger one panics.
  if (bucket > words_.size()) {
    panic(fmt::format("range start index {} out of range for slice of length {}", bucket, words_.size()));
  }
  for (std::size_t i = bucket; i < words_.size(); ++i) {
    if (words_[i] != 0) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

void BitSet::intersect_update(const ReadOnlyBitSet& other) {
  const std::size_t n = std::min(words_.size(), other.num_words());
  std::uint64_t len = 0;
  for (std::size_t i = 0; i < n; ++i) {
    words_[i] &= other.word(i);
    len += static_cast<std::uint64_t>(std::popcount(words_[i]));
  }
  len_ = len;
}

// Writes 4 bytes for the maximum and 8 for each word, so a maximum of 70 takes two words and 20
// bytes. All of it goes out in one write before the flush.
io::Status BitSet::serialize(io::Write& out) const {
  std::vector<std::uint8_t> buf;
  buf.reserve(4 + 8 * words_.size());
  write_u32_le(max_value_, buf);
  for (const std::uint64_t w : words_) write_u64_le(w, buf);
  if (auto status = out.write_all(buf); !status) return status;
  return out.flush();
}

io::Result<ReadOnlyBitSet> ReadOnlyBitSet::open(OwnedBytes bytes) {
  if (bytes.size() < 4) return io::invalid_data("bitset shorter than its 4-byte header");
  auto [header, words] = bytes.split(4);
  const std::uint32_t max_value = load_u32_le(header.data());
  if (words.size() % 8 != 0) return io::invalid_data("bitset word area is not a whole number of words");
  const std::size_t num_words = words.size() / 8;
  // An exact match keeps later word lookups within the data, whatever maximum the header claims.
  if (num_words != bitset_num_words(max_value)) {
    return io::invalid_data("bitset word count does not match its max value");
  }
  // Stray high bits would be included in count(). With a maximum of 70, bit 6 or above in the
  // second word is refused.
  if (num_words > 0 && (load_u64_le(words.data() + 8 * (num_words - 1)) & ~last_word_mask(max_value)) != 0) {
    return io::invalid_data("bitset has bits set at or above its max value");
  }
  return ReadOnlyBitSet(std::move(words), max_value);
}

// Both sets need the same maximum. The new buffer holds words without a header, and ANDing two
// valid sets cannot set a bit past the maximum.
ReadOnlyBitSet ReadOnlyBitSet::intersect(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b) {
  if (a.max_value_ != b.max_value_ || a.words_.size() != b.words_.size()) {
    panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", a.max_value_, b.max_value_));
  }
  std::vector<std::uint8_t> out(a.words_.size());
  for (std::size_t i = 0; i < a.num_words(); ++i) store_u64_le(out.data() + 8 * i, a.word(i) & b.word(i));
  return ReadOnlyBitSet(OwnedBytes::from_vec(std::move(out)), a.max_value_);
}

std::uint64_t ReadOnlyBitSet::count() const noexcept { return count_ones_le_words(words_.data(), num_words()); }

io::Result<AliveBitSet> AliveBitSet::open(OwnedBytes bytes) {
  SORBIX_ASSIGN_OR_RETURN(auto&& bitset, ReadOnlyBitSet::open(std::move(bytes)));
  // Must be counted before the next line moves the set away.
  const std::uint64_t alive = bitset.count();
  return AliveBitSet(std::move(bitset), alive);
}

// Goes through the serialized form, so the result passes the same checks as a set that was read
// in, and its count comes from the words.
AliveBitSet AliveBitSet::from_bitset(const BitSet& bitset) {
  io::VecWriter out;
  (void)bitset.serialize(out);  // writing to memory cannot fail
  auto opened = open(OwnedBytes::from_vec(out.take()));
  SORBIX_ASSERT(opened.has_value(), "AliveBitSet::from_bitset: serialized form did not open");
  return std::move(*opened);
}

}  // namespace sorbix
