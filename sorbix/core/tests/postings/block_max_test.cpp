#include <gtest/gtest.h>

#include "postings_fixture.h"
#include "sorbix/query/bm25.h"

namespace sorbix::postings {
namespace {

using testing::DocEntry;
using testing::open_term;
using testing::write_term;
using testing::Basic;
using testing::Freq;
using testing::Pos;
using query::Bm25Weight;

// Walks every block of the term and checks that its bound is at least the
// score of each of its documents under `weight`.
void expect_true_bounds(const testing::WrittenTerm& term, IndexRecordOption option,
                        const FieldNormReader& search_norms, const Bm25Weight& weight) {
  auto p = open_term(term, option, option);
  ASSERT_TRUE(p.has_value());
  BlockSegmentPostings& block = p->block_cursor();
  std::size_t seen = 0;
  while (!block.docs().empty()) {
    const float bound = block.block_max_score(search_norms, weight);
    for (std::size_t i = 0; i < block.block_len(); ++i) {
      const std::uint32_t tf = block.has_freqs() ? block.freq(i) : 1;
      const float score = weight.score(search_norms.fieldnorm_id(block.doc(i)), tf);
      ASSERT_GE(bound, score) << "doc " << block.doc(i);
      ASSERT_GT(bound, 0.0f);
    }
    seen += block.block_len();
    block.advance();
  }
  EXPECT_EQ(seen, term.doc_freq);
}

std::vector<DocEntry> docs_with_tfs(std::uint32_t n, std::mt19937& rng) {
  std::vector<DocEntry> docs;
  for (std::uint32_t d = 0; d < n; ++d) docs.push_back({d, 1 + static_cast<std::uint32_t>(rng() % 9), {}});
  return docs;
}

// Without field norms the stored maximum used to be (id 0, tf 0), a bound of
// 0 that let block-max pruning skip real hits. At search time such a field is
// scored with a constant length.
TEST(BlockMax, FieldNormTable) {
  EXPECT_EQ(fieldnorm::id_to_fieldnorm(40), 40u);
  EXPECT_EQ(fieldnorm::id_to_fieldnorm(41), 42u);
  EXPECT_EQ(fieldnorm::id_to_fieldnorm(48), 56u);
  EXPECT_EQ(fieldnorm::id_to_fieldnorm(49), 60u);
  EXPECT_EQ(fieldnorm::id_to_fieldnorm(57), 96u);
  EXPECT_EQ(fieldnorm::id_to_fieldnorm(64), 152u);
  EXPECT_EQ(fieldnorm::id_to_fieldnorm(128), 32'792u);
  EXPECT_EQ(fieldnorm::id_to_fieldnorm(255), 2'013'265'944u);
}

TEST(BlockMax, FrequencyFieldWithoutFieldNormsBoundsItsBlocks) {
  std::mt19937 rng(1);
  const auto docs = docs_with_tfs(300, rng);
  const auto term = write_term(Freq, docs);
  const auto search_norms = FieldNormReader::constant(300, 1);
  for (float avg : {0.5f, 1.0f, 30.0f}) {
    expect_true_bounds(term, Freq, search_norms, Bm25Weight::for_one_term(300, 1000, avg));
  }
}

// The document that scores best under this segment's average length is not
// the best under another average: short documents win with a small average,
// frequent ones with a large one. The stored pair dominates every document.
TEST(BlockMax, StoredMaximumBoundsEveryAverageLength) {
  std::vector<DocEntry> docs;
  std::vector<std::uint8_t> ids;
  for (std::uint32_t d = 0; d < 256; ++d) {
    const bool short_doc = d % 2 == 0;
    docs.push_back({d, short_doc ? 1u : 5u, {}});
    ids.push_back(short_doc ? 1 : 40);
  }
  const FieldNormReader norms(OwnedBytes::from_vec(ids));
  const auto term = write_term(Pos, docs, true, &norms);
  auto p = open_term(term, Pos, Pos);
  ASSERT_TRUE(p.has_value());
  const BlockInfo& info = p->block_cursor().skip_reader().block_info();
  EXPECT_EQ(info.block_wand_fieldnorm_id, 1);
  EXPECT_EQ(info.block_wand_term_freq, 5u);
  for (float avg : {1.0f, 20.0f, 1000.0f, 1e6f}) {
    expect_true_bounds(term, Pos, norms, Bm25Weight::for_one_term(256, 10'000, avg));
  }
}

TEST(BlockMax, CappedFrequencyReadsAsUnbounded) {
  std::vector<DocEntry> docs;
  for (std::uint32_t d = 0; d < 128; ++d) docs.push_back({d, d == 77 ? 300u : 2u, {}});
  auto p = open_term(write_term(Freq, docs), Freq, Freq);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->block_cursor().skip_reader().block_info().block_wand_term_freq, UINT32_MAX);
  const auto weight = Bm25Weight::for_one_term(128, 1000, 10.0f);
  const float bound = p->block_cursor().block_max_score(FieldNormReader::constant(128, 0), weight);
  EXPECT_NEAR(bound, weight.weight(), weight.weight() * 1e-6f);
}

// Entries without frequencies keep no maximum; every document reads tf 1.
TEST(BlockMax, BlocksWithoutFrequenciesBoundTfOne) {
  std::mt19937 rng(3);
  const auto docs = docs_with_tfs(260, rng);
  const auto norms = FieldNormReader::constant(1000, 12);
  expect_true_bounds(write_term(Basic, docs), Basic, norms, Bm25Weight::for_one_term(260, 1000, 3.0f));
  expect_true_bounds(write_term(Freq, docs, false), Freq, norms,
                     Bm25Weight::for_one_term(260, 1000, 3.0f));
}

// A tail not loaded yet answers a bound above any document; once loaded, the
// exact maximum.
TEST(BlockMax, TailBeforeAndAfterLoading) {
  std::vector<DocEntry> docs;
  for (std::uint32_t d = 0; d < 130; ++d) docs.push_back({d, 100, {}});
  std::vector<std::uint8_t> ids(130, 1);
  const FieldNormReader norms(OwnedBytes::from_vec(ids));
  const auto term = write_term(Freq, docs, true, &norms);
  auto p = open_term(term, Freq, Freq);
  ASSERT_TRUE(p.has_value());
  BlockSegmentPostings& block = p->block_cursor();
  const auto weight = Bm25Weight::for_one_term(130, 200, 1.0f);
  block.shallow_seek(129);
  ASSERT_FALSE(block.block_loaded());
  const float upper = block.block_max_score(norms, weight);
  EXPECT_GE(upper, weight.score(1, 100));
  block.load_block();
  EXPECT_FLOAT_EQ(block.block_max_score(norms, weight), weight.score(1, 100));
}

}  // namespace
}  // namespace sorbix::postings
