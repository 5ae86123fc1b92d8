/*
 * Reads documents back from a finished store, either singly by id or in order through RawDocIter.
 * A lookup asks the skip index for the checkpoint, gets the block from the cache or from the file,
 * and cuts the document out by the offset table at the block's end. Decompressed blocks live in
 * pooled buffers that return to their pool when the last holder lets go. The cache and the pool
 * each guard their state with their own mutex, and the counters are atomic.
 */
#include "sorbix/store/store_reader.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "schema/binary_document.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"
#include "store/doc_store_footer.h"

namespace sorbix::store {
namespace {

constexpr std::string_view kCorruptBlock = "doc store block is corrupted";

// A block must hold as many documents as its checkpoint says. Counts of a
// damaged skip index can still chain from block to block (1, 3, 2 for blocks
// of 2, 2, 2): cutting by the checkpoint's start alone would then hand out
// another document's bytes as if they were the one asked for.
io::Status check_block_doc_count(std::span<const std::uint8_t> block, const Checkpoint& checkpoint) {
  // The size test comes first so that the count is never loaded from before the start of a short
  // block.
  if (block.size() < 4 || load_u32_le(block.data() + block.size() - 4) != checkpoint.num_docs()) {
    return io::invalid_data(std::string(kCorruptBlock));
  }
  return {};
}

}  // namespace

std::optional<OwnedBytes> DocBlockCache::get(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // splice moves the node without invalidating iterators, so the one kept in index_ stays good.
  // The front of the list is the most recently used block.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void DocBlockCache::put(std::uint64_t key, OwnedBytes block) {
  if (capacity_ == 0) return;
  // The block released by eviction is dropped after the lock is let go: its
  // owner may be the last reference to a large buffer.
  std::optional<OwnedBytes> evicted;
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    // Two threads decoded the same block at once: keep the newer copy.
    evicted = std::exchange(it->second->second, std::move(block));
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (order_.size() >= capacity_) {
    auto& last = order_.back();
    // The key is stored in the list node, so the index entry must go before pop_back destroys it.
    index_.erase(last.first);
    evicted = std::move(last.second);
    order_.pop_back();
  }
  order_.emplace_front(key, std::move(block));
  index_.emplace(key, order_.begin());
}

std::size_t DocBlockCache::len() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

// Keeps a decompressed buffer alive for as long as some OwnedBytes refers to it, then offers it
// back to the pool. The weak pointer lets blocks outlive the pool: if it is gone, the buffer is
// simply freed.
class BlockBufferPool::Owner final : public ByteOwner {
 public:
  Owner(BlockBuffer buffer, std::weak_ptr<BlockBufferPool> pool) noexcept
      : buffer_(std::move(buffer)), pool_(std::move(pool)) {}
  ~Owner() override {
    if (auto pool = pool_.lock()) pool->give_back(std::move(buffer_));
  }
  std::span<const std::uint8_t> bytes() const override { return buffer_.bytes(); }

 private:
  BlockBuffer buffer_;
  std::weak_ptr<BlockBufferPool> pool_;
};

// Hands out the buffer returned last, or an empty one when none is idle. Its old bytes mean
// nothing, and decompression sets the size anew.
BlockBuffer BlockBufferPool::take() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return BlockBuffer();
  BlockBuffer buffer = std::move(idle_.back());
  idle_.pop_back();
  return buffer;
}

// weak_from_this yields a usable pointer only if the pool is owned by a shared_ptr, which is why
// the reader creates it with make_shared.
OwnedBytes BlockBufferPool::share(BlockBuffer buffer) {
  return OwnedBytes::from_shared_owner(std::make_shared<const Owner>(std::move(buffer), weak_from_this()));
}

void BlockBufferPool::give_back(BlockBuffer buffer) {
  // Very large buffers are freed instead of kept, so one unusual block does not hold its memory in
  // the pool; one without capacity offers nothing to reuse.
  if (buffer.capacity() == 0 || buffer.capacity() > kMaxKeptCapacity) return;
  buffer.clear();
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(buffer));
}

std::size_t BlockBufferPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

