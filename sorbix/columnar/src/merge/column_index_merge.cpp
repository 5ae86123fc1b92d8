// Merged column index: the cardinality decision and the lazy present-row and
// start-offset sequences for stacked and shuffled rows.

#include "sorbix/columnar/merge/column_index_merge.h"

#include <algorithm>
#include <array>

#include "sorbix/common/assert.h"

namespace sorbix::columnar {
namespace {

// A row without a value is what makes a column Optional; a row with two or more makes it
// Multivalued. Callers combine these results with std::max, so the enum has to order Full,
// Optional, Multivalued.
Cardinality kind_of_count(std::uint32_t count) noexcept {
  if (count == 0) return Cardinality::Optional;
  return count == 1 ? Cardinality::Full : Cardinality::Multivalued;
}

// The cardinality of a whole index, looking at no row.
Cardinality whole_index_kind(const ColumnIndex& index) noexcept {
  if (index.kind() == ColumnIndex::Kind::Empty) {
    // With no rows there is no row lacking a value, so such an input counts as Full and does not
    // raise the merged cardinality.
    return index.empty_num_rows() > 0 ? Cardinality::Optional : Cardinality::Full;
  }
  return index.cardinality();
}

std::uint32_t value_count(const ColumnIndex& index, RowId row) { return index.value_row_range(row).size(); }

// The largest per-row kind over the alive rows of one input, stopping at the
// input's own cap.
Cardinality alive_kind(const ColumnIndex& index, const ReadOnlyBitSet& alive) {
  // Dropping rows from a Full index leaves one value in each remaining row, so the alive set need
  // not be walked.
  if (index.kind() == ColumnIndex::Kind::Full) return Cardinality::Full;
  if (index.kind() == ColumnIndex::Kind::Empty && index.empty_num_rows() == 0) return Cardinality::Full;
  // Removing rows can lower the cardinality but not raise it, so the whole-index kind is the upper
  // bound. An Optional input whose null rows are all deleted comes out as Full.
  const Cardinality cap = whole_index_kind(index);
  const std::uint32_t num_rows = index.kind() == ColumnIndex::Kind::Empty      ? index.empty_num_rows()
                                 : index.kind() == ColumnIndex::Kind::Optional ? index.as_optional()->num_rows()
                                                                               : index.as_multivalued()->num_rows();
  Cardinality kind = Cardinality::Full;
  for (auto it = alive.begin(); it != std::default_sentinel; ++it) {
    const RowId row = *it;
    // Alive rows past the end of the index have no entry to look up. Leaving the loop here relies
    // on the set yielding rows in ascending order.
    if (row >= num_rows) break;
    kind = std::max(kind, kind_of_count(value_count(index, row)));
    if (kind == cap) break;
  }
  return kind;
}

Cardinality merged_kind(std::span<const ColumnIndex> indexes, const MergeRowMapping& mapping) {
  Cardinality kind = Cardinality::Full;
  // Stacking keeps every row, so the kinds of the whole inputs decide and no row is inspected.
  if (mapping.as_stacked()) {
    for (const ColumnIndex& index : indexes) kind = std::max(kind, whole_index_kind(index));
    return kind;
  }
  const auto& alive = mapping.as_shuffled()->alive_bitsets;
  const std::size_t examined = std::min(alive.size(), indexes.size());
  for (std::size_t i = 0; i < examined; ++i) {
    // An input without an alive set keeps all its rows, so its whole-index kind is exact enough.
    // Only inputs with deletions pay for the row walk.
    const Cardinality k = alive[i] ? alive_kind(indexes[i], *alive[i]) : whole_index_kind(indexes[i]);
    // Multivalued is the largest kind, so the remaining inputs cannot change the answer.
    if (k == Cardinality::Multivalued) return k;
    kind = std::max(kind, k);
  }
  return kind;
}

// Calls fn with the n + 1 start offsets of one input over its n rows, each
// increased by base; skip_first drops the leading one.
void start_offsets_of(const ColumnIndex& index, std::uint32_t n, std::uint32_t base, bool skip_first,
                      FunctionRef<void(std::uint32_t)> fn) {
  // The end offset of one input is also the start offset of the next. Stacked callers skip the
  // leading offset for all inputs but the first so that this shared boundary appears once.
  if (!skip_first) fn(base);
  switch (index.kind()) {
    case ColumnIndex::Kind::Empty:
      // Rows without values do not advance the offset, so base is repeated once per row.
      for (std::uint32_t r = 0; r < n; ++r) fn(base);
      return;
    case ColumnIndex::Kind::Full:
      for (std::uint32_t r = 1; r <= n; ++r) fn(base + r);
      return;
    case ColumnIndex::Kind::Optional: {
      // rank(1..n-1), then the present count: walk the present rows once.
      const OptionalIndex& o = *index.as_optional();
      std::uint32_t next_row = 1;  // offsets for rows 1.. are rank(row)
      std::uint32_t count = 0;
      // Each present row first emits the pending offsets up to and including its own start, then
      // adds its value to the count. With n = 4, base = 10 and present rows 1 and 3, the full
      // sequence is 10, 10, 11, 11, 12, the final 12 coming from the end offset below.
      o.for_each_row([&](RowId present) {
        for (; next_row <= present && next_row < n; ++next_row) fn(base + count);
        ++count;
      });
      for (; next_row < n; ++next_row) fn(base + count);
      // The end offset of the last row. With n = 0 the leading offset is the only one, so nothing
      // may follow it.
      if (n > 0) fn(base + o.num_non_null_rows());
      return;
    }
    case ColumnIndex::Kind::Multivalued: {
      const auto& column = *index.as_multivalued()->start_index_column();
      std::array<std::uint32_t, 256> buffer;
      const std::uint32_t total = column.num_vals();
      // Starts at 1 because the leading offset was handled above. The stored offsets count from
      // the start of this input, so base shifts them to their place in the merged column.
      for (std::uint32_t at = 1; at < total;) {
        const std::uint32_t len = std::min<std::uint32_t>(buffer.size(), total - at);
        column.get_range(at, std::span<std::uint32_t>(buffer.data(), len));
        for (std::uint32_t k = 0; k < len; ++k) fn(base + buffer[k]);
        at += len;
      }
      return;
    }
  }
}

// A lazy sequence over the source indexes and the mapping, which outlive it.
template <class T>
class MergedSequence : public Iterable<T> {
 public:
  MergedSequence(std::span<const ColumnIndex> indexes, const MergeRowMapping& mapping)
      : indexes_(indexes), mapping_(&mapping) {}

