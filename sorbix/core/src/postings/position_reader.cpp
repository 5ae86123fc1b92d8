/*
 * Reads a term's position values by offset from their packed form: widths, blocks of 128 values,
 * then a VInt tail. reset checks the lengths and sets the spans; read moves the anchor forward to
 * the block holding the offset and decodes one block at a time. widths_ and blocks_ start at
 * anchor_, and block_start_ is the offset of the decoded block, so these must change together. An
 * offset before the anchor starts over from the first block.
 */
#include "sorbix/postings/position_reader.h"

#include <algorithm>
#include <numeric>

#include "sorbix/common/binary.h"
#include "corruption.h"
#include "sorbix/common/try.h"

namespace sorbix::postings {
namespace {

std::uint64_t blocks_bytes(std::span<const std::uint8_t> widths) noexcept {
  // 128 values of w bits take 16 * w bytes: widths 3 and 5 give 48 + 80 = 128 bytes.
  return std::uint64_t{16} * std::accumulate(widths.begin(), widths.end(), std::uint64_t{0});
}

}  // namespace

io::Result<PositionReader> PositionReader::open(OwnedBytes bytes) {
  PositionReader r;
  SORBIX_TRY(r.reset(std::move(bytes)));
  return r;
}

io::Status PositionReader::reset(OwnedBytes bytes) {
  // Emptied before parsing, so a failed check leaves no values of the earlier term behind.
  bytes_ = OwnedBytes();
  original_widths_ = widths_ = {};
  original_blocks_ = blocks_ = {};
  num_values_ = 0;
  rewind();
  std::span<const std::uint8_t> rest = bytes.bytes();
  SORBIX_ASSIGN_OR_RETURN(auto&& num_blocks, VInt::deserialize_u64(rest));
  // Each block needs a width byte, so the count cannot exceed the bytes left. This comes before
  // the count is used to cut the span.
  if (num_blocks > rest.size()) return corrupted(kPositionBlocksPastEnd);
  const auto widths = rest.first(static_cast<std::size_t>(num_blocks));
  rest = rest.subspan(widths.size());
  for (std::uint8_t w : widths) {
    if (w > 32) return corrupted(kBitWidthTooLarge);
  }
  if (blocks_bytes(widths) > rest.size()) return corrupted(kPositionBlocksPastEnd);
  // Every complete VInt of the tail ends with a byte carrying the stop bit.
  const auto tail = rest.subspan(static_cast<std::size_t>(blocks_bytes(widths)));
  const auto tail_values = static_cast<std::uint64_t>(
      std::count_if(tail.begin(), tail.end(), [](std::uint8_t b) { return (b & 0x80) != 0; }));
  num_values_ = COMPRESSION_BLOCK_SIZE * widths.size() + tail_values;
  original_widths_ = widths_ = widths;
  original_blocks_ = blocks_ = rest;
  // The spans point into this buffer, so it has to live as long as they do.
  bytes_ = std::move(bytes);
  return {};
}

void PositionReader::rewind() noexcept {
  widths_ = original_widths_;
  blocks_ = original_blocks_;
  anchor_ = 0;
  block_start_ = kNothingLoaded;
  buffer_len_ = 0;
}

void PositionReader::drop_blocks(std::uint64_t n) noexcept {
  const auto count = static_cast<std::size_t>(n);
  // blocks_ is cut first, because its offset comes from the widths about to be dropped. The caller
  // moves anchor_.
  blocks_ = blocks_.subspan(static_cast<std::size_t>(blocks_bytes(widths_.first(count))));
  widths_ = widths_.subspan(count);
}

io::Status PositionReader::load_block(std::uint64_t i) {
  block_start_ = kNothingLoaded;
  buffer_len_ = 0;
  const std::uint64_t full = widths_.size();
  if (i < full) {
    const auto before = static_cast<std::size_t>(blocks_bytes(widths_.first(static_cast<std::size_t>(i))));
    // Widths and lengths were checked on open.
    if (!packer_.decompress(blocks_.subspan(before), buffer_, widths_[static_cast<std::size_t>(i)])) {
      return corrupted(kPositionBlocksPastEnd);
    }
    buffer_len_ = COMPRESSION_BLOCK_SIZE;
  } else if (i == full) {
    std::span<const std::uint8_t> tail = blocks_.subspan(static_cast<std::size_t>(blocks_bytes(widths_)));
    std::size_t n = 0;
    while (!tail.empty() && n < COMPRESSION_BLOCK_SIZE) {
      SORBIX_ASSIGN_OR_RETURN(auto&& v, VInt::deserialize_u64(tail));
      buffer_[n++] = static_cast<std::uint32_t>(v);
    }
    buffer_len_ = n;
  }
  // Set last, so a failed decode leaves no block marked as loaded.
  block_start_ = anchor_ + COMPRESSION_BLOCK_SIZE * i;
  return {};
}

io::Status PositionReader::read(std::uint64_t offset, std::span<std::uint32_t> out) {
  if (out.empty()) return {};
  if (offset < anchor_) rewind();
  if (block_start_ != kNothingLoaded && block_start_ <= offset &&
      offset < block_start_ + COMPRESSION_BLOCK_SIZE) {
    // The offset lies in the decoded block, so only the blocks before it are dropped and nothing
    // is decoded again.
    drop_blocks((block_start_ - anchor_) / COMPRESSION_BLOCK_SIZE);
    anchor_ = block_start_;
  } else {
    // With the anchor at 0, offset 300 skips 2 blocks: the anchor becomes 256 and copying starts
    // at index 44.
    const std::uint64_t skip = (offset - anchor_) / COMPRESSION_BLOCK_SIZE;
    // Past the tail there is nothing stored.
    if (skip > widths_.size()) return corrupted(kPositionsMissing);
    drop_blocks(skip);
    anchor_ += skip * COMPRESSION_BLOCK_SIZE;
    if (auto s = load_block(0); !s) return s;
  }
  std::size_t pos = static_cast<std::size_t>(offset - block_start_);
  std::size_t written = 0;
  while (written < out.size()) {
    if (pos < buffer_len_) {
      const std::size_t n = std::min(buffer_len_ - pos, out.size() - written);
      std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin() + static_cast<std::ptrdiff_t>(written));
      written += n;
      pos += n;
      continue;
    }
    // A block shorter than 128 is the tail: nothing follows it.
    if (buffer_len_ < COMPRESSION_BLOCK_SIZE) return corrupted(kPositionsMissing);
    // The anchor stays put while a read crosses blocks, so the block index is counted from it.
    const std::uint64_t next = (block_start_ - anchor_) / COMPRESSION_BLOCK_SIZE + 1;
    if (auto s = load_block(next); !s) return s;
    pos -= COMPRESSION_BLOCK_SIZE;
  }
  return {};
}

io::Status PositionReader::read(std::uint64_t offset, std::uint32_t n, std::vector<std::uint32_t>& out) {
  out.clear();
  // Checked before the resize, so a count beyond the stored values is refused without growing the
  // vector.
  if (offset + n > num_values_) return corrupted(kPositionsMissing);
  out.resize(n);
  if (auto s = read(offset, std::span<std::uint32_t>(out)); !s) {
    out.clear();
    return s;
  }
  return {};
}

}  // namespace sorbix::postings