// A block is the document bytes, a u32 start for each document, then a u32 count. Two documents of
// 5 and 7 bytes make 24 bytes: the count is at 20, the table at 12, and the starts are 0 and 5.
// Position 1 therefore gives the range 5 to 12.
sorbix::Result<std::pair<std::size_t, std::size_t>> store_block_doc_range(std::span<const std::uint8_t> block,
                                                                          std::uint32_t pos) {
  if (block.size() < 4) return std::unexpected(SorbixError::io(io::IoError(io::ErrorKind::InvalidData, std::string(kCorruptBlock))));
  const std::size_t count_at = block.size() - 4;
  const std::uint32_t count = load_u32_le(block.data() + count_at);
  // Comparing by division shows that the table fits before its start is computed by subtraction,
  // which would otherwise wrap.
  if (count > count_at / 4) {
    return std::unexpected(SorbixError::io(io::IoError(io::ErrorKind::InvalidData, std::string(kCorruptBlock))));
  }
  if (pos > count) return std::unexpected(SorbixError::internal_error("Attempted to read doc from wrong block"));
  if (pos == count) {
    return std::unexpected(
        SorbixError::io(io::IoError(io::ErrorKind::UnexpectedEof, std::string(io::kFailedToFillWholeBuffer))));
  }
  const std::size_t table = count_at - 4 * static_cast<std::size_t>(count);
  const std::size_t start = load_u32_le(block.data() + table + 4 * static_cast<std::size_t>(pos));
  // The last document has no following start, so it ends where the table begins.
  const std::size_t end = pos + 1 < count ? load_u32_le(block.data() + table + 4 * static_cast<std::size_t>(pos + 1)) : table;
  if (start > end || end > table) {
    return std::unexpected(SorbixError::io(io::IoError(io::ErrorKind::InvalidData, std::string(kCorruptBlock))));
  }
  return std::pair{start, end};
}

sorbix::Result<StoreReader> StoreReader::open(const FileSlice& store, std::size_t cache_num_blocks) {
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& extracted, DocStoreFooter::extract(store));
  auto& [footer, body] = extracted;
  // The footer is checked against the body when it is extracted.
  auto [blocks, skip] = body.split(footer.offset);
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& skip_bytes, skip.read_bytes());
  SORBIX_ASSIGN_OR_RETURN(auto&& index, SkipIndex::open(skip_bytes));
  // Blocks lie back to back from the start of the block data, which the
  // index check guarantees, and must end exactly where the data ends; then
  // every checkpoint's byte range is inside the data.
  const std::uint64_t covered = index.last_checkpoint() ? index.last_checkpoint()->byte_end : 0;
  if (covered != blocks.len()) {
    return std::unexpected(SorbixError::data_corruption_comment(fmt::format(
        "doc store blocks cover {} bytes but the block data holds {} bytes", covered, blocks.len())));
  }

  StoreReader reader;
  reader.compressor_ = footer.compressor;
  reader.block_data_ = std::move(blocks);
  reader.skip_index_ = std::make_shared<const SkipIndex>(std::move(index));
  // A size of 0 leaves cache_ null, and the code that uses the cache tests for that.
  if (cache_num_blocks > 0) reader.cache_ = std::make_unique<DocBlockCache>(cache_num_blocks);
  // Atomics cannot be moved, so the counters sit behind a pointer to let the reader be returned by
  // value.
  reader.counters_ = std::make_unique<Counters>();
  reader.buffers_ = std::make_shared<BlockBufferPool>();
  return reader;
}

// Shares the already checked index and the same block data, so nothing is read or validated again,
// while the cache, counters and buffer pool start out fresh.
StoreReader StoreReader::with_new_cache(std::size_t cache_num_blocks) const {
  StoreReader reader;
  reader.compressor_ = compressor_;
  reader.block_data_ = block_data_;
  reader.skip_index_ = skip_index_;
  if (cache_num_blocks > 0) reader.cache_ = std::make_unique<DocBlockCache>(cache_num_blocks);
  reader.counters_ = std::make_unique<Counters>();
  reader.buffers_ = std::make_shared<BlockBufferPool>();
  return reader;
}

io::Result<OwnedBytes> StoreReader::read_block(const Checkpoint& checkpoint) const {
  // Blocks lie back to back, so the start offset is enough to identify one in the cache.
  const std::uint64_t key = checkpoint.byte_start;
  if (cache_) {
    if (auto hit = cache_->get(key)) {
      counters_->hits.fetch_add(1, std::memory_order_relaxed);
      return std::move(*hit);
    }
  }
  // Counted without a cache as well, so misses then equals the number of block reads attempted.
  counters_->misses.fetch_add(1, std::memory_order_relaxed);
  if (checkpoint.byte_start > checkpoint.byte_end || checkpoint.byte_end > block_data_.len()) {
    return io::invalid_data(std::string(kCorruptBlock));
  }
  SORBIX_ASSIGN_OR_RETURN(auto&& stored, block_data_.read_bytes_slice(checkpoint.byte_start, checkpoint.byte_end));
  OwnedBytes block;
  if (compressor_ == Compressor::None) {
    // Stored as is: the file's own bytes serve, no copy.
    block = std::move(stored);
  } else {
    BlockBuffer out = buffers_->take();
    // Decoding runs outside the cache's lock, so other threads can use the cache meanwhile, and
    // two of them may decode the same block.
    SORBIX_TRY(Decompressor::decompress_into(compressor_id(compressor_), stored.bytes(), out));
    block = buffers_->share(std::move(out));
  }
  if (cache_) cache_->put(key, block);
  return block;
}

