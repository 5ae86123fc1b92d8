/*
 * Frames blocks for the table file and gathers small writes into larger ones. A block is a u32
 * length, a compression byte and the payload, values before keys; its returned range covers the
 * header too, in positions that count bytes still buffered.
 */
#include "sorbix/sstable/delta.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"
#include "zstd_error.h"

namespace sorbix::sstable::detail {

// The buffer is emptied even when the write fails, so those bytes are not retried.
io::Status BufferedCountingWriter::drain() {
  if (buf_.empty()) return {};
  io::Status status = inner_->write_all(buf_);
  buf_.clear();
  return status;
}

// Older buffered bytes must go out first to keep the order. Input of kCapacity or more then
// bypasses the buffer, and written_ grows only once the bytes are accepted.
io::Status BufferedCountingWriter::write_slow(std::span<const std::uint8_t> bytes) {
  if (io::Status s = drain(); !s) return s;
  if (bytes.size() >= kCapacity) {
    if (io::Status s = inner_->write_all(bytes); !s) return s;
  } else {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }
  written_ += bytes.size();
  return {};
}

io::Status BufferedCountingWriter::flush() {
  if (io::Status s = drain(); !s) return s;
  return inner_->flush();
}

void ZstdCCtxDeleter::operator()(void* ctx) const noexcept { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(ctx)); }

io::Result<ByteRange> BlockSink::write_block(std::vector<std::uint8_t>& values,
                                             std::span<const std::uint8_t> keys) {
  const std::uint64_t start = out_.written_bytes();
  const std::size_t len = values.size() + keys.size();
  SORBIX_ASSERT(len < UINT32_MAX, "assertion failed: block payload fits its u32 length");
  std::uint8_t header[5];
  // Every payload over the threshold is offered to zstd, however large: keys
  // have no length limit, and the reader sizes its buffer from the frame.
  if (len > kCompressionThreshold) {
    // zstd takes one contiguous input, so the keys are appended to the caller's values vector,
    // which comes back changed.
    values.insert(values.end(), keys.begin(), keys.end());
    if (!cctx_) {
      cctx_.reset(ZSTD_createCCtx());
      if (!cctx_) return io::make_error(io::ErrorKind::Other, "zstd: cannot create a compression context");
    }
    compressed_.resize(ZSTD_compressBound(len));
    const std::size_t c = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(cctx_.get()), compressed_.data(),
                                            compressed_.size(), values.data(), len, kZstdLevel);
    if (ZSTD_isError(c)) return zstd_error(c);
    // A result that is not strictly shorter is dropped and the raw bytes are stored, with the keys
    // already inside values.
    const bool smaller = c < len;
    const std::span<const std::uint8_t> payload =
        smaller ? std::span<const std::uint8_t>(compressed_.data(), c) : std::span<const std::uint8_t>(values);
    // The length includes the compression byte: a 300-byte payload is recorded as 301. The
    // assertion above keeps this sum within 32 bits.
    store_u32_le(header, static_cast<std::uint32_t>(payload.size() + 1));
    header[4] = smaller ? 1 : 0;
    SORBIX_TRY(out_.write_all(header));
    SORBIX_TRY(out_.write_all(payload));
  } else {
    store_u32_le(header, static_cast<std::uint32_t>(len + 1));
    header[4] = 0;
    SORBIX_TRY(out_.write_all(header));
    SORBIX_TRY(out_.write_all(values));
    SORBIX_TRY(out_.write_all(keys));
  }
  return ByteRange{start, out_.written_bytes()};
}

}  // namespace sorbix::sstable::detail
