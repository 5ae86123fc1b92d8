/*
 * Turns documents into tagged bytes and back. Writing runs from serialize_document through
 * serialize_doc, which emits the entry count and field numbers, to serialize_value_at, which
 * recurses into containers and hands leaves to serialize_leaf. Reading mirrors this: open takes
 * the count, then next_field_value reads a field number, a type code and a body from one advancing
 * cursor. That order is fixed, because the type code alone tells read_value how to interpret the
 * bytes that follow. Writers append to the caller's vector, and readers stop at the first error.
 */
#include "schema/binary_document.h"

#include <cstring>
#include <string>

#include <fmt/core.h>

#include "legacy_json.h"
#include "sorbix/common/try.h"
#include "sorbix/tokenizer/pre_tokenized.h"

namespace sorbix::schema {

namespace {

// Used by both directions for the same limit: the writer reports it with kind Other, the reader
// with kind InvalidData.
constexpr std::string_view kTooDeep = "Nested arrays and objects exceed the depth limit";
constexpr std::string_view kOddObjectCount = "Object value has an odd element count";
constexpr std::string_view kDateOutOfRange = "Stored date is out of range";

void push_vint(std::uint64_t v, std::vector<std::uint8_t>& out) { VInt::serialize_into_vec(v, out); }

// The length goes first because the body has no terminator. An empty span writes the length 0 and
// nothing else.
void push_length_prefixed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  push_vint(bytes.size(), out);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The length counts bytes, not characters: "é" in UTF-8 is written with length 2.
void push_length_prefixed(std::string_view text, std::vector<std::uint8_t>& out) {
  push_length_prefixed({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out);
}

// The width is fixed whatever the value, so no length is needed: 1 becomes the byte 1 followed by
// seven zero bytes.
void push_u64(std::uint64_t v, std::vector<std::uint8_t>& out) {
  std::uint8_t b[8];
  store_u64_le(b, v);
  out.insert(out.end(), b, b + 8);
}

// Writes the type code, then the body. The std::get indices are tied to the order of the variant's
// alternatives, so reordering those means renumbering here. Null is complete with its code byte.
io::Status serialize_leaf(std::vector<std::uint8_t>& out, const ReferenceValueLeaf& leaf) {
  using Kind = ReferenceValueLeaf::Kind;
  const auto& v = leaf.variant();
  switch (leaf.kind()) {
    case Kind::Null:
      out.push_back(value_code::kNull);
      break;
    case Kind::Str:
      out.push_back(value_code::kString);
      push_length_prefixed(std::get<1>(v), out);
      break;
    case Kind::U64:
      out.push_back(value_code::kU64);
      push_u64(std::get<2>(v), out);
      break;
    case Kind::I64:
      out.push_back(value_code::kI64);
      // The cast keeps the two's complement bits, so -1 is written as eight 0xFF bytes and
      // read_i64 casts them back.
      push_u64(static_cast<std::uint64_t>(std::get<3>(v)), out);
      break;
    case Kind::F64:
      out.push_back(value_code::kF64);
      // The stored bits are those of f64_to_u64, not the raw double, so the reader has to apply
      // u64_to_f64.
      push_u64(f64_to_u64(std::get<4>(v)), out);
      break;
    case Kind::Date:
      // 1,999 ns is stored as 1 and -1,999 ns as -1, so a date read back can differ from the one
      // written by less than a microsecond.
      out.push_back(value_code::kDate);
      // Stored at whole microseconds, rounded toward zero.
      push_u64(static_cast<std::uint64_t>(std::get<5>(v).into_timestamp_nanos() / 1000), out);
      break;
    case Kind::Facet:
      out.push_back(value_code::kFacet);
      // The encoded form is written as it stands, which lets the reader rebuild the facet with
      // from_encoded and no path parsing.
      push_length_prefixed(std::get<6>(v)->encoded_str(), out);
      break;
    case Kind::Bytes:
      out.push_back(value_code::kBytes);
      push_length_prefixed(std::get<7>(v), out);
      break;
    case Kind::IpAddr: {
      out.push_back(value_code::kIpAddr);
      const Ipv6Addr& addr = std::get<8>(v);
      // Reverses the bytes: with addr[15] equal to 1 and the rest 0, the output is 1 followed by
      // fifteen zeros.
      for (std::size_t i = 0; i < 16; ++i) out.push_back(addr[15 - i]);
      break;
    }
    case Kind::Bool:
      out.push_back(value_code::kBool);
      out.push_back(std::get<9>(v) ? 1 : 0);
      break;
    case Kind::PreTokStr: {
      // This kind takes two code bytes. read_type_code consumes both before the body is read.
      out.push_back(value_code::kExtended);
      out.push_back(value_code::kExtPreTokStr);
      // Writing the JSON of plain texts and numbers cannot fail.
      push_length_prefixed(tokenizer::pre_tokenized_to_json(*std::get<10>(v)), out);
      break;
    }
  }
  return {};
}

// depth is the number of containers around value. With a limit of 128, containers at depths 0 to
// 127 are written and one at depth 128 is refused, while a leaf at depth 128 still passes because
// leaves are not checked.
io::Status serialize_value_at(std::vector<std::uint8_t>& out, const ReferenceValue& value, std::size_t depth) {
  switch (value.shape()) {
    case ReferenceValue::Shape::Leaf:
      return serialize_leaf(out, *value.as_leaf());
    case ReferenceValue::Shape::Array: {
      if (depth >= kMaxValueDepth) return io::make_error(io::ErrorKind::Other, std::string(kTooDeep));
      const auto elements = value.as_array();
      out.push_back(value_code::kArray);
      // Elements follow one another with no end marker, so the reader relies on this count to know
      // where the array stops.
      push_vint(elements.size(), out);
      for (const auto& element : elements) {
        // On failure the buffer already holds a count larger than the number of elements behind
        // it, so the appended bytes are not a readable value.
        if (auto s = serialize_value_at(out, element.as_value(), depth + 1); !s) return s;
      }
      return {};
    }
    case ReferenceValue::Shape::Object: {
      if (depth >= kMaxValueDepth) return io::make_error(io::ErrorKind::Other, std::string(kTooDeep));
      const auto entries = value.as_object();
      out.push_back(value_code::kObject);
      // Keys and values are counted separately, so three entries write 6. Widening before doubling
      // keeps the product from wrapping where size_t has 32 bits.
      push_vint(2 * static_cast<std::uint64_t>(entries.size()), out);
      for (const auto& [key, entry_value] : entries) {
        // Keys carry a type code just as values do, and read_object_entries insists on finding it.
        out.push_back(value_code::kString);
        push_length_prefixed(key, out);
        if (auto s = serialize_value_at(out, entry_value.as_value(), depth + 1); !s) return s;
      }
      return {};
    }
  }
  return {};
}

// The returned std::unexpected converts to std::expected with any value type, so readers with
// different results can share this helper.
std::unexpected<DeserializeError> corrupted(io::IoError error) {
  return std::unexpected(DeserializeError::corrupted_value(std::move(error)));
}

// Turns an I/O failure into a DeserializeError, so that SORBIX_ASSIGN_OR_RETURN can pass it on
// from functions returning that error type.
template <class T>
std::expected<T, DeserializeError> lift(io::Result<T> r) {
  if (!r) return corrupted(std::move(r).error());
  return std::move(*r);
}

std::expected<std::int64_t, DeserializeError> read_i64(ByteCursor& cursor) {
  auto v = read_u64_le(cursor);
  if (!v) return corrupted(std::move(v).error());
  return static_cast<std::int64_t>(*v);
}

// Expects the cursor just past the array's type code. The depth limit was already tested by
// read_value; here depth only grows by one for the elements.
std::expected<OwnedValue, DeserializeError> read_array(ByteCursor& cursor, std::size_t depth) {
  SORBIX_ASSIGN_OR_RETURN(auto&& n, lift(VInt::deserialize_u64(cursor)));
  OwnedValue::Array elements;
  // Every element takes at least one byte: never reserve more than is left.
  elements.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, cursor.size())));
  // Runs to the announced n, not to the reserved size. If n is 1,000,000 with 10 bytes left, room
  // for 10 elements is reserved and the first failing read ends the loop.
  for (std::uint64_t i = 0; i < n; ++i) {
    SORBIX_ASSIGN_OR_RETURN(auto&& type, BinaryValueDeserializer::read_type_code(cursor));
    SORBIX_ASSIGN_OR_RETURN(auto&& element, BinaryValueDeserializer::read_value(cursor, type, depth + 1));
    elements.push_back(std::move(element));
  }
  return OwnedValue::array(std::move(elements));
}

}  // namespace

