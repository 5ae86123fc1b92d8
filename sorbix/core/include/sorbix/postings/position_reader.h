#pragma once

// Reader of one term's position deltas: k plain packed blocks of 128 and a
// VInt tail, read at any value offset. Moving forward drops the blocks left
// behind; asking for an earlier offset starts over from the opened bytes.

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "sorbix/bitpacker/bitpacker4x.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"
#include "sorbix/postings/postings.h"

namespace sorbix::postings {

class PositionReader {
 public:
  // Checks the block count, every width and that the blocks fit the bytes.
  static io::Result<PositionReader> open(OwnedBytes bytes);
  // open() over this reader, keeping its buffer. On error it holds no
  // values.
  io::Status reset(OwnedBytes bytes);

  // Fills out with the deltas at value offsets offset .. offset + size - 1.
  // Fewer stored deltas than asked, or a damaged tail, is an error.
  io::Status read(std::uint64_t offset, std::span<std::uint32_t> out);
  // The same for n deltas into out (resized to n). A count past the stored
  // values (a damaged frequency) is refused before out grows; on error out
  // is empty.
  io::Status read(std::uint64_t offset, std::uint32_t n, std::vector<std::uint32_t>& out);

  // Number of deltas the bytes hold: 128 per full block plus the tail's.
  std::uint64_t num_values() const noexcept { return num_values_; }

 private:
  PositionReader() = default;
  void rewind() noexcept;
  // Drops n full blocks from the advanced data (n at most what is left).
  void drop_blocks(std::uint64_t n) noexcept;
  // Loads block i relative to the anchor; its values start at
  // anchor + 128 * i.
  io::Status load_block(std::uint64_t i);

  static constexpr std::uint64_t kNothingLoaded = std::numeric_limits<std::uint64_t>::max();

  OwnedBytes bytes_;  // keeps the spans below alive
  std::span<const std::uint8_t> original_widths_;
  std::span<const std::uint8_t> original_blocks_;
  std::span<const std::uint8_t> widths_;
  std::span<const std::uint8_t> blocks_;
  std::array<std::uint32_t, COMPRESSION_BLOCK_SIZE> buffer_{};
  std::size_t buffer_len_ = 0;
  std::uint64_t block_start_ = kNothingLoaded;
  std::uint64_t anchor_ = 0;
  std::uint64_t num_values_ = 0;
  bitpacker::BitPacker4x packer_;
};

}  // namespace sorbix::postings
