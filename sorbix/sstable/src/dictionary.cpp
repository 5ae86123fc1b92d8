/*
 * Opens a table from its tail and turns keys or block numbers into byte ranges of the data region.
 * The footer locates the index, the index locates blocks, and block contents are handed on still
 * encoded.
 */
#include "sorbix/sstable/dictionary.h"

#include <fmt/core.h>

#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"

namespace sorbix::sstable::detail {

namespace {
// Two u64 fields and a u32: 8 + 8 + 4 bytes.
constexpr std::uint64_t kFooterLen = 20;
}  // namespace

io::Result<std::shared_ptr<const DictionaryCore>> DictionaryCore::open(const FileSlice& slice) {
  if (slice.len() < kFooterLen) return io::fill_buffer_eof();
  auto [rest, footer_slice] = slice.split_from_end(kFooterLen);
  SORBIX_ASSIGN_OR_RETURN(auto&& footer, footer_slice.read_bytes());
  if (footer.size() < kFooterLen) return io::fill_buffer_eof();
  const std::uint64_t index_offset = load_u64_le(footer.data());
  const std::uint64_t num_terms = load_u64_le(footer.data() + 8);
  const std::uint32_t version = load_u32_le(footer.data() + 16);
  // The offset comes from the file, so it is checked against what precedes the footer before the
  // split uses it.
  if (index_offset > rest.len()) return corruption();
  auto [data, index_slice] = rest.split(index_offset);
  SORBIX_ASSIGN_OR_RETURN(auto&& index_bytes, index_slice.read_bytes());

  std::optional<SSTableIndex> index;
  if (version == 2) {
    SORBIX_ASSIGN_OR_RETURN(auto&& loaded, SSTableIndex::load_v2(std::move(index_bytes)));
    index.emplace(std::move(loaded));
  } else if (version == 3) {
    if (index_bytes.size() < 8) return io::fill_buffer_eof();
    const std::size_t region_len = index_bytes.size() - 8;
    const std::uint64_t fst_len = load_u64_le(index_bytes.data() + region_len);
    // SSTableIndexBuilder::serialize reports length 0 when there are fewer than two blocks;
    // everything before the index is then treated as a single block.
    if (fst_len == 0) {
      index.emplace(SSTableIndex::no_index(index_offset));
    } else {
      SORBIX_ASSIGN_OR_RETURN(auto&& loaded, SSTableIndex::load_v3(index_bytes.slice_to(region_len), fst_len));
      index.emplace(std::move(loaded));
    }
  } else {
    return io::make_error(io::ErrorKind::Other,
                          fmt::format("Unsuported sstable version, expected one of [2, 3], found {}", version));
  }
  return std::make_shared<const DictionaryCore>(DictionaryCore{std::move(data), std::move(*index), num_terms});
}

// Works in whole blocks, so the slice can hold keys outside the bounds at either edge, and the
// caller has to filter them. Whether a bound is inclusive plays no part here. first_ordinal, if
// given, receives the ordinal of the first key in the lower bound's block, or 0 without a lower
// bound.
io::Result<FileSlice> DictionaryCore::slice_for_key_range(const Bound& lower, const Bound& upper,
                                                          std::uint64_t* first_ordinal) const {
  std::uint64_t start = 0;
  if (first_ordinal != nullptr) *first_ordinal = 0;
  if (!lower.is_unbounded()) {
    SORBIX_ASSIGN_OR_RETURN(auto&& id, index.locate_with_key(lower.key()));
    // The lower key is above every key of the table.
    if (!id) return FileSlice::empty();
    // A block the index names but cannot place is damage, not "no keys".
    const auto first = index.get_block(*id);
    if (!first) return corruption();
    start = first->byte_range.start;
    if (first_ordinal != nullptr) *first_ordinal = first->first_ordinal;
  }
  std::uint64_t end = data.len();
  if (!upper.is_unbounded()) {
    SORBIX_ASSIGN_OR_RETURN(auto&& last, index.get_block_with_key(upper.key()));
    // An upper key above every indexed key has no block, so the slice runs to the end of the data.
    if (last) end = (last)->byte_range.end;
  }
  if (end > data.len()) return corruption();
  // Bounds that cross (the lower block after the upper one) select nothing.
  if (start >= end) return FileSlice::empty();
  return data.slice(start, end);
}

// An id the index has no address for yields an empty optional, while an address outside the data
// is corruption.
io::Result<std::optional<std::pair<OwnedBytes, BlockAddr>>> DictionaryCore::read_block(std::uint64_t block_id) const {
  using Out = std::optional<std::pair<OwnedBytes, BlockAddr>>;
  const auto addr = index.get_block(block_id);
  if (!addr) return Out{};
  const ByteRange& r = addr->byte_range;
  if (r.start > r.end || r.end > data.len()) return corruption();
  SORBIX_ASSIGN_OR_RETURN(auto&& bytes, data.read_bytes_slice(r.start, r.end));
  return Out{std::in_place, std::move(bytes), *addr};
}

}  // namespace sorbix::sstable::detail
