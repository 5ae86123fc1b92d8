#include "sorbix/schema/schema_json.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "schema/field_options_json.h"
#include "sorbix/common/try.h"

namespace sorbix::schema {

namespace {

constexpr std::array<std::string_view, 10> kTypeTags = {"text", "u64",   "i64",   "f64",         "bool",
                                                        "date", "facet", "bytes", "json_object", "ip_addr"};

constexpr std::array<std::string_view, 3> kEntryKeys = {"name", "type", "options"};

template <class Options>
std::expected<Options, json::Error> read_options(const json::Value& value) {
  Options options;
  SORBIX_TRY(decode(value, options));
  return options;
}

template <class Options, class Make>
std::expected<FieldType, json::Error> make_type(const json::Value& value, Make make) {
  SORBIX_ASSIGN_OR_RETURN(auto&& options, read_options<Options>(value));
  return make(std::move(options));
}

std::expected<FieldType, json::Error> read_field_type(FieldType::Kind kind, const json::Value& options) {
  using K = FieldType::Kind;
  switch (kind) {
    case K::Str: return make_type<TextOptions>(options, FieldType::str);
    case K::U64: return make_type<NumericOptions>(options, FieldType::u64);
    case K::I64: return make_type<NumericOptions>(options, FieldType::i64);
    case K::F64: return make_type<NumericOptions>(options, FieldType::f64);
    case K::Bool: return make_type<NumericOptions>(options, FieldType::boolean);
    case K::Date: return make_type<DateOptions>(options, FieldType::date);
    case K::Facet: return make_type<FacetOptions>(options, FieldType::facet);
    case K::Bytes: return make_type<BytesOptions>(options, FieldType::bytes);
    case K::JsonObject: return make_type<JsonObjectOptions>(options, FieldType::json_object);
    case K::IpAddr: return make_type<IpAddrOptions>(options, FieldType::ip_addr);
  }
  return std::unexpected(json::Error::data("unknown field type"));
}

json::Value options_to_json(const FieldType& type) {
  using K = FieldType::Kind;
  switch (type.kind()) {
    case K::Str: return to_json(*type.text_options());
    case K::U64:
    case K::I64:
    case K::F64:
    case K::Bool: return to_json(*type.numeric_options());
    case K::Date: return to_json(*type.date_options());
    case K::Facet: return to_json(*type.facet_options());
    case K::Bytes: return to_json(*type.bytes_options());
    case K::JsonObject: return to_json(*type.json_object_options());
    case K::IpAddr: return to_json(*type.ip_addr_options());
  }
  return json::Value();
}

}  // namespace

json::Value to_json(const FieldEntry& entry) {
  json::Value v = json::Value::object();
  v.insert("name", entry.name());
  v.insert("type", std::string(entry.field_type().type_tag()));
  v.insert("options", options_to_json(entry.field_type()));
  return v;
}

json::Value to_json(const Schema& schema) {
  json::Value v = json::Value::array();
  for (const auto& entry : schema.fields()) v.push_back(to_json(entry));
  return v;
}

std::expected<FieldEntry, json::Error> field_entry_from_json(const json::Value& value) {
  const json::Object* members = value.as_object();
  if (members == nullptr) return std::unexpected(json::invalid_type(value, "struct FieldEntry"));

  std::optional<std::string> name;
  std::vector<const json::Member*> rest;
  for (const auto& member : *members) {
    if (member.key == "name") {
      if (name) return std::unexpected(json::duplicate_field("name"));
      std::string text;
      SORBIX_TRY(json::decode(member.value, text));
      name = std::move(text);
    } else if (member.key == "type" || member.key == "options") {
      rest.push_back(&member);
    } else {
      // Only the engine writes a schema, and it writes no other key: this
      // one is a damaged name, and the entry cannot be trusted.
      return std::unexpected(json::unknown_field(member.key, kEntryKeys));
    }
  }
  if (!name) return std::unexpected(json::missing_field("name"));

  // The type must be known before the options can be read; options met
  // before the type wait for it.
  std::optional<FieldType::Kind> kind;
  const json::Value* pending_options = nullptr;
  bool options_seen = false;
  std::optional<FieldType> field_type;
  for (const json::Member* member : rest) {
    if (member->key == "type") {
      if (kind) return std::unexpected(json::duplicate_field("type"));
      SORBIX_ASSIGN_OR_RETURN(auto&& index, json::decode_unit_variant(member->value, kTypeTags));
      kind = static_cast<FieldType::Kind>(index);
      if (pending_options != nullptr) {
        SORBIX_ASSIGN_OR_RETURN(auto&& type, read_field_type(*kind, *pending_options));
        field_type = std::move(type);
        pending_options = nullptr;
      }
    } else if (member->key == "options") {
      if (options_seen) return std::unexpected(json::duplicate_field("options"));
      options_seen = true;
      if (kind) {
        SORBIX_ASSIGN_OR_RETURN(auto&& type, read_field_type(*kind, member->value));
        field_type = std::move(type);
      } else {
        pending_options = &member->value;
      }
    }
  }
  if (!kind) return std::unexpected(json::missing_field("type"));
  if (!options_seen) return std::unexpected(json::missing_field("options"));
  return FieldEntry(std::move(*name), std::move(*field_type));
}

std::expected<Schema, json::Error> schema_from_json(const json::Value& value) {
  const json::Array* items = value.as_array();
  if (items == nullptr) return std::unexpected(json::invalid_type(value, "struct Schema"));
  SchemaBuilder builder;
  for (const auto& item : *items) {
    SORBIX_ASSIGN_OR_RETURN(auto&& entry, field_entry_from_json(item));
    // The builder stops the program on a repeated name; from a file that is
    // damage to report, not a bug.
    if (builder.contains(entry.name())) {
      return std::unexpected(json::Error::data(fmt::format("Field already exists in schema {}", entry.name())));
    }
    builder.add_field(std::move(entry));
  }
  return std::move(builder).build();
}

json::Status decode(const json::Value& value, Schema& out) {
  SORBIX_ASSIGN_OR_RETURN(auto&& schema, schema_from_json(value));
  out = std::move(schema);
  return {};
}

}  // namespace sorbix::schema
