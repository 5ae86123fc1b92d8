#pragma once
// One physical file holding one sub-file per (field, idx):
//   sub-files back to back | table | u32 LE table length | engine footer
// The table is VInt N, then per entry: VInt start delta, u32 LE field, VInt idx.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sorbix/common/error.h"
#include "sorbix/common/file_slice.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/write.h"
#include "sorbix/directory/terminating_write.h"

namespace sorbix::directory {

struct FileAddr {
  std::uint32_t field = 0;
  std::uint64_t idx = 0;
  friend bool operator==(const FileAddr&, const FileAddr&) = default;
};

struct FileAddrHash {
  std::size_t operator()(const FileAddr& a) const noexcept {
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(a.field) << 32) ^ a.idx ^ (a.idx >> 32));
  }
};

class CompositeWrite {
 public:
  explicit CompositeWrite(WritePtr write);
  CompositeWrite(CompositeWrite&&) noexcept = default;
  CompositeWrite& operator=(CompositeWrite&&) noexcept = default;

  io::CountingWriter& for_field(std::uint32_t field) { return for_field_with_idx(field, 0); }
  // Records the sub-file's start at the current count and returns the
  // writer its bytes go through. Registering an address twice is a bug.
  io::CountingWriter& for_field_with_idx(std::uint32_t field, std::uint64_t idx);

  // Writes the table and its length, then terminates the file.
  io::Status close() &&;

 private:
  struct State {
    explicit State(WritePtr w) : write(std::move(w)), counting(write) {}
    WritePtr write;
    io::CountingWriter counting;
    std::vector<std::pair<FileAddr, std::uint64_t>> offsets;
  };
  std::unique_ptr<State> state_;
};

class CompositeFile {
 public:
  // No sub-files.
  static CompositeFile empty();
  // `data` is the file without its engine footer. Damaged tables (lengths or
  // offsets outside the bytes present, truncated entries) are I/O errors.
  static io::Result<CompositeFile> open(const FileSlice& data);
  static sorbix::Result<std::shared_ptr<const CompositeFile>> open_shared(const FileSlice& data);

  std::optional<FileSlice> open_read(std::uint32_t field) const { return open_read_with_idx(field, 0); }
  std::optional<FileSlice> open_read_with_idx(std::uint32_t field, std::uint64_t idx) const;

  // Every address with its byte range, for inspection.
  const std::unordered_map<FileAddr, std::pair<std::uint64_t, std::uint64_t>, FileAddrHash>& offsets() const noexcept {
    return offsets_index_;
  }
  const FileSlice& data() const noexcept { return data_; }

 private:
  CompositeFile(FileSlice data,
                std::unordered_map<FileAddr, std::pair<std::uint64_t, std::uint64_t>, FileAddrHash> index)
      : data_(std::move(data)), offsets_index_(std::move(index)) {}

  FileSlice data_;
  std::unordered_map<FileAddr, std::pair<std::uint64_t, std::uint64_t>, FileAddrHash> offsets_index_;
};

}  // namespace sorbix::directory

namespace sorbix {
using directory::CompositeFile;
using directory::CompositeWrite;
using directory::FileAddr;
}  // namespace sorbix
