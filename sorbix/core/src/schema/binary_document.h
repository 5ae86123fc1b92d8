#pragma once
// The stored form of a document, as the document store keeps it.
//
//   VInt N (stored values that follow), then N entries: field u32 LE, value.
//   A value is a type code byte and a body:
//     0 String   VInt length, UTF-8          7 extended: sub-code 0 PreTokStr,
//     1 U64      8 bytes LE                     VInt length, JSON text
//     2 I64      8 bytes LE                  8 JSONObject (read only): one JSON
//     3 Facet    VInt length, encoded path      object, no length prefix
//     4 Bytes    VInt length, bytes          9 Bool     1 byte, 0 or 1
//     5 DateTime i64 LE microseconds        10 IpAddr   16 bytes, the address
//     6 F64      order-preserving u64 LE       as u128 little-endian
//                                           11 Null     nothing
//                                           12 Array    VInt n, n values
//                                           13 Object   VInt 2m, m (key as a
//                                              code-0 value, value) pairs in
//                                              ascending key order
//
// Only values of stored fields are written; a top-level pre-tokenized value is
// stored as its text only. Arrays and objects nest at most kMaxValueDepth
// levels: deeper values are refused by the writer and by the reader, so
// crafted bytes cannot exhaust the stack.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sorbix/common/binary.h"
#include "sorbix/common/error.h"
#include "sorbix/common/io_error.h"
#include "sorbix/schema/document.h"
#include "sorbix/schema/schema.h"
#include "sorbix/schema/value.h"

namespace sorbix::schema {

inline constexpr std::size_t kMaxValueDepth = 128;

namespace value_code {
inline constexpr std::uint8_t kString = 0;
inline constexpr std::uint8_t kU64 = 1;
inline constexpr std::uint8_t kI64 = 2;
inline constexpr std::uint8_t kFacet = 3;
inline constexpr std::uint8_t kBytes = 4;
inline constexpr std::uint8_t kDate = 5;
inline constexpr std::uint8_t kF64 = 6;
inline constexpr std::uint8_t kExtended = 7;
inline constexpr std::uint8_t kJsonObject = 8;
inline constexpr std::uint8_t kBool = 9;
inline constexpr std::uint8_t kIpAddr = 10;
inline constexpr std::uint8_t kNull = 11;
inline constexpr std::uint8_t kArray = 12;
inline constexpr std::uint8_t kObject = 13;
inline constexpr std::uint8_t kExtPreTokStr = 0;
}  // namespace value_code

// Appends values in the stored form.
struct BinaryValueSerializer {
  // Appends the type code and body, recursing into arrays and objects.
  // Fails (kind Other) when the nesting exceeds kMaxValueDepth or a nested
  // pre-tokenized value cannot be written; what was appended before stays.
  static io::Status serialize_value(std::vector<std::uint8_t>& out, const ReferenceValue& value);
};

class BinaryDocumentSerializer {
 public:
  // Appends to out (the document store's block buffer); looks fields up in
  // schema. Both must outlive the serializer.
  BinaryDocumentSerializer(std::vector<std::uint8_t>& out, const Schema& schema) noexcept
      : out_(&out), schema_(&schema) {}

  // Appends the stored form of the document's stored values.
  io::Status serialize_doc(const Document& document);

 private:
  std::vector<std::uint8_t>* out_;
  const Schema* schema_;
};

// Reads values of the stored form from a byte cursor.
struct BinaryValueDeserializer {
  // One type code, and for code 7 its sub-code.
  static std::expected<ValueType, DeserializeError> read_type_code(ByteCursor& cursor);
  // The body of a value of the given type. depth counts the arrays and
  // objects around it.
  static std::expected<OwnedValue, DeserializeError> read_value(ByteCursor& cursor, ValueType type,
                                                                std::size_t depth = 0);
};

class BinaryDocumentDeserializer {
 public:
  // Reads the entry count from the start of the bytes of one document. The
  // bytes must outlive the deserializer.
  static std::expected<BinaryDocumentDeserializer, DeserializeError> open(ByteCursor bytes);

  // The announced number of entries.
  std::size_t num_entries() const noexcept { return num_entries_; }
  // Bytes not read yet.
  std::size_t remaining_bytes() const noexcept { return cursor_.size(); }

  // The next entry, or nothing once all entries were read. The field number
  // is returned as read, unchecked.
  std::expected<std::optional<FieldValue>, DeserializeError> next_field_value();

 private:
  BinaryDocumentDeserializer(ByteCursor cursor, std::size_t num_entries) noexcept
      : cursor_(cursor), num_entries_(num_entries) {}
  ByteCursor cursor_;
  std::size_t num_entries_;
  std::size_t read_ = 0;
};

// Whole-document helpers over the two classes above.
io::Status serialize_document(const Document& document, const Schema& schema, std::vector<std::uint8_t>& out);
std::expected<Document, DeserializeError> deserialize_document(std::span<const std::uint8_t> bytes);

}  // namespace sorbix::schema
