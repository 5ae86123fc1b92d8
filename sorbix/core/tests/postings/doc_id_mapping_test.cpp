/*
 * Builds document id mappings from new-to-old lists and checks the derived old-to-new side,
 * including lists that are empty, gapped or repeat an id.
 */
#include <gtest/gtest.h>

#include "postings/doc_id_mapping.h"

namespace sorbix::postings {
namespace {

TEST(DocIdMapping, InverseOfAPermutation) {
  // The list index is the new id and the value the old one: old 0 sits at index 3, so
  // old_to_new[0] is 3.
  const auto m = DocIdMapping::from_new_to_old({1, 3, 2, 0, 4});
  EXPECT_EQ(std::vector<std::uint32_t>(m.old_to_new().begin(), m.old_to_new().end()),
            (std::vector<std::uint32_t>{3, 0, 2, 1, 4}));
  EXPECT_EQ(m.get_old_doc_id(1), 3u);
  EXPECT_EQ(m.get_new_doc_id(1), 0u);
  EXPECT_TRUE(m.is_permutation());
}

TEST(DocIdMapping, EmptyAndGappedLists) {
  const auto empty = DocIdMapping::from_new_to_old({});
  EXPECT_EQ(empty.num_docs(), 0u);
  EXPECT_TRUE(empty.old_to_new().empty());
  EXPECT_TRUE(empty.is_permutation());
  // Not a permutation: old_to_new has largest + 1 entries.
  const auto gapped = DocIdMapping::from_new_to_old({4, 0});
  EXPECT_EQ(gapped.old_to_new().size(), 5u);
  EXPECT_FALSE(gapped.is_permutation());
  EXPECT_FALSE(DocIdMapping::from_new_to_old({0, 0}).is_permutation());
}

}  // namespace
}  // namespace sorbix::postings
