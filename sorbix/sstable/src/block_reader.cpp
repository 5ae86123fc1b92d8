#include "sorbix/sstable/block_reader.h"

// ZSTD_decompressBound is in the experimental section.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>

#include "sorbix/common/binary.h"
#include "sorbix/sstable/delta.h"
#include "zstd_error.h"

namespace sorbix::sstable {
namespace {

// Used when a frame gives no bound on its decompressed size.
constexpr std::size_t kUnknownBoundReserve = std::size_t{1} << 20;

// The most a frame of `frame_len` bytes can really decompress to, whatever
// its header claims: every zstd block spends at least four bytes (a 3-byte
// header and one RLE byte) for at most ZSTD_BLOCKSIZE_MAX bytes of output.
// A block payload also never exceeds the u32 length of the table format.
std::uint64_t frame_output_limit(std::size_t frame_len) noexcept {
  const std::uint64_t by_bytes = (static_cast<std::uint64_t>(frame_len) / 4 + 1) * ZSTD_BLOCKSIZE_MAX;
  return std::min<std::uint64_t>(by_bytes, UINT32_MAX);
}

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
};

// One decompression context per thread, reused by every reader on it; a
// decompression call never re-enters, so sharing it is safe.
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
  return ctx.get();
}

}  // namespace

io::Result<bool> BlockReader::read_block() {
  begin_ = end_ = nullptr;
  if (done_) return false;
  const std::size_t remaining = input_.size() - input_pos_;
  if (remaining == 0) {
    done_ = true;
    return false;
  }
  if (remaining < 4) {
    done_ = true;
    return io::unexpected_eof("failed to read block_len");
  }
  const std::uint8_t* p = input_.data() + input_pos_;
  const std::uint32_t len = load_u32_le(p);
  if (len <= 1) {
    done_ = true;
    return false;
  }
  // len counts the compression byte and the payload.
  if (len > remaining - 4) {
    done_ = true;
    return io::unexpected_eof("failed to read block content");
  }
  const std::uint8_t compression = p[4];
  const std::span<const std::uint8_t> payload(p + 5, len - 1);
  input_pos_ += 4 + std::size_t{len};
  if (compression == 1) {
    if (io::Status s = decompress(payload); !s) {
      done_ = true;
      return std::unexpected(std::move(s).error());
    }
  } else {
    begin_ = payload.data();
    end_ = payload.data() + payload.size();
  }
  return true;
}

io::Status BlockReader::decompress(std::span<const std::uint8_t> frame) {
  ZSTD_DCtx* ctx = thread_dctx();
  if (ctx == nullptr) return io::make_error(io::ErrorKind::Other, "zstd: cannot create a decompression context");
  const unsigned long long bound = ZSTD_decompressBound(frame.data(), frame.size());
  std::size_t want;
  if (bound == ZSTD_CONTENTSIZE_ERROR) {
    want = kUnknownBoundReserve;
  } else {
    // A frame that declares more than its bytes can hold is damaged and
    // must not size an allocation.
    if (bound > frame_output_limit(frame.size())) return corruption();
    want = static_cast<std::size_t>(bound);
  }
  if (want > buf_cap_) {
    // Doubling stops growing the buffer past a few blocks' worth; a larger
    // block gets exactly what it declares.
    constexpr std::size_t kDoublingLimit = std::size_t{16} << 20;
    const std::size_t cap = std::max(want, std::min<std::size_t>(2 * buf_cap_, kDoublingLimit));
    buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    buf_cap_ = cap;
  }
  const std::size_t n = ZSTD_decompressDCtx(ctx, buf_.get(), want, frame.data(), frame.size());
  if (ZSTD_isError(n)) return detail::zstd_error(n);
  begin_ = buf_.get();
  end_ = buf_.get() + n;
  return {};
}

}  // namespace sorbix::sstable
