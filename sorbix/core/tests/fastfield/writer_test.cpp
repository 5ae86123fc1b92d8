/*
 * Feeds documents to FastFieldsWriter and looks straight into its ColumnarWriter, before anything
 * is serialized. Columns live in hash maps split by kind and keyed by column name, and their
 * recorded operations sit in a shared arena; values_of replays those operations into pairs of row
 * and value. The tests cover which columns a schema creates, how dates, text and JSON are turned
 * into values, and that a rejected document leaves no trace.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fastfield/writer.h"
#include "sorbix/common/assert.h"
#include "sorbix/schema/schema.h"

namespace sorbix::fastfield {
namespace {

using columnar::ColumnOperation;
using columnar::NumericalValue;
using schema::Document;
using schema::Field;
using schema::OwnedValue;

const tokenizer::TokenizerManager& tokenizers() {
  // Built on first use and then shared, so the returned reference stays valid for the rest of the
  // tests.
  static const tokenizer::TokenizerManager manager = tokenizer::TokenizerManager::make_default();
  return manager;
}

schema::NumericOptions fast_numeric() {
  schema::NumericOptions o;
  o.fast = true;
  return o;
}

// The values a column holds, row by row (rows without values absent).
template <class V>
std::vector<std::pair<RowId, V>> values_of(const ColumnarWriter& w, const stacker::ArenaHashMap& map,
                                           std::string_view name) {
  std::vector<std::pair<RowId, V>> out;
  const columnar::ColumnName key = columnar::as_column_name(name);
  std::optional<columnar::ColumnWriter> column;
  // The stored type depends on the map: numerical columns and term columns wrap a ColumnWriter in
  // extra data, and the other maps hold it bare. Comparing map addresses picks the wrapper that
  // belongs to the map passed in, so the map must come from w itself.
  if (const auto n = map.get<columnar::NumericalColumnWriter>(key); n && &map == &w.numerical_map()) {
    column = n->column;
  } else if (const auto t = map.get<columnar::TermColumnWriter>(key); t && (&map == &w.str_map() || &map == &w.bytes_map())) {
    column = t->column;
  } else if (const auto c = map.get<columnar::ColumnWriter>(key)) {
    column = *c;
  }
  // A missing column gives the same empty result as a column without values.
  if (!column) return out;
  std::vector<std::uint8_t> buffer;
  auto it = column->operation_iterator<V>(w.arena(), std::nullopt, buffer);
  ColumnOperation<V> op;
  RowId row = 0;
  while (it.next(op)) {
    // A new-document operation sets the row for the values that follow it, up to the next such
    // operation. The sequence doc 0, 5, 6, doc 2, 7 yields (0,5), (0,6), (2,7).
    if (op.is_new_doc()) {
      row = op.row;
    } else {
      out.emplace_back(row, op.value);
    }
  }
  return out;
}

schema::JsonObjectOptions fast_json() {
  schema::JsonObjectOptions json;
  json.fast = schema::FastFieldTextOptions::enabled(true);
  return json;
}

// A writer over a schema of one fast JSON field.
FastFieldsWriter json_writer(std::string_view name) {
  schema::SchemaBuilder builder;
  builder.add_json_field(name, fast_json());
  auto w = FastFieldsWriter::from_schema(std::move(builder).build(), tokenizers());
  SORBIX_ASSERT(w.has_value(), "writer");
  return std::move(*w);
}

TEST(FastFieldsWriterTest, SchemaFieldsBecomeForcedColumns) {
  schema::SchemaBuilder builder;
  builder.add_u64_field("n", fast_numeric());
  builder.add_i64_field("slow", schema::NumericOptions{});
  const Field date = builder.add_date_field("d", schema::DateOptions{.fast = true});
  builder.add_facet_field("f", schema::FacetOptions{});
  const schema::Schema s = std::move(builder).build();
  auto w = FastFieldsWriter::from_schema(s, tokenizers());
  ASSERT_TRUE(w) << w.error().display();
  const ColumnarWriter& c = w->columnar_writer();
  const auto n = c.numerical_map().get<columnar::NumericalColumnWriter>(columnar::as_column_name("n"));
  ASSERT_TRUE(n);
  // No document has been added, so both the column and its U64 type come from the schema alone.
  EXPECT_EQ(n->compatible_numerical_types.forced_type(), columnar::NumericalType::U64);
  // Asked about three rows with no values recorded, the column can only be optional.
  EXPECT_EQ(n->column.get_cardinality(3), columnar::Cardinality::Optional);
  EXPECT_FALSE(c.numerical_map().get<columnar::NumericalColumnWriter>(columnar::as_column_name("slow")));
  // The facet column is marked to sort its values within a row, so the order in which a document
  // lists its facets is not kept.
  EXPECT_TRUE(c.str_map().get<columnar::TermColumnWriter>(columnar::as_column_name("f"))->sort_values_within_row);
  // Field ids follow the order of the add calls, so Field(1) is "slow", which is not fast and has
  // no column name.
  EXPECT_FALSE(w->column_name(Field(1)));
  EXPECT_EQ(*w->column_name(date), "d");
}

TEST(FastFieldsWriterTest, UnknownTokenizer) {
  schema::SchemaBuilder builder;
  schema::TextOptions text;
  text.fast = schema::FastFieldTextOptions::with_tokenizer("nope");
  builder.add_text_field("t", text);
  // The tokenizer name is looked up while the writer is built, so a bad name fails before any
  // document arrives.
  auto w = FastFieldsWriter::from_schema(std::move(builder).build(), tokenizers());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), SorbixErrorKind::InvalidArgument);
  EXPECT_EQ(*w.error().text(), "Tokenizer \"nope\" not found");
}

TEST(FastFieldsWriterTest, DatesCutToPrecision) {
  schema::SchemaBuilder builder;
  const Field d = builder.add_date_field("d", schema::DateOptions{.fast = true});
  auto w = FastFieldsWriter::from_schema(std::move(builder).build(), tokenizers());
  ASSERT_TRUE(w);
  // With the default precision, 1.5 seconds become 1 second and -1.5 become -1. The cut is toward
  // zero; rounding down would give -2 for the negative date.
  for (std::int64_t nanos : {1'500'000'000LL, -1'500'000'000LL}) {
    Document doc;
    doc.add_date(d, DateTime::from_timestamp_nanos(nanos));
    ASSERT_TRUE(w->add_document(doc));
  }
  const auto values = values_of<NumericalValue>(w->columnar_writer(), w->columnar_writer().datetime_map(), "d");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], (std::pair<RowId, NumericalValue>{0, NumericalValue::i64(1'000'000'000)}));
  EXPECT_EQ(values[1], (std::pair<RowId, NumericalValue>{1, NumericalValue::i64(-1'000'000'000)}));
}

TEST(FastFieldsWriterTest, TokenizedTextIsMultivalued) {
  schema::SchemaBuilder builder;
  schema::TextOptions text;
  text.fast = schema::FastFieldTextOptions::with_tokenizer("default");
  const Field t = builder.add_text_field("t", text);
  auto w = FastFieldsWriter::from_schema(std::move(builder).build(), tokenizers());
  ASSERT_TRUE(w);
  Document doc;
  doc.add_text(t, "Hello world");
  ASSERT_TRUE(w->add_document(doc));
  EXPECT_EQ(w->num_docs(), 1u);
  const auto col = w->columnar_writer().str_map().get<columnar::TermColumnWriter>(columnar::as_column_name("t"));
  // The tokenizer splits the text into two tokens, so one row holds two values and the dictionary
  // two terms. Without a tokenizer step the text would be a single value.
  EXPECT_EQ(col->column.get_cardinality(1), columnar::Cardinality::Multivalued);
  // Term columns keep only an id; the terms themselves are in the writer's dictionary list at that
  // index.
  EXPECT_EQ(w->columnar_writer().dictionaries()[col->dictionary_id].num_terms(), 2u);
}

TEST(FastFieldsWriterTest, JsonLeavesByPathAndType) {
  FastFieldsWriter writer = json_writer("attributes");
  FastFieldsWriter* w = &writer;
  // The JSON field is the only one in this schema, so its id is 0.
  const Field a(0);
  Document doc;
  doc.add_field_value(a, OwnedValue::object({{"color", OwnedValue::str("red")}, {"size", OwnedValue::i64(3)}}));
  ASSERT_TRUE(w->add_document(doc));
  const ColumnarWriter& c = w->columnar_writer();
  EXPECT_EQ(c.str_map().len(), 1u);
  // Each leaf gets its own column, named by the field, byte 1 and the key. Here the literal is
  // split because c would extend the hex escape; the s of size below cannot.
  EXPECT_TRUE(c.str_map().get<columnar::TermColumnWriter>(columnar::as_column_name("attributes\x01" "color")));
  const auto size = values_of<NumericalValue>(c, c.numerical_map(), "attributes\x01size");
  EXPECT_EQ(size, (std::vector<std::pair<RowId, NumericalValue>>{{0, NumericalValue::i64(3)}}));
}

TEST(FastFieldsWriterTest, JsonDepthLimit) {
  FastFieldsWriter writer = json_writer("j");
  FastFieldsWriter* w = &writer;
  const Field a(0);
  // 25 nested objects, each with a leaf "v" = its level (1 = directly under
  // the top object).
  OwnedValue value = OwnedValue::object({{"v", OwnedValue::u64(25)}});
  // The value is built from the inside out: level 25 exists already, and each pass wraps it in one
  // more object until level 1 is outermost. Stopping at 1 also keeps the unsigned counter from
  // wrapping below zero.
  for (std::uint64_t level = 24; level >= 1; --level) {
    value = OwnedValue::object({{"o", std::move(value)}, {"v", OwnedValue::u64(level)}});
  }
  Document doc;
  doc.add_field_value(a, std::move(value));
  // Leaves below the depth limit are dropped without failing the document, so levels 21 to 25
  // simply get no column.
  ASSERT_TRUE(w->add_document(doc));
  // Levels 1 to 20 are recorded, each under its own path.
  EXPECT_EQ(w->columnar_writer().numerical_map().len(), 20u);
}

TEST(FastFieldsWriterTest, DocumentErrorsFoundBeforeRecording) {
  schema::SchemaBuilder builder;
  const Field n = builder.add_u64_field("n", fast_numeric());
  const Field j = builder.add_json_field("j", fast_json());
  schema::TextOptions text;
  text.fast = schema::FastFieldTextOptions::enabled(true);
  const Field t = builder.add_text_field("t", text);
  auto w = FastFieldsWriter::from_schema(std::move(builder).build(), tokenizers());
  ASSERT_TRUE(w);
  // Taken after the schema's columns exist, so any later growth would come from recorded values.
  const std::size_t mem_before = w->mem_usage();

  struct Case {
    const char* name;
    Field field;
    OwnedValue value;
    std::string error;
  };
  // The explicit length keeps the zero byte; built from the pointer alone, the string would end
  // after "a".
  const std::string nul_key("a\0b", 3);
  // The error texts are matched as substrings. In the array case i64(2) is refused although 2
  // would fit a u64: the kind of the value decides, not its size. That case also puts a valid
  // element first, so a check that stopped there would miss the bad one.
  const std::vector<Case> cases = {
      {"i64 in a u64 field", n, OwnedValue::i64(-5), "Expected a U64 for field \"n\""},
      {"text in a u64 field", n, OwnedValue::str("5"), "Expected a U64 for field \"n\""},
      {"i64 inside an array", n, OwnedValue::array({OwnedValue::u64(1), OwnedValue::i64(2)}),
       "Expected a U64 for field \"n\""},
      {"number in a text field", t, OwnedValue::u64(1), "Expected a Str for field \"t\""},
      {"text as a JSON value", j, OwnedValue::str("x"), "Expected a Json for field \"j\""},
      {"NUL in a JSON key", j, OwnedValue::object({{nul_key, OwnedValue::u64(1)}}), "contains the byte 0"},
      {"over-long JSON key", j, OwnedValue::object({{std::string(70'000, 'k'), OwnedValue::boolean(true)}}),
       "is too long"},
  };
  for (const Case& c : cases) {
    Document doc;
    doc.add_u64(n, 7);  // a good value ahead of the bad one
    doc.add_text(t, "fine");
    doc.add_field_value(c.field, c.value);
    const Status check = w->check_document(doc);
    ASSERT_FALSE(check) << c.name;
    EXPECT_EQ(check.error().kind(), SorbixErrorKind::SchemaError) << c.name;
    EXPECT_NE(check.error().text()->find(c.error), std::string::npos) << c.name << ": " << *check.error().text();
    // add_document must refuse with the same text as check_document, so callers may rely on either
    // one.
    const Status add = w->add_document(doc);
    ASSERT_FALSE(add) << c.name;
    EXPECT_EQ(*add.error().text(), *check.error().text()) << c.name;
    // A value given alone fails the same way, without an abort.
    EXPECT_FALSE(w->add_doc_value(0, c.field, c.value)) << c.name;
  }
  EXPECT_EQ(w->num_docs(), 0u);
  // Each case carried good values for n and t ahead of the bad one. Unchanged memory and an empty
  // column n show that none of them was recorded before the error was found.
  EXPECT_EQ(w->mem_usage(), mem_before);
  EXPECT_TRUE(values_of<NumericalValue>(w->columnar_writer(), w->columnar_writer().numerical_map(), "n").empty());
}

}  // namespace
}  // namespace sorbix::fastfield