// Expects the cursor just past the object's type code and does not test depth against the limit
// itself, so callers must do that first. A count of 0 gives an empty object.
std::expected<OwnedValue, DeserializeError> read_object_entries(ByteCursor& cursor, std::size_t depth) {
  SORBIX_ASSIGN_OR_RETURN(auto&& count, lift(VInt::deserialize_u64(cursor)));
  // The writer counts keys and values; an odd count leaves a key without a
  // value.
  if (count % 2 != 0) return corrupted(io::IoError(io::ErrorKind::InvalidData, std::string(kOddObjectCount)));
  OwnedValue::Object entries;
  // Each round consumes one key and one value: a count of 4 gives two rounds, with i at 0 and 2.
  for (std::uint64_t i = 0; i < count; i += 2) {
    SORBIX_ASSIGN_OR_RETURN(auto&& key_type, BinaryValueDeserializer::read_type_code(cursor));
    // Tested before the key's body is read, since the bytes of another type would be misread as a
    // string length and text.
    if (key_type != ValueType::String) {
      return std::unexpected(DeserializeError::type_mismatch(ValueType::String, key_type));
    }
    SORBIX_ASSIGN_OR_RETURN(auto&& key, lift(BinarySerializable<std::string>::deserialize(cursor)));
    SORBIX_ASSIGN_OR_RETURN(auto&& value_type, BinaryValueDeserializer::read_type_code(cursor));
    SORBIX_ASSIGN_OR_RETURN(auto&& value, BinaryValueDeserializer::read_value(cursor, value_type, depth + 1));
    OwnedValue::object_insert(entries, std::move(key), std::move(value));
  }
  return OwnedValue::object(std::move(entries));
}

