#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "sorbix/common/binary.h"
#include "sorbix/common/work_pool.h"
#include "sorbix/common/write.h"
#include "sorbix/store/skip_index.h"
#include "sorbix/store/store_reader.h"
#include "store/doc_store_footer.h"
#include "process_threads.h"
#include "store/store_writer.h"
#include "test_support.h"

namespace sorbix::store {
namespace {

using testing::memory_output;
using testing::SinkState;

struct Mode {
  Compressor compressor;
  bool threaded;
};
const Mode kModes[] = {{Compressor::None, false}, {Compressor::None, true}, {Compressor::Lz4, false},
                       {Compressor::Lz4, true}};

std::string mode_name(const Mode& m) {
  return std::string(compressor_name(m.compressor)) + (m.threaded ? " threaded" : " inline");
}

std::vector<std::uint8_t> doc_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>('a' + rng() % 8);
  return out;
}

// Documents of varied sizes, some empty, some larger than a block.
std::vector<std::vector<std::uint8_t>> sample_docs(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<std::uint8_t>> docs;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t size = i % 37 == 5 ? 40000 : (i % 11 == 3 ? 0 : rng() % 3000);
    docs.push_back(doc_bytes(size, seed * 1000 + static_cast<unsigned>(i)));
  }
  return docs;
}

std::vector<std::uint8_t> write_store(const std::vector<std::vector<std::uint8_t>>& docs, Mode mode,
                                      std::size_t block_size = 16384) {
  auto state = std::make_shared<SinkState>();
  auto writer = StoreWriter::create(memory_output(state), mode.compressor, block_size, mode.threaded);
  EXPECT_TRUE(writer);
  for (const auto& d : docs) EXPECT_TRUE(writer->store_bytes(d));
  auto closed = writer->close();
  EXPECT_TRUE(closed) << closed.error().debug();
  EXPECT_TRUE(state->terminated);
  return state->bytes;
}

StoreReader open_store(std::vector<std::uint8_t> bytes, std::size_t cache = 4) {
  auto reader = StoreReader::open(FileSlice::from_vec(std::move(bytes)), cache);
  EXPECT_TRUE(reader) << reader.error().display();
  return std::move(*reader);
}

std::vector<Checkpoint> checkpoints_of(const StoreReader& reader) {
  std::vector<Checkpoint> out;
  auto it = reader.block_checkpoints();
  while (auto c = it.next()) out.push_back(*c);
  return out;
}

void expect_docs(const StoreReader& reader, const std::vector<std::vector<std::uint8_t>>& docs) {
  ASSERT_EQ(reader.num_docs(), docs.size());
  for (DocId id = 0; id < docs.size(); ++id) {
    auto got = reader.get_document_bytes(id);
    ASSERT_TRUE(got) << id << ": " << got.error().display();
    ASSERT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), docs[id]) << id;
  }
  auto it = reader.iter_raw(nullptr);
  std::size_t n = 0;
  while (auto item = it.next()) {
    ASSERT_TRUE(*item);
    ASSERT_LT(n, docs.size());
    ASSERT_EQ(std::vector<std::uint8_t>((*item)->begin(), (*item)->end()), docs[n]);
    ++n;
  }
  EXPECT_EQ(n, docs.size());
}

// Decoded blocks live in reused buffers: a buffer goes back to its pool only
// with the last view of its block, so bytes held by a caller are never
// overwritten by a later block, whatever the cache size.
TEST(Store, ViewsKeepTheirBytesWhileBuffersAreReused) {
  const auto docs = sample_docs(300, 5);
  for (std::size_t cache : {0u, 1u, 3u}) {
    SCOPED_TRACE(cache);
    StoreReader reader = open_store(write_store(docs, {Compressor::Lz4, false}), cache);
    std::vector<std::pair<DocId, OwnedBytes>> held;
    for (DocId id = 0; id < docs.size(); id += 7) {
      auto got = reader.get_document_bytes(id);
      ASSERT_TRUE(got);
      held.emplace_back(id, std::move(*got));
      // Reading on through other blocks, with and without the earlier views.
      if (held.size() % 3 == 0) held.erase(held.begin());
      for (const auto& [doc, bytes] : held) {
        ASSERT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), docs[doc]) << doc;
      }
    }
    expect_docs(reader, docs);
  }
}

