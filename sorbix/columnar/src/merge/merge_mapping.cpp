// MergeRowMapping: running sums of stacked inputs and the consistency check
// of a mapping against its inputs.

#include "sorbix/columnar/merge/merge_mapping.h"

#include <string>

namespace sorbix::columnar {

// Each entry is the end of an input's rows in the merged order, not its start: counts 3, 0, 2 give
// 3, 3, 5, so an empty input repeats its predecessor's entry.
std::vector<std::uint32_t> stacked_row_offsets(std::span<const std::uint32_t> row_counts) {
  std::vector<std::uint32_t> offsets;
  offsets.reserve(row_counts.size());
  std::uint32_t sum = 0;
  for (const std::uint32_t n : row_counts) {
    sum += n;  // wraps; validate() refuses a wrapped sum
    offsets.push_back(sum);
  }
  return offsets;
}

RowId MergeRowMapping::num_rows() const noexcept {
  // The last running sum is the merged row count; with no inputs there is no last entry to read.
  if (const Stacked* s = as_stacked()) return s->stacked_row_offsets.empty() ? 0 : s->stacked_row_offsets.back();
  return static_cast<RowId>(std::get<Shuffled>(v_).row_addrs.size());
}

io::Status MergeRowMapping::validate(std::span<const std::uint32_t> input_row_counts) const {
  if (const Stacked* s = as_stacked()) {
    if (s->stacked_row_offsets.size() != input_row_counts.size()) {
      return io::invalid_input("row mapping: one stacked offset per input expected");
    }
    // Summed in 64 bits so that an offset that wrapped in 32 bits cannot match: counts 4294967295
    // and 2 give a stacked offset of 1 against a sum of 4294967297.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < input_row_counts.size(); ++i) {
      sum += input_row_counts[i];
      if (sum != s->stacked_row_offsets[i]) return io::invalid_input("row mapping: stacked offsets do not match the inputs");
    }
    return {};
  }
  const Shuffled& m = std::get<Shuffled>(v_);
  if (m.alive_bitsets.size() != input_row_counts.size()) {
    return io::invalid_input("row mapping: one alive bit set entry per input expected");
  }
  // Keeps the narrowing cast in num_rows() lossless.
  if (m.row_addrs.size() > UINT32_MAX) return io::invalid_input("row mapping: more than 2^32 - 1 merged rows");
  for (const RowAddress& addr : m.row_addrs) {
    // Must come before the row check, which uses the segment as an index.
    if (addr.segment >= input_row_counts.size()) {
      return io::invalid_input("row mapping: segment " + std::to_string(addr.segment) + " out of range");
    }
    if (addr.row >= input_row_counts[addr.segment]) {
      return io::invalid_input("row mapping: row " + std::to_string(addr.row) + " out of range");
    }
  }
  return {};
}

}  // namespace sorbix::columnar
