// Damaged column indexes: fixed error texts, metadata that does not fit the
// payload, and every truncation and bit flip of real indexes either failing
// to open or answering lookups inside the value rows it announces.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "columnar_test_util.h"
#include "sorbix/columnar/column_index.h"

namespace sorbix::columnar {
namespace {

using testing::ErrorCase;

TEST(IndexDamage, ErrorTable) {
  const std::vector<ErrorCase> cases = {
      {"empty", {}, io::ErrorKind::UnexpectedEof, "Failed to deserialize column index. Empty buffer."},
      {"code 3", {3}, io::ErrorKind::InvalidData, "Invalid data"},
      {"optional no count", {1, 0x80}, io::ErrorKind::InvalidData, "Invalid data"},
      {"optional vint open", {1, 0x05, 0x00, 0x00}, io::ErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"optional metas missing", {1, 0x8A, 0x01, 0x00}, io::ErrorKind::InvalidData, "Invalid data"},
      // one sparse block of 2 rows announced, 1 offset stored
      {"optional payload short", {1, 0x8A, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00},
       io::ErrorKind::InvalidData, "Invalid data"},
      // block id 1 for 10 rows (one block only)
      {"optional block past rows", {1, 0x8A, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00},
       io::ErrorKind::InvalidData, "Invalid data"},
      // 11 rows present in a block of 10 rows
      {"optional count past block", {1, 0x8A, 0x03, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00},
       io::ErrorKind::InvalidData, "Invalid data"},
      // blocks 1 then 0
      {"optional ids descend",
       {1, 0x00, 0x00, 0x88, 0x03, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00},
       io::ErrorKind::InvalidData, "Invalid data"},
      {"multivalued codec", {2, 7}, io::ErrorKind::InvalidData, "Failed to read codec type"},
      {"multivalued no entry", {2, 0, 0x80, 0x81, 0x80, 0x80}, io::ErrorKind::InvalidData, "Invalid data"},
      {"multivalued first not 0", {2, 0, 0x83, 0x81, 0x80, 0x82}, io::ErrorKind::InvalidData, "Invalid data"},
  };
  testing::expect_errors(cases, [](OwnedBytes b) { return open_column_index(std::move(b)); });
}

std::vector<std::vector<std::uint8_t>> sample_indexes() {
  std::vector<std::vector<std::uint8_t>> out;
  {
    std::vector<RowId> rows = {3, 9, 70'000, 70'001};
    for (RowId r = 2 * kOptionalBlockRows; r < 2 * kOptionalBlockRows + 6000; ++r) rows.push_back(r);
    io::VecWriter w;
    const SpanIterable<RowId> it(rows);
    EXPECT_TRUE(serialize_column_index(ColumnIndexSource::optional(3 * kOptionalBlockRows, it), w));
    out.push_back(w.take());
  }
  {
    std::vector<std::uint32_t> starts = {0};
    for (int i = 0; i < 700; ++i) starts.push_back(starts.back() + static_cast<std::uint32_t>(i % 3));
    io::VecWriter w;
    const SpanIterable<std::uint32_t> it(starts);
    EXPECT_TRUE(serialize_column_index(ColumnIndexSource::multivalued(it), w));
    out.push_back(w.take());
  }
  {
    const std::vector<std::uint32_t> starts = {0, 2, 2, 5};
    io::VecWriter w;
    const SpanIterable<std::uint32_t> it(starts);
    EXPECT_TRUE(serialize_column_index(ColumnIndexSource::multivalued(it), w));
    out.push_back(w.take());
  }
  return out;
}

// How many value rows an opened index announces: every range it hands out
// must stay inside them, since a column reads its values at those rows.
std::uint64_t announced_values(const ColumnIndex& index) {
  if (const OptionalIndex* o = index.as_optional()) return o->num_non_null_rows();
  if (const MultivaluedIndex* m = index.as_multivalued()) return m->num_values();
  if (index.kind() == ColumnIndex::Kind::Empty) return 0;
  return std::numeric_limits<std::uint64_t>::max();  // Full: one value per row
}

// The lookups a column makes, over rows around the blocks. Returns the first
// answer outside what the index announced, empty when none.
std::string exercise(const ColumnIndex& index) {
  const std::uint64_t values = announced_values(index);
  const auto outside = [&](ValueRowRange r) { return r.start > r.end || r.end > values; };
  const auto show = [](ValueRowRange r) {
    return "[" + std::to_string(r.start) + ", " + std::to_string(r.end) + ")";
  };
  std::vector<RowId> probes;
  for (RowId b = 0; b < 4; ++b) {
    for (RowId d = 0; d < 12; ++d) {
      probes.push_back(b * kOptionalBlockRows + d);
      probes.push_back(b * kOptionalBlockRows + 6000 + d);
    }
  }
  for (RowId r = 0; r < 800; ++r) probes.push_back(r);
  for (RowId r : probes) {
    const ValueRowRange range = index.value_row_range(r);
    if (outside(range)) return "row " + std::to_string(r) + " has value rows " + show(range);
    if (index.has_value(r) != !range.empty()) return "row " + std::to_string(r) + ": has_value disagrees with its range";
  }
  for (RowId a : {0u, 1u, 3u, 100u, 70'000u}) {
    const ValueRowRange range = index.doc_range_to_value_rows(a, a + 700);
    if (outside(range)) return "rows from " + std::to_string(a) + " have value rows " + show(range);
    std::vector<std::uint32_t> rows;
    for (std::uint32_t v = range.start; v < range.end && v < range.start + 7000; ++v) rows.push_back(v);
    index.select_batch_in_place(a, rows);
  }
  if (const OptionalIndex* o = index.as_optional()) {
    std::string broken;
    std::uint64_t count = 0;
    std::optional<RowId> last;
    o->for_each_row([&](RowId r) {
      if (broken.empty() && (r >= o->num_rows() || (last && r <= *last))) {
        broken = "present row " + std::to_string(r) + " after " + (last ? std::to_string(*last) : "none") +
                 " of " + std::to_string(o->num_rows()) + " rows";
      }
      last = r;
      ++count;
    });
    if (!broken.empty()) return broken;
    if (count != o->num_non_null_rows()) {
      return std::to_string(count) + " present rows, " + std::to_string(o->num_non_null_rows()) + " announced";
    }
  }
  return {};
}

TEST(IndexDamage, EveryTruncationIsRefused) {
  for (const auto& bytes : sample_indexes()) {
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      auto r = open_column_index(OwnedBytes::copy_from(std::span(bytes).first(len)));
      EXPECT_FALSE(r) << "cut at " << len << " of " << bytes.size();
      if (r) {
        EXPECT_EQ(exercise(*r), "") << "cut at " << len;
      }
    }
  }
}

TEST(IndexDamage, BitFlipsAreSafe) {
  std::mt19937 rng(8);
  std::size_t refused = 0;
  std::size_t sample = 0;
  for (const auto& bytes : sample_indexes()) {
    ++sample;
    const std::size_t bits = bytes.size() * 8;
    for (int i = 0; i < 400; ++i) {
      std::vector<std::uint8_t> damaged = bytes;
      // Flip bits near the ends (metadata) more often than in the payload.
      const std::size_t bit = (i % 2 == 0 && bits > 160) ? (bits - 1 - rng() % 160) : rng() % bits;
      damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      auto r = open_column_index(OwnedBytes::copy_from(damaged));
      if (r) {
        EXPECT_EQ(exercise(*r), "") << "sample " << sample << ", bit " << bit;
      } else {
        ++refused;
      }
    }
  }
  // Flips in counts, codes and block metadata are found; a reader that
  // takes any bytes fails here.
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace sorbix::columnar
