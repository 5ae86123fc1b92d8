/*
 * Stores 128-bit address columns as bit-packed codes of at most 32 bits. CompactSpace::build cuts
 * large gaps out of the sorted distinct values and numbers what remains from 1 upwards, in value
 * order. The compressor goes over the values twice, first to train the space and then to pack the
 * codes, and puts the space in a footer behind them. Because codes keep the order of values,
 * CompactSpaceReader turns a value range into a code range and searches the packed codes directly.
 */
#include "sorbix/columnar/compact_space.h"

#include <algorithm>
#include <queue>
#include <set>
#include <string>

#include "packed_writer.h"
#include "sorbix/common/assert.h"
#include "sorbix/common/try.h"

namespace sorbix::columnar {
namespace {

constexpr uint128_t kU128Max = ~uint128_t{0};

struct Gap {
  uint128_t first;
  uint128_t last;
  uint128_t size() const noexcept { return last - first + 1; }
};

std::unexpected<io::IoError> corrupt() { return io::invalid_data(std::string(kInvalidDataText)); }

}  // namespace

// ---- the space ----

std::optional<CompactSpace> CompactSpace::build(std::span<const uint128_t> values, std::uint32_t total_count) {
  // values must be sorted and distinct, while total_count includes duplicates, because each row
  // pays for its code. Without values the space holds just the value 0, with code 1.
  if (values.empty()) return CompactSpace({CompactRange{0, 0, 1}});
  const uint128_t min = values.front();
  const uint128_t max = values.back();

  auto by_size = [](const Gap& a, const Gap& b) { return a.size() < b.size(); };
  std::priority_queue<Gap, std::vector<Gap>, decltype(by_size)> heap(by_size);
  for (std::size_t i = 1; i < values.size(); ++i) {
    // A gap holds at least three values to be worth a range.
    if (values[i] - values[i - 1] >= 4) heap.push(Gap{values[i - 1] + 1, values[i] - 1});
  }

  // For the whole 128-bit space max - min + 1 would wrap to 0, so it is held at the largest value.
  uint128_t amplitude = (min == 0 && max == kU128Max) ? kU128Max : max - min + 1;
  unsigned bits = u128_bit_width(amplitude);
  std::vector<Gap> cuts;
  // Everything below the minimum and above the maximum is cut without weighing the cost.
  if (min > 0) cuts.push_back(Gap{0, min - 1});
  if (max < kU128Max) cuts.push_back(Gap{max + 1, kU128Max});

  std::vector<Gap> pending;
  uint128_t pending_sum = 0;
  const std::uint64_t n = total_count;
  // Takes gaps from largest to smallest. They gather in pending until together they lower the code
  // width, since a smaller amplitude of the same width saves nothing.
  while (!heap.empty()) {
    const Gap gap = heap.top();
    heap.pop();
    pending.push_back(gap);
    pending_sum += gap.size();
    const uint128_t next_amplitude = amplitude - pending_sum;
    const unsigned next_bits = u128_bit_width(next_amplitude);
    if (next_bits == bits) continue;
    // Above 32 bits a gap is cut whatever it costs. Below that, the pending gaps must cost less
    // than the bits they save over all rows: going from amplitude 1000 to 400 saves one bit per
    // row (10 to 9), so 100 bits for 100 rows. If not, they stay pending and are weighed again
    // with the next gap.
    if (bits <= 32 && pending.size() * kCompactSpaceGapCost >= (bits - next_bits) * n) continue;
    cuts.insert(cuts.end(), pending.begin(), pending.end());
    pending.clear();
    pending_sum = 0;
    amplitude = next_amplitude;
    bits = next_bits;
  }
  if (bits > 32) return std::nullopt;
  if (cuts.empty() && !pending.empty()) cuts.push_back(pending.front());

  // Cuts were added by size, but the ranges between them have to be read off by position. For
  // values 10, 11 and 500, cutting the middle gap leaves 10..11 and 500..500.
  std::sort(cuts.begin(), cuts.end(), [](const Gap& a, const Gap& b) { return a.first < b.first; });
  std::vector<CompactRange> ranges;
  if (!cuts.empty() && cuts.front().first > 0) ranges.push_back({0, cuts.front().first - 1, 0});
  for (std::size_t i = 1; i < cuts.size(); ++i) {
    SORBIX_ASSERT(cuts[i - 1].last < cuts[i].first, "overlapping or adjacent ranges detected");
    if (cuts[i - 1].last + 1 <= cuts[i].first - 1) {
      ranges.push_back({cuts[i - 1].last + 1, cuts[i].first - 1, 0});
    }
  }
  if (!cuts.empty() && cuts.back().last < kU128Max) ranges.push_back({cuts.back().last + 1, kU128Max, 0});
  if (ranges.empty()) ranges.push_back({0, 0, 0});
  return from_ranges(std::move(ranges));
}

// Assigns the codes and checks the ranges, both for build and for ranges read from a file. Ranges
// 10..11 and 500..500 get codes 1 to 2 and 3; code 0 is left unused.
std::optional<CompactSpace> CompactSpace::from_ranges(std::vector<CompactRange> ranges) {
  if (ranges.empty()) return std::nullopt;
  std::uint64_t code = 1;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    CompactRange& r = ranges[i];
    if (r.last < r.first) return std::nullopt;
    // Neighbours leave at least one value out between them.
    if (i > 0 && (ranges[i - 1].last == kU128Max || ranges[i - 1].last + 1 >= r.first)) return std::nullopt;
    const uint128_t len = r.last - r.first + 1;  // 0 only for the whole space
    // The length is tested before it is narrowed to 64 bits, and the last code of the range must
    // still fit in a u32.
    if (len == 0 || len > UINT32_MAX || code + static_cast<std::uint64_t>(len) - 1 > UINT32_MAX) {
      return std::nullopt;
    }
    r.first_code = static_cast<std::uint32_t>(code);
    code += static_cast<std::uint64_t>(len);
  }
  return CompactSpace(std::move(ranges));
}