sorbix::Result<OwnedBytes> StoreReader::get_document_bytes(DocId doc) const {
  const auto checkpoint = skip_index_->seek(doc);
  if (!checkpoint) return std::unexpected(SorbixError::invalid_argument(fmt::format("Failed to lookup Doc #{}.", doc)));
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& block, read_block(*checkpoint));
  // read_block caches a block before this test, so it is made on every lookup, for cached blocks
  // too.
  SORBIX_TRY_WITH(SorbixError::io, check_block_doc_count(block.bytes(), *checkpoint));
  // seek returns only checkpoints with doc_start <= doc < doc_end, so the subtraction cannot wrap.
  // Document 130 in a block of documents 128 to 160 is at position 2.
  SORBIX_ASSIGN_OR_RETURN(auto&& range, store_block_doc_range(block.bytes(), doc - checkpoint->doc_start));
  return block.slice(range.first, range.second);
}

sorbix::Result<schema::Document> StoreReader::get(DocId doc) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& bytes, get_document_bytes(doc));
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::deserialize, auto&& document, schema::deserialize_document(bytes.bytes()));
  return document;
}

CacheStats StoreReader::cache_stats() const {
  // The values are loaded separately, so under concurrent reads they need not describe one single
  // moment.
  return CacheStats{counters_->hits.load(std::memory_order_relaxed), counters_->misses.load(std::memory_order_relaxed),
                    cache_ ? cache_->len() : 0};
}

// Keeps plain pointers to the reader and the alive set, so both must outlive the iterator. A null
// alive set means that no document is skipped.
RawDocIter::RawDocIter(const StoreReader& reader, const AliveBitSet* alive)
    : reader_(&reader),
      alive_(alive),
      checkpoints_(reader.block_checkpoints()),
      block_(OwnedBytes::empty()),
      num_docs_(reader.num_docs()) {
  load(checkpoints_.next());
}

// A failure is stored in block_ instead of being returned, because the constructor calls this too;
// next reports it when a document of the block is due.
void RawDocIter::load(std::optional<Checkpoint> checkpoint) {
  current_ = checkpoint;
  pos_in_block_ = 0;
  if (!current_) {
    block_ = OwnedBytes::empty();
    return;
  }
  auto block = reader_->read_block(*current_);
  if (!block) {
    block_ = std::move(block.error());
  } else if (auto counted = check_block_doc_count(block->bytes(), *current_); !counted) {
    block_ = std::move(counted.error());
  } else {
    block_ = std::move(*block);
  }
}

std::optional<sorbix::Result<OwnedBytes>> RawDocIter::next() {
  while (next_doc_ < num_docs_) {
    const DocId doc = next_doc_++;
    while (current_ && doc >= current_->doc_end) load(checkpoints_.next());
    // The position advances before the deletion test, because deleted documents still occupy a
    // place in the block. If document 1 of 0, 1, 2 is deleted, document 2 must still be read at
    // position 2.
    const std::uint32_t pos = pos_in_block_++;
    if (alive_ != nullptr && alive_->is_deleted(doc)) continue;
    if (!current_) {
      return sorbix::Result<OwnedBytes>(std::unexpected(SorbixError::data_corruption_comment(
          "the current checkpoint in the doc store iterator is none, this should never happen")));
    }
    // Each remaining live document of an unreadable block gets this error, with the original kind
    // but a general message. The iterator stays usable and goes on with the next block.
    if (const auto* error = std::get_if<io::IoError>(&block_)) {
      return sorbix::Result<OwnedBytes>(
          std::unexpected(SorbixError::io(io::IoError(error->kind(), "error when reading block in doc store"))));
    }
    const OwnedBytes& block = std::get<OwnedBytes>(block_);
    auto range = store_block_doc_range(block.bytes(), pos);
    if (!range) return sorbix::Result<OwnedBytes>(std::unexpected(std::move(range.error())));
    return sorbix::Result<OwnedBytes>(block.slice(range->first, range->second));
  }
  return std::nullopt;
}

}  // namespace sorbix::store
