#pragma once
// ColumnValues<T>: the read side of a column's values, a dense array of
// num_vals() values addressed by value row (u32). Implemented by the codec
// readers (u64_codec.h, compact_space.h), by VecColumn (values in memory) and
// by adaptors that change the value type (MappedColumnValues) or the row
// model (FirstValueOrDefaultColumn, column.h).
//
// Readers are immutable once built and shared (std::shared_ptr<const ...>)
// between threads; no operation keeps state outside its arguments.
//
// Contract of the operations:
// - get_val, get_vals, get_vals_opt, get_range take rows below num_vals();
//   the batch forms take input and output of one length ("assertion failed:
//   indexes.len() == output.len()" otherwise).
// - get_row_ids_for_value_range replaces `out` with the rows of
//   [start, min(end, num_vals())), ascending, whose value lies in [lo, hi]
//   (inclusive; empty when hi is below lo). Values of u64-mapped types are
//   compared on their stored codes (monotonic_mapping.h).
// - min_value/max_value bound every value (the stored extremes for codecs).
// Hot loops call the concrete reader types (all final), so the compiler
// resolves the calls; through this interface, batch forms cost one call per
// batch.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sorbix/columnar/monotonic_mapping.h"
#include "sorbix/common/assert.h"

namespace sorbix::columnar {

using RowId = std::uint32_t;

inline constexpr const char* kBatchLengthMismatch = "assertion failed: indexes.len() == output.len()";

template <class T>
class ColumnValues;

// Iterator over the values of a ColumnValues in row order. Also a C++ input
// range (begin()/end()) for range-for loops.
template <class T>
class ColumnValuesIter {
 public:
  ColumnValuesIter(const ColumnValues<T>* values, std::uint32_t next, std::uint32_t end) noexcept
      : values_(values), next_(next), end_(end) {}

  std::optional<T> next() {
    if (next_ >= end_) return std::nullopt;
    return values_->get_val(next_++);
  }
  // Exactly the number of values left.
  std::size_t size_hint() const noexcept { return end_ > next_ ? end_ - next_ : 0; }
  // Skips up to n values; returns how many steps could not be taken.
  std::size_t advance_by(std::size_t n) noexcept {
    const std::size_t left = size_hint();
    const std::size_t step = std::min(n, left);
    next_ += static_cast<std::uint32_t>(step);
    return n - step;
  }
  // The value n places ahead (0: the next one), consuming up to it.
  std::optional<T> nth(std::size_t n) {
    if (advance_by(n) != 0) return std::nullopt;
    return next();
  }

  class Sentinel {};
  class Cursor {
   public:
    Cursor(const ColumnValues<T>* values, std::uint32_t row, std::uint32_t end) noexcept
        : values_(values), row_(row), end_(end) {}
    T operator*() const { return values_->get_val(row_); }
    Cursor& operator++() noexcept {
      ++row_;
      return *this;
    }
    bool operator==(Sentinel) const noexcept { return row_ >= end_; }

   private:
    const ColumnValues<T>* values_;
    std::uint32_t row_;
    std::uint32_t end_;
  };
  Cursor begin() const noexcept { return Cursor(values_, next_, end_); }
  Sentinel end() const noexcept { return {}; }

 private:
  const ColumnValues<T>* values_;
  std::uint32_t next_;
  std::uint32_t end_;
};

template <class T>
class ColumnValues {
 public:
  using value_type = T;

  ColumnValues() = default;
  ColumnValues(const ColumnValues&) = delete;
  ColumnValues& operator=(const ColumnValues&) = delete;
  virtual ~ColumnValues() = default;

  virtual T get_val(RowId row) const = 0;

  virtual void get_vals(std::span<const RowId> rows, std::span<T> out) const {
    SORBIX_ASSERT(rows.size() == out.size(), kBatchLengthMismatch);
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = get_val(rows[i]);
  }

  // Every entry is present: the optional form exists for callers that mix
  // columns with and without a value per row.
  virtual void get_vals_opt(std::span<const RowId> rows, std::span<std::optional<T>> out) const {
    SORBIX_ASSERT(rows.size() == out.size(), kBatchLengthMismatch);
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = get_val(rows[i]);
  }

  // out[i] = get_val(first + i); only the low 32 bits of first count.
  virtual void get_range(std::uint64_t first, std::span<T> out) const {
    const auto start = static_cast<RowId>(first);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = get_val(start + static_cast<RowId>(i));
  }