TEST(BlockBufferPool, BuffersComeBackWithTheLastViewAndAreReused) {
  auto pool = std::make_shared<BlockBufferPool>();
  BlockBuffer buffer = pool->take();
  EXPECT_EQ(buffer.capacity(), 0u);
  buffer.resize_for_overwrite(100);
  std::fill(buffer.data(), buffer.data() + 100, std::uint8_t{7});
  OwnedBytes view = pool->share(std::move(buffer));
  OwnedBytes part = view.slice(10, 20);
  view = OwnedBytes::empty();
  EXPECT_EQ(pool->idle(), 0u) << "a slice still views the buffer";
  EXPECT_EQ(part[0], 7);
  part = OwnedBytes::empty();
  EXPECT_EQ(pool->idle(), 1u);
  BlockBuffer again = pool->take();
  EXPECT_EQ(again.capacity(), 100u);
  EXPECT_EQ(pool->idle(), 0u);

  // Buffers much larger than a block are freed, not kept.
  again.resize_for_overwrite(BlockBufferPool::kMaxKeptCapacity + 1);
  pool->share(std::move(again));
  EXPECT_EQ(pool->idle(), 0u);

  // A view may outlive the pool; its buffer is then just freed.
  BlockBuffer last = pool->take();
  last.resize_for_overwrite(8);
  OwnedBytes outliving = pool->share(std::move(last));
  pool.reset();
  EXPECT_EQ(outliving.size(), 8u);
}

TEST(Store, EmptyStore) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    const auto bytes = write_store({}, mode);
    ASSERT_EQ(bytes.size(), 1 + DocStoreFooter::kSizeInBytes);
    EXPECT_EQ(bytes[0], 0x80);
    EXPECT_EQ(load_u32_le(bytes.data() + 1), 1u);
    EXPECT_EQ(load_u64_le(bytes.data() + 5), 0u);
    EXPECT_EQ(bytes[13], compressor_id(mode.compressor));
    const auto reader = open_store(bytes);
    EXPECT_EQ(reader.num_docs(), 0u);
    auto got = reader.get_document_bytes(0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), SorbixError::Kind::InvalidArgument);
    EXPECT_EQ(*got.error().text(), "Failed to lookup Doc #0.");
    EXPECT_FALSE(reader.iter_raw(nullptr).next().has_value());
  }
}

TEST(Store, RoundTripsInEveryMode) {
  const auto docs = sample_docs(300, 7);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    expect_docs(open_store(write_store(docs, mode)), docs);
    // Tiny blocks: one document each.
    expect_docs(open_store(write_store(docs, mode, 1)), docs);
  }
}

TEST(Store, InlineAndThreadedWritesAreIdentical) {
  const auto docs = sample_docs(500, 11);
  for (Compressor c : {Compressor::None, Compressor::Lz4}) {
    EXPECT_EQ(write_store(docs, {c, false}), write_store(docs, {c, true})) << compressor_name(c);
  }
}

TEST(Store, BlocksAreCutAfterTheDocumentThatFillsThem) {
  std::vector<std::vector<std::uint8_t>> docs;
  for (unsigned i = 0; i < 40; ++i) docs.push_back(doc_bytes(1000, i));
  docs.push_back(doc_bytes(50000, 99));  // larger than a block: a block of its own
  docs.push_back(doc_bytes(10, 100));
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    const auto reader = open_store(write_store(docs, mode));
    std::vector<std::pair<DocId, DocId>> ranges;
    for (const auto& c : checkpoints_of(reader)) ranges.emplace_back(c.doc_start, c.doc_end);
    const std::vector<std::pair<DocId, DocId>> expected = {{0, 17}, {17, 34}, {34, 41}, {41, 42}};
    EXPECT_EQ(ranges, expected);
    expect_docs(reader, docs);
  }
}

