#pragma once
// ColumnarSerializer: writes a columnar file column by column.
//
//   columns                 every column's bytes back to back, in key order
//   column-key dictionary   a sorted-string table with range values: key
//                           = column key, value = the column's [start, end)
//                           as offsets from the start of the file
//   u64 D                   the dictionary's byte length
//   u32 num_rows
//   u32 1, magic 02 71 77 42
//
// A column key is the column name with every 0 byte written as '0', then
// 0x00, then the ColumnType code, so all columns of one name are adjacent and
// ordered by type. Columns must be started in strictly increasing key order.
// The byte layout is in docs/formats/columnar.md.

#include <cstdint>
#include <span>
#include <vector>

#include "sorbix/columnar/column_type.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/write.h"
#include "sorbix/sstable/writer.h"

namespace sorbix::columnar {

inline constexpr std::uint32_t kColumnarFormatVersion = 1;
inline constexpr std::uint8_t kColumnarMagic[4] = {0x02, 0x71, 0x77, 0x42};
// The last 8 bytes of every columnar file (version then magic) as one u64.
inline constexpr std::uint64_t kColumnarFooterTail = 0x4277710200000001ULL;
inline constexpr std::size_t kColumnarFooterLen = 20;

// Replaces key with the column key of (name, type).
void prepare_column_key(std::span<const std::uint8_t> name, ColumnType type, std::vector<std::uint8_t>& key);

class ColumnarSerializer;

// The bytes of one column. Writes go straight to the file; flush is left to
// the serializer's finalize.
class ColumnBodyWriter final : public io::Write {
 public:
  io::Status write_all(std::span<const std::uint8_t> bytes) override;
  io::Status flush() override { return {}; }
  // Bytes of this column written so far.
  std::uint64_t written_bytes() const noexcept;
  // Records the column's key and range in the column-key table.
  io::Status finalize();

 private:
  friend class ColumnarSerializer;
  ColumnBodyWriter(ColumnarSerializer& serializer, std::uint64_t start) noexcept
      : serializer_(&serializer), start_(start) {}
  ColumnarSerializer* serializer_;
  std::uint64_t start_;
};

class ColumnarSerializer {
 public:
  // out must outlive the serializer.
  explicit ColumnarSerializer(io::Write& out);
  ColumnarSerializer(const ColumnarSerializer&) = delete;
  ColumnarSerializer& operator=(const ColumnarSerializer&) = delete;

  // A key not above the previous one stops the program (at finalize of the
  // column, in the key table's writer).
  ColumnBodyWriter start_column(std::span<const std::uint8_t> name, ColumnType type);

  // Finishes the key table, writes it and the footer, and flushes.
  io::Status finalize(RowId num_rows);

 private:
  friend class ColumnBodyWriter;
  std::vector<std::uint8_t> key_;
  io::VecWriter key_table_bytes_;
  sstable::RangeSstableWriter key_table_;
  io::CountingWriter output_;
};

}  // namespace sorbix::columnar
