/*
 * Codes a block's range offsets as a count, the first offset and then the differences, all as
 * variable-length integers.
 */
#include "sorbix/sstable/value.h"

#include <algorithm>

#include "sorbix/common/try.h"
#include "sorbix/sstable/vint.h"

namespace sorbix::sstable {

// The cursor moves past the integer only on success; a failed read leaves it in place.
io::Result<std::uint64_t> read_sstable_vint(std::span<const std::uint8_t>& cursor) {
  std::uint64_t value = 0;
  const std::uint8_t* end = cursor.data() + cursor.size();
  const std::uint8_t* next = read_sstable_vint(cursor.data(), end, value);
  if (next == nullptr) return corruption();
  cursor = cursor.subspan(static_cast<std::size_t>(next - cursor.data()));
  return value;
}

// Offsets must not decrease, or a difference would wrap. Offsets 0, 10, 25 are written as 3, 0,
// 10, 15, and an empty list as the count 0 alone.
void RangeValueWriter::serialize_block(std::vector<std::uint8_t>& out) const {
  write_sstable_vint(offsets_.size(), out);
  if (offsets_.empty()) return;
  write_sstable_vint(offsets_[0], out);
  for (std::size_t i = 1; i < offsets_.size(); ++i) write_sstable_vint(offsets_[i] - offsets_[i - 1], out);
}

// Replaces earlier offsets and returns the bytes consumed, so bytes may follow the values.
io::Result<std::size_t> RangeValueReader::load(std::span<const std::uint8_t> bytes) {
  std::span<const std::uint8_t> cursor = bytes;
  offsets_.clear();
  SORBIX_ASSIGN_OR_RETURN(auto&& n, read_sstable_vint(cursor));
  if (n > 0) {
    // Each offset takes at least one byte, so a count beyond the bytes left
    // is damage; it never sizes an allocation.
    if (n > cursor.size()) return corruption();
    offsets_.reserve(static_cast<std::size_t>(n));
    SORBIX_ASSIGN_OR_RETURN(auto&& first, read_sstable_vint(cursor));
    std::uint64_t offset = first;
    offsets_.push_back(offset);
    for (std::uint64_t i = 1; i < n; ++i) {
      SORBIX_ASSIGN_OR_RETURN(auto&& len, read_sstable_vint(cursor));
      // The running sum undoes the differences: 0, 10, 15 become 0, 10, 25.
      offset += len;
      offsets_.push_back(offset);
    }
  }
  return bytes.size() - cursor.size();
}

}  // namespace sorbix::sstable