TEST(Store, BlockLayout) {
  const std::vector<std::vector<std::uint8_t>> docs = {doc_bytes(5, 1), doc_bytes(0, 2), doc_bytes(7, 3)};
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    const auto bytes = write_store(docs, mode);
    const auto reader = open_store(bytes);
    const auto cps = checkpoints_of(reader);
    ASSERT_EQ(cps.size(), 1u);
    auto block = reader.read_block(cps[0]);
    ASSERT_TRUE(block);
    // Documents, offsets 0 5 5, count 3.
    std::vector<std::uint8_t> expected;
    for (const auto& d : docs) expected.insert(expected.end(), d.begin(), d.end());
    for (std::uint32_t v : {0u, 5u, 5u, 3u}) write_u32_le(v, expected);
    EXPECT_EQ(std::vector<std::uint8_t>(block->begin(), block->end()), expected);
    if (mode.compressor == Compressor::Lz4) {
      EXPECT_EQ(load_u32_le(bytes.data()), expected.size());
    }
  }
}

TEST(Store, StoreBlockDocRange) {
  std::vector<std::uint8_t> block = {'a', 'b', 'c'};
  for (std::uint32_t v : {0u, 2u, 2u}) write_u32_le(v, block);
  auto range = store_block_doc_range(block, 0);
  ASSERT_TRUE(range);
  EXPECT_EQ(*range, (std::pair<std::size_t, std::size_t>{0, 2}));
  EXPECT_EQ(*store_block_doc_range(block, 1), (std::pair<std::size_t, std::size_t>{2, 3}));

  auto wrong = store_block_doc_range(block, 3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), SorbixError::Kind::InternalError);
  EXPECT_EQ(*wrong.error().text(), "Attempted to read doc from wrong block");
  auto at_count = store_block_doc_range(block, 2);
  ASSERT_FALSE(at_count);
  ASSERT_NE(at_count.error().io_error(), nullptr);
  EXPECT_EQ(at_count.error().io_error()->kind(), io::ErrorKind::UnexpectedEof);
  EXPECT_EQ(at_count.error().io_error()->message(), "failed to fill whole buffer");

  auto with = [](std::vector<std::uint32_t> words, std::size_t doc_bytes) {
    std::vector<std::uint8_t> b(doc_bytes, 'x');
    for (auto w : words) write_u32_le(w, b);
    return b;
  };
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> damaged = {
      {"shorter than the count", {1, 0}},
      {"count beyond the block", with({0, 1000}, 3)},
      {"offsets run backwards", with({2, 1, 2}, 3)},
      {"offset past the table", with({0, 9, 2}, 3)},
  };
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    for (std::uint32_t pos : {0u, 1u}) {
      auto r = store_block_doc_range(bytes, pos);
      if (r) continue;  // pos 0 of the backwards case is well formed
      ASSERT_NE(r.error().io_error(), nullptr) << r.error().debug();
      EXPECT_EQ(r.error().io_error()->kind(), io::ErrorKind::InvalidData);
    }
  }
}

TEST(Store, Stacking) {
  std::vector<std::vector<std::uint8_t>> first;
  for (unsigned i = 0; i < 10; ++i) first.push_back(doc_bytes(500, i));
  std::vector<std::vector<std::uint8_t>> other;
  for (unsigned i = 0; i < 40; ++i) other.push_back(doc_bytes(1000, 100 + i));  // 3 blocks
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    const auto other_reader = open_store(write_store(other, mode));
    const auto other_cps = checkpoints_of(other_reader);
    ASSERT_EQ(other_cps.size(), 3u);

    auto state = std::make_shared<SinkState>();
    auto writer = StoreWriter::create(memory_output(state), mode.compressor, 16384, mode.threaded);
    ASSERT_TRUE(writer);
    for (const auto& d : first) ASSERT_TRUE(writer->store_bytes(d));
    ASSERT_TRUE(writer->stack_store(other_reader));
    ASSERT_TRUE(writer->stack_store(open_store(write_store({}, mode))));  // empty: no change
    const auto tail = doc_bytes(33, 5);
    ASSERT_TRUE(writer->store_bytes(tail));
    ASSERT_TRUE(writer->close());

    const auto reader = open_store(state->bytes);
    const auto cps = checkpoints_of(reader);
    ASSERT_EQ(cps.size(), 5u);
    // The 10 documents went out as one block before the stacked ones.
    const std::uint64_t base = cps[0].byte_end;
    for (std::size_t i = 0; i < 3; ++i) {
      const Checkpoint& o = other_cps[i];
      EXPECT_EQ(cps[i + 1], (Checkpoint{o.doc_start + 10, o.doc_end + 10, o.byte_start + base, o.byte_end + base}));
    }
    auto all = first;
    all.insert(all.end(), other.begin(), other.end());
    all.push_back(tail);
    expect_docs(reader, all);
    // The stacked store's pages are handed back once copied; the bytes
    // behind them, here in heap memory, must read as before.
    expect_docs(other_reader, other);

    // Blocks of another compressor cannot be mixed in.
    const Compressor different = mode.compressor == Compressor::Lz4 ? Compressor::None : Compressor::Lz4;
    const auto foreign = open_store(write_store(other, {different, false}));
    auto s2 = std::make_shared<SinkState>();
    auto w2 = StoreWriter::create(memory_output(s2), mode.compressor, 16384, mode.threaded);
    ASSERT_TRUE(w2);
    auto refused = w2->stack_store(foreign);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), io::ErrorKind::InvalidInput);
  }
}

