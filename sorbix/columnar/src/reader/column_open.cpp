// Opening one column's bytes (DynamicColumnHandle::open and open_column).
//
//   u64-based         [column index][u64 values][u32 index length]
//   u128-based        [column index][u128 values][u32 index length]
//   dictionary-based  [term dictionary][column index][u64 ordinals]
//                     [u32 index length][u32 dictionary length]
//
// Lengths that do not fit the column's bytes are InvalidData.

#include "sorbix/columnar/column_index.h"
#include "sorbix/columnar/compact_space.h"
#include "sorbix/columnar/reader/columnar_reader.h"
#include "sorbix/columnar/reader/dynamic_column.h"
#include "sorbix/columnar/u64_codec.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"

namespace sorbix::columnar {

namespace {

// (bytes before the trailing u32, the u32).
io::Result<std::pair<OwnedBytes, std::uint32_t>> split_trailing_len(const OwnedBytes& bytes) {
  // The length is read from the last four bytes, so a shorter body would put the read before its
  // start.
  if (bytes.size() < 4) return io::invalid_data(std::string(kInvalidDataText));
  const std::uint32_t len = load_u32_le(bytes.data() + bytes.size() - 4);
  return std::pair{bytes.slice_to(bytes.size() - 4), len};
}

// (column index, values) of a u64- or u128-based body.
io::Result<std::pair<ColumnIndex, OwnedBytes>> split_index(const OwnedBytes& body) {
  // Peels from the end: a 104-byte body whose last four bytes say 20 leaves 100 bytes, with the
  // index in bytes 0 to 19 and the values in 20 to 99.
  SORBIX_ASSIGN_OR_RETURN(auto&& split, split_trailing_len(body));
  auto& [rest, index_len] = split;
  // Must precede both slices, which cut at this stored length.
  if (index_len > rest.size()) return io::invalid_data(std::string(kInvalidDataText));
  SORBIX_ASSIGN_OR_RETURN(auto&& index, open_column_index(rest.slice_to(index_len)));
  return std::pair{std::move(index), rest.slice_from(index_len)};
}

// Serves the numerical types and the term ordinals alike: the split of the body is the same for
// each T, which only selects the value type that the loader presents.
template <class T>
io::Result<Column<T>> open_u64_based(const OwnedBytes& body) {
  SORBIX_ASSIGN_OR_RETURN(auto&& parts, split_index(body));
  SORBIX_ASSIGN_OR_RETURN(auto&& values, load_u64_based_column_values<T>(std::move(parts.second)));
  return make_column<T>(std::move(parts.first), std::move(values));
}

// (term dictionary bytes, the ordinal column's bytes).
io::Result<std::pair<OwnedBytes, OwnedBytes>> split_dictionary(const OwnedBytes& body) {
  // The dictionary length is the outermost trailer, so it comes off first; what follows the
  // dictionary still ends in its own index length, which open_u64_based() then peels. With 200
  // bytes and a dictionary length of 50, the ordinal column gets 146 bytes.
  SORBIX_ASSIGN_OR_RETURN(auto&& split, split_trailing_len(body));
  auto& [rest, dict_len] = split;
  if (dict_len > rest.size()) return io::invalid_data(std::string(kInvalidDataText));
  return std::pair{rest.slice_to(dict_len), rest.slice_from(dict_len)};
}

// C is the wrapper, BytesColumn or StrColumn, that gives the result its type; both share one
// stored form.
template <class C>
io::Result<DynamicColumn> open_term_column(const OwnedBytes& body) {
  SORBIX_ASSIGN_OR_RETURN(auto&& parts, split_dictionary(body));
  SORBIX_ASSIGN_OR_RETURN(auto&& dictionary, sstable::VoidDictionary::from_bytes(std::move(parts.first)));
  SORBIX_ASSIGN_OR_RETURN(auto&& ords, open_u64_based<std::uint64_t>(parts.second));
  return DynamicColumn(C{TermColumn{std::move(dictionary), std::move(ords)}});
}

// Takes the Result itself so that open_column() can pass an opener's outcome straight through,
// error included.
template <class T>
io::Result<DynamicColumn> dynamic(io::Result<Column<T>> column) {
  if (!column) return std::unexpected(std::move(column).error());
  return DynamicColumn(std::move(*column));
}

io::Result<std::shared_ptr<const CompactSpaceReader>> open_ip_values(const OwnedBytes& values) {
  return CompactSpaceReader::open(values);
}

}  // namespace

// Gives the u64 view of a column: term ordinals for Bytes and Str, whose dictionary is split off
// but not opened, compact space codes for IpAddr, and the u64 values as loaded for the rest.
io::Result<Column<std::uint64_t>> DynamicColumnHandle::open() const {
  SORBIX_ASSIGN_OR_RETURN(auto&& bytes, slice_.read_bytes());
  switch (type_) {
    case ColumnType::Bytes:
    case ColumnType::Str: {
      SORBIX_ASSIGN_OR_RETURN(auto&& parts, split_dictionary(bytes));
      return open_u64_based<std::uint64_t>(parts.second);
    }
    case ColumnType::IpAddr: {
      SORBIX_ASSIGN_OR_RETURN(auto&& parts, split_index(bytes));
      SORBIX_ASSIGN_OR_RETURN(auto&& reader, open_ip_values(parts.second));
      return make_column<std::uint64_t>(std::move(parts.first),
                                        std::make_shared<const CompactSpaceCodeValues>(std::move(reader)));
    }
    default: return open_u64_based<std::uint64_t>(bytes);
  }
}

// Typed counterpart of open(): term columns keep their dictionary, and IpAddr values come out as
// Ipv6Addr through the same kind of reader that serves codes in open().
io::Result<DynamicColumn> DynamicColumnHandle::open_column() const {
  SORBIX_ASSIGN_OR_RETURN(auto&& bytes, slice_.read_bytes());
  switch (type_) {
    case ColumnType::I64: return dynamic(open_u64_based<std::int64_t>(bytes));
    case ColumnType::U64: return dynamic(open_u64_based<std::uint64_t>(bytes));
    case ColumnType::F64: return dynamic(open_u64_based<double>(bytes));
    case ColumnType::Bool: return dynamic(open_u64_based<bool>(bytes));
    case ColumnType::DateTime: return dynamic(open_u64_based<DateTime>(bytes));
    case ColumnType::Bytes: return open_term_column<BytesColumn>(bytes);
    case ColumnType::Str: return open_term_column<StrColumn>(bytes);
    case ColumnType::IpAddr: {
      SORBIX_ASSIGN_OR_RETURN(auto&& parts, split_index(bytes));
      SORBIX_ASSIGN_OR_RETURN(auto&& reader, open_ip_values(parts.second));
      return dynamic(make_column<Ipv6Addr>(std::move(parts.first),
                                           std::make_shared<const CompactSpaceAddrValues>(std::move(reader))));
    }
  }
  // Reached only when type_ holds a value outside the cases above, since each of them returns.
  return io::invalid_data(std::string(kInvalidDataText));
}

}  // namespace sorbix::columnar
