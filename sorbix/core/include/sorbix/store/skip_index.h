#pragma once
// The skip index of a document store: which block holds a document.
//
// One checkpoint per store block (its document range and byte range), grouped
// eight to a checkpoint block, each layer summarised by the one above until a
// single block remains on top. Serialized as
//   VInt layer count | VInt cumulative layer ends (top first) | layers (top first)
// with every checkpoint block written as
//   VInt count [VInt first doc, VInt first offset, count x (VInt docs, VInt bytes)].

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sorbix/common/binary.h"
#include "sorbix/common/error.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"
#include "sorbix/common/write.h"

namespace sorbix::store {

using DocId = std::uint32_t;

struct Checkpoint {
  DocId doc_start = 0;  // [doc_start, doc_end)
  DocId doc_end = 0;
  std::uint64_t byte_start = 0;  // [byte_start, byte_end)
  std::uint64_t byte_end = 0;

  // True when this checkpoint starts exactly where `prev` ends.
  bool follows(const Checkpoint& prev) const noexcept {
    return doc_start == prev.doc_end && byte_start == prev.byte_end;
  }
  std::uint32_t num_docs() const noexcept { return doc_end - doc_start; }

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// At most eight checkpoints that follow one another.
struct CheckpointBlock {
  static constexpr std::size_t kCapacity = 8;

  std::vector<Checkpoint> checkpoints;

  bool empty() const noexcept { return checkpoints.empty(); }
  std::size_t len() const noexcept { return checkpoints.size(); }

  // Appends the serialized block to out.
  void serialize(std::vector<std::uint8_t>& out) const;

  // Replaces the checkpoints with the next block of the cursor and advances
  // it. No input at all is UnexpectedEof; a count that the remaining bytes
  // cannot hold, or sums that overflow, are InvalidData.
  io::Status deserialize(ByteCursor& cursor);
};

// One layer being written: finished checkpoint blocks plus the open one.
class SkipLayerBuilder {
 public:
  // Adds c; when the open block becomes full it is written out and its
  // summary (for the layer above) is returned.
  std::optional<Checkpoint> insert(const Checkpoint& c);
  // Appends c to the open block without writing it out.
  void push(const Checkpoint& c);
  // Writes out the open block, if any, and returns its summary.
  std::optional<Checkpoint> flush_block();

  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  CheckpointBlock pending_;
};

class SkipIndexBuilder {
 public:
  // The checkpoint of the next store block; it must follow the previous one
  // (a caller error stops the program otherwise).
  void insert(const Checkpoint& c);

  // Finishes every layer and writes the serialized index. The builder is
  // spent afterwards.
  io::Status write(io::Write& out);

 private:
  std::vector<SkipLayerBuilder> layers_;
};

// Bottom-layer checkpoints in order. The bottom layer is checked when the
// index is opened, so iterating it cannot meet damaged bytes.
class DocStoreCheckpointIter {
 public:
  explicit DocStoreCheckpointIter(OwnedBytes layer) noexcept : layer_(std::move(layer)), cursor_(layer_.bytes()) {}

  std::optional<Checkpoint> next();

 private:
  OwnedBytes layer_;
  ByteCursor cursor_;
  CheckpointBlock block_;
  std::size_t pos_ = 0;
};

class SkipIndex {
 public:
  // Checks the header (layer ends increasing and inside the bytes) and that
  // the bottom layer decodes into checkpoints that start at document 0 and
  // byte 0 and follow one another. Damage is a DataCorruption error.
  static sorbix::Result<SkipIndex> open(OwnedBytes bytes);

  // The bottom-layer checkpoint whose document range holds doc; none when no
  // block holds it (including every id of an empty store).
  std::optional<Checkpoint> seek(DocId doc) const;

  DocStoreCheckpointIter checkpoints() const;
  std::optional<Checkpoint> last_checkpoint() const noexcept { return last_; }
  // Document end of the last checkpoint (0 without blocks).
  DocId num_docs() const noexcept { return last_ ? last_->doc_end : 0; }
  std::size_t num_layers() const noexcept { return layers_.size(); }
  std::size_t num_blocks() const noexcept { return num_blocks_; }

 private:
  SkipIndex() = default;

  std::vector<OwnedBytes> layers_;  // top layer first
  std::optional<Checkpoint> last_;
  std::size_t num_blocks_ = 0;
};

}  // namespace sorbix::store
