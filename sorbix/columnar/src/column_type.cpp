/*
 * Names the column enums for messages and turns stored type codes into ColumnType.
 */
#include "sorbix/columnar/column_type.h"

#include <fmt/format.h>

namespace sorbix::columnar {

std::string_view cardinality_name(Cardinality cardinality) noexcept {
  switch (cardinality) {
    case Cardinality::Full: return "Full";
    case Cardinality::Optional: return "Optional";
    case Cardinality::Multivalued: return "Multivalued";
  }
  // Reached only by a value outside the enum, for instance one made by a cast.
  return "?";
}

std::string_view numerical_type_name(NumericalType type) noexcept {
  // Goes through ColumnType so that both enums share one list of names.
  return column_type_name(to_column_type(type));
}

std::string_view column_type_name(ColumnType type) noexcept {
  switch (type) {
    case ColumnType::I64: return "I64";
    case ColumnType::U64: return "U64";
    case ColumnType::F64: return "F64";
    case ColumnType::Bytes: return "Bytes";
    case ColumnType::Str: return "Str";
    case ColumnType::Bool: return "Bool";
    case ColumnType::IpAddr: return "IpAddr";
    case ColumnType::DateTime: return "DateTime";
  }
  return "?";
}

std::optional<ColumnType> column_type_from_code(std::uint8_t code) noexcept {
  // The check comes before the cast, and it accepts each code below the limit, so codes must run
  // from 0 without holes.
  if (code >= kNumColumnTypes) return std::nullopt;
  return static_cast<ColumnType>(code);
}

// The type is part of the text, which keeps I64(1) and U64(1) apart.
std::string NumericalValue::debug() const {
  switch (type_) {
    case NumericalType::I64: return fmt::format("I64({})", as_i64());
    case NumericalType::U64: return fmt::format("U64({})", as_u64());
    case NumericalType::F64: return fmt::format("F64({})", as_f64());
  }
  return "?";
}

}  // namespace sorbix::columnar
