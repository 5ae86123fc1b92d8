/*
 * Checks the byte format of stored documents and of the values inside them, in both directions.
 * Small helpers encode and decode one value, and hand-written byte tables pin the format, so a
 * change made to writer and reader alike still fails. Whole documents are a count followed by
 * entries of a four-byte field id and a coded value, with unstored fields left out. The later
 * tests give the reader truncated, altered and crafted bytes, which must end in the expected error
 * and not in a huge allocation or a stack overflow.
 */
#include "schema/binary_document.h"
#include "sorbix/common/try.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace sorbix::schema;
using sorbix::DateTime;
using sorbix::DeserializeError;
using sorbix::ValueType;
using Bytes = std::vector<std::uint8_t>;

// Uses EXPECT and not ASSERT because a fatal gtest assertion can only stand in a function that
// returns void.
Bytes encode(const OwnedValue& value) {
  Bytes out;
  EXPECT_TRUE(BinaryValueSerializer::serialize_value(out, value.as_value()));
  return out;
}

// Reads the type code first, since read_value needs it to know what follows. On return, left holds
// the number of unread bytes; if the type code itself cannot be read, the function returns early
// and left keeps its old value.
std::expected<OwnedValue, DeserializeError> decode(const Bytes& bytes, std::size_t* left = nullptr) {
  sorbix::ByteCursor cursor(bytes);
  SORBIX_ASSIGN_OR_RETURN(auto&& type, BinaryValueDeserializer::read_type_code(cursor));
  auto value = BinaryValueDeserializer::read_value(cursor, type);
  if (left) *left = cursor.size();
  return value;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

OwnedValue date_nanos(std::int64_t n) { return OwnedValue::date(DateTime::from_timestamp_nanos(n)); }

// Places tail in the last bytes and zeros before it, so ip({10, 0, 0, 1}) is ::10.0.0.1.
Ipv6Addr ip(std::initializer_list<std::uint8_t> tail) {
  Ipv6Addr a{};
  std::size_t i = 16 - tail.size();
  for (auto b : tail) a[i++] = b;
  return a;
}

// Each value starts with a type code. Lengths and counts are variable-length integers whose last
// byte has the high bit set, so 0x82 means 2 and 0x80 means 0.
TEST(BinaryValue, EveryCodeAsBytesAndBack) {
  struct Case {
    const char* label;
    OwnedValue value;
    Bytes bytes;
  };
  Ipv6Addr doc_ip = ip({1});
  doc_ip[0] = 0x20;
  doc_ip[1] = 0x01;
  doc_ip[2] = 0x0d;
  doc_ip[3] = 0xb8;
  // Fixed-width numbers are little-endian. The date of 2'000'000 ns is stored as 2000
  // microseconds, 0x07D0, hence D0 07. An address is written as one 128-bit number, last byte
  // first. An object counts keys and values separately, so two pairs give 0x84, and its keys come
  // out sorted: "b", "a" is written as "a", "b".
  const std::vector<Case> cases = {
      {"string", OwnedValue::str("ab"), {0x00, 0x82, 'a', 'b'}},
      {"empty string", OwnedValue::str(""), {0x00, 0x80}},
      {"u64", OwnedValue::u64(5), {0x01, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"i64", OwnedValue::i64(-2), cat({{0x02, 0xFE}, repeat(0xFF, 7)})},
      {"facet", OwnedValue::facet(Facet::from_encoded(std::string("a\0b", 3))), {0x03, 0x83, 'a', 0, 'b'}},
      {"bytes", OwnedValue::bytes({1, 2}), {0x04, 0x82, 1, 2}},
      {"date", date_nanos(2'000'000), {0x05, 0xD0, 0x07, 0, 0, 0, 0, 0, 0}},
      {"f64 1.0", OwnedValue::f64(1.0), {0x06, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {"f64 -1.0", OwnedValue::f64(-1.0), {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x40}},
      {"f64 0.0", OwnedValue::f64(0.0), {0x06, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"f64 -0.0", OwnedValue::f64(-0.0), cat({{0x06}, repeat(0xFF, 7), {0x7F}})},
      {"bool true", OwnedValue::boolean(true), {0x09, 0x01}},
      {"bool false", OwnedValue::boolean(false), {0x09, 0x00}},
      {"ip ::1", OwnedValue::ip_addr(ip({1})), cat({{0x0A, 0x01}, repeat(0, 15)})},
      {"ip 2001:db8::1", OwnedValue::ip_addr(doc_ip), cat({{0x0A, 0x01}, repeat(0, 11), {0xB8, 0x0D, 0x01, 0x20}})},
      {"null", OwnedValue::null(), {0x0B}},
      {"array", OwnedValue::array({OwnedValue::u64(1), OwnedValue::null()}),
       {0x0C, 0x82, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0x0B}},
      {"empty array", OwnedValue::array({}), {0x0C, 0x80}},
      {"object", OwnedValue::object({{"b", OwnedValue::null()}, {"a", OwnedValue::boolean(false)}}),
       {0x0D, 0x84, 0x00, 0x81, 'a', 0x09, 0x00, 0x00, 0x81, 'b', 0x0B}},
      {"nested", OwnedValue::array({OwnedValue::object({{"k", OwnedValue::array({})}})}),
       {0x0C, 0x81, 0x0D, 0x82, 0x00, 0x81, 'k', 0x0C, 0x80}},
  };
  for (const auto& c : cases) {
    // Floats are not stored as their raw bits. A positive value has its sign bit flipped, so 1.0
    // goes from 0x3FF0... to 0xBFF0...; a negative one has all bits inverted, so -1.0 goes from
    // 0xBFF0... to 0x400F.... This makes the stored integers sort like the numbers.
    EXPECT_EQ(encode(c.value), c.bytes) << c.label;
    // The start value of 99 makes sure that a count decode never wrote cannot pass for zero.
    std::size_t left = 99;
    const auto back = decode(c.bytes, &left);
    ASSERT_TRUE(back) << c.label << ": " << back.error().display();
    EXPECT_EQ(left, 0u) << c.label;
    if (c.value.kind() == OwnedValue::Kind::F64) {
      // Floats are compared by their bits because -0.0 == 0.0 holds, and a lost sign would go
      // unnoticed.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*back->as_f64()), std::bit_cast<std::uint64_t>(*c.value.as_f64()));
    } else {
      EXPECT_EQ(*back, c.value) << c.label;
    }
  }
}

TEST(BinaryValue, DatesKeepWholeMicrosecondsTowardZero) {
  EXPECT_EQ(encode(date_nanos(1)), cat({{0x05}, repeat(0, 8)}));
  // -1500 ns becomes -1 microsecond, which is eight bytes of 0xFF. Rounding down would give -2.
  // Read back, it is -1000 ns, so the rest below a microsecond is lost for good.
  EXPECT_EQ(encode(date_nanos(-1500)), cat({{0x05}, repeat(0xFF, 8)}));
  EXPECT_EQ(decode(encode(date_nanos(-1500)))->as_date()->into_timestamp_nanos(), -1000);
  EXPECT_EQ(decode(encode(date_nanos(123'456'789)))->as_date()->into_timestamp_nanos(), 123'456'000);
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // The largest timestamp ends in 807 ns and comes back ending in 000. Cutting toward zero keeps
  // it inside the range when it is multiplied by 1000 again.
  EXPECT_EQ(decode(encode(date_nanos(big)))->as_date()->into_timestamp_nanos(), big / 1000 * 1000);
}

TEST(BinaryValue, ObjectBodyWithRepeatedKeyKeepsTheLaterValue) {
  // The count 0x84 announces four elements, that is two pairs, both with the key "a". The first
  // holds false and the second true, and one entry with true remains.
  const Bytes bytes = {0x0D, 0x84, 0x00, 0x81, 'a', 0x09, 0x00, 0x00, 0x81, 'a', 0x09, 0x01};
  const auto v = decode(bytes);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->as_object()->size(), 1u);
  EXPECT_EQ(v->object_get("a")->as_bool(), true);
}

// Field ids follow the order of the add calls: 0 to 2 are the text fields, 3 and 4 the numbers.
// The tests write bare ids into documents and expected bytes, so new fields may only go at the
// end.
Schema test_schema() {
  TextOptions stored;
  stored.stored = true;
  SchemaBuilder b;
  b.add_text_field("stored_text", stored);
  b.add_text_field("unstored_text", TextOptions{});
  b.add_text_field("third", stored);
  b.add_u64_field("stored_u64", NumericOptions{.stored = true});
  b.add_u64_field("unstored_u64", NumericOptions{.indexed = true});
  return std::move(b).build();
}

TEST(BinaryDocument, DocumentBytes) {
  const Schema schema = test_schema();
  struct Case {
    const char* label;
    Document doc;
    Bytes bytes;
  };
  Document empty;
  Document unstored_only;
  unstored_only.add_text(Field(1), "x");
  Document text;
  text.add_text(Field(2), "ab");
  Document mixed;
  // Values go in as fields 3, 1, 0, 4, 3. Fields 1 and 4 are not stored, so three entries remain
  // and the count is 0x83. They keep the order 3, 0, 3 and are not grouped by field.
  mixed.add_u64(Field(3), 1);
  mixed.add_text(Field(1), "dropped");
  mixed.add_text(Field(0), "x");
  mixed.add_u64(Field(4), 9);
  mixed.add_u64(Field(3), 2);
  const std::vector<Case> cases = {
      {"empty", empty, {0x80}},
      {"unstored only", unstored_only, {0x80}},
      {"text", text, {0x81, 2, 0, 0, 0, 0x00, 0x82, 'a', 'b'}},
      {"mixed", mixed,
       {0x83, 3, 0, 0, 0, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x81, 'x', 3, 0, 0, 0, 0x01, 2, 0, 0, 0,
        0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Bytes out = {0xEE};  // appends after what the buffer holds
    ASSERT_TRUE(serialize_document(c.doc, schema, out)) << c.label;
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.bytes) << c.label;
  }
  // Index 3 is the mixed case, so this line and the one for cases[2] below depend on the order of
  // the table.
  const auto back = deserialize_document(cases[3].bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->len(), 3u);
  EXPECT_EQ(back->field_values()[0], (FieldValue{Field(3), OwnedValue::u64(1)}));
  EXPECT_EQ(back->field_values()[1], (FieldValue{Field(0), OwnedValue::str("x")}));
  EXPECT_EQ(back->field_values()[2], (FieldValue{Field(3), OwnedValue::u64(2)}));
  // Bytes after the last entry are not examined.
  Bytes trailing = cases[2].bytes;
  trailing.push_back(0xFF);
  EXPECT_TRUE(deserialize_document(trailing));
}

TEST(BinaryDocument, TopLevelPreTokenizedValueIsStoredAsText) {
  const Schema schema = test_schema();
  Document doc;
  // The value carries a token list beside its text, but only the text is written, under the plain
  // string code 0x00. A reader cannot tell that it was tokenized beforehand.
  doc.add_field_value(Field(0), OwnedValue::pre_tok_str({"hi", {sorbix::tokenizer::Token{0, 2, 0, "hi", 1}}}));
  Bytes out;
  ASSERT_TRUE(serialize_document(doc, schema, out));
  EXPECT_EQ(out, (Bytes{0x81, 0, 0, 0, 0, 0x00, 0x82, 'h', 'i'}));
}

// Only the stored fields 0, 2 and 3 are used, otherwise entries would be dropped and the round
// trip could not compare equal. Most values sit in a text field regardless of their kind, since
// each carries its own type code. The date is a whole number of microseconds for the same reason
// of equality.
Document every_kind_document() {
  Document doc;
  doc.add_text(Field(0), "héllo");
  doc.add_u64(Field(3), std::numeric_limits<std::uint64_t>::max());
  doc.add_field_value(Field(0), OwnedValue::i64(std::numeric_limits<std::int64_t>::min()));
  doc.add_field_value(Field(0), OwnedValue::f64(-0.5));
  doc.add_field_value(Field(0), date_nanos(-86'400'000'000'000));
  doc.add_field_value(Field(0), OwnedValue::facet(Facet::from_path({"a", "b"})));
  doc.add_field_value(Field(0), OwnedValue::bytes({0, 255, 7}));
  doc.add_field_value(Field(0), OwnedValue::boolean(true));
  doc.add_field_value(Field(0), OwnedValue::ip_addr(ip({10, 0, 0, 1})));
  doc.add_field_value(Field(2), OwnedValue::null());
  doc.add_field_value(
      Field(2), OwnedValue::array({OwnedValue::str("x"),
                                   OwnedValue::object({{"z", OwnedValue::u64(1)}, {"y", OwnedValue::array({})}})}));
  return doc;
}

TEST(BinaryDocument, RoundTripOfEveryKind) {
  const Schema schema = test_schema();
  const Document doc = every_kind_document();
  Bytes bytes;
  ASSERT_TRUE(serialize_document(doc, schema, bytes));
  const auto back = deserialize_document(bytes);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, doc);
}

TEST(BinaryDocument, EveryTruncationFailsCleanly) {
  const Schema schema = test_schema();
  Bytes bytes;
  ASSERT_TRUE(serialize_document(every_kind_document(), schema, bytes));
  // Every proper prefix is tried, including the empty one. The count at the front announces all
  // entries, so even a cut exactly between two entries is noticed.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    const auto result = deserialize_document(prefix);
    ASSERT_FALSE(result) << "prefix of " << n << " bytes";
    ASSERT_EQ(result.error().kind(), DeserializeError::Kind::CorruptedValue) << n;
    const auto kind = result.error().io_error()->kind();
    // Both kinds are accepted because the place of the cut decides: a cut inside a length or count
    // is reported differently from one inside plain bytes.
    EXPECT_TRUE(kind == sorbix::io::ErrorKind::UnexpectedEof || kind == sorbix::io::ErrorKind::InvalidData) << n;
  }
}

TEST(BinaryDocument, MutatedBytesNeverCrash) {
  const Schema schema = test_schema();
  Bytes bytes;
  ASSERT_TRUE(serialize_document(every_kind_document(), schema, bytes));
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    Bytes mutated = bytes;
    // Overwrites one to three random bytes. A byte may be hit twice or get its old value, and a
    // changed number can still decode, so the result itself is not checked.
    for (int k = 0; k < 1 + i % 3; ++k) mutated[rng() % mutated.size()] = static_cast<std::uint8_t>(rng());
    (void)deserialize_document(mutated);  // any outcome but a crash or an overlong read
  }
}

// The message is compared with the I/O error's text for CorruptedValue and with the display text
// for other kinds, as the loop below does.
struct ErrorCase {
  const char* label;
  Bytes bytes;  // a whole document
  DeserializeError::Kind kind;
  std::string message;  // the I/O error's text, or the error's display text
};

TEST(BinaryDocument, DamagedInputErrors) {
  // A count of one and the field id 0 in four bytes. The doc lambda appends the value to be
  // damaged, so each case shows only the bytes that matter.
  const Bytes field0 = {0x81, 0, 0, 0, 0};
  const auto doc = [&](Bytes value) { return cat({field0, value}); };
  const auto Corrupted = DeserializeError::Kind::CorruptedValue;
  const std::string eof = "failed to fill whole buffer";
  const std::string vint = "Reach end of buffer while reading VInt";
  // A missing byte inside a count or length gives the VInt message, and one inside a fixed-size
  // part or a body gives the end-of-buffer message. The huge array count is 2^57 - 1 with a single
  // element present: the reader must run out of input, not try to make room first. The
  // out-of-range date is the largest 64-bit count of microseconds, which would overflow when
  // multiplied by 1000.
  const std::vector<ErrorCase> cases = {
      {"empty input", {}, Corrupted, vint},
      {"count without stop bit", {0x01, 0x02}, Corrupted, vint},
      {"no field", {0x81}, Corrupted, eof},
      {"short field", {0x81, 2, 0, 0}, Corrupted, eof},
      {"no type code", field0, Corrupted, eof},
      {"code 14", doc({0x0E}), Corrupted, "No field type is associated with code 14"},
      {"code 255", doc({0xFF}), Corrupted, "No field type is associated with code 255"},
      {"sub-code 1", doc({0x07, 0x01}), Corrupted, "No extended field type is associated with code 1"},
      {"no sub-code", doc({0x07}), Corrupted, eof},
      {"bool 2", doc({0x09, 0x02}), Corrupted, "invalid bool value on deserialization, data corrupted"},
      {"bool missing", doc({0x09}), Corrupted, eof},
      {"u64 short", doc({0x01, 1, 2, 3}), Corrupted, eof},
      {"ip short", doc(cat({{0x0A}, repeat(0, 15)})), Corrupted, eof},
      {"string no length", doc({0x00}), Corrupted, vint},
      {"string short", doc({0x00, 0x85, 'a'}), Corrupted, eof},
      {"string not utf8", doc({0x00, 0x81, 0xFF}), Corrupted, "stream did not contain valid UTF-8"},
      {"facet not utf8", doc({0x03, 0x82, 0xC3, 0x28}), Corrupted, "stream did not contain valid UTF-8"},
      {"bytes short", doc({0x04, 0x83, 1}), Corrupted, eof},
      {"array count cut", doc({0x0C, 0x01}), Corrupted, vint},
      {"array short", doc({0x0C, 0x83, 0x0B}), Corrupted, eof},
      {"huge array count", doc({0x0C, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81, 0x0B}), Corrupted, eof},
      {"key of code 1", doc({0x0D, 0x82, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x0B}), DeserializeError::Kind::TypeMismatch,
       "Type Mismatch: Expected String but found U64"},
      // An odd count would leave a key without a value.
      {"odd object count", doc({0x0D, 0x83, 0x00, 0x81, 'a', 0x0B, 0x00, 0x81, 'b'}), Corrupted,
       "Object value has an odd element count"},
      {"object key missing", doc({0x0D, 0x82}), Corrupted, eof},
      {"object value missing", doc({0x0D, 0x82, 0x00, 0x81, 'a'}), Corrupted, eof},
      // Microseconds beyond the nanosecond range of DateTime are not wrapped.
      {"date out of range", doc(cat({{0x05}, repeat(0xFF, 7), {0x7F}})), Corrupted, "Stored date is out of range"},
      {"second entry missing", {0x82, 0, 0, 0, 0, 0x0B}, Corrupted, eof},
  };
  for (const auto& c : cases) {
    const auto result = deserialize_document(c.bytes);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().kind(), c.kind) << c.label;
    if (c.kind == Corrupted) {
      EXPECT_EQ(result.error().io_error()->message(), c.message) << c.label;
    } else {
      EXPECT_EQ(result.error().display(), c.message) << c.label;
    }
  }
}

TEST(BinaryDocument, HugeEntryCountDoesNotReserveMemory) {
  // Count 2^62 followed by one entry: the reader must not reserve room for
  // the announced count, and fails at the end of the input.
  Bytes bytes = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0};
  bytes.insert(bytes.end(), {0, 0, 0, 0, 0x0B});
  // Opening reads only the count and therefore succeeds. The error appears when
  // Document::deserialize asks for the second entry.
  auto deserializer = BinaryDocumentDeserializer::open(bytes);
  ASSERT_TRUE(deserializer);
  EXPECT_EQ(deserializer->num_entries(), std::size_t{1} << 62);
  const auto result = Document::deserialize(*deserializer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().io_error()->message(), "failed to fill whole buffer");
}

