#pragma once
// merge_columnar: the columnar files of the segments being merged become the
// columnar file of the merged segment.
//
// Columns are grouped by name and type category (I64, U64 and F64 share the
// numerical category; Bytes and Str stay apart). Per group, in key order, one
// column type is chosen (a required type wins; numbers widen to I64, else
// U64, else F64), numerical columns are coerced to it, a column whose values
// only deleted rows held is dropped, the column index is merged for the row
// mapping and the values are streamed in merged row order through the same
// codecs as the columnar writer. Nothing is collected into a merged array.
//
// Errors: a mapping that does not fit the inputs and a required-column
// conflict are InvalidInput; a column that cannot be coerced to a required
// type is InvalidInput with an empty message; damaged inputs pass their
// errors through. What was written stays written; the file is unfinished.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sorbix/columnar/column_type.h"
#include "sorbix/columnar/merge/merge_mapping.h"
#include "sorbix/columnar/reader/columnar_reader.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/write.h"

namespace sorbix::columnar {

// A column the merged file must hold, even when no input has it.
struct RequiredColumn {
  std::string name;
  ColumnType type;
};

inline constexpr std::string_view kRequiredColumnConflict =
    "Required column conflicts with another required column of the same type category.";

// Row counts of the inputs, stacked (see stacked_row_offsets).
std::vector<std::uint32_t> stacked_row_offsets(std::span<const ColumnarReader* const> inputs);

io::Status merge_columnar(std::span<const ColumnarReader* const> inputs, std::span<const RequiredColumn> required,
                          const MergeRowMapping& mapping, io::Write& out);

}  // namespace sorbix::columnar
