#pragma once
// Block compression of the document store.
//
// A document-store block is compressed as a whole. The compressor id is the
// byte kept in the store's trailer and the JSON name is the value of the
// index setting "docstore_compression".

#include <cstdint>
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

struct Decompressor {
  // Replaces `out` with the uncompressed bytes of one stored block. Any id
  // other than 1 means "none": the block is copied. `out` is reused so a
  // reader decoding many blocks keeps one allocation.
  static io::Status decompress_into(std::uint8_t compressor_id, std::span<const std::uint8_t> block,
                                    std::vector<std::uint8_t>& out);

  static io::Result<std::vector<std::uint8_t>> decompress(std::uint8_t compressor_id,
                                                          std::span<const std::uint8_t> block);
};

}  // namespace sorbix::store
