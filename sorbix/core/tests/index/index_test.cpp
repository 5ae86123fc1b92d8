/*
 * Runs an Index against real temporary directories: creating it, committing metas, collecting
 * files, reopening, and refusing bad input. What ties the first three tests together is the
 * inventory of segment metas: a file is kept while a living meta lists it, and becomes garbage
 * once the last holder lets go or the meta stops listing it. The order of steps therefore matters,
 * since a handle dropped early or kept too long changes what the next collection deletes. The
 * failure tests check error kinds and texts, and that a refused create leaves the existing
 * meta.json alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "../directory/temp_dir.h"
#include "fixtures.h"
#include "sorbix/index/index.h"

namespace sorbix::index {
namespace {

using directory::testing::TempDir;

// The ASSERT macros return from this helper only, so a failed write marks the test as failed while
// the caller runs on. That early return is also why the helper must return void.
void write_file(const Index& index, const std::filesystem::path& name, std::string_view body) {
  auto w = index.directory().open_write(name);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_all(directory::testing::as_bytes(body)));
  // terminate takes the writer by move, so it must be the last use of it.
  ASSERT_TRUE(std::move(*w).terminate());
}

TEST(Index, CreateCommitCollectReopen) {
  TempDir tmp;
  auto index = IndexBuilder().schema(testing::title_schema()).create_in_dir(tmp.path());
  ASSERT_TRUE(index) << index.error().display();
  // Creating the index has already stored a meta.json, so it counts as existing before any commit.
  EXPECT_TRUE(*Index::exists(index->directory()));

  // A segment whose files are written, then committed.
  // The fresh meta is replaced by the flushed one, as the segment writer does.
  SegmentMeta meta = index->new_segment().meta().with_max_doc(3);
  write_file(*index, meta.relative_path(SegmentComponent::Store), "stored");
  write_file(*index, meta.relative_path(SegmentComponent::TempStore), "temp");
  // A file of a segment nobody holds any more.
  std::string orphan;
  {
    // The segment dies at the closing brace, so no meta lists its postings file when the
    // collection runs. Its path is copied out first, as it is needed for the check.
    Segment dropped = index->new_segment();
    orphan = dropped.relative_path(SegmentComponent::Postings).string();
    write_file(*index, orphan, "orphan");
  }
  IndexMeta committed = IndexMeta::for_new_index(index->schema(), index->settings());
  committed.segments = {meta};
  // An opstamp and payload that a new index does not have, so the checks after reopening cannot
  // pass on defaults.
  committed.opstamp = 5;
  committed.payload = "first";
  ASSERT_TRUE(index->save_metas(committed));

  // While the temp store is tracked it survives; the orphan goes.
  auto gc = index->garbage_collect_files();
  ASSERT_TRUE(gc);
  ASSERT_EQ(gc->deleted_files.size(), 1u);
  EXPECT_EQ(gc->deleted_files[0], orphan);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / meta.relative_path(SegmentComponent::TempStore)));

  // committed.segments holds a copy of this meta, yet untracking through this one handle is enough
  // for the next collection to delete the file: copies share the flag.
  meta.untrack_temp_docstore();
  gc = index->garbage_collect_files();
  ASSERT_TRUE(gc);
  ASSERT_EQ(gc->deleted_files.size(), 1u);
  EXPECT_EQ(gc->deleted_files[0], meta.relative_path(SegmentComponent::TempStore));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / meta.relative_path(SegmentComponent::Store)));

  auto reopened = Index::open_in_dir(tmp.path());
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_EQ(reopened->schema(), testing::title_schema());
  EXPECT_EQ(reopened->settings(), IndexSettings{});
  auto loaded = reopened->load_metas();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->opstamp, 5u);
  EXPECT_EQ(loaded->payload, "first");
  ASSERT_EQ(loaded->segments.size(), 1u);
  EXPECT_EQ(loaded->segments[0].id(), meta.id());
  EXPECT_EQ(loaded->segments[0].max_doc(), 3u);
  EXPECT_EQ(loaded->segments[0].list_files().size(), 7u);
  EXPECT_EQ(loaded->to_json_pretty(), committed.to_json_pretty());
  // The reopened handle keeps the committed segment's files.
  auto again = reopened->garbage_collect_files();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->deleted_files.empty());
  auto file = reopened->directory().open_read(meta.relative_path(SegmentComponent::Store));
  ASSERT_TRUE(file);
  // Six is the length of "stored": the reader gives the length of the body as it was written.
  EXPECT_EQ(file->len(), 6u);
}

TEST(Index, CopiesShareInventoryAndSegmentsDiffer) {
  TempDir tmp;
  auto index = IndexBuilder().schema(testing::title_schema()).create_in_dir(tmp.path());
  ASSERT_TRUE(index);
  Index copy = *index;
  Segment a = index->new_segment();
  Segment b = copy.new_segment();
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.meta().max_doc(), 0u);
  // One segment was made through each handle and both are still held. A copy with an inventory of
  // its own would count 1 here.
  EXPECT_EQ(copy.inventory().all().size(), 2u);
  EXPECT_EQ(a.debug(), "Segment(" + a.id().debug() + ")");
  auto segments = copy.searchable_segment_metas();
  ASSERT_TRUE(segments);
  EXPECT_TRUE(segments->empty());
  EXPECT_TRUE(copy.executor().is_single_thread());
  EXPECT_EQ(&copy.executor(), &index->executor());
}

TEST(Index, SegmentMetasAreListedWhileHeld) {
  TempDir tmp;
  auto index = IndexBuilder().schema(testing::title_schema()).create_in_dir(tmp.path());
  ASSERT_TRUE(index);
  const SegmentId id = SegmentId::generate_random();
  // Held in an optional so that reset() below can drop this handle before the end of the test.
  std::optional<SegmentMeta> meta = index->new_segment_meta(id, 7);
  EXPECT_EQ(meta->max_doc(), 7u);
  EXPECT_FALSE(meta->has_deletes());
  EXPECT_TRUE(meta->include_temp_doc_store());
  Segment segment = index->segment(*meta);
  EXPECT_EQ(segment.id(), id);
  // The returned list holds metas too. It is used as a temporary here, because a list kept in a
  // local would itself keep the segment listed and spoil the last check.
  ASSERT_EQ(index->list_all_segment_metas().size(), 1u);
  EXPECT_EQ(index->list_all_segment_metas()[0].id(), id);
  meta.reset();
  EXPECT_EQ(index->list_all_segment_metas().size(), 1u);  // the segment still holds it
  { Segment gone = std::move(segment); }
  EXPECT_TRUE(index->list_all_segment_metas().empty());
}

// The steps build on one directory: the open without a meta.json must come before the garbage one
// is written.
TEST(Index, OpenAndCreateFailures) {
  TempDir tmp;
  auto missing = Index::open_in_dir(tmp.path() / "nope");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().open_directory_error(), nullptr);
  EXPECT_EQ(missing.error().open_directory_error()->kind(), OpenDirectoryError::Kind::DoesNotExist);

  tmp.write("file", "x");
  auto file = Index::open_in_dir(tmp.path() / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().open_directory_error()->kind(), OpenDirectoryError::Kind::NotADirectory);

  auto no_meta = Index::open_in_dir(tmp.path());
  ASSERT_FALSE(no_meta);
  EXPECT_EQ(no_meta.error().kind(), SorbixErrorKind::OpenReadError);

  // Content that does not parse still blocks a create: its presence alone decides, and the bytes
  // must come through unchanged.
  tmp.write("meta.json", "garbage");
  auto exists = IndexBuilder().schema(testing::title_schema()).create_in_dir(tmp.path());
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().kind(), SorbixErrorKind::IndexAlreadyExists);
  EXPECT_EQ(tmp.read("meta.json"), "garbage");
}

TEST(IndexBuilder, Validation) {
  EXPECT_EQ(*IndexBuilder().validate().error().text(), "no schema passed");
  auto missing = IndexBuilder().expect_schema();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SorbixErrorKind::IndexBuilderMissingArgument);
  EXPECT_EQ(*missing.error().text(), "schema");

  // One field for each outcome of the sort check: a text field that is not fast, a facet field
  // with default options, which is accepted, and a numeric field made fast.
  schema::SchemaBuilder sb;
  schema::TextOptions text;
  text.stored = true;
  sb.add_text_field("body", text);
  sb.add_facet_field("tags", schema::FacetOptions{});
  schema::NumericOptions fast;
  fast.fast = true;
  sb.add_u64_field("when", fast);
  schema::Schema s = std::move(sb).build();

  struct Case {
    const char* field;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"tags", nullptr},
      {"when", nullptr},
      {"nope", "Field to sort index nope not found in schema"},
      {"body", "Field body is no fast field. Field needs to be a single value fast field to be used to sort an index"},
  };
  for (const auto& c : cases) {
    IndexSettings settings;
    settings.sort_by_field = IndexSortByField{c.field, Order::Asc};
    auto r = IndexBuilder().schema(s).settings(settings).validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.field;
    } else {
      ASSERT_FALSE(r) << c.field;
      EXPECT_EQ(r.error().kind(), SorbixErrorKind::InvalidArgument);
      EXPECT_EQ(*r.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace sorbix::index
