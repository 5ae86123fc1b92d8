#pragma once
// Merge of one str or bytes column of several columnar files: the input
// dictionaries are walked together in term order (the FST stream union over
// the inputs' sorted-string table streams), the merged dictionary is written,
// every input term ordinal is remapped to the merged one, and the term
// ordinal column is written in the merged row order.
//
// Writes the whole column body: dictionary, column index, term ordinal
// values, u32 index length, u32 dictionary length. With shuffled rows a term
// that only deleted rows use is dropped and later terms close up; stacked,
// every term is kept.
//
// A damaged input dictionary or term ordinal column fails the merge with the
// input's error (or InvalidData), never drops terms or reads past a remap.

#include <cstdint>
#include <span>

#include "sorbix/columnar/merge/column_index_merge.h"
#include "sorbix/columnar/merge/merge_mapping.h"
#include "sorbix/columnar/reader/dynamic_column.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/write.h"

namespace sorbix::columnar {

// columns: one entry per input, nullptr where the input lacks the column.
// The mapping must have passed MergeRowMapping::validate for these inputs.
io::Status merge_dictionary_column(const ColumnIndexSource& index, std::span<const TermColumn* const> columns,
                                   const MergeRowMapping& mapping, io::Write& out);

}  // namespace sorbix::columnar
