#pragma once
// The 28-byte trailer of a segment's document store:
//   u32 version (always 1) | u64 skip-index offset | u8 compressor id | 15 zero bytes
// all little-endian, placed before the file footer.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "sorbix/common/file_slice.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/write.h"
#include "sorbix/store/compressor.h"

namespace sorbix::store {

struct DocStoreFooter {
  static constexpr std::size_t kSizeInBytes = 28;
  static constexpr std::uint32_t kVersion = 1;

  std::uint32_t version = kVersion;
  std::uint64_t offset = 0;  // where the skip index begins within the store data
  Compressor compressor = Compressor::Lz4;

  DocStoreFooter() = default;
  DocStoreFooter(std::uint64_t skip_index_offset, Compressor c) : offset(skip_index_offset), compressor(c) {}

  // Writes the 28 bytes; the writer's error is returned unchanged.
  io::Status serialize(io::Write& writer) const;

  // Splits the store data into its body (everything before the trailer) and
  // the trailer. Refuses a slice shorter than the trailer, a version other
  // than 1, an unknown compressor id, and a skip-index offset past the body.
  static io::Result<std::pair<DocStoreFooter, FileSlice>> extract(const FileSlice& data);

  friend bool operator==(const DocStoreFooter&, const DocStoreFooter&) = default;
};

}  // namespace sorbix::store
