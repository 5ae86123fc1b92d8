#pragma once
// FileHandle: one readable file (length, read a byte range); FileSlice: a
// range of a shared handle that can be cut further without reading anything.
// Every engine reader takes a FileSlice and reads only the range it needs.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sorbix/common/error.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"

namespace sorbix {

// Implementations must be safe to use from several threads at once.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual std::uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  // The bytes [from, to) of the file.
  virtual io::Result<OwnedBytes> read_bytes(std::uint64_t from, std::uint64_t to) const = 0;
  virtual std::string debug() const = 0;
};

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
