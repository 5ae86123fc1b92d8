/*
 * Checks the layered index that maps a document id to the checkpoint, a range of documents and
 * bytes, holding it. Random contiguous checkpoints are built into bytes, and these are compared
 * with layouts assembled by hand from single blocks and VInts. The opened index must then seek and
 * iterate exactly as the original list does. Damaged input comes last: it must be refused, or at
 * least never yield a checkpoint that does not contain the document asked for.
 */
#include "sorbix/store/skip_index.h"

#include <gtest/gtest.h>

#include <random>

#include "sorbix/common/write.h"

namespace sorbix::store {
namespace {

// n checkpoints of varied sizes, back to back from document 0 and byte 0.
std::vector<Checkpoint> make_checkpoints(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::vector<Checkpoint> out;
  DocId doc = 0;
  std::uint64_t byte = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // At least one document each, since a block of no documents is refused on open.
    const DocId docs = 1 + rng() % 40;
    const std::uint64_t bytes = 5 + rng() % 20000;
    // Both ranges exclude their end, so each checkpoint starts exactly where the one before it
    // stopped.
    out.push_back({doc, doc + docs, byte, byte + bytes});
    doc += docs;
    byte += bytes;
  }
  return out;
}

std::vector<std::uint8_t> build(const std::vector<Checkpoint>& checkpoints) {
  SkipIndexBuilder builder;
  for (const auto& c : checkpoints) builder.insert(c);
  io::VecWriter out;
  // EXPECT rather than ASSERT, because the fatal form returns without a value and would not
  // compile in this function.
  EXPECT_TRUE(builder.write(out));
  return out.take();
}

// Uses the real block serializer, so the layout tests built on it check how blocks and layers are
// arranged, not how a block is encoded.
std::vector<std::uint8_t> serialize_block(std::vector<Checkpoint> checkpoints) {
  std::vector<std::uint8_t> out;
  CheckpointBlock{std::move(checkpoints)}.serialize(out);
  return out;
}

// Seven bits per byte, lowest first, with the top bit set on the last byte: 0 is 0x80 and 1 is
// 0x81.
std::vector<std::uint8_t> vint(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  VInt::serialize_into_vec(v, out);
  return out;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(CheckpointBlock, RoundTripsAndRefusesDamage) {
  const auto checkpoints = make_checkpoints(8);
  const auto bytes = serialize_block(checkpoints);
  ByteCursor cursor(bytes);
  CheckpointBlock block;
  ASSERT_TRUE(block.deserialize(cursor));
  EXPECT_EQ(block.checkpoints, checkpoints);
  // The block must consume exactly its own bytes, as further blocks may follow it in the same
  // layer.
  EXPECT_TRUE(cursor.empty());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    io::ErrorKind kind;
    std::string text;
  };
  // A block is a count, the first document, the first byte offset, then a document count and a
  // byte count per entry. The second case reads 1 and 0, then finds no stop bit in 0x01 0x02. The
  // third announces a million entries with two bytes left. In the last, 0xFFFFFFF0 + 0x20 no
  // longer fits in 32 bits.
  const std::vector<Case> cases = {
      {"no input", {}, io::ErrorKind::UnexpectedEof, ""},
      {"first offset without end", {0x81, 0x80, 0x01, 0x02}, io::ErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"count beyond the bytes", concat({vint(1000000), vint(0), vint(0), {0x81, 0x81}}), io::ErrorKind::InvalidData,
       "Invalid data"},
      {"entries cut short", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 3), io::ErrorKind::InvalidData, ""},
      {"documents past 2^32", concat({vint(1), vint(0xFFFFFFF0u), vint(0), vint(0x20), vint(1)}),
       io::ErrorKind::InvalidData, "Invalid data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteCursor in(c.bytes);
    auto r = block.deserialize(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    // The end-of-file case expects a message that really is empty, so it is compared too;
    // elsewhere an empty text means the wording is not checked.
    if (!c.text.empty() || c.kind == io::ErrorKind::UnexpectedEof) {
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
}

TEST(SkipIndex, LayoutOfSmallStores) {
  {
    SCOPED_TRACE("no blocks");
    const auto bytes = build({});
    // A single VInt: zero layers.
    EXPECT_EQ(bytes, std::vector<std::uint8_t>{0x80});
    auto index = SkipIndex::open(OwnedBytes::copy_from(bytes));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->num_layers(), 0u);
    EXPECT_EQ(index->num_docs(), 0u);
    EXPECT_EQ(index->last_checkpoint(), std::nullopt);
    // Nothing holds any document: no made-up block 0..1.
    EXPECT_EQ(index->seek(0), std::nullopt);
    EXPECT_EQ(index->seek(5), std::nullopt);
    EXPECT_EQ(index->checkpoints().next(), std::nullopt);
  }
  {
    SCOPED_TRACE("3 blocks");
    const auto cps = make_checkpoints(3);
    const auto layer0 = serialize_block(cps);
    // With fewer than eight checkpoints there is one layer: the layer count, the offset where the
    // layer ends, then the layer.
    EXPECT_EQ(build(cps), concat({vint(1), vint(layer0.size()), layer0}));
  }
  {
    SCOPED_TRACE("8 blocks");
    const auto cps = make_checkpoints(8);
    const auto layer0 = serialize_block(cps);
    // The eighth checkpoint fills a block, and a full block gets an entry in the layer above. That
    // entry spans all its documents, and its byte range points into layer 0 rather than into the
    // store.
    const auto layer1 = serialize_block({{0, cps.back().doc_end, 0, layer0.size()}});
    // The top layer comes first, and the ends add up: the second is the size of both layers
    // together.
    EXPECT_EQ(build(cps), concat({vint(2), vint(layer1.size()), vint(layer1.size() + layer0.size()), layer1, layer0}));
  }
  {
    SCOPED_TRACE("9 blocks");
    const auto cps = make_checkpoints(9);
    // The ninth checkpoint opens a second block, which gets its own entry above although it is not
    // full. Its byte range starts at first.size(), counted from the start of layer 0.
    const auto first = serialize_block({cps.begin(), cps.begin() + 8});
    const auto second = serialize_block({cps.back()});
    const auto layer1 = serialize_block({{0, cps[7].doc_end, 0, first.size()},
                                         {cps[8].doc_start, cps[8].doc_end, first.size(), first.size() + second.size()}});
    EXPECT_EQ(build(cps), concat({vint(2), vint(layer1.size()), vint(layer1.size() + first.size() + second.size()),
                                  layer1, first, second}));
  }
}

TEST(SkipIndex, SeekAndIterationMatchTheCheckpoints) {
  // Sizes on and around 8, 64 and 512, the powers of the block size, where blocks fill up and
  // layers are added.
  for (std::size_t n : {1u, 3u, 7u, 8u, 9u, 63u, 64u, 65u, 512u, 1000u}) {
    SCOPED_TRACE(n);
    const auto cps = make_checkpoints(n, static_cast<unsigned>(n));
    auto index = SkipIndex::open(OwnedBytes::from_vec(build(cps)));
    ASSERT_TRUE(index) << index.error().display();
    EXPECT_EQ(index->num_blocks(), n);
    EXPECT_EQ(index->last_checkpoint(), cps.back());
    EXPECT_EQ(index->num_docs(), cps.back().doc_end);

    std::vector<Checkpoint> walked;
    auto it = index->checkpoints();
    while (auto c = it.next()) walked.push_back(*c);
    EXPECT_EQ(walked, cps);

    for (const auto& c : cps) {
      // The first and last document of each block are where an off-by-one in the half-open range
      // would show.
      for (DocId doc : {c.doc_start, c.doc_end - 1}) {
        ASSERT_EQ(index->seek(doc), c) << doc;
      }
    }
    // doc_end is excluded, so this is the first id that no block holds.
    EXPECT_EQ(index->seek(cps.back().doc_end), std::nullopt);
    EXPECT_EQ(index->seek(0xFFFFFFFFu), std::nullopt);
  }
}

TEST(SkipIndex, OpenRefusesDamagedIndexes) {
  const auto three = serialize_block(make_checkpoints(3));
  const auto not_at_zero = serialize_block({{1, 3, 0, 10}});
  // This block is valid alone. The fault lies between the blocks: documents 0 to 2, then 4 and 5,
  // leaves 3 uncovered while the bytes still join at 10.
  const auto gap = serialize_block({{0, 3, 0, 10}});
  // A second block that does not start where the first ended.
  const auto gap2 = concat({gap, serialize_block({{4, 6, 10, 20}})});
  const auto zero_docs = serialize_block({{0, 0, 0, 10}});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // Each index is damaged in one way, from the header inwards. For the cut bottom layer the stated
  // end is lowered to match, so the header agrees with the bytes and only reading the entries can
  // reveal the cut.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"layer count without end", {0x01}},
      {"more layers than bytes", concat({vint(1000), vint(1)})},
      {"ends run backwards", concat({vint(2), vint(5), vint(3), three})},
      {"end beyond the bytes", concat({vint(1), vint(three.size() + 1), three})},
      {"bottom layer cut", concat({vint(1), vint(three.size() - 1), {three.begin(), three.end() - 1}})},
      {"first block not at doc 0", concat({vint(1), vint(not_at_zero.size()), not_at_zero})},
      {"blocks that do not follow", concat({vint(1), vint(gap2.size()), gap2})},
      {"block of no documents", concat({vint(1), vint(zero_docs.size()), zero_docs})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SkipIndex::open(OwnedBytes::copy_from(c.bytes));
    ASSERT_FALSE(r);
    // Whatever went wrong below, open reports it as data corruption.
    EXPECT_EQ(r.error().kind(), SorbixError::Kind::DataCorruption);
  }
}

TEST(SkipIndex, EveryPrefixAndByteFlipIsSafe) {
  const auto bytes = build(make_checkpoints(70));
  // Includes the full length, so the intact index is run through the same seeks.
  for (std::size_t len = 0; len <= bytes.size(); ++len) {
    auto index = SkipIndex::open(OwnedBytes::copy_from(std::span(bytes).first(len)));
    if (index) {
      // The answer is ignored; the seek only has to return. Seventy checkpoints of at most 40
      // documents cover at most 2800 ids, so the range up to 3000 also asks beyond the end.
      for (DocId doc = 0; doc < 3000; doc += 7) (void)index->seek(doc);
    }
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto damaged = bytes;
    // 0x5a leaves the top bit alone, so each VInt keeps its length and only its value changes.
    // That lets damage get past the framing and reach the checks on the values.
    damaged[i] ^= 0x5a;
    auto index = SkipIndex::open(OwnedBytes::from_vec(std::move(damaged)));
    if (!index) continue;
    for (DocId doc = 0; doc < 3000; doc += 7) {
      // A damaged index that still opens may give different ranges or none, but a checkpoint it
      // returns must contain the document.
      if (auto c = index->seek(doc)) {
        ASSERT_LE(c->doc_start, doc);
        ASSERT_LT(doc, c->doc_end);
      }
    }
  }
}

}  // namespace
}  // namespace sorbix::store