TEST(Store, RawIterationSkipsDeletedDocuments) {
  std::vector<std::vector<std::uint8_t>> docs;
  for (unsigned i = 0; i < 5; ++i) docs.push_back(doc_bytes(10 + i, i));
  // Block size 1: every document in its own block, so deletions cross blocks.
  for (std::size_t block_size : {16384u, 1u}) {
    const auto reader = open_store(write_store(docs, {Compressor::Lz4, false}, block_size));
    auto bits = BitSet::with_max_value_and_full(5);
    bits.remove(1);
    bits.remove(3);
    const auto alive = AliveBitSet::from_bitset(bits);
    auto it = reader.iter_raw(&alive);
    std::vector<std::vector<std::uint8_t>> got;
    while (auto item = it.next()) {
      ASSERT_TRUE(*item);
      got.emplace_back((*item)->begin(), (*item)->end());
    }
    EXPECT_EQ(got, (std::vector<std::vector<std::uint8_t>>{docs[0], docs[2], docs[4]}));
  }
}

TEST(Store, CacheCounts) {
  std::vector<std::vector<std::uint8_t>> docs;
  for (unsigned i = 0; i < 40; ++i) docs.push_back(doc_bytes(1000, i));  // blocks 0..17, 17..34, 34..40
  const auto bytes = write_store(docs, {Compressor::Lz4, false});
  struct Case {
    std::size_t capacity;
    std::vector<DocId> reads;
    std::uint64_t hits, misses;
  };
  const std::vector<Case> cases = {
      {1, {3, 3}, 1, 1},
      {0, {3, 3}, 0, 2},
      {1, {3, 20, 3}, 0, 3},
      {2, {3, 20, 3, 20, 4}, 3, 2},
      {2, {3, 20, 35, 3}, 0, 4},  // block 0 was the least recently used
  };
  for (const auto& c : cases) {
    const auto reader = open_store(bytes, c.capacity);
    for (DocId id : c.reads) ASSERT_TRUE(reader.get_document_bytes(id));
    const auto stats = reader.cache_stats();
    EXPECT_EQ(stats.hits, c.hits) << c.capacity;
    EXPECT_EQ(stats.misses, c.misses) << c.capacity;
    EXPECT_LE(stats.num_entries, c.capacity);
  }
}

TEST(Store, SharedReaderServesManyThreads) {
  const auto docs = sample_docs(400, 3);
  const auto reader = open_store(write_store(docs, {Compressor::Lz4, true}), 3);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 2000; ++i) {
        const DocId id = rng() % docs.size();
        auto got = reader.get_document_bytes(id);
        if (!got || std::vector<std::uint8_t>(got->begin(), got->end()) != docs[id]) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  const auto stats = reader.cache_stats();
  EXPECT_EQ(stats.hits + stats.misses, 8000u);
}

TEST(Store, OpenRefusesBadTrailers) {
  auto good = write_store({doc_bytes(10, 1)}, {Compressor::Lz4, false});
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b[b.size() - DocStoreFooter::kSizeInBytes + at] = v;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"27 bytes", std::vector<std::uint8_t>(27, 0),
       "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27)."},
      {"version 2", with(0, 2), "actual doc store version: 2, expected: 1"},
      {"compressor 2", with(12, 2), "unknown compressor id 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = StoreReader::open(FileSlice::from_vec(c.bytes), 1);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->message(), c.text);
  }
  // Skip index offset moved into the blocks: the blocks no longer end where
  // the index says they do.
  auto shifted = with(4, 1);
  auto r = StoreReader::open(FileSlice::from_vec(shifted), 1);
  ASSERT_FALSE(r);
}

