/*
 * Finds the fast field columns of a segment file by field name and opens them with the wanted
 * type. A name goes through `resolve_field`, which consults the schema and gives the column name;
 * `dynamic_column_handles` reads the handles stored under it, and the other lookups pick one by
 * type and open it. Absence travels as an empty optional or an empty vector, apart from errors,
 * which are passed up unchanged.
 */
#include "sorbix/fastfield/readers.h"

#include <algorithm>

#include <fmt/format.h>

#include "schema/json_path.h"
#include "sorbix/common/try.h"

namespace sorbix::fastfield {

io::Result<FastFieldReaders> FastFieldReaders::open(const FileSlice& file, schema::Schema schema) {
  auto columnar = columnar::ColumnarReader::open(file);
  if (!columnar) return std::unexpected(std::move(columnar).error());
  return FastFieldReaders(std::move(*columnar), std::move(schema));
}

// Has three outcomes: the column name, an empty optional when the name cannot denote a column, and
// an error when the field exists but is not fast.
Result<std::optional<std::string>> FastFieldReaders::resolve_field(std::string_view field_name) const {
  const auto found = schema_.find_field(field_name);
  if (!found) return std::optional<std::string>{};
  const auto& [field, path] = *found;
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  const schema::FieldType& type = entry.field_type();
  const bool is_json = type.kind() == schema::FieldType::Kind::JsonObject;
  // A JSON field needs a path below it and other fields must not have one. Tested before
  // `is_fast`, so a name of the wrong shape counts as absent even when its field is not fast.
  if (is_json == path.empty()) return std::optional<std::string>{};
  if (!type.is_fast()) {
    return std::unexpected(SorbixError::invalid_argument(
        fmt::format("Field {} is not configured as fast field", debug_quote(field_name))));
  }
  if (is_json) {
    // The path must be built with the field's own dot setting, as the writer does when it names
    // the columns, or the lookup would miss them.
    return std::optional<std::string>{
        schema::build_json_path(entry.name(), path, type.json_object_options()->expand_dots_enabled)};
  }
  return std::optional<std::string>{entry.name()};
}

Result<std::vector<columnar::DynamicColumnHandle>> FastFieldReaders::dynamic_column_handles(
    std::string_view field_name) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& name, resolve_field(field_name));
  if (!name) return std::vector<columnar::DynamicColumnHandle>{};
  return to_sorbix(columnar_.read_columns(*name));
}

// Opens the first column whose type is accepted, in the order the handles come. Without `accepted`
// the first handle wins whatever its type; an empty list accepts none. The actual type is returned
// along with the u64 column so that the caller can interpret its values.
Result<std::optional<std::pair<Column<std::uint64_t>, ColumnType>>> FastFieldReaders::column_opt(
    std::string_view field_name, std::optional<std::span<const ColumnType>> accepted) const {
  using Out = std::optional<std::pair<Column<std::uint64_t>, ColumnType>>;
  SORBIX_ASSIGN_OR_RETURN(auto&& handles, dynamic_column_handles(field_name));
  for (const columnar::DynamicColumnHandle& handle : handles) {
    if (accepted && std::find(accepted->begin(), accepted->end(), handle.column_type()) == accepted->end()) continue;
    SORBIX_ASSIGN_OR_RETURN(auto&& column, to_sorbix(handle.open()));
    return Out{std::in_place, std::move(column), handle.column_type()};
  }
  return Out{};
}

// One name can have several columns of different types, as under a JSON path, so the type selects
// among them.
Result<std::optional<columnar::DynamicColumnHandle>> FastFieldReaders::dynamic_column_handle(
    std::string_view field_name, ColumnType type) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& handles, dynamic_column_handles(field_name));
  for (columnar::DynamicColumnHandle& handle : handles) {
    if (handle.column_type() == type) return std::optional<columnar::DynamicColumnHandle>{std::move(handle)};
  }
  return std::optional<columnar::DynamicColumnHandle>{};
}

Result<std::optional<columnar::DynamicColumn>> FastFieldReaders::dynamic_column(std::string_view field_name,
                                                                                ColumnType type) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& handle, dynamic_column_handle(field_name, type));
  if (!handle) return std::optional<columnar::DynamicColumn>{};
  SORBIX_ASSIGN_OR_RETURN(auto&& column, to_sorbix((handle)->open_column()));
  return std::optional<columnar::DynamicColumn>{std::move(column)};
}

template <class T>
Result<std::optional<T>> FastFieldReaders::typed(std::string_view field_name, ColumnType type) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& column, dynamic_column(field_name, type));
  if (!column) return std::optional<T>{};
  // The column is a local, so its content can be moved out. If the variant holds another
  // alternative than `T`, the result is empty, not an error.
  if (auto* typed = std::get_if<T>(&(column)->variant())) return std::optional<T>{std::move(*typed)};
  return std::optional<T>{};
}

// In this and the following accessors, `T` and the column type must be changed together: a
// mismatched pair would find the column and still return nothing.
Result<std::optional<Column<columnar::Ipv6Addr>>> FastFieldReaders::ip_addr_column(std::string_view field_name) const {
  return typed<Column<columnar::Ipv6Addr>>(field_name, ColumnType::IpAddr);
}
Result<std::optional<Column<std::uint64_t>>> FastFieldReaders::u64(std::string_view field_name) const {
  return typed<Column<std::uint64_t>>(field_name, ColumnType::U64);
}
Result<std::optional<Column<std::int64_t>>> FastFieldReaders::i64(std::string_view field_name) const {
  return typed<Column<std::int64_t>>(field_name, ColumnType::I64);
}
Result<std::optional<Column<bool>>> FastFieldReaders::boolean(std::string_view field_name) const {
  return typed<Column<bool>>(field_name, ColumnType::Bool);
}
Result<std::optional<Column<DateTime>>> FastFieldReaders::date(std::string_view field_name) const {
  return typed<Column<DateTime>>(field_name, ColumnType::DateTime);
}
Result<std::optional<columnar::StrColumn>> FastFieldReaders::str(std::string_view field_name) const {
  return typed<columnar::StrColumn>(field_name, ColumnType::Str);
}

}  // namespace sorbix::fastfield
