#pragma once
// Block compression of the document store.
//
// A document-store block is compressed as a whole. The compressor id is the
// byte kept in the store's trailer and the JSON name is the value of the
// index setting "docstore_compression".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sorbix/common/io_error.h"

namespace sorbix::store {

enum class Compressor : std::uint8_t {
  None = 0,  // the block's bytes as they are
  Lz4 = 1,   // u32 LE uncompressed length, then one LZ4 block
};

inline constexpr std::uint8_t compressor_id(Compressor c) noexcept {
  return static_cast<std::uint8_t>(c);
}

// "none" / "lz4".
std::string_view compressor_name(Compressor c) noexcept;
std::optional<Compressor> compressor_from_name(std::string_view name) noexcept;
std::optional<Compressor> compressor_from_id(std::uint8_t id) noexcept;

// Replaces `out` with the stored form of `block`. Fails (invalid data) only
// for a block too large for the LZ4 block format.
io::Status compress_block(Compressor compressor, std::span<const std::uint8_t> block,
                          std::vector<std::uint8_t>& out);

// A growable byte buffer whose bytes are never cleared. A decompressed block
// is written in full before anything reads it, so zero-filling it first (as
// a vector resize does) is wasted work; and a buffer reused from block to
// block keeps its pages, where a fresh allocation has the system clear new
// ones.
class BlockBuffer {
 public:
  BlockBuffer() = default;
  BlockBuffer(BlockBuffer&&) noexcept = default;
  BlockBuffer& operator=(BlockBuffer&&) noexcept = default;

  std::uint8_t* data() noexcept { return bytes_.get(); }
  const std::uint8_t* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.get(), size_}; }

  // Makes the size n. Growing past the capacity takes new storage and the
  // old bytes are not kept; in every case the bytes are whatever the storage
  // held, for the caller to overwrite.
  void resize_for_overwrite(std::size_t n);
  void clear() noexcept { size_ = 0; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct Decompressor {
  // Replaces `out` with the uncompressed bytes of one stored block. Any id
  // other than 1 means "none": the block is copied. `out` is reused so a
  // reader decoding many blocks keeps one allocation.
  static io::Status decompress_into(std::uint8_t compressor_id, std::span<const std::uint8_t> block,
                                    std::vector<std::uint8_t>& out);
  // The same into a buffer that is not cleared first; after a failure its
  // bytes mean nothing.
  static io::Status decompress_into(std::uint8_t compressor_id, std::span<const std::uint8_t> block,
                                    BlockBuffer& out);

  static io::Result<std::vector<std::uint8_t>> decompress(std::uint8_t compressor_id,
                                                          std::span<const std::uint8_t> block);
};

}  // namespace sorbix::store
