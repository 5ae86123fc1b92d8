/*
 * Encodes and decodes the fixed-size trailer that says where the skip index starts and how the
 * blocks are compressed. extract checks the fields before it hands back the remaining bytes, so
 * its caller can split them at the offset without a further check.
 */
#include "store/doc_store_footer.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"

namespace sorbix::store {

io::Status DocStoreFooter::serialize(io::Write& writer) const {
  // Zero-filled first, so bytes 13 to 27, after the compressor id, are written as zeros.
  std::array<std::uint8_t, kSizeInBytes> buf{};
  store_u32_le(buf.data(), version);
  store_u64_le(buf.data() + 4, offset);
  buf[12] = compressor_id(compressor);
  return writer.write_all(buf);
}

io::Result<std::pair<DocStoreFooter, FileSlice>> DocStoreFooter::extract(const FileSlice& data) {
  const std::uint64_t len = data.len();
  if (len < kSizeInBytes) {
    return std::unexpected(io::IoError(
        io::ErrorKind::UnexpectedEof,
        fmt::format("File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len={}).", len)));
  }
  auto [body, trailer] = data.split_from_end(kSizeInBytes);
  SORBIX_ASSIGN_OR_RETURN(auto&& bytes, trailer.read_bytes());
  if (bytes.size() != kSizeInBytes) {
    return std::unexpected(io::IoError(io::ErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  DocStoreFooter footer;
  footer.version = load_u32_le(bytes.data());
  footer.offset = load_u64_le(bytes.data() + 4);
  const std::uint8_t id = bytes.data()[12];
  // Tested before the compressor id, so a footer of another version is reported as such even if
  // its id is unknown too.
  if (footer.version != kVersion) {
    return std::unexpected(io::IoError(
        io::ErrorKind::InvalidData,
        fmt::format("actual doc store version: {}, expected: {}", footer.version, kVersion)));
  }
  const auto compressor = compressor_from_id(id);
  if (!compressor) {
    return std::unexpected(io::IoError(io::ErrorKind::InvalidData, fmt::format("unknown compressor id {}", id)));
  }
  footer.compressor = *compressor;
  // With 1000 bytes of input the body has 972, so offsets 0 to 972 pass; 972 leaves an empty skip
  // index part.
  if (footer.offset > body.len()) {
    return std::unexpected(io::IoError(
        io::ErrorKind::InvalidData,
        fmt::format("doc store skip index offset {} is past the end of the data ({} bytes)", footer.offset,
                    body.len())));
  }
  return std::pair{footer, std::move(body)};
}

}  // namespace sorbix::store
