#pragma once
// Reading a segment's document store: the stored bytes of a document by id,
// through the skip index and a small cache of decompressed blocks, and an
// in-order walk of all documents for merging.
//
// A reader is immutable once open, apart from its block cache, and is shared
// by search threads without further locking.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "sorbix/common/bitset.h"
#include "sorbix/common/error.h"
#include "sorbix/common/file_slice.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"
#include "sorbix/schema/document.h"
#include "sorbix/store/compressor.h"
#include "sorbix/store/skip_index.h"

namespace sorbix::store {

struct CacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::size_t num_entries = 0;
};

// Least recently used decompressed blocks, keyed by the block's start offset
// in the block data. The lock covers a lookup or an insert only, never the
// read or the decompression of a block.
class DocBlockCache {
 public:
  explicit DocBlockCache(std::size_t capacity) : capacity_(capacity) {}

  std::optional<OwnedBytes> get(std::uint64_t key);
  void put(std::uint64_t key, OwnedBytes block);
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t len() const;

 private:
  using Entry = std::pair<std::uint64_t, OwnedBytes>;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;
};

// The byte range [first, second) of the document at position pos of a
// decompressed block. pos past the block's count is InternalError "Attempted
// to read doc from wrong block"; pos equal to the count is UnexpectedEof
// "failed to fill whole buffer"; offsets outside the block are InvalidData.
sorbix::Result<std::pair<std::size_t, std::size_t>> store_block_doc_range(std::span<const std::uint8_t> block,
                                                                          std::uint32_t pos);

class StoreReader;

// The buffers of a reader's decompressed blocks. A block is handed out as
// OwnedBytes whose owner gives the buffer back here once the last view of the
// block (the block cache's included) is gone, so a reader that decodes block
// after block reuses a few warm buffers. Only buffers of a usual block size
// are kept, and only a few; it may outlive its reader (views can), and a
// buffer released after the pool is gone is simply freed.
class BlockBufferPool : public std::enable_shared_from_this<BlockBufferPool> {
 public:
  static constexpr std::size_t kMaxIdle = 16;
  static constexpr std::size_t kMaxKeptCapacity = std::size_t{1} << 20;

  // An idle buffer, or an empty new one.
  BlockBuffer take();
  // The buffer's bytes as OwnedBytes; the buffer comes back to the pool with
  // the last view.
  OwnedBytes share(BlockBuffer buffer);
  std::size_t idle() const;

 private:
  void give_back(BlockBuffer buffer);
  class Owner;

  mutable std::mutex mutex_;
  std::vector<BlockBuffer> idle_;
};

// All documents in id order, each alive one yielded once. Each block is read
// once and serves all of its documents.
class RawDocIter {
 public:
  // The next alive document's bytes (or the error met for it); none at the end.
  std::optional<sorbix::Result<OwnedBytes>> next();

 private:
  friend class StoreReader;
  RawDocIter(const StoreReader& reader, const AliveBitSet* alive);
  void load(std::optional<Checkpoint> checkpoint);

  const StoreReader* reader_;
  const AliveBitSet* alive_;
  DocStoreCheckpointIter checkpoints_;
  std::optional<Checkpoint> current_;
  std::variant<OwnedBytes, io::IoError> block_;
  DocId next_doc_ = 0;
  std::uint32_t pos_in_block_ = 0;
  DocId num_docs_ = 0;
};

class StoreReader {
 public:
  // store: the store's bytes without the generic file footer. cache_num_blocks
  // 0 means no cache.
  static sorbix::Result<StoreReader> open(const FileSlice& store, std::size_t cache_num_blocks);
  // A reader of the same store with a cache of its own (empty, of
  // cache_num_blocks blocks) and counters from zero, sharing what open read
  // and checked: a searcher that follows another over an unchanged segment
  // neither reads nor decodes its skip index again.
  StoreReader with_new_cache(std::size_t cache_num_blocks) const;

  StoreReader(StoreReader&&) noexcept = default;
  StoreReader& operator=(StoreReader&&) noexcept = default;

  // The document's bytes, a view into its cached block. An id that no block
  // holds is InvalidArgument "Failed to lookup Doc #{id}.".
  sorbix::Result<OwnedBytes> get_document_bytes(DocId doc) const;

  // The document decoded with the binary document codec: the errors of
  // get_document_bytes, or DeserializeError for bytes that do not decode.
  sorbix::Result<schema::Document> get(DocId doc) const;

  // The decompressed block of a bottom-layer checkpoint.
  io::Result<OwnedBytes> read_block(const Checkpoint& checkpoint) const;

  // alive: one bit per document, or null for all documents. It must outlive
  // the iterator, as must this reader.
  RawDocIter iter_raw(const AliveBitSet* alive) const { return RawDocIter(*this, alive); }

  // For stacking this store's blocks into another store unchanged.
  const FileSlice& block_data() const noexcept { return block_data_; }
  DocStoreCheckpointIter block_checkpoints() const { return skip_index_->checkpoints(); }
  const SkipIndex& skip_index() const noexcept { return *skip_index_; }
  Compressor compressor() const noexcept { return compressor_; }
  DocId num_docs() const noexcept { return skip_index_->num_docs(); }

  std::uint64_t block_data_len() const noexcept { return block_data_.len(); }

  CacheStats cache_stats() const;

 private:
  StoreReader() = default;

  struct Counters {
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> misses{0};
  };

  Compressor compressor_ = Compressor::Lz4;
  FileSlice block_data_ = FileSlice::empty();
  std::shared_ptr<const SkipIndex> skip_index_;
  std::unique_ptr<DocBlockCache> cache_;
  std::unique_ptr<Counters> counters_;
  std::shared_ptr<BlockBufferPool> buffers_;
};

}  // namespace sorbix::store
