/*
 * Checks how a schema is put together in memory and how it answers questions. Entries go into a
 * SchemaBuilder, which numbers them in the order they are added, and build turns it into a Schema
 * that is searched by name, number or dotted path. An unknown name comes back as an error value,
 * whereas an invalid or repeated name ends the process and needs a death test. The remaining
 * tables check what a field type derives from its options.
 */
#include "sorbix/schema/schema.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace sorbix::schema;

// Text options that are indexed and stored but not fast. The parameter changes fieldnorms alone,
// so the two table rows built from it differ in exactly one answer.
TextOptions indexed_text(bool fieldnorms = true) {
  TextOptions o;
  o.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, fieldnorms, "default"};
  o.stored = true;
  return o;
}

// The typed add methods and the generic add_field share one numbering, so mixing them leaves no
// gaps. The name ".hidden" shows that a leading dot is accepted, unlike a leading dash.
TEST(SchemaBuilder, FieldNumbersAreListPositions) {
  SchemaBuilder builder;
  EXPECT_EQ(builder.add_text_field("title", indexed_text()), Field(0));
  EXPECT_EQ(builder.add_u64_field("count", NumericOptions{.indexed = true}), Field(1));
  EXPECT_EQ(builder.add_date_field("when", DateOptions{}), Field(2));
  EXPECT_EQ(builder.add_field(FieldEntry::new_bool(".hidden", NumericOptions{})), Field(3));
  // build is called on an rvalue and gives up the builder, so it has to come after the last add.
  const Schema schema = std::move(builder).build();
  ASSERT_EQ(schema.num_fields(), 4u);
  EXPECT_EQ(schema.get_field_name(Field(2)), "when");
  EXPECT_EQ(schema.get_field("count").value(), Field(1));
  EXPECT_EQ(schema.get_field_entry(Field(3)).field_type().kind(), FieldType::Kind::Bool);

  const Schema copy = schema;  // copies share the frozen data
  EXPECT_EQ(copy.fields().data(), schema.fields().data());
  EXPECT_TRUE(copy == schema);
}

// Names are matched with their case: "Title" does not find "title".
TEST(SchemaBuilder, UnknownFieldIsFieldNotFound) {
  SchemaBuilder builder;
  builder.add_text_field("title", indexed_text());
  const Schema schema = std::move(builder).build();
  const auto missing = schema.get_field("Title");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), sorbix::SorbixErrorKind::FieldNotFound);
  EXPECT_EQ(missing.error().display(), "The field does not exist: 'Title'");
}

// EXPECT_DEATH runs the statement in a child process and matches its error output as a regular
// expression, hence the escaped brackets. The repeated name is refused although the two types
// differ, and already when it is added, since build is never called.
TEST(SchemaBuilderDeathTest, InvalidNamesAndRepeatsStopTheProgram) {
  EXPECT_DEATH(FieldEntry::new_text("", TextOptions{}), "assertion failed: is_valid_field_name\\(&field_name\\)");
  EXPECT_DEATH(FieldEntry::new_u64("-x", NumericOptions{}), "assertion failed: is_valid_field_name");
  EXPECT_DEATH(
      {
        SchemaBuilder b;
        b.add_text_field("a", TextOptions{});
        b.add_u64_field("a", NumericOptions{});
      },
      "Field already exists in schema a");
}

// The prefix may end only at an unescaped dot, and longer prefixes win. With both fields present,
// "attributes.color.shade" is cut at its last dot and gives field 1 with "shade" left over, while
// "attributes.size" falls back to field 0. "attr" finds nothing, because part of a segment is no
// match.
TEST(Schema, FindFieldResolvesTheLongestPrefix) {
  struct Case {
    std::vector<std::string> fields;
    std::string path;
    // Field number and the rest of the path. The rest is empty when the path is itself a field
    // name or ends in the separating dot.
    std::optional<std::pair<std::uint32_t, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {{"attributes", "attributes.color"}, "attributes.color.shade", {{1, "shade"}}},
      {{"attributes", "attributes.color"}, "attributes.size", {{0, "size"}}},
      {{"attributes", "attributes.color"}, "attributes.color", {{1, ""}}},
      {{"attributes", "attributes.color"}, "other.x", std::nullopt},
      {{"attributes"}, "attributes", {{0, ""}}},
      {{"attributes"}, "attr", std::nullopt},
      // Escaped dots: found after unescaping the prefix, rest kept as written.
      {{"a.b"}, "a\\.b.c", {{0, "c"}}},
      {{"a\\.b"}, "a\\.b.c", {{0, "c"}}},
      {{"a"}, "a.b\\.c", {{0, "b\\.c"}}},
      // No unescaped dot and not itself a name: nothing, even when a.b exists.
      {{"a.b"}, "a\\.b", std::nullopt},
      {{"a"}, "a.", {{0, ""}}},
      {{""}, ".x", {{0, "x"}}},
  };
  for (const auto& c : cases) {
    SchemaBuilder builder;
    // The entry is constructed directly because one row uses an empty field name, which new_text
    // would answer by stopping the program.
    for (const auto& name : c.fields) builder.add_field(FieldEntry(name, FieldType::str(TextOptions{})));
    const Schema schema = std::move(builder).build();
    const auto found = schema.find_field(c.path);
    // Stops on a mismatch, so that below both the result and the expected pair are known to be
    // present.
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.path;
    if (found) {
      EXPECT_EQ(found->first.field_id(), c.expected->first) << c.path;
      EXPECT_EQ(found->second, c.expected->second) << c.path;
    }
  }
}

