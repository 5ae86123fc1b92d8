/*
 * Turns the fast field values of documents into columnar records, guided by per-field settings
 * that `from_schema` prepares. `add_document` checks all values of a document, records them under
 * the current `num_docs_`, and then ends the document. Checking and recording walk values in
 * parallel ways: arrays recurse, and JSON objects extend a path whose text names the column. Each
 * walk has its own path, `check_path_` or `json_path_`, which is reset at every top-level JSON
 * object. The checks are const but change `check_path_`, so two of them must not run at once on
 * one writer.
 */
#include "fastfield/writer.h"

#include <fmt/format.h>

#include "sorbix/common/assert.h"
#include "sorbix/common/try.h"
#include "sorbix/schema/type.h"

namespace sorbix::fastfield {

using columnar::ColumnType;
using columnar::NumericalValue;
using schema::FieldType;
using schema::OwnedValue;
using Kind = FieldType::Kind;

namespace {

columnar::ColumnName bytes_of(std::string_view s) noexcept { return columnar::as_column_name(s); }

// The column type the schema fixes for a field; nothing for JSON fields,
// whose columns come with their values.
std::optional<ColumnType> column_type_of(Kind kind) noexcept {
  // A facet shares the string column type; its values are recorded in encoded form.
  switch (kind) {
    case Kind::Str: return ColumnType::Str;
    case Kind::U64: return ColumnType::U64;
    case Kind::I64: return ColumnType::I64;
    case Kind::F64: return ColumnType::F64;
    case Kind::Bool: return ColumnType::Bool;
    case Kind::Date: return ColumnType::DateTime;
    case Kind::Facet: return ColumnType::Str;
    case Kind::Bytes: return ColumnType::Bytes;
    case Kind::JsonObject: return std::nullopt;
    case Kind::IpAddr: return ColumnType::IpAddr;
  }
  return std::nullopt;
}

// Whether a leaf (not an array) is of the kind the field's type takes.
bool leaf_fits(Kind field, OwnedValue::Kind value) noexcept {
  using V = OwnedValue::Kind;
  switch (field) {
    case Kind::Str: return value == V::Str || value == V::PreTokStr;
    case Kind::U64: return value == V::U64;
    case Kind::I64: return value == V::I64;
    case Kind::F64: return value == V::F64;
    case Kind::Bool: return value == V::Bool;
    case Kind::Date: return value == V::Date;
    case Kind::Facet: return value == V::Facet;
    case Kind::Bytes: return value == V::Bytes;
    case Kind::JsonObject: return value == V::Object;
    case Kind::IpAddr: return value == V::IpAddr;
  }
  return false;
}

// Empty for a value that is not a number. Callers dereference the result directly, which holds
// because they call it only for the three numeric kinds.
std::optional<NumericalValue> numerical_of(const OwnedValue& value) noexcept {
  if (auto v = value.as_u64()) return NumericalValue::u64(*v);
  if (auto v = value.as_i64()) return NumericalValue::i64(*v);
  if (auto v = value.as_f64()) return NumericalValue::f64(*v);
  return std::nullopt;
}

}  // namespace

Result<FastFieldsWriter> FastFieldsWriter::from_schema(const schema::Schema& schema,
                                                       const tokenizer::TokenizerManager& tokenizers) {
  FastFieldsWriter w;
  // One slot for each schema field, fast or not, so that a field id indexes the vector directly.
  w.per_field_.resize(schema.num_fields());
  for (std::size_t i = 0; i < schema.num_fields(); ++i) {
    const schema::FieldEntry& entry = schema.fields()[i];
    const FieldType& type = entry.field_type();
    if (!type.is_fast()) continue;
    PerField& f = w.per_field_[i];
    f.kind = type.kind();
    f.value_type = type.value_type();
    // A set name marks the field as fast: slots of other fields keep it empty, and their values
    // are skipped without error.
    f.name = entry.name();
    std::optional<std::string_view> tokenizer_name;
    if (const auto* text = type.text_options()) tokenizer_name = text->fast.tokenizer_name();
    if (const auto* json = type.json_object_options()) {
      tokenizer_name = json->fast.tokenizer_name();
      f.expand_dots = json->expand_dots_enabled;
    }
    // With no tokenizer named, `f.tokenizer` stays empty and text is recorded whole. A name the
    // manager does not know fails here, before any document is taken.
    if (tokenizer_name) {
      f.tokenizer = tokenizers.get(*tokenizer_name);
      if (!f.tokenizer) {
        return std::unexpected(
            SorbixError::invalid_argument(fmt::format("Tokenizer {} not found", debug_quote(*tokenizer_name))));
      }
    }
    if (const auto* date = type.date_options()) f.precision = date->precision;
    SORBIX_TRY(ColumnarWriter::check_column_name(bytes_of(*f.name)));
    // JSON fields have no fixed type and register nothing here; their columns arise from the
    // values found under each path.
    if (const auto column_type = column_type_of(f.kind)) {
      SORBIX_TRY(w.columnar_.record_column_type(bytes_of(*f.name), *column_type, f.kind == Kind::Facet));
    }
  }
  return w;
}

// ---- checks ----

Status FastFieldsWriter::check_value(schema::Field field, const OwnedValue& value) const {
  SORBIX_ASSERT(field.field_id() < per_field_.size(), "assertion failed: field belongs to the schema");
  const PerField& f = per_field_[field.field_id()];
  if (!f.name) return {};
  return check_leaf(f, value);
}

// Null passes for any field, and an array passes when all its elements do, at any nesting. So [1,
// null, [2]] fits a field that takes those numbers.
Status FastFieldsWriter::check_leaf(const PerField& f, const OwnedValue& value) const {
  if (value.is_null()) return {};
  if (const auto* array = value.as_array()) {
    for (const OwnedValue& element : *array) {
      if (Status s = check_leaf(f, element); !s) return s;
    }
    return {};
  }
  if (!leaf_fits(f.kind, value.kind())) {
    return std::unexpected(SorbixError::schema_error(
        fmt::format("Expected a {} for field {}", schema::type_name(f.value_type),
                    debug_quote(*f.name))));
  }
  if (f.kind == Kind::JsonObject) {
    // Restarts the path for each object, since an array may hold several and each begins at the
    // field's name.
    start_json_path(check_path_, f);
    return check_json_object(*value.as_object(), kJsonFastFieldDepth);
  }
  return {};
}

// The key is popped before the status is examined, so the path is balanced on failure too.
Status FastFieldsWriter::check_json_object(const OwnedValue::Object& object, int depth) const {
  for (const auto& [key, value] : object) {
    check_path_.push(key);
    Status s = check_json_value(value, depth);
    check_path_.pop();
    if (!s) return s;
  }
  return {};
}

Status FastFieldsWriter::check_json_value(const OwnedValue& value, int depth) const {
  // Values below the depth limit are ignored, not rejected. Arrays and objects both use up a
  // level: starting at 2, {"a":{"b":1}} reaches the number at depth 1, while in
  // {"a":{"b":{"c":1}}} the value of c arrives at 0 and is dropped.
  if (depth == 0) return {};
  using V = OwnedValue::Kind;
  const columnar::ColumnName name = bytes_of(check_path_.as_str());
  switch (value.kind()) {
    case V::Str:
    case V::Bool:
    case V::Date: return ColumnarWriter::check_column_name(name);
    case V::U64:
    case V::I64:
    // Depends on the columnar writer as well as on the number, so this check is a member call,
    // unlike the name check above.
    case V::F64: return columnar_.check_numerical(name, *numerical_of(value));
    case V::Array:
      for (const OwnedValue& element : *value.as_array()) {
        if (Status s = check_json_value(element, depth - 1); !s) return s;
      }
      return {};
    case V::Object: return check_json_object(*value.as_object(), depth - 1);
    default: return {};  // null and the kinds without a dynamic column
  }
}

Status FastFieldsWriter::check_document(const schema::Document& document) const {
  for (const schema::FieldValue& fv : document) {
    if (Status s = check_value(fv.field, fv.value); !s) return s;
  }
  return {};
}

// ---- recording ----

Status FastFieldsWriter::add_document(const schema::Document& document) {
  // A value that fails the check returns here before any value of the document is recorded.
  if (Status s = check_document(document); !s) return s;
  for (const schema::FieldValue& fv : document) {
    if (Status s = add_doc_value(num_docs_, fv.field, fv.value); !s) return s;
  }
  // Reached only when all values were recorded, since they must carry the row id of the document
  // being ended.
  end_document();
  return {};
}

Status FastFieldsWriter::add_doc_value(RowId doc, schema::Field field, const OwnedValue& value) {
  SORBIX_ASSERT(field.field_id() < per_field_.size(), "assertion failed: field belongs to the schema");
  PerField& f = per_field_[field.field_id()];
  if (!f.name) return {};
  // Containers are checked whole first, so one of them is recorded entirely
  // or not at all; a scalar is checked by the record call itself.
  if (value.as_array() != nullptr || value.as_object() != nullptr) {
    if (Status s = check_leaf(f, value); !s) return s;
  }
  // Goes to `record_leaf`, which recurses into itself for array elements, so a container is not
  // checked again at each level.
  return record_leaf(doc, f, value);
}

Status FastFieldsWriter::record_leaf(RowId doc, PerField& f, const OwnedValue& value) {
  // Nulls and arrays match no field kind but are handled below. For any other mismatch
  // `check_leaf` is called for its error message, so the wording stays in one place.
  if (!leaf_fits(f.kind, value.kind()) && !value.is_null() && value.as_array() == nullptr) {
    return check_leaf(f, value);  // the kind error
  }
  const columnar::ColumnName name = bytes_of(*f.name);
  using V = OwnedValue::Kind;
  switch (value.kind()) {
    case V::Null: return {};
    case V::Str: return record_text(doc, name, f.tokenizer, *value.as_str());
    case V::PreTokStr:
      // The tokens are already made, so each becomes its own value and the field's tokenizer is
      // not applied.
      for (const tokenizer::Token& token : value.as_pre_tok_str()->tokens) {
        if (Status s = columnar_.record_str(doc, name, token.text); !s) return s;
      }
      return {};
    case V::U64:
    case V::I64:
    case V::F64: return columnar_.record_numerical(doc, name, *numerical_of(value));
    case V::Date:
      // Truncation comes before conversion to nanoseconds, so the column holds only the precision
      // the field asks for.
      return columnar_.record_datetime(doc, name, value.as_date()->truncate(f.precision).into_timestamp_nanos());
    case V::Facet: return columnar_.record_str(doc, name, value.as_facet()->encoded_str());
    case V::Bytes: return columnar_.record_bytes(doc, name, *value.as_bytes());
    case V::IpAddr: return columnar_.record_ip_addr(doc, name, *value.as_ip_addr());
    case V::Bool: return columnar_.record_bool(doc, name, *value.as_bool());
    case V::Array:
      for (const OwnedValue& element : *value.as_array()) {
        if (Status s = record_leaf(doc, f, element); !s) return s;
      }
      return {};
    case V::Object:
      // Done per object, as in the check: a previous object must leave nothing in the path.
      start_json_path(json_path_, f);
      return record_json_object(doc, f, *value.as_object(), kJsonFastFieldDepth);
  }
  return {};
}

Status FastFieldsWriter::record_text(RowId doc, columnar::ColumnName name,
                                     std::optional<tokenizer::TextAnalyzer>& tokenizer, std::string_view text) {
  // Without a tokenizer the text is one value; with one, each token is a value, and text that
  // yields no tokens records nothing.
  if (!tokenizer) return columnar_.record_str(doc, name, text);
  std::unique_ptr<tokenizer::TokenStream> stream = tokenizer->token_stream(text);
  while (stream->advance()) {
    if (Status s = columnar_.record_str(doc, name, stream->token().text); !s) return s;
  }
  return {};
}

void FastFieldsWriter::start_json_path(schema::JsonPathWriter& path, const PerField& f) const {
  path.clear();
  // Expansion is off while the field's name is pushed, so the field's setting applies only to the
  // keys that follow.
  path.set_expand_dots(false);
  path.push(*f.name);
  path.set_expand_dots(f.expand_dots);
}

Status FastFieldsWriter::record_json_object(RowId doc, PerField& f, const OwnedValue::Object& object, int depth) {
  for (const auto& [key, value] : object) {
    json_path_.push(key);
    Status s = record_json_value(doc, f, value, depth);
    json_path_.pop();
    if (!s) return s;
  }
  return {};
}

// Must treat kinds and depth as `check_json_value` does, or a value could be recorded that was
// never checked.
Status FastFieldsWriter::record_json_value(RowId doc, PerField& f, const OwnedValue& value, int depth) {
  if (depth == 0) return {};
  // Views the text of `json_path_`, so it is used before the path changes again.
  const columnar::ColumnName name = bytes_of(json_path_.as_str());
  using V = OwnedValue::Kind;
  switch (value.kind()) {
    case V::Str: return record_text(doc, name, f.tokenizer, *value.as_str());
    case V::U64:
    case V::I64:
    case V::F64: return columnar_.record_numerical(doc, name, *numerical_of(value));
    case V::Bool: return columnar_.record_bool(doc, name, *value.as_bool());
    // A date inside JSON is recorded without the truncation that date fields get.
    case V::Date: return columnar_.record_datetime(doc, name, value.as_date()->into_timestamp_nanos());
    case V::Array:
      for (const OwnedValue& element : *value.as_array()) {
        // Array elements push no key and so share a column: {"a":[1,2]} records both numbers under
        // the path of a.
        if (Status s = record_json_value(doc, f, element, depth - 1); !s) return s;
      }
      return {};
    case V::Object: return record_json_object(doc, f, *value.as_object(), depth - 1);
    // Null and the kinds without a dynamic column leave no record, and the document is still
    // accepted.
    default: return {};
  }
}

}  // namespace sorbix::fastfield
