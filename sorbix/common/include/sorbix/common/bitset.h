#pragma once
// Sets of small unsigned integers held as 64-bit words: value v is bit v % 64
// of word v / 64. BitSet is the mutable in-memory set; ReadOnlyBitSet views
// the stored form in place; AliveBitSet is a segment's alive documents.
//
// Stored form: max_value as u32 LE, then ceil(max_value / 64) words as u64 LE.
// Bits at or above max_value are always 0.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sorbix/common/binary.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"
#include "sorbix/common/write.h"

namespace sorbix {

// A set of 0..63 in one word.
class TinySet {
 public:
  constexpr TinySet() noexcept = default;
  constexpr explicit TinySet(std::uint64_t bits) noexcept : bits_(bits) {}

  static constexpr TinySet empty() noexcept { return TinySet(0); }
  static constexpr TinySet full() noexcept { return TinySet(~std::uint64_t{0}); }
  // {0, ..., upper - 1}; upper in 0..64.
  static constexpr TinySet range_lower(std::uint32_t upper) noexcept {
    return TinySet(upper >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << upper) - 1);
  }
  // {from, ..., 63}; from in 0..64.
  static constexpr TinySet range_greater_or_equal(std::uint32_t from) noexcept {
    return TinySet(~range_lower(from).bits_);
  }

  constexpr std::uint64_t bits() const noexcept { return bits_; }
  constexpr bool is_empty() const noexcept { return bits_ == 0; }
  constexpr std::uint32_t len() const noexcept { return static_cast<std::uint32_t>(std::popcount(bits_)); }
  constexpr bool contains(std::uint32_t b) const noexcept { return (bits_ >> b) & 1; }
  // True when the bit was not set before.
  constexpr bool insert(std::uint32_t b) noexcept {
    const std::uint64_t before = bits_;
    bits_ |= std::uint64_t{1} << b;
    return before != bits_;
  }
  // True when the bit was set before.
  constexpr bool remove(std::uint32_t b) noexcept {
    const std::uint64_t before = bits_;
    bits_ &= ~(std::uint64_t{1} << b);
    return before != bits_;
  }
  // Lowest element, or nullopt when empty.
  constexpr std::optional<std::uint32_t> lowest() const noexcept {
    if (bits_ == 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::countr_zero(bits_));
  }
  constexpr std::optional<std::uint32_t> pop_lowest() noexcept {
    if (bits_ == 0) return std::nullopt;
    const auto b = static_cast<std::uint32_t>(std::countr_zero(bits_));
    bits_ &= bits_ - 1;
    return b;
  }
  constexpr TinySet intersect(TinySet other) const noexcept { return TinySet(bits_ & other.bits_); }
  constexpr TinySet unite(TinySet other) const noexcept { return TinySet(bits_ | other.bits_); }

  friend constexpr bool operator==(TinySet, TinySet) = default;

 private:
  std::uint64_t bits_ = 0;
};

// Words needed for values 0..max_value-1.
constexpr std::size_t bitset_num_words(std::uint32_t max_value) noexcept {
  return (static_cast<std::size_t>(max_value) + 63) / 64;
}

class ReadOnlyBitSet;

class BitSet {
 public:
  static BitSet with_max_value(std::uint32_t max_value);
  // Every value 0..max_value-1 present.
  static BitSet with_max_value_and_full(std::uint32_t max_value);

  // insert/remove of v >= max_value stop the program; contains is false.
  void insert(std::uint32_t v);
  void remove(std::uint32_t v);
  bool contains(std::uint32_t v) const noexcept {
    return v < max_value_ && ((words_[v >> 6] >> (v & 63)) & 1);
  }

  std::uint64_t len() const noexcept { return len_; }
  std::uint32_t max_value() const noexcept { return max_value_; }
  std::size_t num_buckets() const noexcept { return words_.size(); }
  TinySet tinyset(std::size_t bucket) const;
  std::span<const std::uint64_t> words() const noexcept { return words_; }

  // First non-empty word at or after bucket; nullopt when none remains.
  // bucket > num_buckets() stops the program.
  std::optional<std::uint32_t> first_non_empty_bucket(std::uint32_t bucket) const;

  // AND with other over the words both have; len is recounted.
  void intersect_update(const ReadOnlyBitSet& other);

  // Writes the stored form, then flushes.
  io::Status serialize(io::Write& out) const;

  // Calls f(v) for every value in increasing order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t w = 0; w < words_.size(); ++w) {
      std::uint64_t bits = words_[w];
      while (bits != 0) {
        f(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
        bits &= bits - 1;
      }
    }
  }

 private:
  BitSet(std::vector<std::uint64_t> words, std::uint64_t len, std::uint32_t max_value) noexcept
      : words_(std::move(words)), len_(len), max_value_(max_value) {}

  std::vector<std::uint64_t> words_;
  std::uint64_t len_;
  std::uint32_t max_value_;
};

