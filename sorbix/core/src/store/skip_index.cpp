/*
 * Builds, writes, opens and searches a layered index that maps a document id to the byte range of
 * its block. The bottom layer has one checkpoint per data block; in the layers above, a checkpoint
 * summarises one checkpoint block of the layer below, and its byte range points into that layer.
 * Checkpoints are inserted in document order, then write closes the open blocks and puts the
 * layers out top first. SkipIndex::open checks the header and the bottom layer, while seek walks
 * from the top down and copes with damage in the upper layers itself.
 */
#include "sorbix/store/skip_index.h"

#include <limits>
#include <string>
#include <utility>

#include "sorbix/common/assert.h"
#include "sorbix/common/try.h"

namespace sorbix::store {
namespace {

constexpr std::string_view kCorruptSkipIndex = "doc store skip index is corrupted";

sorbix::SorbixError corrupt(std::string_view detail) {
  return sorbix::SorbixError::data_corruption_comment(std::string(detail));
}

// Decodes one checkpoint block, calling f(checkpoint) for each entry until f
// returns true. Returns whether f stopped the walk.
template <class F>
io::Result<bool> decode_block(ByteCursor& cursor, F&& f) {
  if (cursor.empty()) return io::unexpected_eof("");
  SORBIX_ASSIGN_OR_RETURN(auto&& count, read_u32_vint(cursor));
  if (count == 0) return false;
  SORBIX_ASSIGN_OR_RETURN(auto&& first_doc, read_u32_vint(cursor));
  SORBIX_ASSIGN_OR_RETURN(auto&& first_offset, VInt::deserialize_u64(cursor));
  // Each entry takes at least two bytes: a count beyond that is damage, and
  // is refused before anything is sized from it.
  if (count > cursor.size() / 2) return io::invalid_data(std::string(kInvalidDataText));
  // Held in 64 bits so that adding two 32-bit values cannot wrap before the sum is compared with
  // the DocId limit.
  std::uint64_t doc = first_doc;
  std::uint64_t offset = first_offset;
  for (std::uint32_t i = 0; i < count; ++i) {
    SORBIX_ASSIGN_OR_RETURN(auto&& docs, read_u32_vint(cursor));
    SORBIX_ASSIGN_OR_RETURN(auto&& bytes, read_u32_vint(cursor));
    const std::uint64_t doc_end = doc + docs;
    if (doc_end > std::numeric_limits<DocId>::max() ||
        bytes > std::numeric_limits<std::uint64_t>::max() - offset) {
      return io::invalid_data(std::string(kInvalidDataText));
    }
    const Checkpoint c{static_cast<DocId>(doc), static_cast<DocId>(doc_end), offset, offset + bytes};
    // Stopping here leaves the cursor inside the block, so it cannot be used afterwards to read
    // the next one.
    if (f(c)) return true;
    doc = doc_end;
    offset = c.byte_end;
  }
  return false;
}

}  // namespace

// Only the first start is stored; decoding takes each later start from the previous end, so a gap
// between entries would be lost. Checkpoints for docs 0-10 at bytes 0-500 and docs 10-25 at bytes
// 500-1100 become the values 2, 0, 0, 10, 500, 15, 600.
void CheckpointBlock::serialize(std::vector<std::uint8_t>& out) const {
  VInt::serialize_into_vec(checkpoints.size(), out);
  if (checkpoints.empty()) return;
  VInt::serialize_into_vec(checkpoints.front().doc_start, out);
  VInt::serialize_into_vec(checkpoints.front().byte_start, out);
  for (const Checkpoint& c : checkpoints) {
    VInt::serialize_into_vec(c.doc_end - c.doc_start, out);
    VInt::serialize_into_vec(c.byte_end - c.byte_start, out);
  }
}

io::Status CheckpointBlock::deserialize(ByteCursor& cursor) {
  checkpoints.clear();
  auto r = decode_block(cursor, [this](const Checkpoint& c) {
    checkpoints.push_back(c);
    return false;
  });
  if (!r) {
    checkpoints.clear();
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

std::optional<Checkpoint> SkipLayerBuilder::flush_block() {
  if (pending_.empty()) return std::nullopt;
  // The start offset has to be read before serialize appends to bytes_. If bytes_ holds 120 bytes
  // and the block takes 40, the summary covers bytes 120 to 160 of this layer.
  const Checkpoint summary{pending_.checkpoints.front().doc_start, pending_.checkpoints.back().doc_end,
                           bytes_.size(), 0};
  pending_.serialize(bytes_);
  pending_.checkpoints.clear();
  return Checkpoint{summary.doc_start, summary.doc_end, summary.byte_start, bytes_.size()};
}

void SkipLayerBuilder::push(const Checkpoint& c) {
  if (!pending_.empty()) {
    SORBIX_ASSERT(c.follows(pending_.checkpoints.back()), "assertion failed: checkpoint.follows(prev_checkpoint)");
  }
  pending_.checkpoints.push_back(c);
}

std::optional<Checkpoint> SkipLayerBuilder::insert(const Checkpoint& c) {
  push(c);
  if (pending_.len() < CheckpointBlock::kCapacity) return std::nullopt;
  return flush_block();
}

// A full block in one layer yields a summary that is inserted into the next, and a layer is added
// when the carry passes the top. With a capacity of 8, the 64th insert would close a block in
// layers 0 and 1 and put the first entry in layer 2.
void SkipIndexBuilder::insert(const Checkpoint& c) {
  std::optional<Checkpoint> carry = c;
  for (std::size_t layer = 0; carry; ++layer) {
    if (layer == layers_.size()) layers_.emplace_back();
    carry = layers_[layer].insert(*carry);
  }
}

io::Status SkipIndexBuilder::write(io::Write& out) {
  std::optional<Checkpoint> carry;
  for (SkipLayerBuilder& layer : layers_) {
    // The open block is written out just below whatever its size, so the
    // carried summary is only appended here.
    if (carry) layer.push(*carry);
    // Layers are closed from the bottom up, because each summary must reach the layer above before
    // that one is closed. The top layer's summary has nowhere to go and is dropped.
    carry = layer.flush_block();
  }
  std::vector<std::uint8_t> header;
  VInt::serialize_into_vec(layers_.size(), header);
  // Ends are running totals counted from the first byte after the header. A 20-byte top layer over
  // a 300-byte bottom layer gives the header values 2, 20, 320, which open cuts into 0-20 and
  // 20-320.
  std::uint64_t end = 0;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    end += it->bytes().size();
    VInt::serialize_into_vec(end, header);
  }
  if (auto s = out.write_all(header); !s) return s;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    if (auto s = out.write_all(it->bytes()); !s) return s;
  }
  layers_.clear();
  return {};
}

std::optional<Checkpoint> DocStoreCheckpointIter::next() {
  // A loop rather than a single test, because a stored block may hold no checkpoints and the next
  // one must then be tried.
  while (pos_ == block_.len()) {
    if (cursor_.empty()) return std::nullopt;
    if (!block_.deserialize(cursor_)) {
      // Damage ends the walk without an error, and with the cursor emptied later calls keep
      // returning nullopt.
      cursor_ = {};
      block_.checkpoints.clear();
      pos_ = 0;
      return std::nullopt;
    }
    pos_ = 0;
  }
  return block_.checkpoints[pos_++];
}

sorbix::Result<SkipIndex> SkipIndex::open(OwnedBytes bytes) {
  ByteCursor cursor = bytes.bytes();
  auto num_layers = VInt::deserialize_u64(cursor);
  if (!num_layers) return std::unexpected(corrupt(kCorruptSkipIndex));
  // Every layer end takes at least one byte.
  if (*num_layers > cursor.size()) return std::unexpected(corrupt(kCorruptSkipIndex));
  std::vector<std::uint64_t> ends;
  ends.reserve(static_cast<std::size_t>(*num_layers));
  for (std::uint64_t i = 0; i < *num_layers; ++i) {
    auto end = VInt::deserialize_u64(cursor);
    if (!end) return std::unexpected(corrupt(kCorruptSkipIndex));
    // Ends that never decrease, together with the check of the last one against the body size,
    // keep the slices below in bounds.
    if (!ends.empty() && *end < ends.back()) return std::unexpected(corrupt(kCorruptSkipIndex));
    ends.push_back(*end);
  }
  const std::size_t header_len = bytes.size() - cursor.size();
  const OwnedBytes body = bytes.slice_from(header_len);
  if (!ends.empty() && ends.back() > body.size()) return std::unexpected(corrupt(kCorruptSkipIndex));

  SkipIndex index;
  index.layers_.reserve(ends.size());
  std::uint64_t start = 0;
  for (std::uint64_t end : ends) {
    index.layers_.push_back(body.slice(static_cast<std::size_t>(start), static_cast<std::size_t>(end)));
    start = end;
  }
  if (index.layers_.empty()) return index;

  // The bottom layer is what the reader trusts for block ranges and the raw
  // iterator walks it to the end: check it whole, once.
  ByteCursor bottom = index.layers_.back().bytes();
  CheckpointBlock block;
  std::optional<Checkpoint> prev;
  while (!bottom.empty()) {
    if (!block.deserialize(bottom)) return std::unexpected(corrupt(kCorruptSkipIndex));
    for (const Checkpoint& c : block.checkpoints) {
      // The first block must start at document 0 and byte 0, each later one must follow its
      // predecessor, and none may be without documents. StoreReader::open relies on this chain
      // when it compares only the last byte_end with the data size.
      const bool starts_right = prev ? c.follows(*prev) : (c.doc_start == 0 && c.byte_start == 0);
      if (!starts_right || c.doc_end <= c.doc_start) return std::unexpected(corrupt(kCorruptSkipIndex));
      prev = c;
      ++index.num_blocks_;
    }
  }
  index.last_ = prev;
  return index;
}

std::optional<Checkpoint> SkipIndex::seek(DocId doc) const {
  // Without layers there is no block at all; answering with a made-up
  // checkpoint would send the reader to an empty block.
  if (layers_.empty()) return std::nullopt;
  // Its byte_start of 0 makes the walk begin at the start of the top layer; the other values are
  // replaced by the first match.
  Checkpoint current{0, 1, 0, 0};
  for (const OwnedBytes& layer : layers_) {
    if (current.byte_start > layer.size()) return std::nullopt;
    ByteCursor cursor = layer.bytes().subspan(static_cast<std::size_t>(current.byte_start));
    bool found = false;
    // The first checkpoint whose doc_end is above doc wins. For doc 700, an entry for docs
    // 512-1024 at bytes 90-180 sends the search to byte 90 of the next layer, or, in the bottom
    // layer, names the data block itself. A doc past the last checkpoint runs off the end and
    // gives nullopt.
    while (!found && !cursor.empty()) {
      auto r = decode_block(cursor, [&](const Checkpoint& c) {
        if (doc < c.doc_end) {
          current = c;
          return true;
        }
        return false;
      });
      if (!r) return std::nullopt;
      found = *r;
    }
    if (!found) return std::nullopt;
  }
  // Damaged upper layers could lead to a block that starts after doc.
  if (doc < current.doc_start) return std::nullopt;
  return current;
}

DocStoreCheckpointIter SkipIndex::checkpoints() const {
  return DocStoreCheckpointIter(layers_.empty() ? OwnedBytes::empty() : layers_.back());
}

}  // namespace sorbix::store
