/*
 * Streams column bodies straight to the output while a table of column keys and byte ranges grows
 * in memory, then appends that table and a fixed footer. Body writers share the serializer's
 * single key buffer and output, so each column must be finalized before the next one starts.
 * Finalizing the serializer closes the table, so it comes last.
 */
#include "sorbix/columnar/writer/serializer.h"

#include "sorbix/common/binary.h"

namespace sorbix::columnar {

void prepare_column_key(std::span<const std::uint8_t> name, ColumnType type, std::vector<std::uint8_t>& key) {
  key.assign(name.begin(), name.end());
  // Zero bytes in the name become '0', leaving the zero pushed below as the only one before the
  // type code: a, 0, b gives a, '0', b, 0, code.
  for (std::uint8_t& b : key) {
    if (b == 0) b = '0';
  }
  key.push_back(0);
  key.push_back(column_type_code(type));
}

io::Status ColumnBodyWriter::write_all(std::span<const std::uint8_t> bytes) {
  return serializer_->output_.write_all(bytes);
}

std::uint64_t ColumnBodyWriter::written_bytes() const noexcept {
  return serializer_->output_.written_bytes() - start_;
}

io::Status ColumnBodyWriter::finalize() {
  return serializer_->key_table_.insert(serializer_->key_,
                                        sstable::ByteRange{start_, serializer_->output_.written_bytes()});
}

ColumnarSerializer::ColumnarSerializer(io::Write& out)
    : key_table_bytes_([] {
        std::vector<std::uint8_t> initial;
        initial.reserve(100'000);
        return initial;
      }()),
      key_table_(key_table_bytes_),
      output_(out) {}

ColumnBodyWriter ColumnarSerializer::start_column(std::span<const std::uint8_t> name, ColumnType type) {
  prepare_column_key(name, type, key_);
  return ColumnBodyWriter(*this, output_.written_bytes());
}

io::Status ColumnarSerializer::finalize(RowId num_rows) {
  if (io::Status s = key_table_.finish(); !s) return s;
  const std::vector<std::uint8_t>& table = key_table_bytes_.data();
  if (io::Status s = output_.write_all(table); !s) return s;
  std::uint8_t footer[kColumnarFooterLen];
  // The table length takes bytes 0 to 7, the row count 8 to 11 and the tail 12 to 19.
  store_u64_le(footer, table.size());
  store_u32_le(footer + 8, num_rows);
  store_u64_le(footer + 12, kColumnarFooterTail);
  if (io::Status s = output_.write_all(footer); !s) return s;
  return output_.flush();
}

}  // namespace sorbix::columnar