class ReadOnlyBitSet {
 public:
  // Checks the stored form: at least the 4-byte header, a word area of whole
  // words, exactly ceil(max_value / 64) of them, and no bit at or above
  // max_value (InvalidData otherwise). The words are used in place.
  static io::Result<ReadOnlyBitSet> open(OwnedBytes bytes);

  // Word-wise AND of two sets of the same shape (else the program stops),
  // over a new heap buffer.
  static ReadOnlyBitSet intersect(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b);

  std::uint32_t max_value() const noexcept { return max_value_; }
  std::size_t num_words() const noexcept { return words_.size() / 8; }
  std::uint64_t word(std::size_t i) const noexcept { return load_u64_le(words_.data() + 8 * i); }

  bool contains(std::uint32_t v) const noexcept {
    return v < max_value_ && ((words_.data()[v >> 3] >> (v & 7)) & 1);
  }
  // Number of values present.
  std::uint64_t count() const noexcept;

  // Calls f(v) for every value in increasing order.
  template <class F>
  void for_each(F&& f) const {
    const std::uint8_t* p = words_.data();
    const std::size_t n = num_words();
    for (std::size_t w = 0; w < n; ++w) {
      std::uint64_t bits = load_u64_le(p + 8 * w);
      while (bits != 0) {
        f(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
        bits &= bits - 1;
      }
    }
  }

  // Values in increasing order.
  class Iterator {
   public:
    using value_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    std::uint32_t operator*() const noexcept { return static_cast<std::uint32_t>(word_index_ * 64 + std::countr_zero(bits_)); }
    Iterator& operator++() noexcept {
      bits_ &= bits_ - 1;
      settle();
      return *this;
    }
    void operator++(int) noexcept { ++*this; }
    // Skips n values.
    void advance_by(std::size_t n) noexcept {
      while (n > 0 && !at_end()) {
        const auto here = static_cast<std::size_t>(std::popcount(bits_));
        if (n < here) {
          for (; n > 0; --n) bits_ &= bits_ - 1;
          return;
        }
        n -= here;
        bits_ = 0;
        settle();
      }
    }
    bool at_end() const noexcept { return bits_ == 0; }
    friend bool operator==(const Iterator& it, std::default_sentinel_t) noexcept { return it.at_end(); }

   private:
    friend class ReadOnlyBitSet;
    Iterator(const std::uint8_t* words, std::size_t num_words) noexcept : words_(words), num_words_(num_words) {
      if (num_words_ > 0) bits_ = load_u64_le(words_);
      settle();
    }
    void settle() noexcept {
      while (bits_ == 0 && word_index_ + 1 < num_words_) {
        ++word_index_;
        bits_ = load_u64_le(words_ + 8 * word_index_);
      }
    }
    const std::uint8_t* words_ = nullptr;
    std::size_t num_words_ = 0;
    std::size_t word_index_ = 0;
    std::uint64_t bits_ = 0;
  };

  Iterator begin() const noexcept { return Iterator(words_.data(), num_words()); }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  ReadOnlyBitSet(OwnedBytes words, std::uint32_t max_value) noexcept : words_(std::move(words)), max_value_(max_value) {}

  OwnedBytes words_;
  std::uint32_t max_value_;
};

// A segment's alive documents (bit set = alive), counted once at open.
class AliveBitSet {
 public:
  static io::Result<AliveBitSet> open(OwnedBytes bytes);
  // The stored form of an in-memory set, opened (tests and writers).
  static AliveBitSet from_bitset(const BitSet& bitset);

  bool is_alive(std::uint32_t doc) const noexcept { return bitset_.contains(doc); }
  bool is_deleted(std::uint32_t doc) const noexcept { return !is_alive(doc); }
  std::uint64_t num_alive_docs() const noexcept { return num_alive_docs_; }
  std::uint32_t max_value() const noexcept { return bitset_.max_value(); }
  const ReadOnlyBitSet& bitset() const noexcept { return bitset_; }

  ReadOnlyBitSet::Iterator begin() const noexcept { return bitset_.begin(); }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  AliveBitSet(ReadOnlyBitSet bitset, std::uint64_t num_alive) noexcept
      : bitset_(std::move(bitset)), num_alive_docs_(num_alive) {}

  ReadOnlyBitSet bitset_;
  std::uint64_t num_alive_docs_;
};

// Population count of a word area of n little-endian words.
std::uint64_t count_ones_le_words(const std::uint8_t* words, std::size_t n) noexcept;

}  // namespace sorbix
