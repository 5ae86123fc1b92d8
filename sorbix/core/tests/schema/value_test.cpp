/*
 * Exercises the parts a document is built from: the ordered field list, the owning OwnedValue with
 * the borrowed views that as_value() gives, the facet encoding with its text form, and the stream
 * that replays ready-made tokens. Most tests run a table of small cases through one loop, so a new
 * case is a new row. Views and pointers are read only while the value they came from is alive and
 * unchanged. The tests share no state and need no order among themselves.
 */
#include "sorbix/schema/value.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sorbix/schema/document.h"
#include "sorbix/tokenizer/pre_tokenized.h"

namespace {

using namespace sorbix::schema;
using sorbix::tokenizer::PreTokenizedStream;
using sorbix::tokenizer::PreTokenizedString;
using sorbix::tokenizer::Token;

TEST(Document, KeepsInsertionOrderAndRepeatedFields) {
  Document doc;
  doc.add_text(Field(1), "first");
  doc.add_u64(Field(0), 7);
  doc.add_text(Field(1), "second");
  ASSERT_EQ(doc.len(), 3u);
  // Field 1 was added twice; get_first() gives the earlier entry.
  EXPECT_EQ(*doc.get_first(Field(1))->as_str(), "first");
  EXPECT_EQ(doc.get_first(Field(0))->as_u64(), 7u);
  // A field the document lacks gives a null pointer, not a null value, so callers must test it
  // before dereferencing.
  EXPECT_EQ(doc.get_first(Field(5)), nullptr);
  std::vector<std::uint32_t> order;
  std::vector<std::string> texts;
  for (const auto& fv : doc) {
    order.push_back(fv.field.field_id());
    // as_str() is empty for the number in field 0, which is why three entries give only two texts.
    if (auto text = fv.value.as_str()) texts.emplace_back(*text);
  }
  // Field 0 sits between the two entries of field 1: the entries are neither sorted nor grouped by
  // field.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 0, 1}));
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
}

TEST(OwnedValue, ObjectsAreKeyOrderedWithOneValuePerKey) {
  const OwnedValue obj = OwnedValue::object({{"b", OwnedValue::u64(1)},
                                             {"ab", OwnedValue::u64(2)},
                                             {"a", OwnedValue::u64(3)},
                                             {"b", OwnedValue::u64(4)}});
  // The view borrows from obj, which must outlive it.
  const auto view = obj.as_value();
  ASSERT_EQ(view.shape(), ReferenceValue::Shape::Object);
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.as_object()) keys.push_back(key);
  // Four pairs go in as b, ab, a, b and three come out: the repeated key is merged, and a key
  // sorts before the longer keys it is a prefix of.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(obj.object_get("b")->as_u64(), 4u);  // the later insertion wins
  EXPECT_EQ(obj.object_get("c"), nullptr);
  EXPECT_EQ(OwnedValue::object({}).as_value().as_object().size(), 0u);
}

TEST(OwnedValue, ViewsBorrowWithoutCopying) {
  const OwnedValue text = OwnedValue::str("hello");
  // Equal addresses show that the view reads the owner's characters; comparing the texts would
  // pass for a copy as well.
  EXPECT_EQ(text.as_value().as_leaf()->as_str()->data(), text.as_str()->data());
  const OwnedValue arr = OwnedValue::array({OwnedValue::i64(-1), OwnedValue::null()});
  const auto elements = arr.as_value().as_array();
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[0].as_value().as_leaf()->as_i64(), -1);
  // A null inside an array is an element like the others and counts towards its size.
  EXPECT_EQ(elements[1].as_value().as_leaf()->kind(), ReferenceValueLeaf::Kind::Null);

  struct Case {
    OwnedValue value;
    ReferenceValueLeaf::Kind kind;
  };
  // The kind follows the factory, not the number: 1 comes back as U64, I64 or F64 depending on how
  // it was made.
  const std::vector<Case> cases = {
      {OwnedValue::null(), ReferenceValueLeaf::Kind::Null},
      {OwnedValue::str("x"), ReferenceValueLeaf::Kind::Str},
      {OwnedValue::u64(1), ReferenceValueLeaf::Kind::U64},
      {OwnedValue::i64(1), ReferenceValueLeaf::Kind::I64},
      {OwnedValue::f64(1), ReferenceValueLeaf::Kind::F64},
      {OwnedValue::date(sorbix::DateTime::from_timestamp_nanos(1)), ReferenceValueLeaf::Kind::Date},
      {OwnedValue::facet(Facet::from_encoded("a")), ReferenceValueLeaf::Kind::Facet},
      {OwnedValue::bytes({1}), ReferenceValueLeaf::Kind::Bytes},
      {OwnedValue::ip_addr(Ipv6Addr{}), ReferenceValueLeaf::Kind::IpAddr},
      {OwnedValue::boolean(true), ReferenceValueLeaf::Kind::Bool},
      {OwnedValue::pre_tok_str({"t", {}}), ReferenceValueLeaf::Kind::PreTokStr},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.value.as_value().shape(), ReferenceValue::Shape::Leaf);
    EXPECT_EQ(c.value.as_value().as_leaf()->kind(), c.kind);
  }
}