 protected:
  // Only a view and a pointer are kept and walking changes nothing, so a sequence can be walked
  // repeatedly, as long as the caller keeps the indexes and the mapping alive.
  std::span<const ColumnIndex> indexes_;
  const MergeRowMapping* mapping_;
};

class StackedRows final : public MergedSequence<RowId> {
 public:
  using MergedSequence::MergedSequence;
  void for_each(FunctionRef<void(RowId)> fn) const override {
    const auto& offsets = mapping_->as_stacked()->stacked_row_offsets;
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
      const std::uint32_t base = mapping_->stacked_base(i);
      const ColumnIndex& index = indexes_[i];
      switch (index.kind()) {
        // Emits no row, but the empty rows still take up row ids, because the next base comes from
        // the mapping and not from the rows emitted.
        case ColumnIndex::Kind::Empty: break;
        case ColumnIndex::Kind::Full:
          // offsets[i] is the exclusive end of input i in the merged rows, and base is its start.
          for (RowId r = base; r < offsets[i]; ++r) fn(r);
          break;
        case ColumnIndex::Kind::Optional:
          index.as_optional()->for_each_row([&](RowId r) { fn(base + r); });
          break;
        // This sequence is built only for an Optional result, while a multivalued input makes
        // merged_kind choose Multivalued when stacking.
        case ColumnIndex::Kind::Multivalued:
          ::sorbix::panic("internal error: No multivalued index is allowed when stacking column index");
      }
    }
  }
};

class ShuffledRows final : public MergedSequence<RowId> {
 public:
  using MergedSequence::MergedSequence;
  void for_each(FunctionRef<void(RowId)> fn) const override {
    const auto& addrs = mapping_->as_shuffled()->row_addrs;
    for (std::size_t j = 0; j < addrs.size(); ++j) {
      // The position in row_addrs is the merged row id. Walking by position therefore yields the
      // present rows in ascending order, whatever order the source rows had. The segment was
      // range-checked in merge_column_index.
      if (indexes_[addrs[j].segment].has_value(addrs[j].row)) fn(static_cast<RowId>(j));
    }
  }
};

class StackedOffsets final : public MergedSequence<std::uint32_t> {
 public:
  using MergedSequence::MergedSequence;
  void for_each(FunctionRef<void(std::uint32_t)> fn) const override {
    const auto& offsets = mapping_->as_stacked()->stacked_row_offsets;
    // The most recent offset emitted, which becomes the base of the next input. start_offsets_of
    // takes base by value, so updating last during a walk does not disturb the offsets still being
    // computed for that input.
    std::uint32_t last = 0;
    auto emit = [&](std::uint32_t v) {
      last = v;
      fn(v);
    };
    // n rows need n + 1 offsets, so even a merge of no inputs has to emit a single 0.
    if (indexes_.empty()) fn(0);
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
      const std::uint32_t n = offsets[i] - mapping_->stacked_base(i);
      // A Full input of 2 rows followed by an Empty one of 3 rows gives 0, 1, 2 and then 2, 2, 2:
      // six offsets for five rows.
      start_offsets_of(indexes_[i], n, last, i > 0, emit);
    }
  }
};

