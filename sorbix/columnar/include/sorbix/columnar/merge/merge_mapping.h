#pragma once
// MergeRowMapping: how the rows of the columnar files being merged become the
// rows of the merged file. Input i is the segment with ordinal i of the merge.
//
//   Stacked   the inputs one after the other, every row kept in order;
//             stacked_row_offsets[i] is the running sum of the row counts up
//             to and including input i, so input i owns the merged rows
//             [offsets[i-1], offsets[i]) (offsets[-1] = 0)
//   Shuffled  row_addrs[j] names the input row that becomes merged row j;
//             rows not listed (deleted documents) disappear. alive_bitsets
//             holds per input the bit set of its alive rows, or nothing when
//             every row of that input is alive.
//
// validate() refuses a mapping that does not fit its inputs (an alive bit
// set list of another length, an input or row out of range, a merged row
// count past 32 bits) with InvalidInput, so the merge never writes a column
// from a mapping that would read outside an input.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "sorbix/columnar/column_type.h"
#include "sorbix/common/bitset.h"
#include "sorbix/common/io_error.h"

namespace sorbix::columnar {

struct RowAddress {
  std::uint32_t segment = 0;
  RowId row = 0;
  friend bool operator==(const RowAddress&, const RowAddress&) = default;
};

// Entry i = row_counts[0] + ... + row_counts[i], each sum wrapping in 32 bits.
std::vector<std::uint32_t> stacked_row_offsets(std::span<const std::uint32_t> row_counts);

class MergeRowMapping {
 public:
  struct Stacked {
    std::vector<std::uint32_t> stacked_row_offsets;
  };
  struct Shuffled {
    std::vector<RowAddress> row_addrs;
    std::vector<std::optional<ReadOnlyBitSet>> alive_bitsets;
  };

  static MergeRowMapping stacked(std::span<const std::uint32_t> row_counts) {
    return MergeRowMapping(Stacked{stacked_row_offsets(row_counts)});
  }
  static MergeRowMapping shuffled(std::vector<RowAddress> row_addrs,
                                  std::vector<std::optional<ReadOnlyBitSet>> alive_bitsets) {
    return MergeRowMapping(Shuffled{std::move(row_addrs), std::move(alive_bitsets)});
  }

  const Stacked* as_stacked() const noexcept { return std::get_if<Stacked>(&v_); }
  const Shuffled* as_shuffled() const noexcept { return std::get_if<Shuffled>(&v_); }

  // Stacked: the last offset (0 without inputs); Shuffled: the number of
  // listed rows (truncated to 32 bits; validate() refuses more).
  RowId num_rows() const noexcept;
  // The first merged row of input i under Stacked.
  std::uint32_t stacked_base(std::size_t i) const noexcept {
    const auto& offsets = std::get<Stacked>(v_).stacked_row_offsets;
    return i == 0 ? 0 : offsets[i - 1];
  }

  // Checks the mapping against the row counts of the inputs (InvalidInput).
  io::Status validate(std::span<const std::uint32_t> input_row_counts) const;

 private:
  template <class V>
  explicit MergeRowMapping(V v) : v_(std::move(v)) {}
  std::variant<Stacked, Shuffled> v_;
};

}  // namespace sorbix::columnar
