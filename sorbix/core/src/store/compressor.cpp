/*
 * Turns blocks of bytes into their stored form and back, either copied as they are or as LZ4 data
 * behind a little-endian u32 holding the uncompressed length. compress_block writes that form, and
 * both decompress_into overloads go through the decode_block template, differing only in how they
 * obtain and empty the output space. A stored block carries no mark of its compression, so the
 * caller must pass the id it was written with. Failures come back as InvalidData errors.
 */
#include "sorbix/store/compressor.h"

#include <lz4.h>

#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"

namespace sorbix::store {
namespace {

constexpr std::string_view kIncomplete = "doc store block not completely decompressed, data corruption";

// One LZ4 input byte expands to at most 255 output bytes (a match-length
// extension byte), so a stated length beyond this bound cannot be produced by
// the bytes present and is refused before the buffer is reserved.
constexpr std::uint64_t kMaxExpansion = 255;
// Loosens the bound a little for tiny inputs: with 10 compressed bytes a stated length up to 10 *
// 255 + 16 = 2566 passes, and 2567 is refused.
constexpr std::uint64_t kExpansionSlack = 16;

io::IoError invalid(std::string text) { return io::IoError(io::ErrorKind::InvalidData, std::move(text)); }

}  // namespace

std::string_view compressor_name(Compressor c) noexcept {
  switch (c) {
    case Compressor::None:
      return "none";
    case Compressor::Lz4:
      return "lz4";
  }
  return "none";
}

std::optional<Compressor> compressor_from_name(std::string_view name) noexcept {
  if (name == "none") return Compressor::None;
  if (name == "lz4") return Compressor::Lz4;
  return std::nullopt;
}

// The doc store footer keeps these numbers on disk, so an id must not change its meaning;
// decode_block compares with 1 directly and has to agree with this mapping.
std::optional<Compressor> compressor_from_id(std::uint8_t id) noexcept {
  if (id == 0) return Compressor::None;
  if (id == 1) return Compressor::Lz4;
  return std::nullopt;
}

io::Status compress_block(Compressor compressor, std::span<const std::uint8_t> block,
                          std::vector<std::uint8_t>& out) {
  if (compressor == Compressor::None) {
    out.assign(block.begin(), block.end());
    return {};
  }
  if (block.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    return std::unexpected(invalid(fmt::format("block of {} bytes is too large for lz4", block.size())));
  }
  const int src_len = static_cast<int>(block.size());
  const int bound = LZ4_compressBound(src_len);
  // Sized for LZ4's worst case, so a block that does not shrink still fits behind the 4-byte
  // prefix. A 1000-byte block gets the prefix E8 03 00 00.
  out.resize(4 + static_cast<std::size_t>(bound));
  store_u32_le(out.data(), static_cast<std::uint32_t>(block.size()));
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(block.data()),
                                           reinterpret_cast<char*>(out.data() + 4), src_len, bound);
  if (written <= 0) {
    out.clear();
    return std::unexpected(invalid("lz4 compression failed"));
  }
  out.resize(4 + static_cast<std::size_t>(written));
  return {};
}

namespace {

// Checks the stored form and decodes it into the `expected` bytes that
// `reserve(expected)` hands out; `discard()` empties the output on failure.
template <class Reserve, class Discard>
io::Status decode_block(std::uint8_t compressor_id, std::span<const std::uint8_t> block, Reserve&& reserve,
                        Discard&& discard) {
  if (compressor_id != 1) {
    std::uint8_t* dst = reserve(block.size());
    if (!block.empty()) std::memcpy(dst, block.data(), block.size());
    return {};
  }
  if (block.size() < 4) {
    return std::unexpected(invalid(""));
  }
  const std::uint32_t expected = load_u32_le(block.data());
  const auto compressed = block.subspan(4);
  if (compressed.empty()) {
    return std::unexpected(invalid("lz4 block is empty: expected at least one sequence"));
  }
  if (expected > compressed.size() * kMaxExpansion + kExpansionSlack) {
    return std::unexpected(invalid(std::string(kIncomplete)));
  }
  // LZ4 takes both sizes as int, so larger values must be turned away before the casts below.
  if (compressed.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      expected > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(invalid("lz4 block is too large"));
  }
  // Space is requested only after the checks on the stored form, so a block refused above leaves
  // the output as the caller passed it. From here on a failure calls discard, since LZ4 may have
  // written part of the output.
  std::uint8_t* out = reserve(expected);
  // LZ4 wants a non-null destination even for a zero-length output.
  char empty_dst = 0;
  char* dst = expected == 0 ? &empty_dst : reinterpret_cast<char*>(out);
  const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data()), dst,
                                           static_cast<int>(compressed.size()), static_cast<int>(expected));
  // LZ4 reports malformed input as minus the input position minus one, so a result of -11 is shown
  // as byte 10.
  if (produced < 0) {
    discard();
    return std::unexpected(
        invalid(fmt::format("lz4 block is malformed (decoding stopped at input byte {} of {})", -produced - 1,
                            compressed.size())));
  }
  // Well-formed LZ4 data can still yield fewer bytes than the prefix states, which would leave the
  // end of the buffer unwritten.
  if (static_cast<std::uint32_t>(produced) != expected) {
    discard();
    return std::unexpected(invalid(std::string(kIncomplete)));
  }
  return {};
}

}  // namespace

// Growing replaces the allocation without copying, so earlier contents are lost and the new bytes
// are uninitialised: the caller must write all n before reading them. A smaller n changes only the
// size, which lets one buffer serve many blocks.
void BlockBuffer::resize_for_overwrite(std::size_t n) {
  if (n > capacity_) {
    bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    capacity_ = n;
  }
  size_ = n;
}

io::Status Decompressor::decompress_into(std::uint8_t compressor_id, std::span<const std::uint8_t> block,
                                         std::vector<std::uint8_t>& out) {
  return decode_block(
      compressor_id, block,
      [&](std::size_t n) {
        out.resize(n);
        return out.data();
      },
      [&] { out.clear(); });
}

io::Status Decompressor::decompress_into(std::uint8_t compressor_id, std::span<const std::uint8_t> block,
                                         BlockBuffer& out) {
  return decode_block(
      compressor_id, block,
      [&](std::size_t n) {
        out.resize_for_overwrite(n);
        return out.data();
      },
      [&] { out.clear(); });
}

io::Result<std::vector<std::uint8_t>> Decompressor::decompress(std::uint8_t compressor_id,
                                                               std::span<const std::uint8_t> block) {
  std::vector<std::uint8_t> out;
  SORBIX_TRY(decompress_into(compressor_id, block, out));
  return out;
}

}  // namespace sorbix::store
