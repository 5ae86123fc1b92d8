/*
 * Writes small segments whose only field is JSON and reads them back, to pin down how JSON values
 * become index terms. Most tests make a schema with json_schema, build documents through obj and
 * doc_of, and compare the raw keys or postings of the resulting segment. A key is the path, a zero
 * byte, a one-letter type code and the value's bytes, with byte 1 between the steps of a nested
 * path. The last test drives a SegmentWriter by hand, since it must look at the writer's state
 * after refused documents.
 */
#include <gtest/gtest.h>

#include "segment_fixture.h"

namespace sorbix::indexer {
namespace {

using namespace testing;  // NOLINT: the fixture's vocabulary

// The JSON field "j" with positions, expand-dots as asked; "plain" text.
schema::Schema json_schema(bool expand_dots, bool fast = false) {
  schema::SchemaBuilder b;
  schema::JsonObjectOptions o;
  o.indexing = schema::TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  o.expand_dots_enabled = expand_dots;
  o.stored = true;
  if (fast) o.fast = schema::FastFieldTextOptions::enabled(true);
  b.add_json_field("j", o);
  return std::move(b).build();
}

// json_schema adds "j" first, so it is field 0; a field added before it would make this constant
// name the wrong one.
constexpr Field kJ{0};

OwnedValue obj(std::vector<schema::ObjectEntry> entries) { return OwnedValue::object(std::move(entries)); }

// Each element becomes a separate value of "j": two objects give a field with two values, not one
// merged object.
Document doc_of(std::vector<OwnedValue> values) {
  Document d;
  for (auto& v : values) d.add_field_value(kJ, std::move(v));
  return d;
}

std::string u64_key(std::string_view path, std::uint64_t v) {
  std::string key(path);
  key += '\0';
  key += 'u';
  // Most significant byte first, so byte order equals numeric order: 1 ends in 00 01, 256 in 01
  // 00.
  for (int i = 7; i >= 0; --i) key += static_cast<char>(v >> (8 * i));
  return key;
}

TEST(JsonIndexing, NestedKeysAndDottedKeys) {
  for (const bool expand : {true, false}) {
    testing::TestIndex t(json_schema(expand));
    const auto nested = doc_of({obj({{"a", obj({{"b", OwnedValue::u64(1)}})}})});
    const auto dotted = doc_of({obj({{"a.b", OwnedValue::u64(1)}})});
    const SegmentReader reader = testing::open_reader(t.write({nested, dotted}).segment);
    // The literal is split because "\x01b" would be read as the single byte 0x1B.
    const std::string joined = u64_key("a\x01" "b", 1);
    if (expand) {
      EXPECT_EQ(testing::term_keys(reader, kJ), (std::vector<std::string>{joined}));
      EXPECT_EQ(testing::read_postings(reader, kJ, testing::bytes_of(joined), IndexRecordOption::Basic),
                (testing::PostingsModel{{0, {}}, {1, {}}}));
    } else {
      // Without expansion the dot stays part of the key; byte 1 sorts before '.', so the nested
      // path comes first.
      EXPECT_EQ(testing::term_keys(reader, kJ), (std::vector<std::string>{joined, u64_key("a.b", 1)}));
    }
  }
}

TEST(JsonIndexing, TextPositionsPerPathAcrossValues) {
  testing::TestIndex t(json_schema(false));
  // An array shares its path; a second top-level object continues it.
  const auto d = doc_of({obj({{"tags", OwnedValue::array({OwnedValue::str("x y"), OwnedValue::str("z")})},
                              {"other", OwnedValue::str("x")}}),
                         obj({{"tags", OwnedValue::str("w")}})});
  const SegmentReader reader = testing::open_reader(t.write({d}).segment);
  const auto pos = IndexRecordOption::WithFreqsAndPositions;
  const auto key = [](std::string_view path, std::string_view token) {
    // The explicit length keeps the zero byte; without it the string would end there and lose the
    // 's' as well.
    return std::string(path) + std::string("\0s", 2) + std::string(token);
  };
  EXPECT_EQ(testing::read_postings(reader, kJ, testing::bytes_of(key("tags", "x")), pos), (testing::PostingsModel{{0, {0}}}));
  EXPECT_EQ(testing::read_postings(reader, kJ, testing::bytes_of(key("tags", "y")), pos), (testing::PostingsModel{{0, {1}}}));
  // "x y" takes positions 0 and 1, and each further value under the path skips one: "z" lands on 3
  // and "w" on 5, so no phrase matches across values.
  EXPECT_EQ(testing::read_postings(reader, kJ, testing::bytes_of(key("tags", "z")), pos), (testing::PostingsModel{{0, {3}}}));
  EXPECT_EQ(testing::read_postings(reader, kJ, testing::bytes_of(key("tags", "w")), pos), (testing::PostingsModel{{0, {5}}}));
  EXPECT_EQ(testing::read_postings(reader, kJ, testing::bytes_of(key("other", "x")), pos), (testing::PostingsModel{{0, {0}}}));
  // JSON fields record no fieldnorms.
  EXPECT_FALSE(reader.get_fieldnorms_reader(kJ).has_value());
}

TEST(JsonIndexing, ValueTypes) {
  testing::TestIndex t(json_schema(false));
  const auto d = doc_of({obj({{"i", OwnedValue::i64(-5)},
                              {"u", OwnedValue::u64(5)},
                              {"b", OwnedValue::boolean(true)},
                              {"t", OwnedValue::date(DateTime::from_timestamp_nanos(-500'000'000))},
                              {"n", OwnedValue::null()}})});
  const SegmentReader reader = testing::open_reader(t.write({d}).segment);
  std::vector<std::string> types;
  for (const std::string& key : testing::term_keys(reader, kJ)) {
    // The first zero byte ends the path; later ones can belong to the value.
    const auto zero = key.find('\0');
    types.push_back(key.substr(0, zero) + ":" + key[zero + 1]);
    if (key[0] == 't') {
      // -0.5 s is cut toward zero: 0 s, sign bit flipped.
      EXPECT_EQ(key.substr(zero + 2), std::string("\x80\0\0\0\0\0\0\0", 8));
    }
  }
  // Keys come in dictionary order, by path and not by insertion, and the null under "n" yields no
  // term.
  EXPECT_EQ(types, (std::vector<std::string>{"b:o", "i:i", "t:d", "u:u"}));
}

TEST(JsonIndexing, RefusedValuesRecordNothing) {
  testing::TestIndex t(json_schema(false, /*fast=*/true));
  auto writer = SegmentWriter::for_segment(testing::kBudget, t.index->new_segment());
  ASSERT_TRUE(writer.has_value());
  auto validator = DocumentValidator::for_index(*t.index);
  ASSERT_TRUE(validator.has_value());

  // The top-level object and kMaxJsonNesting containers below it pass; one
  // more is refused.
  OwnedValue at_limit = OwnedValue::u64(1);
  for (std::size_t i = 0; i < kMaxJsonNesting + 1; ++i) at_limit = obj({{"k", std::move(at_limit)}});
  // Copied, not moved: at_limit is indexed below as the document that must pass.
  OwnedValue deep = obj({{"k", at_limit}});

  // In the second document a valid object precedes the bad one, so indexing before checking would
  // leave "ok" behind.
  const std::pair<Document, std::string> refused[] = {
      {doc_of({OwnedValue::str("not an object")}), "Schema error: 'Expected a Json for field \"j\"'"},
      {doc_of({obj({{"ok", OwnedValue::u64(1)}}), obj({{"f", OwnedValue::bytes({1})}})}),
       "Schema error: 'A Bytes value cannot be indexed inside JSON field \"j\"'"},
      {doc_of({std::move(deep)}), "Schema error: 'The value of JSON field \"j\" is nested deeper than 64 levels'"},
      {doc_of({obj({{std::string("a\0b", 3), OwnedValue::u64(1)}})}), ""},  // fast-field column name
  };
  const auto before = writer->mem_usage();
  for (const auto& [doc, text] : refused) {
    auto status = writer->add_document(AddOperation{1, doc});
    ASSERT_FALSE(status.has_value()) << text;
    if (!text.empty()) {
      EXPECT_EQ(status.error().display(), text);
    }
    auto checked = validator->check(doc);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().display(), status.error().display());
  }
  EXPECT_EQ(writer->max_doc(), 0u);
  EXPECT_EQ(writer->mem_usage(), before);
  ASSERT_TRUE(writer->add_document(AddOperation{2, doc_of({std::move(at_limit)})}).has_value());
  // Taken before finalize, which consumes the writer.
  const index::Segment segment = writer->segment();
  ASSERT_TRUE(std::move(*writer).finalize().has_value());
  const SegmentReader reader = testing::open_reader(segment.with_max_doc(1));
  // The one term is the number at the bottom of at_limit; nothing from the refused documents shows
  // up.
  ASSERT_EQ(testing::term_keys(reader, kJ).size(), 1u);
}

}  // namespace
}  // namespace sorbix::indexer
