/*
 * Answers questions about a field's type from the options_ variant and builds named field entries.
 * The active alternative identifies the type: two lookup tables use its index directly, while the
 * flag queries switch on kind() and read the matching options. Numeric and boolean kinds share one
 * path through numeric_options. The FieldEntry factories check the name before storing it with its
 * type.
 */
#include "sorbix/schema/field_entry.h"

#include "sorbix/common/assert.h"

namespace sorbix::schema {

std::string_view type_name(Type type) noexcept {
  switch (type) {
    case Type::Str: return "Str";
    case Type::U64: return "U64";
    case Type::I64: return "I64";
    case Type::F64: return "F64";
    case Type::Bool: return "Bool";
    case Type::Date: return "Date";
    case Type::Facet: return "Facet";
    case Type::Bytes: return "Bytes";
    case Type::Json: return "Json";
    case Type::IpAddr: return "IpAddr";
  }
  return "";
}

// The table follows the order of the variant's alternatives: index 5 gives Date, matching
// std::get<5> in the queries below. A new alternative in the middle would shift them all.
Type FieldType::value_type() const noexcept {
  static constexpr Type kTypes[] = {Type::Str,  Type::U64,   Type::I64,   Type::F64,  Type::Bool,
                                    Type::Date, Type::Facet, Type::Bytes, Type::Json, Type::IpAddr};
  return kTypes[options_.index()];
}

// Same index order as value_type, but the strings differ from type_name: index 0 is "text" here
// and "Str" there, so the two are not interchangeable.
std::string_view FieldType::type_tag() const noexcept {
  static constexpr std::string_view kTags[] = {"text", "u64",   "i64",   "f64",         "bool",
                                               "date", "facet", "bytes", "json_object", "ip_addr"};
  return kTags[options_.index()];
}

// Booleans count as numeric here because they share NumericOptions. The pointer refers into
// options_, so it must not outlive this object; other kinds get null.
const NumericOptions* FieldType::numeric_options() const noexcept {
  switch (kind()) {
    case Kind::U64: return &std::get<1>(options_);
    case Kind::I64: return &std::get<2>(options_);
    case Kind::F64: return &std::get<3>(options_);
    case Kind::Bool: return &std::get<4>(options_);
    default: return nullptr;
  }
}

// Text and JSON count as indexed when indexing options are present, and facets unconditionally.
bool FieldType::is_indexed() const noexcept {
  switch (kind()) {
    case Kind::Str: return std::get<0>(options_).indexing.has_value();
    case Kind::JsonObject: return std::get<8>(options_).indexing.has_value();
    case Kind::Facet: return true;
    case Kind::Date: return std::get<5>(options_).indexed;
    case Kind::Bytes: return std::get<7>(options_).indexed;
    case Kind::IpAddr: return std::get<9>(options_).indexed;
    // Dereferenced without a null test, which holds because the cases above take the kinds that
    // numeric_options answers with null. A new non-numeric kind needs its own case here and in the
    // similar switches below.
    default: return numeric_options()->indexed;
  }
}

// For text, dates and numerics the norms flag alone is not enough: with indexing off the answer is
// false even if the flag is set.
bool FieldType::has_fieldnorms() const noexcept {
  switch (kind()) {
    case Kind::Str: {
      const auto& indexing = std::get<0>(options_).indexing;
      return indexing && indexing->fieldnorms;
    }
    case Kind::Facet:
    case Kind::JsonObject: return false;
    case Kind::Date: {
      const auto& o = std::get<5>(options_);
      return o.indexed && o.fieldnorms;
    }
    case Kind::Bytes: return std::get<7>(options_).fieldnorms;
    case Kind::IpAddr: return std::get<9>(options_).fieldnorms;
    default: {
      const auto* o = numeric_options();
      return o->indexed && o->fieldnorms;
    }
  }
}

// Facets are always fast. Text and JSON hold a richer setting, queried with is_enabled, where the
// others hold a plain flag.
bool FieldType::is_fast() const noexcept {
  switch (kind()) {
    case Kind::Str: return std::get<0>(options_).fast.is_enabled();
    case Kind::JsonObject: return std::get<8>(options_).fast.is_enabled();
    case Kind::Facet: return true;
    case Kind::Date: return std::get<5>(options_).fast;
    case Kind::Bytes: return std::get<7>(options_).fast;
    case Kind::IpAddr: return std::get<9>(options_).fast;
    default: return numeric_options()->fast;
  }
}

bool FieldType::is_stored() const noexcept {
  // Needs a member named stored in each alternative; an options type without one would fail to
  // compile here.
  return std::visit([](const auto& o) { return o.stored; }, options_);
}

// An empty result means the field is not indexed. Text and JSON carry their own record setting;
// other indexed kinds get Basic, which includes every facet field.
std::optional<IndexRecordOption> FieldType::index_record_option() const noexcept {
  switch (kind()) {
    case Kind::Str: {
      const auto& indexing = std::get<0>(options_).indexing;
      if (!indexing) return std::nullopt;
      return indexing->record;
    }
    case Kind::JsonObject: {
      const auto& indexing = std::get<8>(options_).indexing;
      if (!indexing) return std::nullopt;
      return indexing->record;
    }
    default:
      if (!is_indexed()) return std::nullopt;
      return IndexRecordOption::Basic;
  }
}

// Emptiness is tested first so that name[0] is a real character. "a-b" passes, "-a" does not.
bool is_valid_field_name(std::string_view name) noexcept { return !name.empty() && name[0] != '-'; }

namespace {
void check_name(const std::string& name) {
  SORBIX_ASSERT(is_valid_field_name(name), "assertion failed: is_valid_field_name(&field_name)");
}
}  // namespace

// The name is checked before std::move, since afterwards it could be empty and fail the assertion.
// The other factories keep this order.
FieldEntry FieldEntry::new_text(std::string name, TextOptions o) {
  check_name(name);
  return FieldEntry(std::move(name), FieldType::str(std::move(o)));
}
FieldEntry FieldEntry::new_u64(std::string name, NumericOptions o) {
  check_name(name);
  return FieldEntry(std::move(name), FieldType::u64(o));
}
FieldEntry FieldEntry::new_i64(std::string name, NumericOptions o) {
  check_name(name);
  return FieldEntry(std::move(name), FieldType::i64(o));
}
FieldEntry FieldEntry::new_f64(std::string name, NumericOptions o) {
  check_name(name);
  return FieldEntry(std::move(name), FieldType::f64(o));
}
// Takes NumericOptions, which is what lets numeric_options serve booleans too.
FieldEntry FieldEntry::new_bool(std::string name, NumericOptions o) {
  check_name(name);
  return FieldEntry(std::move(name), FieldType::boolean(o));
}
FieldEntry FieldEntry::new_date(std::string name, DateOptions o) {
  check_name(name);
  return FieldEntry(std::move(name), FieldType::date(o));
}
FieldEntry FieldEntry::new_facet(std::string name, FacetOptions o) {
  check_name(name);
  return FieldEntry(std::move(name), FieldType::facet(o));
}
FieldEntry FieldEntry::new_bytes(std::string name, BytesOptions o) {
  check_name(name);
  return FieldEntry(std::move(name), FieldType::bytes(o));
}
FieldEntry FieldEntry::new_json(std::string name, JsonObjectOptions o) {
  check_name(name);
  return FieldEntry(std::move(name), FieldType::json_object(std::move(o)));
}
FieldEntry FieldEntry::new_ip_addr(std::string name, IpAddrOptions o) {
  check_name(name);
  return FieldEntry(std::move(name), FieldType::ip_addr(o));
}

}  // namespace sorbix::schema