// A pre-tokenized text sits in a block of its own: copies are deep and
// compare by content, and a view points at the copy's tokens, not the
// original's.
TEST(OwnedValue, PreTokenizedCopiesAreDeepAndCompareByContent) {
  // The first two numbers of a token are its range in the text, end excluded: "ab" is 0 to 2 and
  // "cd" is 3 to 5.
  const PreTokenizedString text{"ab cd", {Token{0, 2, 0, "ab", 1}, Token{3, 5, 1, "cd", 1}}};
  OwnedValue original = OwnedValue::pre_tok_str(text);
  const OwnedValue copy = original;
  ASSERT_NE(copy.as_pre_tok_str(), nullptr);
  EXPECT_NE(copy.as_pre_tok_str(), original.as_pre_tok_str());
  EXPECT_EQ(*copy.as_pre_tok_str(), text);
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.as_value().as_leaf()->as_pre_tok_str(), copy.as_pre_tok_str());
  // Equality covers the tokens and the kind too: the same text without tokens differs, and so does
  // a plain string.
  EXPECT_NE(copy, OwnedValue::pre_tok_str({"ab cd", {}}));
  EXPECT_NE(copy, OwnedValue::str("ab cd"));
  OwnedValue assigned = OwnedValue::u64(1);
  // Assigning over a number has to replace the kind held as well as the content.
  assigned = copy;
  EXPECT_EQ(assigned, original);
  // Overwriting the original drops its block; a copy that shared it would now read freed memory.
  original = OwnedValue::null();
  EXPECT_EQ(*assigned.as_pre_tok_str(), text);  // owns its own block
  const OwnedValue moved = std::move(assigned);
  EXPECT_EQ(*moved.as_pre_tok_str(), text);
}