TEST(Store, LookupPastTheLastDocument) {
  std::vector<std::vector<std::uint8_t>> docs;
  for (unsigned i = 0; i < 7; ++i) docs.push_back(doc_bytes(3, i));
  const auto reader = open_store(write_store(docs, {Compressor::Lz4, false}));
  auto r = reader.get_document_bytes(7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SorbixError::Kind::InvalidArgument);
  EXPECT_EQ(*r.error().text(), "Failed to lookup Doc #7.");
}

TEST(Store, Lz4LengthLargerThanTheData) {
  const auto good = write_store({doc_bytes(100, 1)}, {Compressor::Lz4, false});
  // One byte more, and a length no block of this size can hold (refused
  // before anything is sized from it).
  for (std::uint32_t len : {load_u32_le(good.data()) + 1, 0xFFFFFFF0u}) {
    auto bytes = good;
    store_u32_le(bytes.data(), len);
    const auto reader = open_store(bytes);
    auto r = reader.get_document_bytes(0);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->message(), "doc store block not completely decompressed, data corruption");
  }
  auto bytes = good;
  store_u32_le(bytes.data(), load_u32_le(bytes.data()) + 1);
  const auto reader = open_store(bytes);
  // The raw iterator reports it for the documents of that block.
  auto it = reader.iter_raw(nullptr);
  auto item = it.next();
  ASSERT_TRUE(item && !*item);
  ASSERT_NE(item->error().io_error(), nullptr);
  EXPECT_EQ(item->error().io_error()->kind(), io::ErrorKind::InvalidData);
  EXPECT_EQ(item->error().io_error()->message(), "error when reading block in doc store");
}

// The store's blocks and footer with another skip index: the checkpoints
// keep their byte ranges and take the given document counts.
std::vector<std::uint8_t> with_doc_counts(const std::vector<std::uint8_t>& store,
                                          const std::vector<Checkpoint>& checkpoints,
                                          const std::vector<DocId>& counts, Compressor compressor) {
  std::vector<std::uint8_t> out(store.begin(), store.begin() + static_cast<std::ptrdiff_t>(checkpoints.back().byte_end));
  SkipIndexBuilder builder;
  DocId doc = 0;
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    builder.insert({doc, doc + counts[i], checkpoints[i].byte_start, checkpoints[i].byte_end});
    doc += counts[i];
  }
  io::VecWriter tail;
  EXPECT_TRUE(builder.write(tail));
  EXPECT_TRUE(DocStoreFooter(out.size(), compressor).serialize(tail));
  out.insert(out.end(), tail.data().begin(), tail.data().end());
  return out;
}

