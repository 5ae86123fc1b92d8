#pragma once
// Writing a segment's document store.
//
// Documents, in id order, are collected into blocks of about `block_size`
// bytes; each block is compressed on its own and written, then the skip
// index and the 28-byte store trailer follow. An uncompressed block is
//   document bytes | u32 LE start offset per document | u32 LE count
// Compression runs inline or beside the writer, which sends its blocks in
// batches of three: the batches are compressed and written in order, one at
// a time, by a worker of the process's work pool (sorbix/common/
// ordered_jobs.h) or by the writer's own thread when no worker took the
// batch before the next; the thread that compresses carries the name
// "docstore-compressor-thread" while it does so. A writer starts no thread
// of its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sorbix/common/file_slice.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/write.h"
#include "sorbix/directory/terminating_write.h"
#include "sorbix/schema/document.h"
#include "sorbix/schema/schema.h"
#include "sorbix/store/compressor.h"
#include "sorbix/store/skip_index.h"

namespace sorbix::store {

class StoreReader;

// Another store's blocks, appended unchanged.
struct StackSource {
  FileSlice block_data = FileSlice::empty();
  std::vector<Checkpoint> checkpoints;  // bottom layer, in order
};

// Owns the output: writes compressed blocks, records their checkpoints and
// finally writes the skip index and the trailer.
class StoreCompressor {
 public:
  StoreCompressor(directory::WritePtr output, Compressor compressor);
  StoreCompressor(const StoreCompressor&) = delete;
  StoreCompressor& operator=(const StoreCompressor&) = delete;

  // block: an uncompressed block holding num_docs > 0 documents.
  io::Status compress_block_and_write(std::span<const std::uint8_t> block, std::uint32_t num_docs);
  io::Status stack(const StackSource& source);
  // Skip index, trailer, flush, terminate. Called once.
  io::Status close();

  std::uint64_t written_bytes() const noexcept { return counting_.written_bytes(); }

 private:
  std::unique_ptr<directory::WritePtr> output_;
  io::CountingWriter counting_;
  Compressor compressor_;
  DocId first_doc_in_block_ = 0;
  SkipIndexBuilder skip_index_;
  std::vector<std::uint8_t> scratch_;
  bool closed_ = false;
};

class StoreWriter {
 public:
  // A document or block at or beyond this size is refused: offsets inside a
  // block and the stored uncompressed length are u32.
  static constexpr std::uint64_t kMaxBlockBytes = 0xFFFF'FFFFull;

  // `dedicated_thread`: compress beside the writer instead of on the calling
  // thread. Starts no thread, so it does not fail now.
  static io::Result<StoreWriter> create(directory::WritePtr output, Compressor compressor, std::size_t block_size,
                                        bool dedicated_thread);

  StoreWriter(StoreWriter&&) noexcept;
  StoreWriter& operator=(StoreWriter&&) noexcept;
  // A writer dropped without close drops its queued blocks, waits for the
  // block being compressed and leaves the file unterminated, so no reader
  // takes it for a complete store.
  ~StoreWriter();

  // Appends the stored values of a document, serialized with the binary
  // document codec straight into the open block. A serializer error leaves
  // the block as it was.
  io::Status store(const schema::Document& document, const schema::Schema& schema);
  // Appends one serialized document.
  io::Status store_bytes(std::span<const std::uint8_t> doc);
  // Sends the open block when it is full.
  io::Status flush_if_full();
  // Appends all blocks of another store; it must use this writer's compressor.
  io::Status stack_store(const StoreReader& other);
  // Finishes the file: the open block, the skip index and the trailer.
  io::Status close();

  // Bytes held by the open block.
  std::size_t mem_usage() const noexcept;

  // What blocks are compressed with; a store is stacked only into a writer
  // whose compressor equals the reader's.
  Compressor compressor() const noexcept { return compressor_; }

 private:
  struct Message;
  struct Background;

  StoreWriter() = default;
  io::Status send_current_block();
  io::Status send(std::unique_ptr<Message> message);
  // Waits for the compressing beside the writer to end and takes it from
  // the writer; its error, else (with `close_store`) the store's close.
  io::Status join_compressor_thread(bool close_store);
  void abandon() noexcept;

  std::vector<std::uint8_t> current_block_;
  std::vector<std::uint32_t> doc_starts_;
  std::size_t block_size_ = 0;
  Compressor compressor_ = Compressor::Lz4;
  std::unique_ptr<StoreCompressor> inline_;
  // Present while compressing beside the writer; gone once joined.
  std::unique_ptr<Background> background_;
};

}  // namespace sorbix::store
