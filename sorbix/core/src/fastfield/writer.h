#pragma once
// FastFieldsWriter: the bridge between the schema's fast fields and the
// segment's ColumnarWriter. It decides which fields become columns and of
// which type, and records the values of each document under the field's
// name (JSON fields: one column per leaf path and value type).
//
// Validation comes first: check_document (or check_value per field value)
// finds every error a document can cause here without recording anything, so
// that the index writer can refuse a document before stamping it. Errors are
// SchemaError: a value of another kind than its field's type ("Expected a
// U64 for field \"n\""), a JSON key holding the byte 0, or a column name
// over 65,535 bytes. add_doc_value records one value and repeats the checks
// of what it records, so a document that skipped validation still cannot
// abort the writer (but may then be half recorded).
//
// Inside JSON objects, facet, bytes, IP address and pre-tokenized values
// have no dynamic column and are skipped; leaves nested deeper than 20
// containers are dropped.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "schema/json_path.h"
#include "sorbix/columnar/writer/columnar_writer.h"
#include "sorbix/common/datetime.h"
#include "sorbix/common/error.h"
#include "sorbix/schema/document.h"
#include "sorbix/schema/schema.h"
#include "sorbix/schema/type.h"
#include "sorbix/tokenizer/token_stream.h"
#include "sorbix/tokenizer/tokenizer_manager.h"

namespace sorbix::fastfield {

using columnar::ColumnarWriter;
using columnar::RowId;

// How deep the leaves of a JSON object are recorded.
inline constexpr int kJsonFastFieldDepth = 20;

class FastFieldsWriter {
 public:
  // InvalidArgument "Tokenizer \"name\" not found" for a fast-field tokenizer
  // the registry does not know; SchemaError for a fast field whose name no
  // column can hold (a 0 byte, over 65,535 bytes).
  static Result<FastFieldsWriter> from_schema(const schema::Schema& schema,
                                              const tokenizer::TokenizerManager& tokenizers);

  // Every error add_doc_value could return for this value, nothing recorded.
  Status check_value(schema::Field field, const schema::OwnedValue& value) const;
  // check_value over every (field, value) of the document.
  Status check_document(const schema::Document& document) const;

  // Records one value of a document: doc is its row in the segment.
  Status add_doc_value(RowId doc, schema::Field field, const schema::OwnedValue& value);
  // Checks the whole document, then records all its values and counts it.
  Status add_document(const schema::Document& document);
  // Counts one more document (after its values were given to add_doc_value).
  void end_document() noexcept { ++num_docs_; }
  RowId num_docs() const noexcept { return num_docs_; }

  // The segment's fast-field file: every column over num_docs() rows,
  // renumbered through old_to_new (index sorting) when given.
  io::Status serialize(std::optional<std::span<const RowId>> old_to_new, io::Write& out) {
    return columnar_.serialize(num_docs_, old_to_new, out);
  }

  ColumnarWriter& columnar_writer() noexcept { return columnar_; }
  const ColumnarWriter& columnar_writer() const noexcept { return columnar_; }
  std::size_t mem_usage() const noexcept { return columnar_.mem_usage(); }

  // The column name of a fast field, nothing for other fields.
  const std::optional<std::string>& column_name(schema::Field field) const { return per_field_.at(field.field_id()).name; }

 private:
  struct PerField {
    std::optional<std::string> name;  // fast fields only
    schema::FieldType::Kind kind = schema::FieldType::Kind::Str;
    schema::Type value_type = schema::Type::Str;  // names the kind in errors
    std::optional<tokenizer::TextAnalyzer> tokenizer;
    DateTimePrecision precision = DateTimePrecision::Seconds;
    bool expand_dots = false;
  };

  FastFieldsWriter() = default;

  Status check_leaf(const PerField& f, const schema::OwnedValue& value) const;
  Status check_json_object(const schema::OwnedValue::Object& object, int depth) const;
  Status check_json_value(const schema::OwnedValue& value, int depth) const;

  Status record_leaf(RowId doc, PerField& f, const schema::OwnedValue& value);
  Status record_text(RowId doc, columnar::ColumnName name, std::optional<tokenizer::TextAnalyzer>& tokenizer,
                     std::string_view text);
  Status record_json_object(RowId doc, PerField& f, const schema::OwnedValue::Object& object, int depth);
  Status record_json_value(RowId doc, PerField& f, const schema::OwnedValue& value, int depth);
  void start_json_path(schema::JsonPathWriter& path, const PerField& f) const;

  ColumnarWriter columnar_;
  std::vector<PerField> per_field_;
  schema::JsonPathWriter json_path_;
  // The path buffer of the checks, which leave the writer unchanged.
  mutable schema::JsonPathWriter check_path_;
  RowId num_docs_ = 0;
};

}  // namespace sorbix::fastfield