// The answers are not plain copies of the flags. For u64, fieldnorms counts only together with
// indexed, but bytes and ip_addr report it on its own. A facet is indexed and fast even when only
// stored is set, and the indexed json field reports no fieldnorms.
TEST(FieldEntry, QuestionsFollowTheOptions) {
  struct Case {
    const char* label;
    FieldType type;
    // Rows fill these four flags by position and all are bool, so reordering them would compile
    // and change what each row claims.
    bool indexed;
    bool fieldnorms;
    bool fast;
    bool stored;
  };
  TextOptions text_fast_tokenizer;
  text_fast_tokenizer.fast = FastFieldTextOptions::with_tokenizer("raw");
  TextOptions text_no_norms = indexed_text(false);
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{};
  json.fast = FastFieldTextOptions::enabled(true);
  const std::vector<Case> cases = {
      {"text indexed", FieldType::str(indexed_text()), true, true, false, true},
      {"text no norms", FieldType::str(text_no_norms), true, false, false, true},
      {"text plain", FieldType::str(TextOptions{}), false, false, false, false},
      {"text fast tokenizer", FieldType::str(text_fast_tokenizer), false, false, true, false},
      {"u64 norms not indexed", FieldType::u64({.indexed = false, .fieldnorms = true}), false, false, false, false},
      {"i64 all", FieldType::i64({true, true, true, true, false}), true, true, true, true},
      {"bool fast", FieldType::boolean({.fast = true}), false, false, true, false},
      {"date indexed", FieldType::date({.indexed = true, .fieldnorms = true}), true, true, false, false},
      {"facet", FieldType::facet({.stored = true}), true, false, true, true},
      {"bytes norms only", FieldType::bytes({.fieldnorms = true}), false, true, false, false},
      {"json", FieldType::json_object(json), true, false, true, false},
      {"ip norms only", FieldType::ip_addr({.fieldnorms = true}), false, true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.is_indexed(), c.indexed) << c.label;
    EXPECT_EQ(c.type.has_fieldnorms(), c.fieldnorms) << c.label;
    EXPECT_EQ(c.type.is_fast(), c.fast) << c.label;
    EXPECT_EQ(c.type.is_stored(), c.stored) << c.label;
  }
}

// The record option comes from different places: text returns the one in its indexing, an indexed
// u64 gives Basic, and a u64 that is not indexed gives none.
TEST(FieldType, TagsValueTypesAndRecordOptions) {
  EXPECT_EQ(FieldType::str(TextOptions{}).type_tag(), "text");
  EXPECT_EQ(FieldType::boolean({}).type_tag(), "bool");
  EXPECT_EQ(FieldType::json_object({}).type_tag(), "json_object");
  EXPECT_EQ(FieldType::ip_addr({}).type_tag(), "ip_addr");
  EXPECT_EQ(FieldType::boolean({}).value_type(), Type::Bool);
  EXPECT_EQ(FieldType::date({}).value_type(), Type::Date);
  EXPECT_EQ(FieldType::facet({}).value_type(), Type::Facet);
  EXPECT_EQ(FieldType::str(indexed_text()).index_record_option(), IndexRecordOption::WithFreqsAndPositions);
  EXPECT_EQ(FieldType::u64({.indexed = true}).index_record_option(), IndexRecordOption::Basic);
  EXPECT_EQ(FieldType::u64({}).index_record_option(), std::nullopt);
  EXPECT_NE(FieldType::u64({}), FieldType::i64({}));  // same options, other type
  EXPECT_TRUE(has_freq(IndexRecordOption::WithFreqs));
  EXPECT_FALSE(has_positions(IndexRecordOption::WithFreqs));
  EXPECT_TRUE(has_positions(IndexRecordOption::WithFreqsAndPositions));
}

}  // namespace
