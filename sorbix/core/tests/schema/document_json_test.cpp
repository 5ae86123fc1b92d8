// The JSON pieces of document values: pre-tokenized strings, the conversion
// of parsed JSON and the legacy JSON object encoding of stored documents.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "schema/binary_document.h"
#include "sorbix/json/document.h"
#include "sorbix/json/writer.h"
#include "sorbix/tokenizer/pre_tokenized.h"

namespace {

using namespace sorbix::schema;
using sorbix::DateTime;
using sorbix::DeserializeError;
using sorbix::tokenizer::pre_tokenized_from_json;
using sorbix::tokenizer::pre_tokenized_to_json;
using sorbix::tokenizer::Token;
namespace json = sorbix::json;
using Bytes = std::vector<std::uint8_t>;

// Text is raw JSON, so a string value needs its own quotes inside it. EXPECT is used because a
// fatal gtest ASSERT compiles only in functions returning void, and this one returns the converted
// value.
OwnedValue convert(std::string_view text) {
  const auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return OwnedValue::from_json_value(*value);
}

TEST(PreTokenizedJson, WrittenCompactAndReadBack) {
  // Token values go in the order offset_from, offset_to, position, text, position_length. Offsets
  // count the unescaped text with an exclusive end: in a "b" the quoted part covers 2 to 5, while
  // the JSON form is longer because of its backslashes.
  const PreTokenizedString value{"a \"b\"", {Token{0, 1, 0, "a", 1}, Token{2, 5, 1, "\"b\"", 2}}};
  const std::string text = pre_tokenized_to_json(value);
  EXPECT_EQ(text,
            R"({"text":"a \"b\"","tokens":[{"offset_from":0,"offset_to":1,"position":0,"text":"a","position_length":1},)"
            R"({"offset_from":2,"offset_to":5,"position":1,"text":"\"b\"","position_length":2}]})");
  EXPECT_EQ(pre_tokenized_from_json(text), value);
  EXPECT_EQ(pre_tokenized_to_json({"", {}}), R"({"text":"","tokens":[]})");
}

// Key order is free and unknown keys are ignored, and both the record and a token may be written
// as arrays in field order. A missing or repeated key, a wrong type or a negative offset rejects
// the whole text.
TEST(PreTokenizedJson, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"tokens": [], "text": "x", "extra": 1})", true},
      {R"(["x", [[0, 1, 0, "x", 1]]])", true},
      {R"({"text": "x", "tokens": [{"position": 0, "text": "x", "offset_to": 1, "offset_from": 0, "position_length": 1}]})",
       true},
      {R"({"text": "x", "tokens": [{"offset_from": 0, "offset_to": 1, "position": 0, "text": "x"}]})", false},
      {R"({"text": "x", "tokens": [[0, 1, 0, "x"]]})", false},
      {R"({"text": "x"})", false},
      {R"({"text": "x", "text": "y", "tokens": []})", false},
      {R"(["x"])", false},
      {R"({"text": 1, "tokens": []})", false},
      {R"({"text": "x", "tokens": [{"offset_from": -1, "offset_to": 1, "position": 0, "text": "x", "position_length": 1}]})",
       false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pre_tokenized_from_json(c.text).has_value(), c.ok) << c.text;
}