// Over random stores whose skip index is rewritten with other document counts
// of the same total: every lookup and every iterated document gives the
// document's own bytes or an error, never another document's bytes.
TEST(Store, SkipIndexCountsThatDisagreeWithTheBlocksAreRefused) {
  std::mt19937 rng(6);
  for (int round = 0; round < 60; ++round) {
    const Compressor compressor = round % 2 ? Compressor::Lz4 : Compressor::None;
    std::vector<std::vector<std::uint8_t>> docs;
    const std::size_t n = 2 + rng() % 40;
    // Distinct documents, so that a wrong one is always noticed.
    for (std::size_t i = 0; i < n; ++i) {
      auto d = doc_bytes(4 + rng() % 30, static_cast<unsigned>(round * 100 + i));
      d.push_back(static_cast<std::uint8_t>(i));
      docs.push_back(std::move(d));
    }
    const auto store = write_store(docs, {compressor, false}, 40 + rng() % 80);
    const auto checkpoints = checkpoints_of(open_store(store));
    if (checkpoints.size() < 2) continue;
    // Move documents between neighbouring blocks, keeping every count >= 1.
    std::vector<DocId> counts;
    for (const auto& c : checkpoints) counts.push_back(c.num_docs());
    const auto original = counts;
    for (int moves = 1 + static_cast<int>(rng() % 3); moves > 0; --moves) {
      const std::size_t from = rng() % counts.size();
      const std::size_t to = from + 1 < counts.size() ? from + 1 : from - 1;
      if (counts[from] > 1) {
        --counts[from];
        ++counts[to];
      }
    }
    const auto reader = open_store(with_doc_counts(store, checkpoints, counts, compressor));
    ASSERT_EQ(reader.num_docs(), docs.size());
    // A block's bytes do not name its first document: a block that keeps its
    // count but starts elsewhere because earlier counts changed cannot be
    // told apart, so only blocks after unchanged ones are checked for bytes.
    std::size_t refused = 0;
    DocId doc = 0;
    bool prefix_intact = true;
    for (std::size_t b = 0; b < counts.size(); ++b) {
      for (DocId k = 0; k < counts[b]; ++k, ++doc) {
        auto got = reader.get_document_bytes(doc);
        if (counts[b] == original[b]) {
          if (!prefix_intact) continue;
          ASSERT_TRUE(got) << doc << ": " << got.error().display();
          EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), docs[doc]) << doc;
        } else {
          ASSERT_FALSE(got) << "round " << round << " doc " << doc << " handed out bytes of another document";
          ASSERT_NE(got.error().io_error(), nullptr);
          EXPECT_EQ(got.error().io_error()->kind(), io::ErrorKind::InvalidData);
          ++refused;
        }
      }
      prefix_intact = prefix_intact && counts[b] == original[b];
    }
    // The iterator walks the blocks in order: up to the first changed count
    // every document is its own, the changed block's are errors.
    auto it = reader.iter_raw(nullptr);
    DocId at = 0;
    std::size_t block = 0;
    DocId block_end = counts[0];
    bool intact = true;
    while (auto item = it.next()) {
      while (at >= block_end) {
        intact = intact && counts[block] == original[block];
        block_end += counts[++block];
      }
      if (counts[block] != original[block]) {
        EXPECT_FALSE(*item) << at;
      } else if (intact) {
        ASSERT_TRUE(*item) << at;
        EXPECT_EQ(std::vector<std::uint8_t>((*item)->begin(), (*item)->end()), docs[at]) << at;
      }
      ++at;
    }
    EXPECT_EQ(at, docs.size());
    if (counts != original) {
      EXPECT_GT(refused, 0u);
    }
  }

  // The case of the chained counts: 1, 3, 2 for blocks of 2, 2, 2.
  std::vector<std::vector<std::uint8_t>> six;
  for (unsigned i = 0; i < 6; ++i) six.push_back(doc_bytes(10, i));
  const auto store = write_store(six, {Compressor::None, false}, 25);
  const auto checkpoints = checkpoints_of(open_store(store));
  ASSERT_EQ(checkpoints.size(), 3u);
  const auto reader = open_store(with_doc_counts(store, checkpoints, {1, 3, 2}, Compressor::None));
  for (DocId doc : {0u, 1u, 2u, 3u}) EXPECT_FALSE(reader.get_document_bytes(doc)) << doc;
  for (DocId doc : {4u, 5u}) {
    auto got = reader.get_document_bytes(doc);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), six[doc]);
  }
}

// Damaged stores give errors, never reads outside the bytes (run under ASan).
TEST(Store, EveryPrefixAndByteFlipIsSafe) {
  std::vector<std::vector<std::uint8_t>> docs;
  for (unsigned i = 0; i < 30; ++i) docs.push_back(doc_bytes(i * 7 % 90, i));
  for (Compressor c : {Compressor::None, Compressor::Lz4}) {
    SCOPED_TRACE(compressor_name(c));
    const auto bytes = write_store(docs, {c, false}, 256);
    auto exercise = [&](std::vector<std::uint8_t> damaged) {
      auto reader = StoreReader::open(FileSlice::from_vec(std::move(damaged)), 2);
      if (!reader) return;
      for (DocId id = 0; id < docs.size() + 2; ++id) (void)reader->get_document_bytes(id);
      auto it = reader->iter_raw(nullptr);
      std::size_t n = 0;
      while (it.next()) ASSERT_LE(++n, reader->num_docs());
    };
    for (std::size_t len = 0; len < bytes.size(); ++len) exercise({bytes.begin(), bytes.begin() + len});
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      for (std::uint8_t x : {0x01, 0x80, 0xff}) {
        auto damaged = bytes;
        damaged[i] ^= x;
        exercise(std::move(damaged));
      }
    }
  }
}