// Wraps a null in the given number of one-element arrays: depth 0 is the null itself and depth 2
// is [[null]]. The null does not count as a level, so kMaxValueDepth arrays around it are still
// allowed.
OwnedValue nested_arrays(std::size_t depth) {
  OwnedValue v = OwnedValue::null();
  for (std::size_t i = 0; i < depth; ++i) v = OwnedValue::array({std::move(v)});
  return v;
}

TEST(BinaryDocument, NestingDepthIsLimited) {
  // kMaxValueDepth nested arrays are fine both ways.
  const OwnedValue deepest = nested_arrays(kMaxValueDepth);
  Bytes ok;
  ASSERT_TRUE(BinaryValueSerializer::serialize_value(ok, deepest.as_value()));
  const auto back = decode(ok);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, deepest);

  // One more level is refused by the writer...
  Bytes out;
  const auto written = BinaryValueSerializer::serialize_value(out, nested_arrays(kMaxValueDepth + 1).as_value());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), sorbix::io::ErrorKind::Other);
  EXPECT_EQ(written.error().message(), "Nested arrays and objects exceed the depth limit");

  // ...and by the reader, however deep crafted bytes go (no stack overflow).
  for (std::size_t depth : {kMaxValueDepth + 1, std::size_t{1'000'000}}) {
    Bytes crafted;
    // Each pair of bytes opens an array of one element, so a million levels take only two million
    // bytes. They are built by hand because the writer refuses such a value.
    for (std::size_t i = 0; i < depth; ++i) crafted.insert(crafted.end(), {0x0C, 0x81});
    crafted.push_back(0x0B);
    const auto result = decode(crafted);
    ASSERT_FALSE(result) << depth;
    EXPECT_EQ(result.error().io_error()->message(), "Nested arrays and objects exceed the depth limit");
  }
  Bytes objects;
  // Every level is an object with one pair, whose key is "k" and whose value is the next level.
  // Objects must count toward the limit just as arrays do, or a chain of them would get around it.
  for (std::size_t i = 0; i < kMaxValueDepth + 1; ++i) objects.insert(objects.end(), {0x0D, 0x82, 0x00, 0x81, 'k'});
  objects.push_back(0x0B);
  EXPECT_FALSE(decode(objects));
}

}  // namespace
