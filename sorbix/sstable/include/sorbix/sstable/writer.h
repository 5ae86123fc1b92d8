#pragma once
// Writes a sorted-string table. Layout, all integers little-endian:
//   data blocks | u32 0 | index (index.h) | u64 index FST length |
//   u64 index offset | u64 number of keys | u32 version 3
// Keys must come in strictly increasing byte order (a proper prefix first).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sorbix/common/binary.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/try.h"
#include "sorbix/common/write.h"
#include "sorbix/sstable/delta.h"
#include "sorbix/sstable/index.h"
#include "sorbix/sstable/value.h"
#include "sorbix/sstable/vint.h"

namespace sorbix::sstable {

inline constexpr std::uint32_t kSSTableVersion = 3;

namespace detail {
// Stops the program with "Keys should be increasing. ([..] > [..])".
[[noreturn]] void keys_out_of_order(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> key);
// Writes the end-of-blocks marker, the index and the footer, then flushes.
io::Status finish_table(io::Write& out, std::uint64_t written_before, const SSTableIndexBuilder& index,
                        std::uint64_t num_terms);
}  // namespace detail

template <SSTableKind K>
class SstableWriter {
 public:
  using Value = typename K::Value;

  // `out` must outlive the writer; bytes reach it through an 8 KiB buffer.
  explicit SstableWriter(io::Write& out) : delta_(out) { previous_key_.reserve(50); }

  // A key out of order is a caller's bug and stops the program. After an
  // error the writer must not be used further.
  io::Status insert(std::span<const std::uint8_t> key, const Value& value) {
    if (first_ordinal_of_block_ == num_terms_) index_.shorten_last_block_key_given_next_key(key);
    const std::size_t keep = common_prefix_len(previous_key_, key);
    if (!previous_key_.empty()) [[likely]] {
      const bool increasing = keep == previous_key_.size()
                                  ? key.size() > keep
                                  : keep < key.size() && previous_key_[keep] < key[keep];
      if (!increasing) [[unlikely]] detail::keys_out_of_order(previous_key_, key);
    }
    previous_key_.resize(key.size());
    std::copy(key.begin() + static_cast<std::ptrdiff_t>(keep), key.end(),
              previous_key_.begin() + static_cast<std::ptrdiff_t>(keep));
    delta_.write_suffix(keep, key.subspan(keep));
    delta_.write_value(value);
    ++num_terms_;
    SORBIX_ASSIGN_OR_RETURN(auto&& flushed, delta_.flush_block_if_required());
    if (flushed) end_block(*flushed);
    return {};
  }
  io::Status insert(std::string_view key, const Value& value) {
    return insert(fst::as_bytes(key), value);
  }

  // Writes the last block, the index and the footer and flushes the output.
  io::Status finish() {
    SORBIX_ASSIGN_OR_RETURN(auto&& flushed, delta_.flush_block());
    if (flushed) end_block(*flushed);
    return detail::finish_table(delta_.output(), delta_.written_bytes(), index_, num_terms_);
  }

  std::uint64_t num_terms() const noexcept { return num_terms_; }
  // Bytes handed to the output so far (buffered ones included).
  std::uint64_t written_bytes() const noexcept { return delta_.written_bytes(); }

 private:
  void end_block(const ByteRange& range) {
    index_.add_block(previous_key_, range, first_ordinal_of_block_);
    first_ordinal_of_block_ = num_terms_;
    previous_key_.clear();
  }

  std::vector<std::uint8_t> previous_key_;
  SSTableIndexBuilder index_;
  DeltaWriter<typename K::ValueWriter> delta_;
  std::uint64_t num_terms_ = 0;
  std::uint64_t first_ordinal_of_block_ = 0;
};

using VoidSstableWriter = SstableWriter<VoidSSTable>;
using RangeSstableWriter = SstableWriter<RangeSSTable>;

}  // namespace sorbix::sstable