TEST(StoreWriter, WriteErrors) {
  const auto docs = sample_docs(200, 5);
  {
    SCOPED_TRACE("inline: the call that wrote fails");
    auto state = std::make_shared<SinkState>();
    state->fail_after = 10000;
    auto writer = StoreWriter::create(memory_output(state), Compressor::None, 16384, false);
    ASSERT_TRUE(writer);
    io::Status failed;
    for (const auto& d : docs) {
      failed = writer->store_bytes(d);
      if (!failed) break;
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "disk full");
  }
  {
    SCOPED_TRACE("thread: a later send fails, then close finds no thread");
    auto state = std::make_shared<SinkState>();
    state->fail_after = 0;
    auto writer = StoreWriter::create(memory_output(state), Compressor::Lz4, 1000, true);
    ASSERT_TRUE(writer);
    io::Status failed;
    // The thread fails on its first write; a send finds it gone at the
    // latest once the channel has filled, since the thread no longer drains it.
    for (int i = 0; i < 100000 && failed; ++i) failed = writer->store_bytes(docs[static_cast<std::size_t>(i) % docs.size()]);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "disk full");
    auto closed = writer->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), io::ErrorKind::Other);
    EXPECT_EQ(closed.error().message(), "Thread already joined.");
    EXPECT_FALSE(state->terminated);
  }
  {
    SCOPED_TRACE("thread: an error at close comes back from close");
    auto state = std::make_shared<SinkState>();
    state->fail_after = 0;
    auto writer = StoreWriter::create(memory_output(state), Compressor::Lz4, 16384, true);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->store_bytes(docs[0]));
    auto closed = writer->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "disk full");
    EXPECT_FALSE(state->terminated);
  }
}

// A sink that notes the name of every thread that writes to it, and holds a
// write made off the writer's own thread until it is released.
struct WatchedSink final : directory::TerminatingWrite {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id writer_thread = std::this_thread::get_id();
    std::vector<std::string> off_writer_names;  // of writes off writer_thread
    std::size_t writes = 0;
    bool released = false;
    std::vector<std::uint8_t> bytes;
  };
  explicit WatchedSink(std::shared_ptr<State> s) : state(std::move(s)) {}

  io::Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    std::unique_lock lock(state->mutex);
    if (std::this_thread::get_id() != state->writer_thread) {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      state->off_writer_names.emplace_back(name);
      ++state->writes;
      state->changed.notify_all();
      state->changed.wait(lock, [this] { return state->released; });
    } else {
      ++state->writes;
      state->changed.notify_all();
    }
    state->bytes.insert(state->bytes.end(), data.begin(), data.end());
    return data.size();
  }
  io::Status flush() override { return {}; }
  io::Status terminate_ref() override { return {}; }

  std::shared_ptr<State> state;
};

std::size_t threads_named(const std::string& name) {
  const auto names = sorbix::testing::process_thread_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// Blocks are compressed by a worker of the pool, which carries the
// compressor's name while it does (the writer's own thread does it when no
// worker is idle), and gives the name back once the writer has closed.
TEST(StoreWriter, CompressesOnAWorkerNamedForIt) {
  const std::string os_name = "docstore-compre";
  ASSERT_EQ(threads_named(os_name), 0u);
  auto state = std::make_shared<WatchedSink::State>();
  auto writer = StoreWriter::create(directory::WritePtr(std::make_unique<WatchedSink>(state)), Compressor::Lz4, 1000,
                                    true);
  ASSERT_TRUE(writer);
  const auto docs = sample_docs(40, 3);
  // Documents larger than the block are sent at once; the first write,
  // larger than the output's buffer as their bytes do not compress, is held
  // while the names are looked at. Blocks go to compression in threes.
  std::vector<std::vector<std::uint8_t>> large(3, std::vector<std::uint8_t>(4 * directory::WritePtr::kCapacity));
  std::mt19937 rng(1);
  for (auto& doc : large) {
    for (auto& b : doc) b = static_cast<std::uint8_t>(rng());
    ASSERT_TRUE(writer->store_bytes(doc));
  }
  {
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->writes > 0; });
  }
  {
    std::lock_guard lock(state->mutex);
    if (!state->off_writer_names.empty()) {
      EXPECT_EQ(state->off_writer_names[0], os_name);
      EXPECT_EQ(threads_named(os_name), 1u);
    }
    state->released = true;
  }
  state->changed.notify_all();
  for (const auto& d : docs) ASSERT_TRUE(writer->store_bytes(d));
  ASSERT_TRUE(writer->close());
  for (const std::string& name : state->off_writer_names) EXPECT_EQ(name, os_name);
  EXPECT_EQ(threads_named(os_name), 0u);
  auto all = large;
  all.insert(all.end(), docs.begin(), docs.end());
  expect_docs(open_store(state->bytes), all);
}

