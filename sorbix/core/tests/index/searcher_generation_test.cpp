/*
 * Checks how a list of readers becomes a generation. from_segment_readers needs only segment_id()
 * and delete_opstamp() here, so a plain struct serves as the reader and no index has to be built.
 */
#include "sorbix/index/searcher_generation.h"

#include <vector>

#include <gtest/gtest.h>

namespace sorbix::index {
namespace {

struct FakeReader {
  SegmentId id;
  std::optional<Opstamp> opstamp;
  SegmentId segment_id() const { return id; }
  std::optional<Opstamp> delete_opstamp() const { return opstamp; }
};

// Bytes 1 to 14 stay zero, so the first byte settles the order. Comparing from the last byte
// instead would give high, low, mid, which the test would catch.
SegmentId id_with_first_byte(std::uint8_t first, std::uint8_t last) {
  Uuid u;
  u.bytes.fill(0);
  u.bytes[0] = first;
  u.bytes[15] = last;
  return SegmentId(u);
}

TEST(SearcherGeneration, SegmentsSortedByUnsignedIdBytesLaterReaderWins) {
  const SegmentId high = id_with_first_byte(0xf0, 1);
  const SegmentId low = id_with_first_byte(0x01, 2);
  const SegmentId mid = id_with_first_byte(0x7f, 3);
  // high comes twice, so four readers give three entries and its 12 replaces the earlier 4.
  std::vector<FakeReader> readers{{high, 4}, {low, std::nullopt}, {mid, 9}, {high, 12}};
  const auto generation = SearcherGeneration::from_segment_readers(readers, 5);
  EXPECT_EQ(generation.generation_id, 5u);
  ASSERT_EQ(generation.segments.size(), 3u);
  auto it = generation.segments.begin();
  EXPECT_EQ(it->first, low);
  EXPECT_EQ(it->second, std::nullopt);
  ++it;
  EXPECT_EQ(it->first, mid);
  EXPECT_EQ(it->second, std::optional<Opstamp>(9));
  ++it;
  EXPECT_EQ(it->first, high);  // 0xf0 sorts after 0x7f: bytes compare unsigned
  EXPECT_EQ(it->second, std::optional<Opstamp>(12));
}

TEST(SearcherGeneration, NoReadersGiveAnEmptyMap) {
  EXPECT_TRUE(SearcherGeneration::from_segment_readers(std::vector<FakeReader>{}, 0).segments.empty());
}

}  // namespace
}  // namespace sorbix::index