// The outermost value starts at depth 0, as it does in read_value, so both sides count nesting
// alike.
io::Status BinaryValueSerializer::serialize_value(std::vector<std::uint8_t>& out, const ReferenceValue& value) {
  return serialize_value_at(out, value, 0);
}

// Two passes are needed because the count precedes the entries. Both must apply the same is_stored
// test, or the count would not match what follows: five values of which two belong to stored
// fields give a count of 2. Repeated values of one field each get their own entry.
io::Status BinaryDocumentSerializer::serialize_doc(const Document& document) {
  std::size_t stored = 0;
  for (const auto& fv : document) {
    if (schema_->get_field_entry(fv.field).is_stored()) ++stored;
  }
  push_vint(stored, *out_);
  for (const auto& fv : document) {
    if (!schema_->get_field_entry(fv.field).is_stored()) continue;
    std::uint8_t field[4];
    // The field number takes four bytes whatever its size. No entry length is written, so finding
    // the next entry means decoding this value.
    store_u32_le(field, fv.field.field_id());
    out_->insert(out_->end(), field, field + 4);
    // Only the text of a top-level pre-tokenized value is stored.
    if (const auto* pre = fv.value.as_pre_tok_str()) {
      // The value comes back as a plain string without its tokens. Nested ones go through
      // serialize_leaf instead and keep them as JSON.
      out_->push_back(value_code::kString);
      push_length_prefixed(pre->text, *out_);
      continue;
    }
    // A failure leaves the count and the earlier entries in the buffer.
    if (auto s = serialize_value_at(*out_, fv.value.as_value(), 0); !s) return s;
  }
  return {};
}

