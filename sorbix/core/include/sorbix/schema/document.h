#pragma once
// The engine's document: (field, value) pairs in the order they were added.
// A field may occur any number of times; nothing groups or sorts them.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sorbix/common/error.h"
#include "sorbix/schema/field.h"
#include "sorbix/schema/value.h"

namespace sorbix::schema {

class BinaryDocumentDeserializer;

struct FieldValue {
  Field field;
  OwnedValue value;

  friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

class Document {
 public:
  Document() = default;

  // Appends one entry at the end. REQUIRES: field belongs to the schema the
  // document will be indexed with.
  void add_field_value(Field field, OwnedValue value) {
    field_values_.push_back(FieldValue{field, std::move(value)});
  }
  void add_text(Field field, std::string text) { add_field_value(field, OwnedValue::str(std::move(text))); }
  void add_u64(Field field, std::uint64_t v) { add_field_value(field, OwnedValue::u64(v)); }
  void add_i64(Field field, std::int64_t v) { add_field_value(field, OwnedValue::i64(v)); }
  void add_f64(Field field, double v) { add_field_value(field, OwnedValue::f64(v)); }
  void add_bool(Field field, bool v) { add_field_value(field, OwnedValue::boolean(v)); }
  void add_date(Field field, DateTime v) { add_field_value(field, OwnedValue::date(v)); }
  void add_facet(Field field, Facet v) { add_field_value(field, OwnedValue::facet(std::move(v))); }
  void add_bytes(Field field, std::vector<std::uint8_t> v) { add_field_value(field, OwnedValue::bytes(std::move(v))); }
  void add_ip_addr(Field field, const Ipv6Addr& v) { add_field_value(field, OwnedValue::ip_addr(v)); }

  // The value of the first entry of the field, in insertion order; nullptr
  // when the field does not occur. A linear scan (documents are small).
  const OwnedValue* get_first(Field field) const noexcept {
    for (const auto& fv : field_values_) {
      if (fv.field == field) return &fv.value;
    }
    return nullptr;
  }

  const std::vector<FieldValue>& field_values() const noexcept { return field_values_; }
  std::vector<FieldValue>::const_iterator begin() const noexcept { return field_values_.begin(); }
  std::vector<FieldValue>::const_iterator end() const noexcept { return field_values_.end(); }
  std::size_t len() const noexcept { return field_values_.size(); }
  bool empty() const noexcept { return field_values_.empty(); }
  void reserve(std::size_t n) { field_values_.reserve(n); }

  // What the document holds in heap blocks: its entry list and what its
  // values own. A document waiting to be indexed costs this much memory, far
  // more than the length of its texts.
  std::size_t heap_bytes() const noexcept;

  // Reads the rest of a stored document (binary_document.h). On an error no
  // partial document is returned.
  static std::expected<Document, DeserializeError> deserialize(BinaryDocumentDeserializer& deserializer);

  friend bool operator==(const Document&, const Document&) = default;

 private:
  std::vector<FieldValue> field_values_;
};

}  // namespace sorbix::schema
