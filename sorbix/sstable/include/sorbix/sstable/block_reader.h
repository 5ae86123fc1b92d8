#pragma once
// Block reading. BlockReader walks the blocks of a byte range and hands out
// each payload (viewed in place when raw, decompressed into a reused buffer
// when zstd); DeltaReader decodes the value section and then one key entry
// at a time.
//
// Damaged bytes are errors, never reads outside the input: every length is
// checked against the bytes that remain.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"
#include "sorbix/common/try.h"
#include "sorbix/sstable/value.h"
#include "sorbix/sstable/vint.h"

namespace sorbix::sstable {

// Reads the header of a key entry at p: keep and add from the one-byte form
// (add << 4 | keep) or from 0x01 and two VInts. Returns the position of the
// entry's suffix, or nullptr when the header or the add suffix bytes run
// past end.
[[gnu::always_inline]] inline const std::uint8_t* read_key_header(const std::uint8_t* p, const std::uint8_t* end,
                                                                  std::uint64_t& keep, std::uint64_t& add) noexcept {
  const std::uint8_t b = *p++;
  if (b != 1) [[likely]] {
    keep = b & 15u;
    add = b >> 4;
  } else {
    p = read_sstable_vint(p, end, keep);
    if (p == nullptr) return nullptr;
    p = read_sstable_vint(p, end, add);
    if (p == nullptr) return nullptr;
  }
  if (add > static_cast<std::uint64_t>(end - p)) [[unlikely]] return nullptr;
  return p;
}

class BlockReader {
 public:
  explicit BlockReader(OwnedBytes input) noexcept : input_(std::move(input)) {}

  // Moves to the next block: true when one was loaded, false at the end of
  // the input, at an end-of-blocks marker (length 0) or an empty payload
  // (length 1), and on every call after that.
  io::Result<bool> read_block();

  // The payload of the current block.
  const std::uint8_t* block_begin() const noexcept { return begin_; }
  const std::uint8_t* block_end() const noexcept { return end_; }

 private:
  io::Status decompress(std::span<const std::uint8_t> frame);

  OwnedBytes input_;
  std::size_t input_pos_ = 0;
  bool done_ = false;
  const std::uint8_t* begin_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t buf_cap_ = 0;
};

template <class VR>
class DeltaReader {
 public:
  explicit DeltaReader(OwnedBytes input) noexcept : blocks_(std::move(input)) {}

  // Moves to the next key entry; false at the end of the blocks.
  [[gnu::always_inline]] io::Result<bool> advance() {
    if (pos_ == end_) {
      SORBIX_ASSIGN_OR_RETURN(auto&& more, blocks_.read_block());
      if (!more) {
        pos_ = end_ = nullptr;
        return false;
      }
      pos_ = blocks_.block_begin();
      end_ = blocks_.block_end();
      SORBIX_ASSIGN_OR_RETURN(auto&& used, values_.load({pos_, static_cast<std::size_t>(end_ - pos_)}));
      pos_ += used;
      // Every block holds at least one key.
      if (pos_ == end_) return corruption();
      value_idx_ = 0;
    } else {
      ++value_idx_;
    }
    if (value_idx_ >= values_.num_values()) [[unlikely]] return corruption();
    std::uint64_t keep;
    std::uint64_t add;
    pos_ = read_key_header(pos_, end_, keep, add);
    if (pos_ == nullptr) [[unlikely]] return fail();
    keep_ = static_cast<std::size_t>(keep);
    suffix_ = pos_;
    add_ = static_cast<std::size_t>(add);
    pos_ += add_;
    return true;
  }

  // Bytes the current key shares with the previous one.
  std::size_t keep() const noexcept { return keep_; }
  // The current key's remaining bytes (valid until the next advance).
  std::span<const std::uint8_t> suffix() const noexcept { return {suffix_, add_}; }
  auto value() const noexcept { return values_.value(value_idx_); }

 private:
  std::unexpected<io::IoError> fail() {
    pos_ = end_ = nullptr;
    return corruption();
  }

  BlockReader blocks_;
  VR values_;
  const std::uint8_t* pos_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::size_t value_idx_ = 0;
  std::size_t keep_ = 0;
  const std::uint8_t* suffix_ = nullptr;
  std::size_t add_ = 0;
};

}  // namespace sorbix::sstable