class ShuffledOffsets final : public MergedSequence<std::uint32_t> {
 public:
  using MergedSequence::MergedSequence;
  void for_each(FunctionRef<void(std::uint32_t)> fn) const override {
    std::uint32_t sum = 0;
    fn(0);
    for (const RowAddress& a : mapping_->as_shuffled()->row_addrs) {
      // A running total of the row counts: rows with 2, 0 and 3 values give the offsets 0, 2, 2,
      // 5. The u32 cannot wrap because merge_column_index has already refused larger totals.
      sum += value_count(indexes_[a.segment], a.row);
      fn(sum);
    }
  }
};

std::uint64_t total_values(std::span<const ColumnIndex> indexes, const MergeRowMapping& mapping) {
  // Summed in 64 bits so that a total beyond the u32 offset range is seen by the caller instead of
  // wrapping.
  std::uint64_t total = 0;
  if (const auto* s = mapping.as_stacked()) {
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      const std::uint32_t n = s->stacked_row_offsets[i] - mapping.stacked_base(i);
      // An input of no rows adds nothing, and its index is not asked for a range.
      total += n == 0 ? 0 : indexes[i].doc_range_to_value_rows(0, n).size();
    }
    return total;
  }
  for (const RowAddress& a : mapping.as_shuffled()->row_addrs) total += value_count(indexes[a.segment], a.row);
  return total;
}

}  // namespace

io::Result<MergedColumnIndex> merge_column_index(std::span<const ColumnIndex> indexes, const MergeRowMapping& mapping) {
  if (const auto* m = mapping.as_shuffled()) {
    // Checked up front because the cardinality pass and the lazy sequences index the inputs by
    // segment without a further check.
    for (const RowAddress& a : m->row_addrs) {
      if (a.segment >= indexes.size()) return io::invalid_input("row mapping: segment out of range");
    }
  } else if (mapping.as_stacked()->stacked_row_offsets.size() != indexes.size()) {
    return io::invalid_input("row mapping: one stacked offset per input expected");
  }
  MergedColumnIndex merged;
  merged.cardinality_ = merged_kind(indexes, mapping);
  const bool stacked = mapping.as_stacked() != nullptr;
  switch (merged.cardinality_) {
    // Every merged row has exactly one value, so neither rows nor offsets are needed and source_
    // keeps its initial state.
    case Cardinality::Full:
      break;
    case Cardinality::Optional:
      if (stacked) {
        merged.rows_ = std::make_unique<StackedRows>(indexes, mapping);
      } else {
        merged.rows_ = std::make_unique<ShuffledRows>(indexes, mapping);
      }
      // The source is given the heap object owned by merged, whose address does not change when
      // merged is moved out to the caller.
      merged.source_ = ColumnIndexSource::optional(mapping.num_rows(), *merged.rows_);
      break;
    case Cardinality::Multivalued:
      // Start offsets are u32: a merged column of more values cannot be
      // addressed and is refused rather than wrapped.
      if (total_values(indexes, mapping) > UINT32_MAX) {
        return io::invalid_input("merged multivalued column holds more than 2^32 - 1 values");
      }
      if (stacked) {
        merged.offsets_ = std::make_unique<StackedOffsets>(indexes, mapping);
      } else {
        merged.offsets_ = std::make_unique<ShuffledOffsets>(indexes, mapping);
      }
      merged.source_ = ColumnIndexSource::multivalued(*merged.offsets_);
      break;
  }
  return merged;
}

}  // namespace sorbix::columnar
