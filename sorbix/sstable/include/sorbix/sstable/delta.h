#pragma once
// Block writing. DeltaWriter front-codes the keys of the block being built,
// gathers its values, and writes the finished block as
//   u32 payload length + 1 | u8 compression (0 raw, 1 zstd) | payload
// where the payload is the value section followed by the key section.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sorbix/common/io_error.h"
#include "sorbix/common/write.h"
#include "sorbix/sstable/value.h"
#include "sorbix/sstable/vint.h"

namespace sorbix::sstable {

// A block is cut as soon as its key section is longer than this.
inline constexpr std::size_t kBlockLenThreshold = 4000;
// Payloads up to this length are stored raw without trying zstd.
inline constexpr std::size_t kCompressionThreshold = 2048;
inline constexpr int kZstdLevel = 3;

namespace detail {

// Forwards to a writer through an 8 KiB buffer and counts every byte written
// through it, buffered or not: block byte ranges are taken from that count.
class BufferedCountingWriter final : public io::Write {
 public:
  static constexpr std::size_t kCapacity = 8192;

  explicit BufferedCountingWriter(io::Write& inner) : inner_(&inner) { buf_.reserve(kCapacity); }

  io::Status write_all(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() <= kCapacity - buf_.size()) [[likely]] {
      buf_.insert(buf_.end(), bytes.begin(), bytes.end());
      written_ += bytes.size();
      return {};
    }
    return write_slow(bytes);
  }
  // Writes the buffer out and flushes the inner writer.
  io::Status flush() override;

  std::uint64_t written_bytes() const noexcept { return written_; }
  io::Write& inner() noexcept { return *inner_; }

 private:
  io::Status write_slow(std::span<const std::uint8_t> bytes);
  io::Status drain();

  io::Write* inner_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t written_ = 0;
};

struct ZstdCCtxDeleter {
  void operator()(void* ctx) const noexcept;
};

// Writes finished blocks: chooses raw or zstd and keeps the compression
// context from block to block.
class BlockSink {
 public:
  explicit BlockSink(io::Write& out) : out_(out) {}

  // Writes one block whose payload is `values` then `keys`; `values` is used
  // as scratch. Returns the block's byte range in the output.
  io::Result<ByteRange> write_block(std::vector<std::uint8_t>& values,
                                    std::span<const std::uint8_t> keys);

  BufferedCountingWriter& output() noexcept { return out_; }
  const BufferedCountingWriter& output() const noexcept { return out_; }

 private:
  BufferedCountingWriter out_;
  std::unique_ptr<void, ZstdCCtxDeleter> cctx_;
  std::vector<std::uint8_t> compressed_;
};

}  // namespace detail

template <class VW>
class DeltaWriter {
 public:
  explicit DeltaWriter(io::Write& out) : sink_(out) { key_block_.reserve(8000); }

  // Appends the header of a key that shares `keep` bytes with the previous
  // key of the block, then its remaining bytes.
  void write_suffix(std::size_t keep, std::span<const std::uint8_t> suffix) {
    const std::size_t add = suffix.size();
    if (keep < 16 && add < 16) [[likely]] {
      key_block_.push_back(static_cast<std::uint8_t>((add << 4) | keep));
    } else {
      std::uint8_t buf[1 + 2 * kMaxVIntLen];
      buf[0] = 1;
      std::size_t n = 1;
      n += write_sstable_vint(keep, buf + n);
      n += write_sstable_vint(add, buf + n);
      key_block_.insert(key_block_.end(), buf, buf + n);
    }
    key_block_.insert(key_block_.end(), suffix.begin(), suffix.end());
  }

  template <class V>
  void write_value(const V& value) {
    values_.write(value);
  }

  io::Result<std::optional<ByteRange>> flush_block_if_required() {
    if (key_block_.size() > kBlockLenThreshold) return flush_block();
    return std::optional<ByteRange>{};
  }

  // The byte range of the block written, none when the block holds no key.
  io::Result<std::optional<ByteRange>> flush_block() {
    if (key_block_.empty()) return std::optional<ByteRange>{};
    scratch_.clear();
    values_.serialize_block(scratch_);
    values_.clear();
    auto range = sink_.write_block(scratch_, key_block_);
    key_block_.clear();
    scratch_.clear();
    if (!range) return std::unexpected(std::move(range).error());
    return std::optional<ByteRange>{*range};
  }

  // Flushes the buffered output (the block being built is not written).
  io::Status finish() { return sink_.output().flush(); }

  io::Write& output() noexcept { return sink_.output(); }
  std::uint64_t written_bytes() const noexcept {
    return sink_.output().written_bytes();
  }

 private:
  std::vector<std::uint8_t> key_block_;
  std::vector<std::uint8_t> scratch_;
  VW values_;
  detail::BlockSink sink_;
};

}  // namespace sorbix::sstable
