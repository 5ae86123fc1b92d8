#include "sorbix/columnar/reader/columnar_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "sorbix/columnar/writer/serializer.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"

namespace sorbix::columnar {

io::Result<ColumnarReader> ColumnarReader::open(const FileSlice& file) {
  if (file.len() < kColumnarFooterLen) return io::invalid_data(std::string(kInvalidDataText));
  auto [body, footer_slice] = file.split_from_end(kColumnarFooterLen);
  SORBIX_ASSIGN_OR_RETURN(auto&& footer, footer_slice.read_bytes());
  if (footer.size() != kColumnarFooterLen || load_u64_le(footer.data() + 12) != kColumnarFooterTail) {
    return io::invalid_data(std::string(kInvalidDataText));
  }
  const std::uint64_t table_len = load_u64_le(footer.data());
  const RowId num_rows = load_u32_le(footer.data() + 8);
  if (table_len > body.len()) return io::invalid_data(std::string(kInvalidDataText));
  auto [column_data, table] = body.split_from_end(table_len);
  SORBIX_ASSIGN_OR_RETURN(auto&& keys, sstable::RangeDictionary::open(table));
  SORBIX_TRY(check_column_keys(keys));
  return ColumnarReader(std::move(keys), std::move(column_data), num_rows);
}

// The writer replaces every 0 byte of a name by '0' and keys arrive in
// strictly increasing order. A key whose name part holds a 0 byte, or that
// lacks the 0x00 before its type code, or that does not follow its
// predecessor, cannot come from the writer; the merge would write it back
// under another name and out of order (a stop of the whole program), so it
// is refused here. The key table has one small key per column: one pass
// over it costs little beside the segment's other opens. An empty key is
// left to the listing, which names it.
io::Status ColumnarReader::check_column_keys(const sstable::RangeDictionary& keys) {
  SORBIX_ASSIGN_OR_RETURN(auto&& stream, keys.range().into_stream());
  std::vector<std::uint8_t> previous;
  bool first = true;
  while (stream.advance()) {
    const std::span<const std::uint8_t> key = stream.key();
    if (!first && !std::lexicographical_compare(previous.begin(), previous.end(), key.begin(), key.end())) {
      return io::invalid_data(std::string(kInvalidDataText));
    }
    first = false;
    previous.assign(key.begin(), key.end());
    if (key.empty()) continue;
    if (key.size() < 2 || key[key.size() - 2] != 0) return io::invalid_data(std::string(kInvalidDataText));
    const auto name = key.first(key.size() - 2);
    if (std::find(name.begin(), name.end(), std::uint8_t{0}) != name.end()) {
      return io::invalid_data(std::string(kInvalidDataText));
    }
  }
  return stream.status();
}

io::Result<DynamicColumnHandle> ColumnarReader::handle_of(std::span<const std::uint8_t> key,
                                                          const sstable::ByteRange& range) const {
  if (key.empty()) return io::invalid_data("Empty column name.");
  const std::uint8_t code = key.back();
  const std::optional<ColumnType> type = column_type_from_code(code);
  if (!type) return io::invalid_data(fmt::format("Unknown column code `{}`", code));
  if (range.start > range.end || range.end > column_data_.len()) {
    return io::invalid_data(std::string(kInvalidDataText));
  }
  return DynamicColumnHandle(column_data_.slice(range.start, range.end), *type);
}

io::Result<std::vector<NamedColumnHandle>> ColumnarReader::stream_columns(
    sstable::StreamerBuilder<sstable::RangeSSTable> builder, bool with_names) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& stream, builder.into_stream());
  std::vector<NamedColumnHandle> out;
  while (stream.advance()) {
    const std::span<const std::uint8_t> key = stream.key();
    SORBIX_ASSIGN_OR_RETURN(auto&& handle, handle_of(key, stream.value()));
    std::string name;
    if (with_names) {
      // A well-formed key ends with 0x00 and the code; a key without that
      // separator is damage.
      if (key.size() < 2 || key[key.size() - 2] != 0) return io::invalid_data(std::string(kInvalidDataText));
      name.assign(reinterpret_cast<const char*>(key.data()), key.size() - 2);
    }
    out.push_back(NamedColumnHandle{std::move(name), std::move(handle)});
  }
  SORBIX_TRY(stream.status());
  return out;
}

io::Result<std::vector<DynamicColumnHandle>> ColumnarReader::read_columns(std::span<const std::uint8_t> name) const {
  std::vector<std::uint8_t> lower(name.begin(), name.end());
  lower.push_back(0);
  std::vector<std::uint8_t> upper(name.begin(), name.end());
  upper.push_back(1);
  auto builder = column_keys_.range();
  builder.ge(lower).lt(upper);
  SORBIX_ASSIGN_OR_RETURN(auto&& named, stream_columns(std::move(builder), false));
  std::vector<DynamicColumnHandle> out;
  out.reserve(named.size());
  for (NamedColumnHandle& n : named) out.push_back(std::move(n.handle));
  return out;
}

io::Result<std::vector<NamedColumnHandle>> ColumnarReader::list_columns() const {
  return stream_columns(column_keys_.range(), true);
}

}  // namespace sorbix::columnar
