#pragma once
// Column<T>: a column index plus the column's shared values, as readers of
// fast fields see a column; and FirstValueOrDefaultColumn, which presents any
// column as exactly one value per row (its first value, or a default).
//
// make_column checks the value count against the index (Optional: one value
// per present row; Multivalued: the last start offset), so that every value
// row the index hands out lies inside the values.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sorbix/columnar/column_index.h"
#include "sorbix/columnar/column_values.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/io_error.h"

namespace sorbix::columnar {

template <class T>
struct Column {
  ColumnIndex index;
  SharedColumnValues<T> values;

  // Rows of the column: the stored count for Empty, the value count for
  // Full, num_rows for Optional, start offsets minus one for Multivalued.
  std::uint32_t num_rows() const noexcept {
    switch (index.kind()) {
      case ColumnIndex::Kind::Empty:
        return index.empty_num_rows();
      case ColumnIndex::Kind::Full:
        return values->num_vals();
      case ColumnIndex::Kind::Optional:
        return index.as_optional()->num_rows();
      case ColumnIndex::Kind::Multivalued:
        return index.as_multivalued()->num_rows();
    }
    return 0;
  }

  Cardinality cardinality() const noexcept { return index.cardinality(); }
  ValueRowRange value_row_range(RowId row) const { return index.value_row_range(row); }

  // The first value of a row, if it has one.
  std::optional<T> first(RowId row) const {
    const ValueRowRange range = index.value_row_range(row);
    if (range.empty()) return std::nullopt;
    return values->get_val(range.start);
  }

  // Appends the values of a row in value-row order.
  void values_for_row(RowId row, std::vector<T>& out) const {
    const ValueRowRange range = index.value_row_range(row);
    const std::size_t begin = out.size();
    out.resize(begin + range.size());
    values->get_range(range.start, std::span<T>(out).subspan(begin));
  }

  // Replaces out with the rows of [a, b), ascending and without repeats,
  // that hold at least one value in [lo, hi].
  void rows_for_value_range(T lo, T hi, RowId a, RowId b, std::vector<RowId>& out) const {
    const ValueRowRange range = index.doc_range_to_value_rows(a, b);
    out.clear();
    values->get_row_ids_for_value_range(lo, hi, range.start, range.end, out);
    index.select_batch_in_place(a, out);
  }
};

// A column from its opened halves; the value count must match the index
// (InvalidData "Invalid data" otherwise).
template <class T>
io::Result<Column<T>> make_column(ColumnIndex index, SharedColumnValues<T> values) {
  const std::uint32_t count = values->num_vals();
  bool ok = true;
  if (const OptionalIndex* o = index.as_optional()) ok = o->num_non_null_rows() == count;
  if (const MultivaluedIndex* m = index.as_multivalued()) ok = m->num_values() == count;
  if (index.kind() == ColumnIndex::Kind::Empty) ok = count == 0;
  if (!ok) return io::invalid_data(std::string(kInvalidDataText));
  return Column<T>{std::move(index), std::move(values)};
}

// One value per row: the row's first value (in value-row order, not the
// smallest), or default_value for a row without one. min_value/max_value are
// the wrapped values' bounds, without the default.
template <class T>
class FirstValueOrDefaultColumn final : public ColumnValues<T> {
 public:
  FirstValueOrDefaultColumn(Column<T> column, T default_value)
      : column_(std::move(column)), default_(default_value), num_rows_(column_.num_rows()) {}

  T get_val(RowId row) const override {
    const ValueRowRange range = column_.index.value_row_range(row);
    return range.empty() ? default_ : column_.values->get_val(range.start);
  }
  void get_row_ids_for_value_range(T lo, T hi, RowId start, RowId end,
                                   std::vector<RowId>& out) const override {
    out.clear();
    const RowId stop = std::min(end, num_rows_);
    for (RowId row = start; row < stop; ++row) {
      if (value_in_range(lo, hi, get_val(row))) out.push_back(row);
    }
  }
  T min_value() const override { return column_.values->min_value(); }
  T max_value() const override { return column_.values->max_value(); }
  std::uint32_t num_vals() const override { return num_rows_; }

  const Column<T>& column() const noexcept { return column_; }
  T default_value() const noexcept { return default_; }

 private:
  Column<T> column_;
  T default_;
  std::uint32_t num_rows_;
};

}  // namespace sorbix::columnar
