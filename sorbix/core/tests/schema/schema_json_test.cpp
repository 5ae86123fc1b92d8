/*
 * Pins down the JSON form of a schema in both directions. Text is parsed to a JSON value,
 * schema_from_json decodes that value, and the outcome is compared with a schema made through
 * SchemaBuilder or with an exact error message. Writing is checked by a round trip and by one
 * literal string. The error table also settles which fault is reported when an entry has several.
 * The last tests decode a single entry and a schema that sits inside a larger record.
 */
#include "sorbix/schema/schema_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorbix/json/document.h"
#include "sorbix/json/writer.h"

namespace {

using namespace sorbix::schema;
namespace json = sorbix::json;

// Joins parsing and decoding into one result whose error is plain text, so tables can compare
// strings. The "not JSON: " prefix keeps the two stages apart: no row of the error table expects
// it, so a slip in a row's JSON fails the test instead of passing as a decoding error.
std::expected<Schema, std::string> read(std::string_view text) {
  const auto value = json::parse(text);
  if (!value) return std::unexpected("not JSON: " + value.error().to_string());
  auto schema = schema_from_json(*value);
  if (!schema) return std::unexpected(schema.error().message());
  return *schema;
}

// Eleven fields that cover the ten type tags, with text used twice. The round trip test sees only
// the types and option mixes found here, so a new field type needs an entry in this list to be
// covered.
Schema every_type_schema() {
  TextOptions title;
  title.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  title.stored = true;
  // The reverse of title: no indexing record but a fast field with a tokenizer name, so an unset
  // indexing has to survive the round trip as well.
  TextOptions tag;
  tag.fast = FastFieldTextOptions::with_tokenizer("raw");
  JsonObjectOptions attributes;
  attributes.stored = true;
  attributes.indexing = TextFieldIndexing{};
  attributes.expand_dots_enabled = true;
  SchemaBuilder b;
  b.add_text_field("title", title);
  b.add_text_field("tag", tag);
  b.add_u64_field("count", NumericOptions{true, true, true, true, true});
  b.add_i64_field("delta", NumericOptions{});
  // A single flag is set, so a reader or writer that swapped this flag with a neighbour would give
  // an unequal entry.
  b.add_f64_field("score", NumericOptions{false, false, true, false, false});
  b.add_bool_field("flag", NumericOptions{true, false, false, true, false});
  b.add_date_field("when", DateOptions{true, true, true, true, sorbix::DateTimePrecision::Microseconds});
  b.add_facet_field("category", FacetOptions{true});
  b.add_bytes_field("blob", BytesOptions{false, false, true, true});
  b.add_json_field("attributes", attributes);
  b.add_ip_addr_field("ip", IpAddrOptions{true, true, false, false});
  return std::move(b).build();
}

TEST(SchemaJson, RoundTripKeepsEntriesAndOrder) {
  const Schema schema = every_type_schema();
  // The pretty writer is used here and the compact one in EntryForm, so the output of both is
  // exercised.
  const std::string text = json::to_pretty_string(to_json(schema));
  const auto back = read(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == schema);
  ASSERT_EQ(back->num_fields(), schema.num_fields());
  // The whole schemas were already compared; going entry by entry adds the index of the one that
  // differs. That index is also the field number, which is why order has to survive.
  for (std::size_t i = 0; i < schema.num_fields(); ++i) {
    EXPECT_EQ(back->fields()[i], schema.fields()[i]) << i;
  }
  EXPECT_EQ(json::to_string(to_json(Schema())), "[]");
  EXPECT_EQ(read("[]")->num_fields(), 0u);
}

// The text is compared character by character, so the order of keys is part of the check, both in
// the entry and inside its options. It also shows that the WithFreqsAndPositions record is written
// as "position", and that an unset fast is written as false, not left out.
TEST(SchemaJson, EntryForm) {
  SchemaBuilder b;
  TextOptions title;
  title.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  title.stored = true;
  b.add_text_field("title", title);
  EXPECT_EQ(json::to_string(to_json(std::move(b).build())),
            R"([{"name":"title","type":"text","options":{"indexing":{"record":"position","fieldnorms":true,)"
            R"("tokenizer":"default"},"stored":true,"fast":false}}])");
}

// Five spellings of one entry must decode alike. Keys may come in other orders, even options
// before the type that says how to read them, and the type may be a string or a map with one key
// whose value is null or an empty map.
TEST(SchemaJson, ReadingVariants) {
  const std::string opts = R"({"indexed": true, "stored": true})";
  const std::vector<std::string> same = {
      R"([{"name": "n", "type": "u64", "options": )" + opts + "}]",
      R"([{"options": )" + opts + R"(, "name": "n", "type": "u64"}])",
      R"([{"type": "u64", "options": )" + opts + R"(, "name": "n"}])",
      R"([{"name": "n", "type": {"u64": null}, "options": )" + opts + "}]",
      R"([{"name": "n", "type": {"u64": {}}, "options": )" + opts + "}]",
  };
  for (const auto& text : same) {
    const auto schema = read(text);
    ASSERT_TRUE(schema) << text << ": " << schema.error();
    ASSERT_EQ(schema->num_fields(), 1u);
    // The text sets two flags but three are true here: a flag that is absent from the JSON is not
    // simply taken as false.
    EXPECT_EQ(schema->fields()[0], FieldEntry::new_u64("n", NumericOptions{true, true, false, true, false})) << text;
  }
  // Stored names are taken as they stand, even those the constructors refuse.
  const auto odd_names = read(R"([{"name": "", "type": "bool", "options": )" + opts + R"(},)" +
                              R"({"name": "-x", "type": "bool", "options": )" + opts + "}]");
  ASSERT_TRUE(odd_names) << odd_names.error();
  EXPECT_EQ(odd_names->get_field_name(Field(1)), "-x");
}

// Many rows hold more than one fault, so the table fixes the order of checks along with the
// wording. For example, an entry with only a name lacks both type and options, and the type is the
// one reported.
TEST(SchemaJson, ReadingErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Complete options for the u64 and bool rows, so those rows fail for the reason they name. With
  // empty options a u64 entry would stop at the missing indexed flag.
  const std::string opts = R"({"indexed": true, "stored": true})";
  // Messages are compared whole, so the order of this list counts, and a new type tag has to be
  // added here too.
  const std::string tags =
      "one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, `facet`, `bytes`, `json_object`, `ip_addr`";
  const std::vector<Case> cases = {
      {"{}", "invalid type: map, expected struct Schema"},
      {"null", "invalid type: null, expected struct Schema"},
      {"[[]]", "invalid type: sequence, expected struct FieldEntry"},
      {"[1]", "invalid type: integer `1`, expected struct FieldEntry"},
      {R"([{"name": 1, "type": "u64", "options": {}}])", "invalid type: integer `1`, expected a string"},
      {R"([{"type": "u64", "options": )" + opts + "}]", "missing field `name`"},
      {R"([{"type": "nope"}])", "missing field `name`"},
      // The name is read from the whole entry before the type: its faults
      // come first, wherever they stand.
      {R"([{"type": "nope", "name": 1}])", "invalid type: integer `1`, expected a string"},
      {R"([{"type": "u64", "type": "u64"}])", "missing field `name`"},
      {R"([{"name": "a", "name": "b", "type": "u64", "options": {}}])", "duplicate field `name`"},
      {R"([{"name": "a", "type": "text"}])", "missing field `options`"},
      {R"([{"name": "a", "options": {}}])", "missing field `type`"},
      {R"([{"name": "a"}])", "missing field `type`"},
      {R"([{"name": "a", "type": "u64", "type": "u64", "options": {}}])", "duplicate field `type`"},
      {R"([{"name": "a", "type": "u64", "options": )" + opts + R"(, "options": {}}])", "duplicate field `options`"},
      {R"([{"name": "a", "options": {}, "options": {}, "type": "text"}])", "duplicate field `options`"},
      {R"([{"name": "a", "type": "text", "options": {}, "type": "u64"}])", "duplicate field `type`"},
      // Only the three keys: another one is a damaged name, even one the
      // entry could do without.
      {R"([{"name": "a", "type": "text", "options": {}, "x": 1}])",
       "unknown field `x`, expected one of `name`, `type`, `options`"},
      {R"([{"name": "n", "description": "x", "type": "u64", "options": )" + opts + "}]",
       "unknown field `description`, expected one of `name`, `type`, `options`"},
      {R"([{"name": "n", "type": "u64", "optionr": )" + opts + "}]",
       "unknown field `optionr`, expected one of `name`, `type`, `options`"},
      {R"([{"name": "a", "type": "string", "options": {}}])", "unknown variant `string`, expected " + tags},
      {R"([{"name": "a", "type": "Text", "options": {}}])", "unknown variant `Text`, expected " + tags},
      {R"([{"name": "a", "type": 0, "options": {}}])", "invalid type: integer `0`, expected string or map"},
      {R"([{"name": "a", "type": ["text"], "options": {}}])", "invalid type: sequence, expected string or map"},
      {R"([{"name": "a", "type": {"text": null, "u64": null}, "options": {}}])",
       "invalid value: map, expected map with a single key"},
      {R"([{"name": "a", "type": {"text": 1}, "options": {}}])", "invalid type: integer `1`, expected unit"},
      // Options are read as the record of the type, whichever comes first.
      {R"([{"name": "a", "type": "u64", "options": {}}])", "missing field `indexed`"},
      {R"([{"name": "a", "options": {"stored": 1}, "type": "facet"}])", "invalid type: integer `1`, expected a boolean"},
      {R"([{"name": "a", "type": "date", "options": 3}])", "invalid type: integer `3`, expected struct DateOptions"},
      // A repeated name in a stored schema is an error, never an abort.
      {R"([{"name": "a", "type": "u64", "options": )" + opts + R"(}, {"name": "a", "type": "bool", "options": )" +
           opts + "}]",
       "Field already exists in schema a"},
  };
  for (const auto& c : cases) {
    const auto result = read(c.text);
    // Must end the test on failure, because error() may only be read when the result holds no
    // value.
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

// The same fault is reached twice, through the whole schema and through the entry alone. Both
// errors must be equal, so the outer decoder may not add context such as the index of the entry.
TEST(SchemaJson, OwnedValueErrorsHaveNoPosition) {
  // An owned value is read through a text of its own; a position in that
  // text would point into no file.
  const auto value = json::parse(R"([{"name": "a", "type": "u64", "options": {"indexed": 1}}])");
  ASSERT_TRUE(value);
  const auto schema = schema_from_json(*value);
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().message(), "invalid type: integer `1`, expected a boolean");
  EXPECT_FALSE(schema.error().has_position());
  const auto entry = field_entry_from_json((*value->as_array())[0]);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(), schema.error());
}

// The opstamp key is not declared on the record and the read still succeeds, unlike an unknown key
// inside a field entry. Empty options are enough for a text field, while u64 requires indexed.
TEST(SchemaJson, DecodeInsideAnEnclosingRecord) {
  const auto value = json::parse(R"({"schema": [{"name": "t", "type": "text", "options": {}}], "opstamp": 3})");
  ASSERT_TRUE(value);
  // Starts out empty and is filled by read below, so finding "t" afterwards shows that the decoded
  // schema arrived here.
  Schema schema;
  const auto ok = json::Record("IndexMeta").required("schema", schema).read(*value);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(schema.get_field("t").value(), Field(0));
}

}  // namespace