// What a document holds on the heap, counted as glibc rounds its blocks: a
// size word added, 16-byte steps, 32 at least; short texts stay inside the
// string and cost nothing.
TEST(OwnedValue, HeapBytesCountWhatValuesHoldInBlocks) {
  // Nothing requested costs nothing, not the minimum block. Then 24 + 8 = 32 just fits, 25 + 8 =
  // 33 goes up to 48, and 1000 + 8 = 1008 is already a multiple of 16.
  EXPECT_EQ(heap_block_bytes(0), 0u);
  EXPECT_EQ(heap_block_bytes(1), 32u);
  EXPECT_EQ(heap_block_bytes(24), 32u);
  EXPECT_EQ(heap_block_bytes(25), 48u);
  EXPECT_EQ(heap_block_bytes(1000), 1008u);

  const std::string long_text(100, 'x');  // capacity 100, a block of 101
  struct Case {
    const char* name;
    OwnedValue value;
    std::size_t bytes;
  };
  // A text of 100 characters needs 101 bytes for its terminator, a byte vector exactly its length.
  // Containers add one block for their elements: the pre-tokenized row has four, for the struct,
  // its text, the token array and the token's own text.
  const std::vector<Case> cases = {
      {"null", OwnedValue::null(), 0},
      {"number", OwnedValue::u64(7), 0},
      {"short text inside the string", OwnedValue::str("short"), 0},
      {"long text", OwnedValue::str(long_text), heap_block_bytes(101)},
      {"bytes", OwnedValue::bytes(std::vector<std::uint8_t>(40, 1)), heap_block_bytes(40)},
      {"facet", OwnedValue::facet(Facet::from_encoded(long_text)), heap_block_bytes(101)},
      {"array of a long text and a number",
       OwnedValue::array({OwnedValue::str(long_text), OwnedValue::u64(1)}),
       heap_block_bytes(2 * sizeof(OwnedValue)) + heap_block_bytes(101)},
      {"object with a long key",
       OwnedValue::object({{long_text, OwnedValue::boolean(true)}}),
       heap_block_bytes(sizeof(ObjectEntry)) + heap_block_bytes(101)},
      {"pre-tokenized text",
       OwnedValue::pre_tok_str({long_text, {Token{0, 100, 0, long_text, 1}}}),
       heap_block_bytes(sizeof(PreTokenizedString)) + heap_block_bytes(101) + heap_block_bytes(sizeof(Token)) +
           heap_block_bytes(101)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.heap_bytes(), c.bytes) << c.name;

  Document doc;
  doc.reserve(3);
  doc.add_text(Field(0), long_text);
  doc.add_u64(Field(1), 1);
  // Capacity is counted, not length: two values were added, but the block holds the three
  // reserved.
  EXPECT_EQ(doc.heap_bytes(), heap_block_bytes(3 * sizeof(FieldValue)) + heap_block_bytes(101));
  EXPECT_EQ(Document().heap_bytes(), 0u);
}

TEST(Facet, TextForm) {
  struct Case {
    std::string encoded;
    std::string text;
  };
  // Segments are joined by a zero byte, so these strings carry explicit lengths; a plain literal
  // would end at the first zero. Two zeros in a row enclose an empty segment, and the empty
  // encoding is the root.
  const std::vector<Case> cases = {
      {std::string("a\0b", 3), "/a/b"},
      {"x/y", "/x\\/y"},
      {"x\\y", "/x\\/y"},
      {"", "/"},
      {std::string("a\0\0b", 4), "/a//b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Facet::from_encoded(c.encoded).to_path_string(), c.text);
    EXPECT_EQ(Facet::from_encoded(c.encoded).debug(), "Facet(" + c.text + ")");
  }
  EXPECT_EQ(Facet::from_path({"a", "b"}).encoded_str(), std::string("a\0b", 3));
  EXPECT_TRUE(Facet().is_root());
}

TEST(Facet, ParsesItsTextForm) {
  struct Case {
    std::string text;
    std::optional<std::string> encoded;  // none: refused
  };
  // A leading slash is required and a zero byte, the separator of the encoded form, is refused. A
  // trailing slash adds an empty last segment. A backslash takes the next character literally, and
  // one at the very end is dropped.
  const std::vector<Case> cases = {
      {"/", ""},
      {"/a", "a"},
      {"/a/b", std::string("a\0b", 3)},
      {"/a//b", std::string("a\0\0b", 4)},
      {"/a/", std::string("a\0", 2)},
      {"/x\\/y", "x/y"},
      {"/x\\\\y", "x\\y"},
      {"/x\\", "x"},
      {"/\u00e9t\u00e9/ok", std::string("\u00e9t\u00e9\0ok", 8)},
      {"", std::nullopt},
      {"a/b", std::nullopt},
      {" /a", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto facet = Facet::from_text(c.text);
    // Must stop the test on a mismatch, since the branches below read the value or the error on
    // the strength of it.
    ASSERT_EQ(facet.has_value(), c.encoded.has_value()) << c.text;
    if (facet) {
      EXPECT_EQ(facet->encoded_str(), *c.encoded) << c.text;
    } else {
      EXPECT_EQ(facet.error().display(), "Failed to parse the facet string: '" + c.text + "'");
    }
  }
  // Facets whose segments hold no slash or backslash survive the text form.
  for (const auto& segments : std::vector<std::vector<std::string>>{{}, {"a"}, {"a", "b", "c"}, {"", "x", ""}}) {
    // Empty segments at either end are kept: "", "x", "" becomes "//x/" and parses back to the
    // same facet.
    const Facet facet = Facet::from_path(segments);
    EXPECT_EQ(*Facet::from_text(facet.to_path_string()), facet) << facet.to_path_string();
  }
}

TEST(PreTokenizedStream, YieldsTheTokensUnchanged) {
  PreTokenizedStream empty({"", {}});
  EXPECT_FALSE(empty.advance());
  // Asking again after the end still answers false.
  EXPECT_FALSE(empty.advance());

  Token a{0, 1, 0, "A", 1};
  // The 7 and the 2 here, like the capital in the first token, would show up a stream that
  // renumbered or normalized tokens.
  Token b{2, 5, 7, "bcd", 2};
  PreTokenizedStream stream({"A bcd", {a, b}});
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token(), a);
  // next() advances and hands out the token in one step; token() then reads that same one.
  ASSERT_NE(stream.next(), nullptr);
  EXPECT_EQ(stream.token(), b);
  EXPECT_FALSE(stream.advance());
}

TEST(PreTokenizedStreamDeathTest, TokenBeforeAdvanceStopsTheProgram) {
  // The stream does hold a token, so the death comes from the missing advance() and not from an
  // empty stream.
  PreTokenizedStream stream({"x", {Token{}}});
  // The expected message is a regular expression, hence the escaped parentheses. The statement
  // runs in a child process, so the test program itself goes on.
  EXPECT_DEATH((void)stream.token(), "TokenStream not initialized. You should call advance\\(\\) at least once.");
}

}  // namespace
