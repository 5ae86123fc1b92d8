/*
 * Segments of an index with a sort field must come out in the order of that field. Documents with
 * chosen keys are written through the fixture index, and a table from new to old doc ids then
 * tells what opstamps, stored documents, fieldnorms, postings and fast values to expect. The other
 * two tests use sort fields that cannot give an order and expect the error from finalize, after
 * the documents were accepted.
 */
#include <gtest/gtest.h>

#include "directory/mmap_directory.h"
#include "segment_fixture.h"

namespace sorbix::indexer {
namespace {

using namespace testing;  // NOLINT: the fixture's vocabulary

// key: i64, indexed, fast, stored; title: text with positions and
// fieldnorms, stored; label: fast text.
struct SortSchema {
  schema::Schema schema;
  // These ids follow the order of the add calls below, so the two have to change together.
  Field key{0}, title{1}, label{2};
  SortSchema() {
    schema::SchemaBuilder b;
    b.add_i64_field("key", testing::numeric_options(true, false, true, true));
    b.add_text_field("title", testing::text_options(IndexRecordOption::WithFreqsAndPositions, true));
    schema::TextOptions fast_text;
    fast_text.fast = schema::FastFieldTextOptions::enabled(true);
    b.add_text_field("label", fast_text);
    schema = std::move(b).build();
  }
};

IndexSettings sorted_by(std::string field, index::Order order) {
  IndexSettings settings;
  settings.sort_by_field = index::IndexSortByField{std::move(field), order};
  return settings;
}

// Document i has key keys[i] (none when absent) and i + 1 title words.
std::vector<Document> docs_with_keys(const SortSchema& s, const std::vector<std::optional<std::int64_t>>& keys) {
  std::vector<Document> docs;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Document d;
    if (keys[i]) d.add_i64(s.key, *keys[i]);
    std::string title;
    for (std::size_t w = 0; w <= i; ++w) title += "w ";
    // Document 2 gets "w w w d2": the last word occurs in no other title, and every title has its
    // own length, so a mixed-up document shows.
    d.add_text(s.title, title + "d" + std::to_string(i));
    docs.push_back(std::move(d));
  }
  return docs;
}

struct Case {
  std::vector<std::optional<std::int64_t>> keys;
  index::Order order;
  // Entry j is the old id of the document that ends up at new id j.
  std::vector<std::uint32_t> new_to_old;
};

TEST(IndexSorting, SegmentIsWrittenInSortOrder) {
  // The two keys of 10, at old ids 1 and 3, keep their writing order both ascending and
  // descending, so ties are stable and Desc is not simply Asc reversed. In the last case the
  // document without a key lands between -1 and 5, where a key of 0 would stand.
  const Case cases[] = {
      {{30, 10, 20, 10, 50}, index::Order::Asc, {1, 3, 2, 0, 4}},
      {{30, 10, 20, 10, 50}, index::Order::Desc, {4, 0, 2, 1, 3}},
      {{5, std::nullopt, -1}, index::Order::Asc, {2, 1, 0}},
  };
  for (const Case& c : cases) {
    SortSchema s;
    testing::TestIndex t(s.schema, sorted_by("key", c.order));
    const auto docs = docs_with_keys(s, c.keys);
    const auto written = t.write(docs);
    const std::size_t n = docs.size();
    ASSERT_EQ(written.opstamps.size(), n);
    const SegmentReader reader = testing::open_reader(written.segment);
    auto store = store::StoreReader::open(reader.store_file(), 2);
    ASSERT_TRUE(store.has_value());
    auto norms = reader.get_fieldnorms_reader(s.title);
    ASSERT_TRUE(norms.has_value());
    for (std::uint32_t j = 0; j < n; ++j) {
      const std::uint32_t old = c.new_to_old[j];
      // The fixture stamps documents from 100 in writing order, so the opstamps must move along
      // with their documents.
      EXPECT_EQ(written.opstamps[j], 100 + old);
      EXPECT_EQ(*store->get(j), docs[old]) << j;
      EXPECT_EQ(norms->fieldnorm_id(j), old + 2) << j;  // old + 1 words and "d<old>"
      const std::string own = "d" + std::to_string(old);
      // The own word follows old + 1 times "w" and positions count from 0, so "d2" stands at
      // position 3, in document j only.
      EXPECT_EQ(testing::read_postings(reader, s.title, testing::bytes_of(own), IndexRecordOption::WithFreqsAndPositions),
                (testing::PostingsModel{{j, {old + 1}}}));
    }
    // Fast values are renumbered the same way.
    auto keys = reader.fast_fields().i64("key");
    ASSERT_TRUE(keys.has_value() && keys->has_value());
    // Compares optionals, so a document without a key must still have none after renumbering.
    for (std::uint32_t j = 0; j < n; ++j) EXPECT_EQ((*keys)->first(j), c.keys[c.new_to_old[j]]) << j;
    // The unsorted store stays as one of the segment's files.
    EXPECT_TRUE(written.segment.meta().include_temp_doc_store());
    EXPECT_TRUE(std::filesystem::exists(t.dir.path() / written.segment.relative_path(index::SegmentComponent::TempStore)));
  }
}

// A fast field without numerical or date column gives no order at all.
TEST(IndexSorting, SortFieldWithoutNumericalColumnIsRefused) {
  SortSchema s;
  testing::TestIndex t(s.schema, sorted_by("label", index::Order::Asc));
  auto writer = SegmentWriter::for_segment(testing::kBudget, t.index->new_segment());
  ASSERT_TRUE(writer.has_value());
  Document d = docs_with_keys(s, {1})[0];
  // The label does get a value, so its column is not simply empty when the sort looks for a
  // numerical one.
  d.add_text(s.label, "x");
  ASSERT_TRUE(writer->add_document(AddOperation{1, d}).has_value());
  auto finalized = std::move(*writer).finalize();
  ASSERT_FALSE(finalized.has_value());
  EXPECT_EQ(finalized.error().kind(), SorbixError::Kind::InvalidArgument);
}

TEST(IndexSorting, SortFieldOutsideTheSchemaFailsAtFinalize) {
  SortSchema s;
  testing::TestIndex created(s.schema);
  // An index whose settings name a field the schema lacks (the builder
  // refuses to create one, so open it with such settings).
  auto mmap = MmapDirectory::open(created.dir.path());
  ASSERT_TRUE(mmap.has_value());
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
  ASSERT_TRUE(managed.has_value());
  IndexMeta meta = IndexMeta::for_new_index(s.schema, sorted_by("missing", index::Order::Asc));
  // Putting the index together from its parts takes the settings as they are in meta, without
  // going through the builder.
  const Index index = Index::from_directory(std::move(*managed), meta, SegmentInventory::create());
  auto writer = SegmentWriter::for_segment(testing::kBudget, index.new_segment());
  ASSERT_TRUE(writer.has_value());
  // Adding documents still succeeds, since the sort field is looked up only in finalize.
  for (const auto& d : docs_with_keys(s, {1, 2})) ASSERT_TRUE(writer->add_document(AddOperation{1, d}).has_value());
  auto finalized = std::move(*writer).finalize();
  ASSERT_FALSE(finalized.has_value());
  EXPECT_EQ(finalized.error().display(), "An invalid argument was passed: 'field to sort index by not found: \"missing\"'");
}

}  // namespace
}  // namespace sorbix::indexer