// For a value in a range, gives its code. For any other, found is false and value is the number of
// ranges below it, which is also the index of the next range. With 10..11 and 500..500, 11 gives
// code 2, 100 gives index 1 and 600 gives index 2.
CompactSpace::Code CompactSpace::value_to_code(uint128_t value) const noexcept {
  const auto it = std::upper_bound(ranges_.begin(), ranges_.end(), value,
                                   [](uint128_t v, const CompactRange& r) { return v < r.first; });
  if (it == ranges_.begin()) return {false, 0};
  const CompactRange& r = *(it - 1);
  const auto index = static_cast<std::uint32_t>(it - ranges_.begin());
  if (value <= r.last) return {true, r.first_code + static_cast<std::uint32_t>(value - r.first)};
  return {false, index};
}

// Expects a code that value_to_code can return. Code 0 yields the lowest value of the space.
uint128_t CompactSpace::code_to_value(std::uint32_t code) const noexcept {
  const auto it = std::upper_bound(ranges_.begin(), ranges_.end(), code,
                                   [](std::uint32_t c, const CompactRange& r) { return c < r.first_code; });
  if (it == ranges_.begin()) return ranges_.front().first;
  const CompactRange& r = *(it - 1);
  return r.first + (code - r.first_code);
}

// Writes each range as its distance from the previous range's end, then its length minus one, to
// keep the numbers small. Ranges 10..11 and 500..500 become 2, 10, 1, 489, 0. Codes are not
// written.
void CompactSpace::serialize(std::vector<std::uint8_t>& out) const {
  VInt::serialize_into_vec(ranges_.size(), out);
  uint128_t previous_last = 0;
  for (const CompactRange& r : ranges_) {
    VIntU128::serialize_into_vec(r.first - previous_last, out);
    VIntU128::serialize_into_vec(r.last - r.first, out);
    previous_last = r.last;
  }
}

io::Result<CompactSpace> CompactSpace::deserialize(ByteCursor& cursor) {
  SORBIX_ASSIGN_OR_RETURN(auto&& count, VInt::deserialize_u64(cursor));
  std::vector<CompactRange> ranges;
  // Each range takes at least two bytes: never reserve from the count alone.
  ranges.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, cursor.size() / 2)));
  uint128_t previous_last = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    SORBIX_ASSIGN_OR_RETURN(auto&& delta, VIntU128::deserialize_u128(cursor));
    SORBIX_ASSIGN_OR_RETURN(auto&& len, VIntU128::deserialize_u128(cursor));
    const uint128_t first = previous_last + delta;
    const uint128_t last = first + len;
    if (first < previous_last || last < first) return corrupt();  // wrapped past 2^128
    ranges.push_back({first, last, 0});
    previous_last = last;
  }
  // Works out the codes again and refuses touching ranges or a space too large for u32 codes.
  std::optional<CompactSpace> space = from_ranges(std::move(ranges));
  if (!space) return corrupt();
  return std::move(*space);
}