  virtual void get_row_ids_for_value_range(T lo, T hi, RowId start, RowId end,
                                           std::vector<RowId>& out) const {
    out.clear();
    const RowId stop = std::min(end, num_vals());
    for (RowId row = start; row < stop; ++row) {
      if (value_in_range(lo, hi, get_val(row))) out.push_back(row);
    }
  }

  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual std::uint32_t num_vals() const = 0;

  ColumnValuesIter<T> iter() const noexcept { return ColumnValuesIter<T>(this, 0, num_vals()); }
};

template <class T>
using SharedColumnValues = std::shared_ptr<const ColumnValues<T>>;

// Values held in memory, with the bounds their creator gives.
template <class T>
class VecColumn final : public ColumnValues<T> {
 public:
  VecColumn(std::vector<T> values, T min_value, T max_value)
      : values_(std::move(values)), min_(min_value), max_(max_value) {}
  // Bounds computed from the values in the column's order (value-type
  // defaults for no values).
  explicit VecColumn(std::vector<T> values) : values_(std::move(values)) {
    if (values_.empty()) return;
    min_ = max_ = values_.front();
    for (const T& v : values_) {
      if (value_less(v, min_)) min_ = v;
      if (value_less(max_, v)) max_ = v;
    }
  }

  T get_val(RowId row) const override {
    SORBIX_ASSERT(row < values_.size(), "index out of bounds");
    return values_[row];
  }
  void get_range(std::uint64_t first, std::span<T> out) const override {
    const auto start = static_cast<std::size_t>(static_cast<RowId>(first));
    SORBIX_ASSERT(start <= values_.size() && out.size() <= values_.size() - start,
                  "range end index out of range");
    std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(start), out.size(), out.begin());
  }
  T min_value() const override { return min_; }
  T max_value() const override { return max_; }
  std::uint32_t num_vals() const override { return static_cast<std::uint32_t>(values_.size()); }

  std::span<const T> values() const noexcept { return values_; }

 private:
  std::vector<T> values_;
  T min_{};
  T max_{};
};

// Reads a column of From as a column of To through the two monotonic maps
// (To = from_u64(to_u64(v))): a u64 reader seen as i64, f64, bool, DateTime
// or u32, or a typed reader seen as its stored u64 codes. A range search is
// turned into the range of stored codes, cut to the codes From can hold (a
// u64 view of a bool column searched for [1, 5] finds the true rows), and
// handed to the wrapped reader, so it stays on that reader's fast path.
template <class To, class From>
  requires U64Mapped<To> && U64Mapped<From>
class MappedColumnValues final : public ColumnValues<To> {
 public:
  explicit MappedColumnValues(SharedColumnValues<From> inner) : inner_(std::move(inner)) {}

  To get_val(RowId row) const override { return map(inner_->get_val(row)); }
  void get_vals(std::span<const RowId> rows, std::span<To> out) const override {
    SORBIX_ASSERT(rows.size() == out.size(), kBatchLengthMismatch);
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = map(inner_->get_val(rows[i]));
  }
  void get_row_ids_for_value_range(To lo, To hi, RowId start, RowId end,
                                   std::vector<RowId>& out) const override {
    const std::uint64_t lo_code = MonotonicMapping<To>::to_u64(lo);
    const std::uint64_t hi_code =
        std::min<std::uint64_t>(MonotonicMapping<To>::to_u64(hi), MonotonicMapping<From>::kMaxCode);
    if (lo_code > hi_code) {
      out.clear();
      return;
    }
    inner_->get_row_ids_for_value_range(MonotonicMapping<From>::from_u64(lo_code),
                                        MonotonicMapping<From>::from_u64(hi_code), start, end, out);
  }
  To min_value() const override { return map(inner_->min_value()); }
  To max_value() const override { return map(inner_->max_value()); }
  std::uint32_t num_vals() const override { return inner_->num_vals(); }

  const SharedColumnValues<From>& inner() const noexcept { return inner_; }

 private:
  static To map(From v) noexcept {
    return MonotonicMapping<To>::from_u64(MonotonicMapping<From>::to_u64(v));
  }
  SharedColumnValues<From> inner_;
};

}  // namespace sorbix::columnar