TEST(FromJsonValue, Conversions) {
  EXPECT_EQ(convert("null"), OwnedValue::null());
  EXPECT_EQ(convert("true"), OwnedValue::boolean(true));
  // The largest signed value stays i64; one more no longer fits and becomes u64. A fraction or an
  // exponent gives f64 even for a whole number, as 1e3 below shows.
  EXPECT_EQ(convert("9223372036854775807"), OwnedValue::i64(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(convert("9223372036854775808"), OwnedValue::u64(9223372036854775808ull));
  EXPECT_EQ(convert("-1"), OwnedValue::i64(-1));
  EXPECT_EQ(convert("1.5"), OwnedValue::f64(1.5));
  EXPECT_EQ(convert("1e3"), OwnedValue::f64(1000.0));
  const std::int64_t midnight_2024 = 1704067200LL * 1'000'000'000;
  // The offset is applied before storing: 02:00 at +02:00 is midnight UTC, the same instant as
  // midnight_2024.
  EXPECT_EQ(convert(R"("2024-01-01T02:00:00+02:00")"), OwnedValue::date(DateTime::from_timestamp_nanos(midnight_2024)));
  EXPECT_EQ(convert(R"("2024-01-01T00:00:00.123456789Z")"),
            OwnedValue::date(DateTime::from_timestamp_nanos(midnight_2024 + 123'456'789)));
  // A date without a time, or a timestamp with a stray leading letter, stays a string. Going
  // through json::Value adds the quotes and escapes that convert needs.
  for (const char* text : {"2024-01-01", "12 apples", "abc", "", "T2024-01-01T00:00:00Z"}) {
    EXPECT_EQ(convert(json::to_string(json::Value(text))), OwnedValue::str(text)) << text;
  }
  // Outside the DateTime range the text is kept: never a wrapped instant.
  EXPECT_EQ(convert(R"("2300-01-01T00:00:00Z")"), OwnedValue::str("2300-01-01T00:00:00Z"));
  // Signed 64-bit nanoseconds around 1970 reach from about 1677 to 2262, so the year 2300 tests
  // the upper end and year 1 the lower.
  EXPECT_EQ(convert(R"("0001-01-01T00:00:00Z")"), OwnedValue::str("0001-01-01T00:00:00Z"));

  // Keys come out sorted, not in input order, and the later of two equal keys wins, so "b" ends as
  // 2.
  const OwnedValue obj = convert(R"({"b": 1, "a": [true, null], "ab": "x", "b": 2})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : obj.as_value().as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(obj.object_get("b")->as_i64(), 2);
  EXPECT_EQ(*obj.object_get("a"), OwnedValue::array({OwnedValue::boolean(true), OwnedValue::null()}));
}

TEST(BinaryDocumentJson, NestedPreTokenizedValueKeepsItsTokens) {
  const PreTokenizedString pre{"hi", {Token{0, 2, 0, "hi", 1}}};
  const OwnedValue value = OwnedValue::array({OwnedValue::pre_tok_str(pre)});
  Bytes out;
  ASSERT_TRUE(BinaryValueSerializer::serialize_value(out, value.as_value()));
  const std::string json_text = pre_tokenized_to_json(pre);
  // The final header byte is the JSON length with its top bit set. Here the text has 101
  // characters, which gives 0xE5.
  Bytes expected = {0x0C, 0x81, 0x07, 0x00, static_cast<std::uint8_t>(0x80 | json_text.size())};
  // Seven bits are left for the length in that single byte, so a longer test value would need a
  // different expected header.
  ASSERT_LT(json_text.size(), 128u);
  expected.insert(expected.end(), json_text.begin(), json_text.end());
  EXPECT_EQ(out, expected);

  sorbix::ByteCursor cursor(out);
  // The type code has to be taken off the cursor first: read_value receives it as an argument and
  // continues from where the cursor then stands.
  auto type = BinaryValueDeserializer::read_type_code(cursor);
  ASSERT_TRUE(type);
  const auto back = BinaryValueDeserializer::read_value(cursor, *type);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);

  // Damaged JSON inside the value.
  const Bytes bad = {0x81, 0, 0, 0, 0, 0x07, 0x00, 0x82, '{', '}'};
  // The payload {} is well-formed JSON but lacks both text and tokens, so the failure comes from
  // the pre-tokenized reader and surfaces as an I/O error.
  const auto result = deserialize_document(bad);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().io_error()->message(), "Failed to parse string data as PreTokenizedString.");
  EXPECT_EQ(result.error().io_error()->kind(), sorbix::io::ErrorKind::Other);
}

// Two entries: field 1 with the legacy object text, then field 2 with Bool true.
Bytes legacy_document(std::string_view json_text) {
  // The explicit count of 6 keeps the zero bytes; without it the literal would end at the first
  // one. No length precedes the JSON text, so the reader must find the end of the object itself.
  std::string doc("\x82\x01\x00\x00\x00\x08", 6);
  doc += json_text;
  doc += std::string("\x02\x00\x00\x00\x09\x01", 6);
  return Bytes(doc.begin(), doc.end());
}

TEST(BinaryDocumentJson, LegacyJsonObjectEntries) {
  // The leading spaces, the braces and the escaped quote inside "s" would mislead a reader that
  // merely counted braces to find the end.
  const auto doc =
      deserialize_document(legacy_document(R"(  {"when": "2024-01-01T00:00:00.0000015Z", "n": 5, "s": "x}{\"y"})"));
  ASSERT_TRUE(doc) << doc.error().display();
  ASSERT_EQ(doc->len(), 2u);
  const OwnedValue& obj = doc->field_values()[0].value;
  // The date passes through the stored form: whole microseconds.
  EXPECT_EQ(obj.object_get("when")->as_date()->into_timestamp_nanos(), 1704067200LL * 1'000'000'000 + 1000);
  EXPECT_EQ(obj.object_get("n")->as_i64(), 5);
  EXPECT_EQ(*obj.object_get("s")->as_str(), "x}{\"y");
  // The entry after the object is read normally.
  EXPECT_EQ(doc->field_values()[1], (FieldValue{Field(2), OwnedValue::boolean(true)}));

  struct Case {
    std::string json_text;
    std::string error;
  };
  // The last case nests 128 arrays inside the object, 129 levels in all, to go past the recursion
  // limit.
  const std::vector<Case> cases = {
      {R"({"a": )", "EOF while parsing an object"},
      {"", "EOF while parsing a value"},
      {R"({"a" 1})", "expected `:`"},
      {"[1]", "invalid type: sequence, expected a map"},
      {"5", "invalid type: integer `5`, expected a map"},
      {"{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    // A single entry with nothing after it, so truncated JSON runs into the end of the document.
    const Bytes doc_bytes = {0x81, 1, 0, 0, 0, 0x08};
    Bytes bytes = doc_bytes;
    bytes.insert(bytes.end(), c.json_text.begin(), c.json_text.end());
    const auto result = deserialize_document(bytes);
    ASSERT_FALSE(result) << c.json_text;
    EXPECT_EQ(result.error().kind(), DeserializeError::Kind::Custom) << c.json_text;
    // rfind with position 0 is a prefix test, so text that display() adds after the expected
    // message is accepted.
    EXPECT_EQ(result.error().display().rfind(c.error, 0), 0u) << c.json_text << " -> " << result.error().display();
  }
}

}  // namespace