// ---- writing ----

CompactSpaceCompressor::CompactSpaceCompressor(CompactSpace space, uint128_t min, uint128_t max,
                                               std::uint32_t n) noexcept
    : space_(std::move(space)),
      min_(min),
      max_(max),
      num_vals_(n),
      bit_width_(static_cast<std::uint8_t>(u128_bit_width(space_.amplitude()))) {}

io::Result<CompactSpaceCompressor> CompactSpaceCompressor::train_from(const Iterable<Ipv6Addr>& values) {
  // The set sorts and removes duplicates in one go, as build requires; count still includes the
  // duplicates.
  std::set<uint128_t> distinct;
  std::uint32_t count = 0;
  values.for_each([&](const Ipv6Addr& addr) {
    distinct.insert(ipv6_to_u128(addr));
    ++count;
  });
  const std::vector<uint128_t> sorted(distinct.begin(), distinct.end());
  std::optional<CompactSpace> space = CompactSpace::build(sorted, count);
  if (!space) return io::invalid_input("too many distinct values for the compact space");
  // Zero fits the space that build makes for no values, so min and max still have a code.
  const uint128_t min = sorted.empty() ? 0 : sorted.front();
  const uint128_t max = sorted.empty() ? 0 : sorted.back();
  return CompactSpaceCompressor(std::move(*space), min, max, count);
}

// values must be those the compressor was trained on; a value in a cut has no code and makes the
// call fail.
io::Status CompactSpaceCompressor::compress_into(const Iterable<Ipv6Addr>& values, io::Write& out) const {
  detail::PackedStreamWriter packed(out, bit_width_);
  bool outside = false;
  values.for_each([&](const Ipv6Addr& addr) {
    // The iteration is not stopped early, so after a failure the remaining values are skipped.
    if (outside) return;
    const CompactSpace::Code code = space_.value_to_code(ipv6_to_u128(addr));
    if (!code.found) {
      outside = true;
      return;
    }
    packed.add(code.value);
  });
  // Completes the packed codes before the footer follows them.
  if (auto s = packed.finish(); !s) return s;
  if (outside) return io::invalid_data("Could not convert value to compact_space. This is a bug.");
  // Starts the footer with eight zero bytes, which the reader skips.
  std::vector<std::uint8_t> footer(8, 0);
  VIntU128::serialize_into_vec(min_, footer);
  VIntU128::serialize_into_vec(max_, footer);
  VIntU128::serialize_into_vec(num_vals_, footer);
  footer.push_back(bit_width_);
  space_.serialize(footer);
  // The size is taken before the four bytes of the length itself are appended, so it leaves them
  // out.
  write_u32_le(static_cast<std::uint32_t>(footer.size()), footer);
  return out.write_all(footer);
}

// Iterates over values twice, so they must come out the same both times.
io::Status write_column_values_with_header(const Iterable<Ipv6Addr>& values, io::Write& out) {
  SORBIX_ASSIGN_OR_RETURN(auto&& compressor, CompactSpaceCompressor::train_from(values));
  std::vector<std::uint8_t> header;
  VInt::serialize_into_vec(compressor.num_vals(), header);
  header.push_back(kCompactSpaceCodec);
  if (auto s = out.write_all(header); !s) return s;
  return compressor.compress_into(values, out);
}

// ---- reading ----

io::Result<std::shared_ptr<const CompactSpaceReader>> CompactSpaceReader::open(OwnedBytes block) {
  ByteCursor cursor = block.bytes();
  SORBIX_ASSIGN_OR_RETURN(auto&& header_count, VInt::deserialize_u64(cursor));
  SORBIX_ASSIGN_OR_RETURN(auto&& codec, read_u8(cursor));
  if (codec != kCompactSpaceCodec) return io::invalid_data("Unknown code `" + std::to_string(codec) + ".`");
  const ByteCursor body = cursor;
  if (body.size() < 4) return corrupt();
  // The footer is found from the end: its length is in the last four bytes, and the codes are
  // whatever lies before it. The length is compared with the body before being subtracted.
  const std::uint32_t footer_len = load_u32_le(body.data() + body.size() - 4);
  if (footer_len > body.size() - 4) return corrupt();
  const std::size_t codes_len = body.size() - 4 - footer_len;
  ByteCursor footer = body.subspan(codes_len, footer_len);

  SORBIX_TRY_DISCARD(read_exact(footer, 8));
  SORBIX_ASSIGN_OR_RETURN(auto&& min, VIntU128::deserialize_u128(footer));
  SORBIX_ASSIGN_OR_RETURN(auto&& max, VIntU128::deserialize_u128(footer));
  SORBIX_ASSIGN_OR_RETURN(auto&& count, VIntU128::deserialize_u128(footer));
  SORBIX_ASSIGN_OR_RETURN(auto&& width, read_u8(footer));
  SORBIX_ASSIGN_OR_RETURN(auto&& space, CompactSpace::deserialize(footer));

  const auto num_vals = static_cast<std::uint32_t>(count);
  // Codes never need more than 32 bits; the two counts must agree and the
  // packed codes must hold every value.
  if (width > 32 || header_count != num_vals || min > max ||
      codes_len < detail::packed_len(num_vals, width)) {
    return corrupt();
  }
  // codes points into the block's bytes, which is why the reader takes the block along.
  const std::span<const std::uint8_t> codes = body.first(codes_len);
  return std::shared_ptr<const CompactSpaceReader>(new CompactSpaceReader(
      std::move(block), codes, std::move(space), min, max, num_vals, bitpacker::BitUnpacker(width)));
}

