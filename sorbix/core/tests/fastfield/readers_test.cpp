/*
 * Writes documents with FastFieldsWriter into memory, opens the result with FastFieldReaders and
 * checks what comes back. The round trip lives in write_and_open, which gives writer and readers
 * the same schema. The tests cover how names resolve to columns, how typed and untyped access
 * differ, what rows without values look like, how facets are ordered, and that a damaged file
 * gives an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fastfield/writer.h"
#include "sorbix/columnar/column.h"
#include "sorbix/common/assert.h"
#include "sorbix/common/monotonic.h"
#include "sorbix/fastfield/readers.h"
#include "sorbix/schema/schema.h"

namespace sorbix::fastfield {
namespace {

using schema::Document;
using schema::Field;
using schema::OwnedValue;

struct Segment {
  schema::Schema schema;
  FastFieldReaders readers;
};

// A segment's fast fields written from documents and opened again.
Segment write_and_open(schema::Schema schema, const std::vector<Document>& docs) {
  auto writer = FastFieldsWriter::from_schema(schema, tokenizer::TokenizerManager::make_default());
  // ASSERT_TRUE needs a function returning void, so the setup steps here are checked with
  // SORBIX_ASSERT.
  SORBIX_ASSERT(writer.has_value(), "writer");
  for (const Document& doc : docs) SORBIX_ASSERT(writer->add_document(doc).has_value(), "document");
  io::VecWriter out;
  SORBIX_ASSERT(writer->serialize(std::nullopt, out).has_value(), "serialize");
  auto readers = FastFieldReaders::open(FileSlice::from_vec(out.take()), schema);
  SORBIX_ASSERT(readers.has_value(), "open");
  return Segment{schema, std::move(*readers)};
}

schema::NumericOptions fast() {
  schema::NumericOptions o;
  o.fast = true;
  return o;
}

TEST(FastFieldReadersTest, ResolveAndColumns) {
  schema::SchemaBuilder builder;
  const Field n = builder.add_u64_field("n", fast());
  builder.add_u64_field("slow", schema::NumericOptions{});
  schema::TextOptions text;
  text.fast = schema::FastFieldTextOptions::enabled(true);
  const Field title = builder.add_text_field("title", text);
  schema::JsonObjectOptions json;
  json.fast = schema::FastFieldTextOptions::enabled(true);
  const Field attrs = builder.add_json_field("attributes", json);
  // No document fills this field, yet its column is expected to exist after reopening.
  builder.add_i64_field("unfilled", fast());
  const Field ip = builder.add_ip_addr_field("ip", schema::IpAddrOptions{.fast = true});

  // Field n has a value in each of the three rows, title and attributes only in row 0, and ip only
  // in row 1, which gives both full and optional columns.
  std::vector<Document> docs(3);
  docs[0].add_u64(n, 10);
  docs[0].add_text(title, "first");
  docs[0].add_field_value(attrs, OwnedValue::object({{"color", OwnedValue::str("red")}, {"size", OwnedValue::i64(3)}}));
  docs[1].add_u64(n, 11);
  docs[1].add_ip_addr(ip, columnar::Ipv6Addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1});
  docs[2].add_u64(n, 12);
  const Segment seg = write_and_open(std::move(builder).build(), docs);
  const FastFieldReaders& r = seg.readers;

  // The result has two layers: an error, or an optional name that is empty when nothing matches.
  // The star removes only the outer one.
  EXPECT_EQ(*r.resolve_field("n"), std::optional<std::string>("n"));
  // The dot of the query becomes byte 1 in the column name. The literal is split because the c of
  // color is a hex digit and would be read as part of the escape.
  EXPECT_EQ(*r.resolve_field("attributes.color"), std::optional<std::string>("attributes\x01" "color"));
  EXPECT_EQ(*r.resolve_field("attributes"), std::nullopt);  // JSON field without a path
  EXPECT_EQ(*r.resolve_field("title.x"), std::nullopt);     // plain field with a path
  EXPECT_EQ(*r.resolve_field("missing"), std::nullopt);
  // A field that exists but is not fast is an error, unlike an unknown name, which resolves to
  // nothing.
  const auto slow = r.resolve_field("slow");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), SorbixErrorKind::InvalidArgument);
  EXPECT_EQ(*slow.error().text(), "Field \"slow\" is not configured as fast field");

  auto col = r.column_opt("n");
  ASSERT_TRUE(col && *col);
  EXPECT_EQ((*col)->second, ColumnType::U64);
  // Full means that each row has exactly one value, so row 2 can be read directly at index 2.
  EXPECT_EQ((*col)->first.cardinality(), columnar::Cardinality::Full);
  EXPECT_EQ((*col)->first.values->get_val(2), 12u);

  // The I64 column of a JSON leaf: no U64 column, but its codes without a
  // type filter.
  const ColumnType only_u64[] = {ColumnType::U64};
  EXPECT_EQ(*r.column_opt("attributes.size", std::span<const ColumnType>(only_u64)), std::nullopt);
  auto size = r.column_opt("attributes.size");
  ASSERT_TRUE(size && *size);
  EXPECT_EQ((*size)->second, ColumnType::I64);
  // Untyped access returns the stored code, here i64_to_u64(3), while the typed i64 reader maps it
  // back to 3.
  EXPECT_EQ((*size)->first.values->get_val(0), i64_to_u64(3));
  EXPECT_EQ(*r.i64("attributes.size")->value().first(0), 3);

  auto unfilled = r.i64("unfilled");
  ASSERT_TRUE(unfilled && *unfilled);
  EXPECT_EQ((*unfilled)->cardinality(), columnar::Cardinality::Optional);

  auto ip_col = r.ip_addr_column("ip");
  ASSERT_TRUE(ip_col && *ip_col);
  EXPECT_FALSE((*ip_col)->first(0));
  EXPECT_EQ((*ip_col)->first(1)->at(12), 127);
  // Asking for a column under the wrong type finds nothing and is not an error.
  EXPECT_EQ(*r.ip_addr_column("n"), std::nullopt);

  auto titles = r.str("title");
  ASSERT_TRUE(titles && *titles);
  EXPECT_EQ((*titles)->dictionary.num_terms(), 1u);

  // The first-value-or-default view over a column.
  columnar::FirstValueOrDefaultColumn<std::uint64_t> view((*r.column_opt("unfilled"))->first, 0);
  // Row 1 has no value, so the default 0 comes back. The view counts the three rows, not the
  // stored values, of which there are none.
  EXPECT_EQ(view.get_val(1), 0u);
  EXPECT_EQ(view.num_vals(), 3u);
}

TEST(FastFieldReadersTest, DamagedFileIsAnError) {
  const std::vector<std::uint8_t> junk(30, 7);
  auto r = FastFieldReaders::open(FileSlice::from_vec(junk), schema::Schema());
  // The bytes are no valid file, and open has to report that through its result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), io::ErrorKind::InvalidData);
}

}  // namespace
}  // namespace sorbix::fastfield

namespace sorbix::fastfield {
namespace {

TEST(FastFieldReadersTest, FacetsListedInByteOrder) {
  schema::SchemaBuilder builder;
  const Field f = builder.add_facet_field("cat", schema::FacetOptions{});
  std::vector<Document> docs(2);
  docs[0].add_facet(f, schema::Facet::from_path({"zoo"}));
  docs[0].add_facet(f, schema::Facet::from_path({"art", "film"}));
  docs[1].add_facet(f, schema::Facet::from_path({"art"}));
  const Segment seg = write_and_open(std::move(builder).build(), docs);
  auto column = seg.readers.str("cat");
  ASSERT_TRUE(column && *column);
  const columnar::StrColumn& str = **column;
  std::vector<std::uint64_t> ords;
  // Row 0 was given zoo before art/film, but its ordinals come back ascending. Ordinals follow the
  // byte order of the terms, so the first one must decode to art/film.
  str.term_ords.values_for_row(0, ords);
  ASSERT_EQ(ords.size(), 2u);
  EXPECT_LT(ords[0], ords[1]);
  std::vector<std::uint8_t> term;
  ASSERT_TRUE(*str.dictionary.ord_to_term(ords[0], term));
  EXPECT_EQ(std::string(term.begin(), term.end()), schema::Facet::from_path({"art", "film"}).encoded_str());
  // One row with two values is enough to make the whole column multivalued, although row 1 holds a
  // single facet.
  EXPECT_EQ(str.term_ords.cardinality(), columnar::Cardinality::Multivalued);
}

}  // namespace
}  // namespace sorbix::fastfield
