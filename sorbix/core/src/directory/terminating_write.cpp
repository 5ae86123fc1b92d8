/*
 * Gathers small writes in a fixed-size buffer in front of another writer and passes them on in
 * order. `write` and `write_all_cold` copy into the buffer while there is room, empty it through
 * `flush_buf` when there is not, and hand pieces of at least `kCapacity` straight to `inner_`.
 * `len_` counts the buffered bytes; `panicked_` is true while such an inner write runs, so it
 * stays true if that call throws. `terminate` and a successful `into_inner` leave the object
 * without an inner writer.
 */
#include "sorbix/directory/terminating_write.h"

#include <string>
#include <utility>

#include "sorbix/common/assert.h"
#include "sorbix/common/try.h"

namespace sorbix::directory {

io::IoError write_zero_error(std::string_view text) {
  return io::IoError(io::ErrorKind::WriteZero, std::string(text));
}

// An interrupted write is retried with the same bytes. A count of zero becomes a WriteZero error,
// since looping on it might never end.
io::Status TerminatingWrite::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) {
      if (n.error().kind() == io::ErrorKind::Interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) return std::unexpected(write_zero_error("failed to write whole buffer"));
    bytes = bytes.subspan(*n);
  }
  return {};
}

io::Status terminate(std::unique_ptr<TerminatingWrite> sink) {
  SORBIX_ASSERT(sink != nullptr, "terminate of a released writer");
  return sink->terminate_ref();
}

WritePtr::WritePtr(std::unique_ptr<TerminatingWrite> inner)
    : buf_(new std::uint8_t[kCapacity]), inner_(std::move(inner)) {}

WritePtr::WritePtr(WritePtr&& other) noexcept
    : TerminatingWrite(),
      buf_(std::move(other.buf_)),
      len_(std::exchange(other.len_, 0)),
      inner_(std::move(other.inner_)),
      panicked_(std::exchange(other.panicked_, false)) {}

WritePtr& WritePtr::operator=(WritePtr&& other) noexcept {
  if (this != &other) {
    // The bytes still buffered here belong to the old inner writer, so they go out before either
    // is replaced.
    release();
    buf_ = std::move(other.buf_);
    len_ = std::exchange(other.len_, 0);
    inner_ = std::move(other.inner_);
    panicked_ = std::exchange(other.panicked_, false);
  }
  return *this;
}

WritePtr::~WritePtr() { release(); }

void WritePtr::release() {
  // After a throw it is unknown how much the inner writer took, and flushing again could write
  // bytes twice.
  if (inner_ && !panicked_) {
    (void)flush_buf();
  }
  inner_.reset();
  len_ = 0;
}

io::Status WritePtr::flush_buf() {
  std::size_t written = 0;
  io::Status status;
  while (written < len_) {
    panicked_ = true;
    auto n = inner_->write(std::span<const std::uint8_t>(buf_.get() + written, len_ - written));
    panicked_ = false;
    if (!n) {
      if (n.error().kind() == io::ErrorKind::Interrupted) continue;
      status = std::unexpected(std::move(n.error()));
      break;
    }
    if (*n == 0) {
      status = std::unexpected(write_zero_error("failed to write the buffered data"));
      break;
    }
    written += *n;
  }
  // Keep what was not written, in order, for a later attempt.
  if (written > 0) {
    // With `len_` at 100 and 60 bytes taken before an error, bytes 60 to 99 move to the front and
    // `len_` becomes 40. The ranges overlap when less than half was taken, hence memmove.
    std::memmove(buf_.get(), buf_.get() + written, len_ - written);
    len_ -= written;
  }
  return status;
}

io::Result<std::size_t> WritePtr::write(std::span<const std::uint8_t> bytes) {
  SORBIX_ASSERT(inner_ != nullptr, "write to a released writer");
  if (bytes.size() < kCapacity - len_) {
    if (!bytes.empty()) std::memcpy(buf_.get() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return bytes.size();
  }
  if (bytes.size() > kCapacity - len_) {
    SORBIX_TRY(flush_buf());
  }
  // The buffer is empty here: with `len_` above 0, a piece this large exceeds the room and was
  // preceded by a flush. Bypassing the buffer therefore keeps the order.
  if (bytes.size() >= kCapacity) {
    panicked_ = true;
    auto n = inner_->write(bytes);
    panicked_ = false;
    return n;
  }
  if (!bytes.empty()) std::memcpy(buf_.get() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return bytes.size();
}

io::Status WritePtr::write_all_cold(std::span<const std::uint8_t> bytes) {
  SORBIX_ASSERT(inner_ != nullptr, "write to a released writer");
  if (bytes.size() > kCapacity - len_) {
    if (auto st = flush_buf(); !st) return st;
  }
  if (bytes.size() >= kCapacity) {
    panicked_ = true;
    auto st = inner_->write_all(bytes);
    panicked_ = false;
    return st;
  }
  if (!bytes.empty()) std::memcpy(buf_.get() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return {};
}

io::Status WritePtr::flush() {
  SORBIX_ASSERT(inner_ != nullptr, "flush of a released writer");
  if (auto st = flush_buf(); !st) return st;
  return inner_->flush();
}

// Buffered bytes must reach the inner writer before it is terminated; if the flush fails, it is
// not terminated.
io::Status WritePtr::terminate_ref() {
  if (auto st = flush(); !st) return st;
  return inner_->terminate_ref();
}

io::Status WritePtr::terminate() && {
  auto st = terminate_ref();
  // Whatever the outcome, the writer is finished: nothing more is written
  // out when it is released.
  len_ = 0;
  inner_.reset();
  return st;
}

io::Result<std::unique_ptr<TerminatingWrite>> WritePtr::into_inner() && {
  SORBIX_ASSERT(inner_ != nullptr, "into_inner of a released writer");
  // On failure `inner_` stays here together with the unwritten bytes.
  SORBIX_TRY(flush_buf());
  return std::move(inner_);
}

}  // namespace sorbix::directory
