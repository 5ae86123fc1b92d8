#pragma once
// The column index of a merged column, from the column indexes of that
// column in every input (an Empty index with the input's row count where an
// input lacks it) and the row mapping.
//
// The merged cardinality is decided without materializing anything: stacked,
// it is the largest cardinality of the inputs (an Empty input with rows
// counts as Optional); shuffled, only alive rows count, so deleting every
// multi-valued row lowers it and an input whose rows are all deleted adds
// nothing. The sequences of the result are lazy and recomputed on every walk;
// they borrow the indexes and the mapping, which must outlive the result.
//
// A multivalued result whose value count does not fit the u32 start offsets
// is refused (InvalidInput) instead of wrapping.

#include <cstdint>
#include <memory>
#include <span>

#include "sorbix/columnar/column_index.h"
#include "sorbix/columnar/merge/merge_mapping.h"
#include "sorbix/common/io_error.h"

namespace sorbix::columnar {

class MergedColumnIndex {
 public:
  Cardinality cardinality() const noexcept { return cardinality_; }
  // What serialize_column_index writes; valid while this object lives.
  const ColumnIndexSource& source() const noexcept { return source_; }

 private:
  friend io::Result<MergedColumnIndex> merge_column_index(std::span<const ColumnIndex>, const MergeRowMapping&);
  MergedColumnIndex() = default;

  Cardinality cardinality_ = Cardinality::Full;
  std::unique_ptr<const Iterable<RowId>> rows_;
  std::unique_ptr<const Iterable<std::uint32_t>> offsets_;
  ColumnIndexSource source_ = ColumnIndexSource::full();
};

// The mapping must have passed MergeRowMapping::validate for these inputs.
io::Result<MergedColumnIndex> merge_column_index(std::span<const ColumnIndex> indexes, const MergeRowMapping& mapping);

}  // namespace sorbix::columnar