// The threads of this process that are not the pool's workers.
std::size_t threads_outside_the_pool() {
  for (;;) {
    const std::size_t workers = work_pool::started_workers();
    const std::size_t all = sorbix::testing::process_thread_names().size();
    if (work_pool::started_workers() == workers) return all - workers;
  }
}

// Each segment written has a store: writers that compress beside their
// caller start no thread of their own, however many are open at once.
TEST(StoreWriter, OpenWritersStartNoThreadOfTheirOwn) {
  const auto docs = sample_docs(60, 8);
  // A thread made and joined first: ThreadSanitizer starts a thread of its
  // own at the process's first, which must not count as the writers'.
  std::thread([] {}).join();
  const std::size_t before = threads_outside_the_pool();
  std::vector<std::shared_ptr<SinkState>> states;
  std::vector<StoreWriter> writers;
  for (int i = 0; i < 13; ++i) {
    states.push_back(std::make_shared<SinkState>());
    auto writer = StoreWriter::create(memory_output(states.back()), Compressor::Lz4, 2000, true);
    ASSERT_TRUE(writer);
    writers.push_back(std::move(*writer));
    for (const auto& d : docs) ASSERT_TRUE(writers.back().store_bytes(d));
  }
  EXPECT_LE(threads_outside_the_pool(), before);
  for (std::size_t i = 0; i < writers.size(); ++i) {
    ASSERT_TRUE(writers[i].close());
    expect_docs(open_store(states[i]->bytes), docs);
  }
}

TEST(StoreWriter, AbandonedWriterStopsItsThreadAndLeavesTheFileUnfinished) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    auto state = std::make_shared<SinkState>();
    {
      auto writer = StoreWriter::create(memory_output(state), mode.compressor, 1000, mode.threaded);
      ASSERT_TRUE(writer);
      for (const auto& d : sample_docs(100, 9)) ASSERT_TRUE(writer->store_bytes(d));
      // Moved writers hand their thread over; the empty one is dropped too.
      StoreWriter moved = std::move(*writer);
    }
    EXPECT_FALSE(state->terminated);
  }
}

// Maps `size` readable bytes without committing memory: only the size is
// looked at before the document is refused.
struct HugeDoc {
  explicit HugeDoc(std::size_t n) : size(n) {
    ptr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~HugeDoc() {
    if (ptr != MAP_FAILED) ::munmap(ptr, size);
  }
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(ptr), size}; }
  void* ptr;
  std::size_t size;
};

TEST(StoreWriter, RefusesDocumentsThatCannotFitABlock) {
  const HugeDoc huge(std::size_t{1} << 32);
  ASSERT_NE(huge.ptr, MAP_FAILED);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    auto state = std::make_shared<SinkState>();
    auto writer = StoreWriter::create(memory_output(state), mode.compressor, std::size_t{1} << 40, mode.threaded);
    ASSERT_TRUE(writer);
    const auto small = doc_bytes(10, 1);
    ASSERT_TRUE(writer->store_bytes(small));
    auto refused = writer->store_bytes(huge.bytes());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), io::ErrorKind::InvalidInput);
    // Just under 4 GiB with its offset and count is still too much.
    refused = writer->store_bytes(huge.bytes().first((std::size_t{1} << 32) - 8));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(writer->close());
    expect_docs(open_store(state->bytes), {small});
  }
}

}  // namespace
}  // namespace sorbix::store
