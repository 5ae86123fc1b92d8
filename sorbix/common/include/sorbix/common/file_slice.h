#pragma once
// FileHandle: one readable file (length, read a byte range); FileSlice: a
// range of a shared handle that can be cut further without reading anything.
// Every engine reader takes a FileSlice and reads only the range it needs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorbix/common/error.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"

namespace sorbix {

// A read that may take several steps of the caller's event loop. step()
// returns nothing while the read is pending and the result once it is done;
// stepping a read that has already delivered its result stops the program.
class ReadBytesFuture {
 public:
  virtual ~ReadBytesFuture() = default;
  virtual std::optional<io::Result<OwnedBytes>> step() = 0;
};
using BoxedReadBytesFuture = std::unique_ptr<ReadBytesFuture>;

// Implementations must be safe to use from several threads at once.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual std::uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  // The bytes [from, to) of the file.
  virtual io::Result<OwnedBytes> read_bytes(std::uint64_t from, std::uint64_t to) const = 0;
  // The same read as a future. Handles without a read of their own read
  // synchronously here and deliver that result on the first step, so the
  // future never refers back to the handle.
  virtual BoxedReadBytesFuture read_bytes_async(std::uint64_t from, std::uint64_t to) const;
  virtual std::string debug() const = 0;
};

// A future holding a result that is already known; done on its first step.
BoxedReadBytesFuture ready_read(io::Result<OwnedBytes> result);

// A FileHandle over bytes already in memory; reads never fail.
class OwnedBytesHandle final : public FileHandle {
 public:
  explicit OwnedBytesHandle(OwnedBytes bytes) noexcept : bytes_(std::move(bytes)) {}
  std::uint64_t len() const override { return bytes_.size(); }
  io::Result<OwnedBytes> read_bytes(std::uint64_t from, std::uint64_t to) const override;
  std::string debug() const override { return bytes_.debug(); }
  const OwnedBytes& bytes() const noexcept { return bytes_; }

 private:
  OwnedBytes bytes_;
};

class FileSlice {
 public:
  // The whole handle.
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);

  static FileSlice empty();
  static FileSlice from_vec(std::vector<std::uint8_t> bytes);
  static FileSlice from_owned_bytes(OwnedBytes bytes);

  std::uint64_t len() const noexcept { return end_ - start_; }
  // (The static empty() above is the factory; this is the query.)
  bool is_empty() const noexcept { return end_ == start_; }

  // Offsets are relative to this slice. A cut reaching outside it stops the
  // program ("assertion failed: start <= orig_range.end", "assertion failed:
  // end >= start", "assertion failed: end <= orig_range.end").
  FileSlice slice(std::uint64_t from, std::uint64_t to) const;
  FileSlice slice_from(std::uint64_t from) const { return slice(from, len()); }
  FileSlice slice_to(std::uint64_t to) const { return slice(0, to); }
  // (first n bytes, the rest).
  std::pair<FileSlice, FileSlice> split(std::uint64_t n) const;
  // (all but the last n bytes, the last n bytes).
  std::pair<FileSlice, FileSlice> split_from_end(std::uint64_t n) const;

  io::Result<OwnedBytes> read_bytes() const;
  // to > len() stops the program ("end of requested range exceeds the
  // fileslice length (to > len)").
  io::Result<OwnedBytes> read_bytes_slice(std::uint64_t from, std::uint64_t to) const;
  sorbix::Result<OwnedBytes> read_bytes_or_io_error() const;
  // The relative range [from, to) as a future that keeps the handle alive.
  // Its first step checks the range (to beyond the slice stops the program:
  // "`to` exceeds the fileslice length"), then steps the handle's own read
  // and passes its result on unchanged.
  BoxedReadBytesFuture read_bytes_async(std::uint64_t from, std::uint64_t to) const;

  // The slice as a FileHandle of its own (reads shifted by its start).
  std::shared_ptr<const FileHandle> as_handle() const;
  const std::shared_ptr<const FileHandle>& handle() const noexcept { return handle_; }
  std::uint64_t start() const noexcept { return start_; }
  std::uint64_t end() const noexcept { return end_; }

  // "FileSlice(<handle debug>, 0..10)".
  std::string debug() const;

 private:
  FileSlice(std::shared_ptr<const FileHandle> handle, std::uint64_t start, std::uint64_t end) noexcept
      : handle_(std::move(handle)), start_(start), end_(end) {}

  std::shared_ptr<const FileHandle> handle_;
  std::uint64_t start_;
  std::uint64_t end_;
};

}  // namespace sorbix
