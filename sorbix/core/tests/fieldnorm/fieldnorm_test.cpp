/*
 * Checks the lossy one-byte coding of per-document token counts and the path of those bytes from
 * recording to reading. The first tests pin the 256-entry table and its reverse lookup, on which
 * the expected bytes further down rest. The writer tests then record counts by document and field,
 * pad with fill_up_to_max_doc, serialize into an in-memory composite file and read each field's
 * bytes back. The helpers norms_schema, serialize and part are shared by those tests, whose field
 * numbers follow the order in which norms_schema adds its fields.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fieldnorm/fieldnorm_writer.h"
#include "sorbix/common/file_slice.h"
#include "sorbix/directory/composite_file.h"
#include "sorbix/directory/terminating_write.h"
#include "sorbix/fieldnorm/fieldnorm_code.h"
#include "sorbix/fieldnorm/fieldnorm_reader.h"
#include "sorbix/schema/schema.h"

namespace sorbix::fieldnorm {
namespace {

using schema::Field;

TEST(FieldNormTable, Values) {
  const std::pair<unsigned, std::uint32_t> cases[] = {
      {0, 0},   {1, 1},   {40, 40},  {41, 42},       {42, 44},        {48, 56},
      {49, 60}, {56, 88}, {57, 96},  {64, 152},      {128, 32'792},   {255, 2'013'265'944},
  };
  for (const auto& [id, value] : cases) {
    EXPECT_EQ(id_to_fieldnorm(static_cast<std::uint8_t>(id)), value) << "id " << id;
    EXPECT_EQ(FieldNormReader::id_to_fieldnorm(static_cast<std::uint8_t>(id)), value);
  }
  // Strict growth gives each id its own value, so "largest id not above n" has a single answer.
  // Starts at 1 because each id is compared with the one before.
  for (unsigned id = 1; id < 256; ++id) EXPECT_LT(FIELD_NORMS_TABLE[id - 1], FIELD_NORMS_TABLE[id]);
}

TEST(FieldNormTable, ReverseLookup) {
  // Counts between two table values round down: 43 lies between 42 (id 41) and 44 (id 42), so it
  // gets 41. Counts above the last value stay at 255.
  const std::pair<std::uint32_t, unsigned> cases[] = {
      {0, 0},          {17, 17},          {40, 40},          {41, 40},          {42, 41},
      {43, 41},        {56, 48},          {57, 48},          {32'791, 127},     {32'792, 128},
      {1'000'000'000, 246}, {2'013'265'943, 254}, {2'013'265'944, 255}, {4'294'967'295u, 255},
  };
  for (const auto& [n, id] : cases) EXPECT_EQ(fieldnorm_to_id(n), id) << "count " << n;
}

// Against the definition: the largest id whose value does not exceed n.
TEST(FieldNormTable, ReverseLookupMatchesLinearSearch) {
  std::mt19937 rng(7);
  std::vector<std::uint32_t> counts;
  for (std::uint32_t v : FIELD_NORMS_TABLE) {
    counts.push_back(v);
    counts.push_back(v + 1);
    // Zero is left out because the unsigned subtraction would wrap to 4,294,967,295.
    if (v > 0) counts.push_back(v - 1);
  }
  // The random shift of 0 to 31 bits spreads the counts over all magnitudes; unshifted draws would
  // almost never be small. The fixed seed repeats the same counts on every run.
  for (int i = 0; i < 2000; ++i) counts.push_back(static_cast<std::uint32_t>(rng()) >> (rng() % 32));
  for (std::uint32_t n : counts) {
    unsigned expected = 0;
    // Ids are scanned upwards and later matches overwrite earlier ones, leaving the largest. Id 0
    // has value 0, so every count matches at least once.
    for (unsigned id = 0; id < 256; ++id) {
      if (FIELD_NORMS_TABLE[id] <= n) expected = id;
    }
    ASSERT_EQ(fieldnorm_to_id(n), expected) << "count " << n;
  }
}

TEST(FieldNormReader, BytesConstantAndPastTheEnd) {
  const FieldNormReader bytes(OwnedBytes::from_vec(std::vector<std::uint8_t>{3, 41, 0}));
  EXPECT_EQ(bytes.num_docs(), 3u);
  EXPECT_EQ(bytes.fieldnorm_id(1), 41);
  EXPECT_EQ(bytes.fieldnorm(1), 42u);
  EXPECT_EQ(bytes.fieldnorm_id(3), 0);  // past the bytes
  // Unlike the reader over bytes, a constant reader gives its id even for a document beyond its
  // count.
  const auto constant = FieldNormReader::constant(10, 9);
  EXPECT_EQ(constant.num_docs(), 10u);
  EXPECT_EQ(constant.fieldnorm_id(1000), 9);
}

// Fields: 0 text with fieldnorms, 1 text without, 2 u64 indexed with
// fieldnorms, 3 u64 with fieldnorms but not indexed, 4 facet.
schema::Schema norms_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions with;
  with.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::WithFreqs, true, "default"};
  schema::TextOptions without = with;
  without.indexing->fieldnorms = false;
  b.add_text_field("a", with);
  b.add_text_field("b", without);
  schema::NumericOptions num;
  num.indexed = true;
  num.fieldnorms = true;
  b.add_u64_field("n", num);
  // Only the indexed flag changes, so "m" shows that fieldnorms alone do not earn a buffer.
  num.indexed = false;
  b.add_u64_field("m", num);
  b.add_facet_field("f", schema::FacetOptions{});
  return std::move(b).build();
}

struct Written {
  std::vector<std::uint8_t> bytes;
  CompositeFile file() const {
    auto f = CompositeFile::open(FileSlice::from_vec(bytes));
    EXPECT_TRUE(f.has_value());
    return std::move(*f);
  }
};

Written serialize(const FieldNormsWriter& writer, std::optional<std::span<const std::uint32_t>> new_to_old) {
  Written out;
  FieldNormsSerializer serializer(
      CompositeWrite(directory::WritePtr(std::make_unique<directory::VecTerminatingWrite>(out.bytes))));
  EXPECT_TRUE(writer.serialize(std::move(serializer), new_to_old).has_value());
  return out;
}

std::vector<std::uint8_t> part(const CompositeFile& file, std::uint32_t field) {
  auto slice = file.open_read(field);
  // A field absent from the file also yields an empty vector, so absence has to be tested through
  // open_read itself.
  if (!slice) return {};
  auto bytes = slice->read_bytes();
  EXPECT_TRUE(bytes.has_value());
  return {bytes->bytes().begin(), bytes->bytes().end()};
}

TEST(FieldNormsWriter, BuffersOnlyForIndexedFieldsWithFieldNorms) {
  const auto writer = FieldNormsWriter::for_schema(norms_schema());
  EXPECT_EQ(writer.fields(), (std::vector<Field>{Field(0), Field(2)}));
  EXPECT_EQ(writer.mem_usage(), 2000u);
}

TEST(FieldNormsWriter, PadsMissingDocumentsWithZero) {
  auto writer = FieldNormsWriter::for_schema(norms_schema());
  writer.record(1, Field(0), 3);
  writer.record(2, Field(0), 57);
  writer.record(0, Field(1), 5);   // no buffer: ignored
  writer.record(0, Field(9), 5);   // outside the schema: ignored
  writer.record(1, Field(2), 3);
  writer.fill_up_to_max_doc(4);    // document 3 recorded nothing
  const Written w = serialize(writer, std::nullopt);
  const CompositeFile file = w.file();
  // Document 0 was skipped and document 3 only filled, so both hold 0; the count 57 is stored as
  // id 48.
  EXPECT_EQ(part(file, 0), (std::vector<std::uint8_t>{0, 3, 48, 0}));
  EXPECT_EQ(part(file, 2), (std::vector<std::uint8_t>{0, 3, 0, 0}));
  EXPECT_FALSE(file.open_read(1).has_value());
  EXPECT_EQ(file.offsets().size(), 2u);

  FieldNormReaders readers(std::make_shared<const CompositeFile>(file));
  auto r = readers.get_field(Field(0));
  // The outer result says the lookup succeeded, the inner one whether the field has fieldnorms.
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->fieldnorm(2), 56u);
  auto none = readers.get_field(Field(1));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(FieldNormsWriter, UnusedFieldGetsZeroBytesAndMappingReorders) {
  auto writer = FieldNormsWriter::for_schema(norms_schema());
  writer.record(0, Field(0), 10);
  writer.record(1, Field(0), 11);
  writer.record(2, Field(0), 12);
  writer.fill_up_to_max_doc(3);
  // Indexed by new document, holding the old one: new 0 takes old 2 (12), new 1 old 0 (10), new 2
  // old 1 (11). The inverse reading would give 11, 12, 10.
  const std::vector<std::uint32_t> new_to_old{2, 0, 1};
  const Written w = serialize(writer, std::span<const std::uint32_t>(new_to_old));
  const CompositeFile file = w.file();
  EXPECT_EQ(part(file, 0), (std::vector<std::uint8_t>{12, 10, 11}));
  EXPECT_EQ(part(file, 2), (std::vector<std::uint8_t>{0, 0, 0}));
}

TEST(FieldNormsWriter, SchemaWithoutFieldNormsWritesEmptyTable) {
  schema::SchemaBuilder b;
  b.add_facet_field("f", schema::FacetOptions{});
  const auto writer = FieldNormsWriter::for_schema(std::move(b).build());
  const Written w = serialize(writer, std::nullopt);
  EXPECT_TRUE(w.file().offsets().empty());
}

TEST(FieldNormsWriterDeathTest, SecondRecordOfOneDocumentStops) {
  auto writer = FieldNormsWriter::for_schema(norms_schema());
  writer.record(2, Field(0), 1);
  // EXPECT_DEATH runs its statement in a child process and matches the text against its stderr;
  // the first record stays outside so that only the repeat can stop it.
  EXPECT_DEATH(writer.record(2, Field(0), 1), "Cannot register a given fieldnorm twice");
}

}  // namespace
}  // namespace sorbix::fieldnorm
