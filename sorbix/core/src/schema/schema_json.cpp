/*
 * Converts a Schema to and from its JSON form, an array of objects with the keys "name", "type"
 * and "options". Writing walks the fields and picks the option set that belongs to the field's
 * kind. Reading goes the other way: schema_from_json hands array items to field_entry_from_json,
 * which works out the kind first, reads the options with the reader for that kind, and passes the
 * finished entry to a SchemaBuilder. Callers holding a json::Value instead of a json::Node take
 * the same path after a round trip through text, so the strict checks are the same for both.
 */
#include "sorbix/schema/schema_json.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "schema/field_options_json.h"
#include "schema/strict_record.h"
#include "sorbix/common/try.h"
#include "sorbix/json/writer.h"

namespace sorbix::schema {

namespace {

// The order is part of the contract: field_entry_from_json casts the index of the matched tag
// straight to FieldType::Kind. "date" stands at index 5, so the Date enumerator must have the
// value 5. Moving a tag without its enumerator would read fields as another type.
constexpr std::array<std::string_view, 10> kTypeTags = {"text", "u64",   "i64",   "f64",         "bool",
                                                        "date", "facet", "bytes", "json_object", "ip_addr"};

// Decodes the options into a default-built Options and passes them to the given FieldType factory.
// A decode error returns before the factory runs, so no type is made from half-read options.
template <class Options, class Make>
std::expected<FieldType, json::Error> make_type(json::Node value, Make make) {
  Options options;
  SORBIX_TRY(decode(value, options));
  return make(std::move(options));
}

std::expected<FieldType, json::Error> read_field_type(FieldType::Kind kind, json::Node options) {
  using K = FieldType::Kind;
  // The four numeric kinds, bool among them, share NumericOptions, so the factory alone tells them
  // apart here.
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
  return std::unexpected(json::Error::data("unknown field type").at(options.end_position()));
}

// The owned-value forms read through the tree reader: the value is written
// out and parsed again. Positions in that text name no place in any file, so
// the errors lose them.
template <class T>
std::expected<T, json::Error> read_owned(const json::Value& value, std::expected<T, json::Error> (*read)(json::Node)) {
  const std::string text = json::to_string(value);
  // The value already exists in memory, so the reparse runs with json::kMaxDepthLimit instead of
  // the default depth setting.
  json::ParseOptions options;
  options.max_depth = json::kMaxDepthLimit;
  json::Document document;
  SORBIX_ASSIGN_OR_RETURN(auto&& root, document.parse(text, options));
  // The reader runs while text and document are still alive. T must therefore not keep a
  // json::Node from the tree, since both locals end with this function.
  auto result = read(root);
  if (!result) return std::unexpected(json::Error(result.error().category(), result.error().message()));
  return result;
}

json::Value options_to_json(const FieldType& type) {
  using K = FieldType::Kind;
  // The accessors are dereferenced without a test, so a case must name the accessor that serves
  // its kind.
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

// These keys must match what field_entry_from_json accepts. Both of its passes refuse unknown
// keys, so a key added here has to be made known to both passes.
json::Value to_json(const FieldEntry& entry) {
  json::Value v = json::Value::object();
  v.insert("name", entry.name());
  v.insert("type", std::string(entry.field_type().type_tag()));
  v.insert("options", options_to_json(entry.field_type()));
  return v;
}

// Fields are written in the order of schema.fields(), and schema_from_json adds them back in array
// order.
json::Value to_json(const Schema& schema) {
  json::Value v = json::Value::array();
  for (const auto& entry : schema.fields()) v.push_back(to_json(entry));
  return v;
}

std::expected<FieldEntry, json::Error> field_entry_from_json(json::Node value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct FieldEntry"));

  // Two readings of the one object. The name comes first, from anywhere in
  // it, together with the refusal of keys no reader knows ...
  std::string name;
  SORBIX_TRY(strict_record("FieldEntry").required("name", name).set_aside("type").set_aside("options").read(value));

  // ... then the type, which must be known before the options can be read:
  // options met before the type wait for it.
  std::optional<FieldType::Kind> kind;
  // With "type" first, its handler sets kind and the "options" handler reads the options. With
  // "options" first, the node is parked here, and the "type" handler reads it once kind is known.
  // For {"options": {...}, "type": "u64"} the parked node is thus read as NumericOptions.
  std::optional<json::Node> pending_options;
  std::optional<FieldType> field_type;
  SORBIX_TRY(strict_record("FieldEntry")
                 .set_aside("name")
                 .required("type",
                           [&](json::Node v) -> json::Status {
                             SORBIX_ASSIGN_OR_RETURN(auto&& index, json::decode_unit_variant(v, kTypeTags));
                             kind = static_cast<FieldType::Kind>(index);
                             if (!pending_options) return {};
                             SORBIX_ASSIGN_OR_RETURN(auto&& type, read_field_type(*kind, *pending_options));
                             field_type = std::move(type);
                             return {};
                           })
                 .required("options",
                           [&](json::Node v) -> json::Status {
                             if (!kind) {
                               pending_options = v;
                               return {};
                             }
                             SORBIX_ASSIGN_OR_RETURN(auto&& type, read_field_type(*kind, v));
                             field_type = std::move(type);
                             return {};
                           })
                 .read(value));
  // Both keys are required, so after a successful read both handlers have run, and the later of
  // the two has filled field_type. That is what permits the dereference.
  return FieldEntry(std::move(name), std::move(*field_type));
}

// Stops at the first entry that fails and returns its error, without a partial schema. An empty
// array reaches build() with no field added.
std::expected<Schema, json::Error> schema_from_json(json::Node value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "struct Schema"));
  SchemaBuilder builder;
  for (json::Node item : value.items()) {
    SORBIX_ASSIGN_OR_RETURN(auto&& entry, field_entry_from_json(item));
    // The builder stops the program on a repeated name; from a file that is
    // damage to report, not a bug.
    if (builder.contains(entry.name())) {
      return std::unexpected(
          json::Error::data(fmt::format("Field already exists in schema {}", entry.name())).at(item.end_position()));
    }
    builder.add_field(std::move(entry));
  }
  return std::move(builder).build();
}

// The name is overloaded, and the parameter type of read_owned selects the json::Node form, so
// this does not call itself.
std::expected<FieldEntry, json::Error> field_entry_from_json(const json::Value& value) {
  return read_owned<FieldEntry>(value, field_entry_from_json);
}

std::expected<Schema, json::Error> schema_from_json(const json::Value& value) {
  return read_owned<Schema>(value, schema_from_json);
}

// The target is assigned after the whole schema has been read, so a failure leaves out as it was.
json::Status decode(const json::Value& value, Schema& out) {
  SORBIX_ASSIGN_OR_RETURN(auto&& schema, schema_from_json(value));
  out = std::move(schema);
  return {};
}

}  // namespace sorbix::schema
