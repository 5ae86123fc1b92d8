/*
 * Checks the text forms of segment ids, the file names a SegmentMeta derives from its id and
 * deletes, and which metas an inventory still lists. Metas come from a SegmentInventory and are
 * changed by with_ calls that return a new value. The temp store flag is the exception: copies
 * share it, so clearing it changes the file lists seen through other handles and through the
 * inventory.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "sorbix/index/index_meta.h"

namespace sorbix::index {
namespace {

SegmentId fixed_id() { return SegmentId(*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")); }

TEST(SegmentId, TextForms) {
  SegmentId id = fixed_id();
  EXPECT_EQ(id.uuid_string(), "67e5504410b1426f9247bb680e5fe0c8");
  EXPECT_EQ(id.short_uuid_string(), "67e55044");
  EXPECT_EQ(id.hyphenated(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(id.debug(), "Seg(67e55044)");
  SegmentId random = SegmentId::generate_random();
  std::string no_hyphens = random.hyphenated();
  std::erase(no_hyphens, '-');
  EXPECT_EQ(random.uuid_string(), no_hyphens);
  EXPECT_EQ(random.short_uuid_string(), random.uuid_string().substr(0, 8));
  // The repeated id must collapse, which needs equal ids to hash alike.
  std::unordered_set<SegmentId> ids{id, random, id};
  EXPECT_EQ(ids.size(), 2u);
}

TEST(SegmentMeta, ComponentPathsAndLivingFiles) {
  auto inventory = SegmentInventory::create();
  SegmentMeta meta = inventory->new_segment_meta(fixed_id(), 0).with_max_doc(10);
  const std::string id = "67e5504410b1426f9247bb680e5fe0c8";
  const std::pair<SegmentComponent, std::string> table[] = {
      {SegmentComponent::Postings, id + ".idx"},        {SegmentComponent::Positions, id + ".pos"},
      {SegmentComponent::FastFields, id + ".fast"},     {SegmentComponent::FieldNorms, id + ".fieldnorm"},
      {SegmentComponent::Terms, id + ".term"},          {SegmentComponent::Store, id + ".store"},
      {SegmentComponent::TempStore, id + ".store.temp"}, {SegmentComponent::Delete, id + ".0.del"},
  };
  for (const auto& [component, name] : table) EXPECT_EQ(meta.relative_path(component), name);

  // The delete file takes its number from the opstamp, 42, not from the count, and 10 - 3 leaves 7
  // docs. meta itself keeps no deletes, so its delete name stays at 0 below.
  SegmentMeta deleted = meta.with_delete_meta(3, 42);
  EXPECT_EQ(deleted.relative_path(SegmentComponent::Delete), id + ".42.del");
  EXPECT_EQ(deleted.num_docs(), 7u);
  EXPECT_EQ(deleted.delete_opstamp(), 42u);
  EXPECT_EQ(meta.with_delete_meta(10, 1).num_docs(), 0u);  // all deleted is fine

  // The temp store is living only while the shared flag is set, and clearing
  // it through one handle clears it for every copy.
  SegmentMeta copy = meta;
  // One path for each of the eight components, the delete name included although meta has no
  // deletes.
  EXPECT_EQ(meta.list_files().size(), 8u);
  copy.untrack_temp_docstore();
  auto files = meta.list_files();
  EXPECT_EQ(files.size(), 7u);
  EXPECT_EQ(std::count(files.begin(), files.end(), std::filesystem::path(id + ".store.temp")), 0);
  EXPECT_EQ(std::count(files.begin(), files.end(), std::filesystem::path(id + ".0.del")), 1);
}

// The statement runs in a child process, so its abort does not end the test run. Three deletes
// exceed two docs, while deleting exactly all of them is allowed above.
TEST(SegmentMetaDeathTest, MoreDeletesThanDocsStops) {
  auto inventory = SegmentInventory::create();
  SegmentMeta meta = inventory->new_segment_meta(fixed_id(), 0).with_max_doc(2);
  EXPECT_DEATH(meta.with_delete_meta(3, 1), "There cannot be more deleted docs than there are docs.");
}

TEST(SegmentInventory, ListsOnlyHeldMetas) {
  auto inventory = SegmentInventory::create();
  // Held in an optional so that reset() can drop this handle while the inventory lives on.
  std::optional<SegmentMeta> a = inventory->new_segment_meta(SegmentId::generate_random(), 0);
  SegmentMeta b = inventory->new_segment_meta(SegmentId::generate_random(), 0);
  EXPECT_NE(a->id(), b.id());
  EXPECT_EQ(inventory->all().size(), 2u);
  EXPECT_EQ(inventory->living_files().size(), 16u);
  a.reset();
  auto all = inventory->all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id(), b.id());
  // The inventory sees the flag cleared through b: its one remaining segment goes from 8 files to
  // 7.
  b.untrack_temp_docstore();
  EXPECT_EQ(inventory->living_files().size(), 7u);
}

}  // namespace
}  // namespace sorbix::index