// Consumes one byte, or two for extended types, and leaves the cursor on the first byte of the
// body. The codes are part of the stored data, so renumbering them would change how existing bytes
// are read.
std::expected<ValueType, DeserializeError> BinaryValueDeserializer::read_type_code(ByteCursor& cursor) {
  SORBIX_ASSIGN_OR_RETURN(auto&& code, lift(read_u8(cursor)));
  switch (code) {
    case value_code::kString: return ValueType::String;
    case value_code::kU64: return ValueType::U64;
    case value_code::kI64: return ValueType::I64;
    case value_code::kFacet: return ValueType::Facet;
    case value_code::kBytes: return ValueType::Bytes;
    case value_code::kDate: return ValueType::DateTime;
    case value_code::kF64: return ValueType::F64;
    // An unknown sub-code has to be an error: without knowing the type, the reader cannot tell
    // where the body ends.
    case value_code::kExtended: {
      SORBIX_ASSIGN_OR_RETURN(auto&& sub, lift(read_u8(cursor)));
      if (sub == value_code::kExtPreTokStr) return ValueType::PreTokStr;
      return corrupted(io::IoError(io::ErrorKind::InvalidData,
                                   fmt::format("No extended field type is associated with code {}", sub)));
    }
    // Accepted on reading only; the writer above emits objects under kObject.
    case value_code::kJsonObject: return ValueType::JSONObject;
    case value_code::kBool: return ValueType::Bool;
    case value_code::kIpAddr: return ValueType::IpAddr;
    case value_code::kNull: return ValueType::Null;
    case value_code::kArray: return ValueType::Array;
    case value_code::kObject: return ValueType::Object;
    default:
      return corrupted(
          io::IoError(io::ErrorKind::InvalidData, fmt::format("No field type is associated with code {}", code)));
  }
}

// A successful call leaves the cursor just past the body, where the next type code or field number
// begins. Null has no body and moves nothing. The type must come from read_type_code on the same
// cursor.
std::expected<OwnedValue, DeserializeError> BinaryValueDeserializer::read_value(ByteCursor& cursor, ValueType type,
                                                                                std::size_t depth) {
  switch (type) {
    case ValueType::Null:
      return OwnedValue::null();
    case ValueType::String: {
      SORBIX_ASSIGN_OR_RETURN(auto&& s, lift(BinarySerializable<std::string>::deserialize(cursor)));
      return OwnedValue::str(std::move(s));
    }
    case ValueType::U64: {
      SORBIX_ASSIGN_OR_RETURN(auto&& v, lift(read_u64_le(cursor)));
      return OwnedValue::u64(v);
    }
    case ValueType::I64: {
      SORBIX_ASSIGN_OR_RETURN(auto&& v, read_i64(cursor));
      return OwnedValue::i64(v);
    }
    case ValueType::F64: {
      SORBIX_ASSIGN_OR_RETURN(auto&& v, lift(read_u64_le(cursor)));
      return OwnedValue::f64(u64_to_f64(v));
    }
    case ValueType::DateTime: {
      SORBIX_ASSIGN_OR_RETURN(auto&& micros, read_i64(cursor));
      // The writer only stores microseconds of an i64 nanosecond count; a
      // larger value is damage and must not wrap into some other instant.
      const auto date = DateTime::from_timestamp_micros(micros);
      if (!date) return corrupted(io::IoError(io::ErrorKind::InvalidData, std::string(kDateOutOfRange)));
      return OwnedValue::date(*date);
    }
    case ValueType::Facet: {
      SORBIX_ASSIGN_OR_RETURN(auto&& s, lift(BinarySerializable<std::string>::deserialize(cursor)));
      return OwnedValue::facet(Facet::from_encoded(std::move(s)));
    }
    case ValueType::Bytes: {
      SORBIX_ASSIGN_OR_RETURN(auto&& b, lift(BinarySerializable<std::vector<std::uint8_t>>::deserialize(cursor)));
      return OwnedValue::bytes(std::move(b));
    }
    case ValueType::IpAddr: {
      SORBIX_ASSIGN_OR_RETURN(auto&& raw, lift(read_exact(cursor, 16)));
      Ipv6Addr addr;
      // The same index mirroring as in the writer, which undoes itself: the first stored byte
      // returns to addr[15].
      for (std::size_t i = 0; i < 16; ++i) addr[i] = (raw)[15 - i];
      return OwnedValue::ip_addr(addr);
    }
    case ValueType::Bool: {
      SORBIX_ASSIGN_OR_RETURN(auto&& b, lift(BinarySerializable<bool>::deserialize(cursor)));
      return OwnedValue::boolean(b);
    }
    case ValueType::PreTokStr: {
      SORBIX_ASSIGN_OR_RETURN(auto&& s, lift(BinarySerializable<std::string>::deserialize(cursor)));
      // The string can be read correctly and still not be valid JSON for this type, so parsing has
      // its own failure path.
      auto parsed = tokenizer::pre_tokenized_from_json(s);
      if (!parsed) {
        return corrupted(io::IoError(io::ErrorKind::Other, "Failed to parse string data as PreTokenizedString."));
      }
      return OwnedValue::pre_tok_str(std::move(*parsed));
    }
    case ValueType::Array:
      // Tested before the count is read and at the same bound as the writer, so nesting that the
      // writer accepts is also accepted here.
      if (depth >= kMaxValueDepth) return corrupted(io::IoError(io::ErrorKind::InvalidData, std::string(kTooDeep)));
      return read_array(cursor, depth);
    case ValueType::Object:
      if (depth >= kMaxValueDepth) return corrupted(io::IoError(io::ErrorKind::InvalidData, std::string(kTooDeep)));
      return read_object_entries(cursor, depth);
    case ValueType::JSONObject:
      // The older object form counts toward the same limit, and depth is handed on to its reader.
      if (depth >= kMaxValueDepth) return corrupted(io::IoError(io::ErrorKind::InvalidData, std::string(kTooDeep)));
      return read_legacy_json_object(cursor, depth);
  }
  return std::unexpected(DeserializeError::unsupported_type(type));
}