void CompactSpaceReader::rows_for_codes(std::uint32_t lo, std::uint32_t hi, RowId start, RowId end,
                                        std::vector<RowId>& out) const {
  unpacker_.get_ids_for_value_range(lo, hi, start, std::min(end, num_vals_), codes_, out);
}

// Both bounds are inclusive. A bound inside a cut moves inwards to the nearest range: with ranges
// 10..11 and 500..500, the query 11..400 becomes codes 2 to 2.
void CompactSpaceReader::rows_for_values(uint128_t from, uint128_t to, RowId start, RowId end,
                                         std::vector<RowId>& out) const {
  out.clear();
  if (from > to) return;
  const CompactSpace::Code lo = space_.value_to_code(from);
  const CompactSpace::Code hi = space_.value_to_code(to);
  // Both bounds inside one cut: no value lies between them.
  if (!lo.found && !hi.found && lo.value == hi.value) return;
  const auto ranges = space_.ranges();
  std::uint32_t lo_code = lo.value;
  std::uint32_t hi_code = hi.value;
  if (!lo.found) {
    // The lower bound lies above the last range, so nothing can match.
    if (lo.value >= ranges.size()) return;
    lo_code = ranges[lo.value].first_code;
  }
  if (!hi.found) {
    // The upper bound lies below the first range.
    if (hi.value == 0) return;
    hi_code = ranges[hi.value - 1].last_code();
  }
  rows_for_codes(lo_code, hi_code, start, end, out);
}

// Here the bounds are codes, not addresses. Codes fit in 32 bits, so a larger lo matches nothing
// and a larger hi is cut down.
void CompactSpaceCodeValues::get_row_ids_for_value_range(std::uint64_t lo, std::uint64_t hi, RowId start,
                                                         RowId end, std::vector<RowId>& out) const {
  // Code 0 is never stored: a bound of 0 searches from code 1.
  if (hi < lo || lo > UINT32_MAX) {
    out.clear();
    return;
  }
  reader_->rows_for_codes(static_cast<std::uint32_t>(std::max<std::uint64_t>(lo, 1)),
                          static_cast<std::uint32_t>(std::min<std::uint64_t>(hi, UINT32_MAX)), start, end, out);
}

// As codes keep the order of values, the code of the smallest address is the smallest code.
std::uint64_t CompactSpaceCodeValues::min_value() const {
  return reader_->space().value_to_code(reader_->min_value()).value;
}
std::uint64_t CompactSpaceCodeValues::max_value() const {
  return reader_->space().value_to_code(reader_->max_value()).value;
}

io::Result<SharedColumnValues<Ipv6Addr>> open_u128_column_values(OwnedBytes block) {
  SORBIX_ASSIGN_OR_RETURN(auto&& reader, CompactSpaceReader::open(std::move(block)));
  return std::make_shared<const CompactSpaceAddrValues>(std::move(reader));
}

// Opens the same block as open_u128_column_values, but exposes the codes as u64 values instead of
// decoding them to addresses.
io::Result<SharedColumnValues<std::uint64_t>> open_u128_column_codes(OwnedBytes block) {
  SORBIX_ASSIGN_OR_RETURN(auto&& reader, CompactSpaceReader::open(std::move(block)));
  return std::make_shared<const CompactSpaceCodeValues>(std::move(reader));
}

}  // namespace sorbix::columnar
