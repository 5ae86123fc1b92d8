#pragma once
// A field's type with its options (FieldType) and a named field (FieldEntry).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sorbix/schema/field_options.h"
#include "sorbix/schema/type.h"

namespace sorbix::schema {

class FieldType {
 public:
  // The variant number; also the order of the type tags of the schema JSON.
  enum class Kind : std::uint8_t { Str = 0, U64, I64, F64, Bool, Date, Facet, Bytes, JsonObject, IpAddr };

  static FieldType str(TextOptions o) { return FieldType(std::in_place_index<0>, std::move(o)); }
  static FieldType u64(NumericOptions o) { return FieldType(std::in_place_index<1>, o); }
  static FieldType i64(NumericOptions o) { return FieldType(std::in_place_index<2>, o); }
  static FieldType f64(NumericOptions o) { return FieldType(std::in_place_index<3>, o); }
  static FieldType boolean(NumericOptions o) { return FieldType(std::in_place_index<4>, o); }
  static FieldType date(DateOptions o) { return FieldType(std::in_place_index<5>, o); }
  static FieldType facet(FacetOptions o) { return FieldType(std::in_place_index<6>, o); }
  static FieldType bytes(BytesOptions o) { return FieldType(std::in_place_index<7>, o); }
  static FieldType json_object(JsonObjectOptions o) { return FieldType(std::in_place_index<8>, std::move(o)); }
  static FieldType ip_addr(IpAddrOptions o) { return FieldType(std::in_place_index<9>, o); }

  Kind kind() const noexcept { return static_cast<Kind>(options_.index()); }

  // The term type code of the field's values.
  Type value_type() const noexcept;
  // "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes",
  // "json_object", "ip_addr".
  std::string_view type_tag() const noexcept;

  // The options record; nullptr when the field is of another type.
  // numeric_options() answers for u64, i64, f64 and bool.
  const TextOptions* text_options() const noexcept { return std::get_if<0>(&options_); }
  const NumericOptions* numeric_options() const noexcept;
  const DateOptions* date_options() const noexcept { return std::get_if<5>(&options_); }
  const FacetOptions* facet_options() const noexcept { return std::get_if<6>(&options_); }
  const BytesOptions* bytes_options() const noexcept { return std::get_if<7>(&options_); }
  const JsonObjectOptions* json_object_options() const noexcept { return std::get_if<8>(&options_); }
  const IpAddrOptions* ip_addr_options() const noexcept { return std::get_if<9>(&options_); }

  bool is_indexed() const noexcept;
  bool has_fieldnorms() const noexcept;
  bool is_fast() const noexcept;
  bool is_stored() const noexcept;

  // What the postings keep: the text indexing's record for text and JSON
  // fields, Basic for other indexed fields, nothing when not indexed.
  std::optional<IndexRecordOption> index_record_option() const noexcept;

  bool operator==(const FieldType&) const = default;

 private:
  using Options = std::variant<TextOptions, NumericOptions, NumericOptions, NumericOptions, NumericOptions,
                               DateOptions, FacetOptions, BytesOptions, JsonObjectOptions, IpAddrOptions>;
  template <std::size_t I, class O>
  FieldType(std::in_place_index_t<I> tag, O&& options) : options_(tag, std::forward<O>(options)) {}

  Options options_;
};

// A name is valid when it is not empty and does not begin with "-".
bool is_valid_field_name(std::string_view name) noexcept;

class FieldEntry {
 public:
  // No name check: used for entries read back from a stored schema, whose
  // names are taken as they stand.
  FieldEntry(std::string name, FieldType field_type)
      : name_(std::move(name)), field_type_(std::move(field_type)) {}

  // The constructors check the name and stop the program on an invalid one
  // (a caller bug: the program supplies these names).
  static FieldEntry new_text(std::string name, TextOptions options);
  static FieldEntry new_u64(std::string name, NumericOptions options);
  static FieldEntry new_i64(std::string name, NumericOptions options);
  static FieldEntry new_f64(std::string name, NumericOptions options);
  static FieldEntry new_bool(std::string name, NumericOptions options);
  static FieldEntry new_date(std::string name, DateOptions options);
  static FieldEntry new_facet(std::string name, FacetOptions options);
  static FieldEntry new_bytes(std::string name, BytesOptions options);
  static FieldEntry new_json(std::string name, JsonObjectOptions options);
  static FieldEntry new_ip_addr(std::string name, IpAddrOptions options);

  const std::string& name() const noexcept { return name_; }
  const FieldType& field_type() const noexcept { return field_type_; }

  bool is_indexed() const noexcept { return field_type_.is_indexed(); }
  bool has_fieldnorms() const noexcept { return field_type_.has_fieldnorms(); }
  bool is_fast() const noexcept { return field_type_.is_fast(); }
  bool is_stored() const noexcept { return field_type_.is_stored(); }

  bool operator==(const FieldEntry&) const = default;

 private:
  std::string name_;
  FieldType field_type_;
};

}  // namespace sorbix::schema
