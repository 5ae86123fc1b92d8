#pragma once
// FastFieldReaders: a segment's columnar file seen through the schema. A
// field name (a plain field, or a JSON field followed by a path such as
// "attributes.color") resolves to a column name, under which the columns of
// every stored type are found.
//
// A name that is no field, a JSON field named without a path, a plain field
// named with one, or a name without stored columns gives no column (not an
// error); a field that exists but is not fast is InvalidArgument "Field
// \"name\" is not configured as fast field". Damage in the file is IoError.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorbix/columnar/column.h"
#include "sorbix/columnar/reader/columnar_reader.h"
#include "sorbix/columnar/reader/dynamic_column.h"
#include "sorbix/common/error.h"
#include "sorbix/common/file_slice.h"
#include "sorbix/schema/schema.h"

namespace sorbix::fastfield {

using columnar::Column;
using columnar::ColumnType;

class FastFieldReaders {
 public:
  static io::Result<FastFieldReaders> open(const FileSlice& file, schema::Schema schema);

  // The column name of a field name; none when it names no fast column.
  Result<std::optional<std::string>> resolve_field(std::string_view field_name) const;

  // The first column stored under the name, in type order, that is among
  // the accepted types (any type when none are given), read as u64 values
  // (the stored codes: order-preserving for numbers, bools and dates; term
  // ordinals for strings), with its type.
  Result<std::optional<std::pair<Column<std::uint64_t>, ColumnType>>> column_opt(
      std::string_view field_name, std::optional<std::span<const ColumnType>> accepted = std::nullopt) const;

  // The handle of the name's column of exactly this type.
  Result<std::optional<columnar::DynamicColumnHandle>> dynamic_column_handle(std::string_view field_name,
                                                                             ColumnType type) const;
  // Every column stored under the name, in type order.
  Result<std::vector<columnar::DynamicColumnHandle>> dynamic_column_handles(std::string_view field_name) const;

  // The name's column of this type, opened.
  Result<std::optional<columnar::DynamicColumn>> dynamic_column(std::string_view field_name, ColumnType type) const;

  // The IP address column of the name (128-bit values).
  Result<std::optional<Column<columnar::Ipv6Addr>>> ip_addr_column(std::string_view field_name) const;

  // Typed columns of one stored type: u64, i64, bool, dates and texts.
  Result<std::optional<Column<std::uint64_t>>> u64(std::string_view field_name) const;
  Result<std::optional<Column<std::int64_t>>> i64(std::string_view field_name) const;
  Result<std::optional<Column<bool>>> boolean(std::string_view field_name) const;
  Result<std::optional<Column<DateTime>>> date(std::string_view field_name) const;
  Result<std::optional<columnar::StrColumn>> str(std::string_view field_name) const;

  const columnar::ColumnarReader& columnar() const noexcept { return columnar_; }
  const schema::Schema& schema() const noexcept { return schema_; }

 private:
  FastFieldReaders(columnar::ColumnarReader columnar, schema::Schema schema) noexcept
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}

  template <class T>
  Result<std::optional<T>> typed(std::string_view field_name, ColumnType type) const;

  columnar::ColumnarReader columnar_;
  schema::Schema schema_;
};

}  // namespace sorbix::fastfield