// The cursor is a by-value copy that reading the count advances, so the constructor receives it
// positioned on the first entry. The count is taken as announced, without comparing it to the
// bytes left.
std::expected<BinaryDocumentDeserializer, DeserializeError> BinaryDocumentDeserializer::open(ByteCursor bytes) {
  SORBIX_ASSIGN_OR_RETURN(auto&& n, lift(VInt::deserialize_u64(bytes)));
  return BinaryDocumentDeserializer(bytes, static_cast<std::size_t>(n));
}

// Has three outcomes: an error, an empty optional at the end, or an entry. After an error the
// cursor may stand inside an entry, so reading must not go on.
std::expected<std::optional<FieldValue>, DeserializeError> BinaryDocumentDeserializer::next_field_value() {
  // The end is decided by the count, not by the bytes left.
  if (read_ >= num_entries_) return std::optional<FieldValue>();
  SORBIX_ASSIGN_OR_RETURN(auto&& field, lift(read_u32_le(cursor_)));
  SORBIX_ASSIGN_OR_RETURN(auto&& type, BinaryValueDeserializer::read_type_code(cursor_));
  SORBIX_ASSIGN_OR_RETURN(auto&& value, BinaryValueDeserializer::read_value(cursor_, type, 0));
  // Counted only once the field number, type code and value were all read.
  ++read_;
  return std::optional<FieldValue>(FieldValue{Field(field), std::move(value)});
}

// Drains the deserializer into a new document; an error discards the entries gathered so far. With
// 1,000 entries announced and 50 bytes left, space is reserved for 10.
std::expected<Document, DeserializeError> Document::deserialize(BinaryDocumentDeserializer& deserializer) {
  Document doc;
  // An entry takes at least 5 bytes (field and type code): the announced
  // count cannot make the reservation exceed what the bytes can hold.
  doc.reserve(std::min(deserializer.num_entries(), deserializer.remaining_bytes() / 5));
  for (;;) {
    SORBIX_ASSIGN_OR_RETURN(auto&& next, deserializer.next_field_value());
    if (!next.has_value()) break;
    doc.field_values_.push_back(std::move(*next));
  }
  return doc;
}

// Uses capacity rather than size, since reserved but unfilled slots occupy memory too. The value
// objects lie inside that block, so the loop adds just what each one holds on the heap.
std::size_t Document::heap_bytes() const noexcept {
  std::size_t bytes = heap_block_bytes(field_values_.capacity() * sizeof(FieldValue));
  for (const FieldValue& fv : field_values_) bytes += fv.value.heap_bytes();
  return bytes;
}

// Appends to out without clearing it, so several documents can share one buffer.
io::Status serialize_document(const Document& document, const Schema& schema, std::vector<std::uint8_t>& out) {
  return BinaryDocumentSerializer(out, schema).serialize_doc(document);
}

std::expected<Document, DeserializeError> deserialize_document(std::span<const std::uint8_t> bytes) {
  SORBIX_ASSIGN_OR_RETURN(auto&& deserializer, BinaryDocumentDeserializer::open(bytes));
  return Document::deserialize(deserializer);
}

}  // namespace sorbix::schema
