#pragma once
// ColumnarReader: opens a columnar file (layout in serializer.h) and lists
// the columns stored under a name. Listing reads only the column-key
// dictionary; a DynamicColumnHandle reads and opens its column's bytes when
// asked.
//
// Damage is an InvalidData error, never a read outside the file: a footer
// that is short or has another version or magic ("Invalid data"), a key
// table longer than the bytes before the footer, a column range outside the
// column data, a key without a name ("Empty column name.") or with an
// unknown type code ("Unknown column code `9`"). Opening also refuses keys
// the writer cannot have written (a 0 byte in the name part, no 0x00 before
// the type code, keys out of order), so a merge never meets them.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sorbix/columnar/column.h"
#include "sorbix/columnar/column_type.h"
#include "sorbix/common/file_slice.h"
#include "sorbix/common/io_error.h"
#include "sorbix/sstable/dictionary.h"

namespace sorbix::columnar {

class DynamicColumn;

class DynamicColumnHandle {
 public:
  DynamicColumnHandle(FileSlice slice, ColumnType type) noexcept : slice_(std::move(slice)), type_(type) {}

  ColumnType column_type() const noexcept { return type_; }

  // The column read as u64 values whatever its type: the stored codes of
  // numbers, bools and dates (no monotonic map applied), the term ordinals
  // of bytes and str columns.
  io::Result<Column<std::uint64_t>> open() const;
  // The column opened as its type.
  io::Result<DynamicColumn> open_column() const;
  const FileSlice& file_slice() const noexcept { return slice_; }
  std::uint64_t num_bytes() const noexcept { return slice_.len(); }

 private:
  FileSlice slice_;
  ColumnType type_;
};

// One column of a file with its name (raw bytes, as stored in the key).
struct NamedColumnHandle {
  std::string name;
  DynamicColumnHandle handle;
};

class ColumnarReader {
 public:
  static io::Result<ColumnarReader> open(const FileSlice& file);
  static io::Result<ColumnarReader> open(OwnedBytes bytes) { return open(FileSlice::from_owned_bytes(std::move(bytes))); }

  RowId num_rows() const noexcept { return num_rows_; }
  // Number of columns of the file.
  std::uint64_t num_columns() const noexcept { return column_keys_.num_terms(); }

  // The columns stored under exactly this name, in type code order.
  io::Result<std::vector<DynamicColumnHandle>> read_columns(std::span<const std::uint8_t> name) const;
  io::Result<std::vector<DynamicColumnHandle>> read_columns(std::string_view name) const {
    return read_columns({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  }
  // Every column, in key order (by name, then type).
  io::Result<std::vector<NamedColumnHandle>> list_columns() const;

 private:
  ColumnarReader(sstable::RangeDictionary keys, FileSlice column_data, RowId num_rows) noexcept
      : column_keys_(std::move(keys)), column_data_(std::move(column_data)), num_rows_(num_rows) {}

  // Every key ends with 0x00 and a type code, has no 0 byte in its name and
  // follows the one before it; an empty key passes (the listing names it).
  static io::Status check_column_keys(const sstable::RangeDictionary& keys);
  // The handle of one key of the dictionary; the key's name part is its
  // bytes up to the 0x00 before the type code.
  io::Result<DynamicColumnHandle> handle_of(std::span<const std::uint8_t> key, const sstable::ByteRange& range) const;
  io::Result<std::vector<NamedColumnHandle>> stream_columns(sstable::StreamerBuilder<sstable::RangeSSTable> builder,
                                                            bool with_names) const;

  sstable::RangeDictionary column_keys_;
  FileSlice column_data_;
  RowId num_rows_;
};

}  // namespace sorbix::columnar
