#pragma once
// ColumnarWriter: every fast-field value of the segment being built, grouped
// into columns. A column is a name (raw bytes) plus a ColumnType; one name
// may carry several columns of different types (a JSON path holding numbers
// in some documents and strings in others).
//
// Contract of the callers: rows come in non-decreasing order, all values of
// a row before any value of a later row, across all columns; every row is
// below the num_rows later given to serialize.
//
// Names are checked before anything is recorded: a name holding the byte 0
// (which the file's column keys use as the name terminator) or longer than
// 65,535 bytes (the arena maps' key limit) is a SchemaError, and so is a
// value whose numerical type differs from the type a column was forced to.
// check_column_name and check_numerical let a caller validate a whole
// document before recording any of it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sorbix/columnar/column_type.h"
#include "sorbix/columnar/writer/column_writers.h"
#include "sorbix/common/error.h"
#include "sorbix/common/write.h"
#include "sorbix/stacker/arena_hashmap.h"
#include "sorbix/stacker/memory_arena.h"

namespace sorbix::columnar {

class ColumnBodyWriter;

using ColumnName = std::span<const std::uint8_t>;

inline ColumnName as_column_name(std::string_view name) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
}

// The longest column name a columnar file can hold.
inline constexpr std::size_t kMaxColumnNameLen = stacker::kMaxKeyLen;

class ColumnarWriter {
 public:
  ColumnarWriter() = default;
  ColumnarWriter(ColumnarWriter&&) noexcept = default;
  ColumnarWriter& operator=(ColumnarWriter&&) noexcept = default;

  // SchemaError for a name holding the byte 0 or longer than 65,535 bytes.
  static Status check_column_name(ColumnName name);
  // check_column_name, and a SchemaError when the name's numerical column
  // was forced to another type than the value's ("Input type forbidden.
  // This column has been forced to type U64, received I64(-5)").
  Status check_numerical(ColumnName name, const NumericalValue& value) const;

  // Each record call checks as above and records nothing on an error.
  Status record_numerical(RowId row, ColumnName name, NumericalValue value);
  Status record_datetime(RowId row, ColumnName name, std::int64_t timestamp_nanos);
  Status record_bool(RowId row, ColumnName name, bool value);
  Status record_ip_addr(RowId row, ColumnName name, const Ipv6Addr& value);
  Status record_bytes(RowId row, ColumnName name, std::span<const std::uint8_t> value);
  Status record_str(RowId row, ColumnName name, std::string_view value);

  // Makes the column exist before any value arrives and fixes what the
  // schema says of it: numerical columns are forced to the type. The sort
  // flag on a type other than Bytes and Str, or a numerical type the values
  // already recorded exclude, are caller bugs and stop the program.
  Status record_column_type(ColumnName name, ColumnType type, bool sort_values_within_row);

  // The row order of an index sorted by this numerical or date column:
  // entry i is the old row that goes to position i. Rows are keyed by their
  // first value as an f32 (rows without one by 0.0), sorted stably by the
  // IEEE total order, descending when reversed. Empty when the name has no
  // numerical or date column.
  std::vector<RowId> sort_order(ColumnName name, RowId num_rows, bool reversed) const;

  // Writes the columnar file (layout in serializer.h) for a segment of
  // num_rows rows, renumbering rows through old_to_new when given (entry r
  // is the new row of old row r). Every column is written, in key order,
  // including columns the schema fixed that never received a value.
  // Errors of the output are returned as they come, leaving a partial file.
  io::Status serialize(RowId num_rows, std::optional<std::span<const RowId>> old_to_new, io::Write& out);

  // Pages of the seven arenas × 1 MiB, plus 8 bytes per bucket of the six
  // maps and of every dictionary (and the bytes of over-long terms).
  std::size_t mem_usage() const noexcept;

  // Read access for the serializer and for tests.
  const stacker::ArenaHashMap& numerical_map() const noexcept { return numerical_; }
  const stacker::ArenaHashMap& datetime_map() const noexcept { return datetime_; }
  const stacker::ArenaHashMap& bool_map() const noexcept { return bool_; }
  const stacker::ArenaHashMap& bytes_map() const noexcept { return bytes_; }
  const stacker::ArenaHashMap& str_map() const noexcept { return str_; }
  const MemoryArena& arena() const noexcept { return arena_; }
  const std::vector<DictionaryBuilder>& dictionaries() const noexcept { return dictionaries_; }

 private:
  struct ColumnEntry;
  template <class V, class Encode>
  void collect_index_and_values(ColumnOperationReader<V> ops, Cardinality cardinality, RowId num_rows,
                                Encode&& encode);
  // The column index from the collected rows or start offsets, then the
  // collected values (u64 or IP), then the u32 length of the index.
  io::Status write_index_and_values(Cardinality cardinality, RowId num_rows, bool ip_values, io::Write& out);
  io::Status serialize_column(const ColumnEntry& entry, RowId num_rows,
                              std::optional<std::span<const RowId>> old_to_new, ColumnBodyWriter& body);

  template <class W, class F>
  void mutate(stacker::ArenaHashMap& map, ColumnName name, F&& update);
  TermColumnWriter new_term_column(bool sort_values_within_row);

  stacker::ArenaHashMap numerical_;
  stacker::ArenaHashMap datetime_;
  stacker::ArenaHashMap bool_;
  stacker::ArenaHashMap ip_addr_;
  stacker::ArenaHashMap bytes_;
  stacker::ArenaHashMap str_;
  MemoryArena arena_;
  std::vector<DictionaryBuilder> dictionaries_;

  // Reused from column to column while serializing.
  std::vector<std::uint8_t> op_buffer_;
  std::vector<RowId> rows_;
  std::vector<std::uint32_t> start_offsets_;
  std::vector<std::uint64_t> values_;
  std::vector<Ipv6Addr> ip_values_;
};

}  // namespace sorbix::columnar
