/*
 * Gives access to byte ranges of a file through slices that share one handle. A FileSlice stores
 * absolute start and end offsets, while its methods take offsets relative to its start and shift
 * them before calling the handle. Asynchronous reads are objects advanced by step(), which returns
 * nullopt until the result is there and must not be called after that.
 */
#include "sorbix/common/file_slice.h"

#include <fmt/core.h>

#include "sorbix/common/assert.h"

namespace sorbix {
namespace {

// A slice seen as a handle of its own: reads are shifted by its start.
class SliceHandle final : public FileHandle {
 public:
  explicit SliceHandle(FileSlice slice) noexcept : slice_(std::move(slice)) {}
  std::uint64_t len() const override { return slice_.len(); }
  io::Result<OwnedBytes> read_bytes(std::uint64_t from, std::uint64_t to) const override {
    return slice_.read_bytes_slice(from, to);
  }
  BoxedReadBytesFuture read_bytes_async(std::uint64_t from, std::uint64_t to) const override {
    return slice_.read_bytes_async(from, to);
  }
  std::string debug() const override { return slice_.debug(); }

 private:
  FileSlice slice_;
};

// A read whose result is known from the start, so the first step delivers it.
class ReadyRead final : public ReadBytesFuture {
 public:
  explicit ReadyRead(io::Result<OwnedBytes> result) : result_(std::move(result)) {}
  std::optional<io::Result<OwnedBytes>> step() override {
    SORBIX_ASSERT(result_.has_value(), "read stepped again after it delivered its result");
    auto out = std::move(result_);
    // Moving from an optional leaves it engaged, so the reset is what makes the assertion catch a
    // second step.
    result_.reset();
    return out;
  }

 private:
  std::optional<io::Result<OwnedBytes>> result_;
};

// Defers the read: nothing is requested from the handle, and the range is not checked, until the
// first step. It keeps its own copy of the slice, so the caller's slice may go away in the
// meantime.
class SliceRead final : public ReadBytesFuture {
 public:
  SliceRead(FileSlice slice, std::uint64_t from, std::uint64_t to) noexcept
      : slice_(std::move(slice)), from_(from), to_(to) {}

  std::optional<io::Result<OwnedBytes>> step() override {
    SORBIX_ASSERT(!done_, "read stepped again after it delivered its result");
    if (!inner_) {
      // Offsets are relative; compared without adding so they cannot wrap.
      SORBIX_ASSERT(to_ <= slice_.len(), "`to` exceeds the fileslice length");
      // Shifts the range to absolute offsets: for a slice starting at 100, reading 5..20 asks the
      // handle for 105..120.
      inner_ = slice_.handle()->read_bytes_async(slice_.start() + from_, slice_.start() + to_);
    }
    auto result = inner_->step();
    if (result) {
      inner_.reset();
      // With inner_ released, another step would start the read again; done_ makes the assertion
      // stop that.
      done_ = true;
    }
    return result;
  }

 private:
  FileSlice slice_;
  std::uint64_t from_;
  std::uint64_t to_;
  BoxedReadBytesFuture inner_;
  bool done_ = false;
};

}  // namespace

BoxedReadBytesFuture ready_read(io::Result<OwnedBytes> result) {
  return std::make_unique<ReadyRead>(std::move(result));
}

// Fallback for handles without an asynchronous read of their own: the blocking read runs right
// here, before the future is returned.
BoxedReadBytesFuture FileHandle::read_bytes_async(std::uint64_t from, std::uint64_t to) const {
  return ready_read(read_bytes(from, to));
}

BoxedReadBytesFuture FileSlice::read_bytes_async(std::uint64_t from, std::uint64_t to) const {
  return std::make_unique<SliceRead>(*this, from, to);
}

io::Result<OwnedBytes> OwnedBytesHandle::read_bytes(std::uint64_t from, std::uint64_t to) const {
  return bytes_.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
}

FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle) : handle_(std::move(handle)), start_(0), end_(0) {
  // Has to come before len(), which dereferences the handle.
  SORBIX_ASSERT(handle_ != nullptr, "FileSlice: null file handle");
  end_ = handle_->len();
}

FileSlice FileSlice::empty() { return from_owned_bytes(OwnedBytes::empty()); }

FileSlice FileSlice::from_vec(std::vector<std::uint8_t> bytes) {
  return from_owned_bytes(OwnedBytes::from_vec(std::move(bytes)));
}

FileSlice FileSlice::from_owned_bytes(OwnedBytes bytes) {
  return FileSlice(std::make_shared<const OwnedBytesHandle>(std::move(bytes)));
}

FileSlice FileSlice::slice(std::uint64_t from, std::uint64_t to) const {
  // Checked before adding so that huge offsets cannot wrap around.
  SORBIX_ASSERT(from <= end_ - start_, "assertion failed: start <= orig_range.end");
  // Slicing 2..5 from a slice covering 100..110 gives 102..105 on the same handle; no bytes are
  // read.
  const std::uint64_t new_start = start_ + from;
  SORBIX_ASSERT(to >= from, "assertion failed: end >= start");
  SORBIX_ASSERT(to <= end_ - start_, "assertion failed: end <= orig_range.end");
  return FileSlice(handle_, new_start, start_ + to);
}

std::pair<FileSlice, FileSlice> FileSlice::split(std::uint64_t n) const {
  // The cut may lie at either end, which leaves one half empty.
  return {slice(0, n), slice(n, len())};
}

std::pair<FileSlice, FileSlice> FileSlice::split_from_end(std::uint64_t n) const {
  // Checked first because len() - n is unsigned and would wrap to a huge value.
  if (n > len()) panic(fmt::format("split_from_end({}) of a slice of length {}", n, len()));
  return split(len() - n);
}

io::Result<OwnedBytes> FileSlice::read_bytes() const { return handle_->read_bytes(start_, end_); }

io::Result<OwnedBytes> FileSlice::read_bytes_slice(std::uint64_t from, std::uint64_t to) const {
  if (to > len()) {
    panic(fmt::format("end of requested range exceeds the fileslice length ({} > {})", to, len()));
  }
  return handle_->read_bytes(start_ + from, start_ + to);
}

sorbix::Result<OwnedBytes> FileSlice::read_bytes_or_io_error() const { return to_sorbix(read_bytes()); }

// The new handle holds a copy of this slice and so shares ownership of the file handle beneath it.
std::shared_ptr<const FileHandle> FileSlice::as_handle() const { return std::make_shared<const SliceHandle>(*this); }

std::string FileSlice::debug() const {
  return fmt::format("FileSlice({}, {}..{})", handle_->debug(), start_, end_);
}

}  // namespace sorbix
