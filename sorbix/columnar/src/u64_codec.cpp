/*
 * Writes and reads columns of u64 values under one of three encodings.
 * serialize_u64_based_column_values() walks the values once to gather statistics and feed the
 * estimators, finalizes these, picks the smallest estimate, and walks the values again to write
 * the codec byte followed by that codec's stream. The values must therefore come out the same, in
 * the same order, on both walks. Each codec's open() reads the stream back and checks its lengths,
 * and row_ids_in_range() then finds rows by value.
 */
#include "sorbix/columnar/u64_codec.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "packed_writer.h"
#include "sorbix/common/try.h"

namespace sorbix::columnar {
namespace {

using bitpacker::BitUnpacker;
using bitpacker::compute_num_bits;
using detail::packed_len;
using detail::PackedStreamWriter;

// Has to stay in step with BlockwiseLinearCodec::open(), which advances by 64 bytes per bit of
// width for a full block, the size of 512 packed values.
constexpr std::uint32_t kBlockLen = BlockwiseLinearCodec::kBlockLen;
// Rows per pass of a long bitpacked range search (a multiple of 32).
constexpr RowId kRangeChunk = 1 << 12;

// ---- Bitpacked ----

class BitpackedEstimator final : public CodecEstimator {
 public:
  void collect(std::uint64_t) override {}
  void finalize() override {}
  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override {
    return stats.num_bytes() + packed_len(stats.num_rows, compute_num_bits(stats.amplitude()));
  }
  io::Status serialize(const ColumnStats& stats, const Iterable<std::uint64_t>& values,
                       io::Write& out) const override {
    if (auto s = stats.serialize(out); !s) return s;
    // This width is not stored; BitpackedCodec::open() derives it again from the statistics, so
    // both must compute it alike. With 3 values at 7 bits the stream takes 21 bits, rounded up to
    // 3 bytes.
    PackedStreamWriter packed(out, compute_num_bits(stats.amplitude()));
    const std::uint64_t min = stats.min_value;
    const std::uint64_t gcd = stats.gcd;
    if (gcd == 1) {
      values.for_each([&](std::uint64_t v) { packed.add(v - min); });
    } else {
      values.for_each([&](std::uint64_t v) { packed.add((v - min) / gcd); });
    }
    return packed.finish();
  }
};

// ---- Linear ----

constexpr std::uint64_t kHalfRange = (std::uint64_t{1} << 63) - 1;

// The first 512 values are held back to train one line for the whole column; they and all later
// values then only update the smallest and largest deviation from it. finalize() moves the line to
// the smallest deviation, so it has to run once, before estimate() and serialize().
class LinearEstimator final : public CodecEstimator {
 public:
  LinearEstimator() { buffer_.reserve(kBlockLen); }

  void collect(std::uint64_t value) override {
    if (!line_) {
      buffer_.push_back(value);
      if (buffer_.size() == kBlockLen) {
        line_ = Line::train(buffer_);
        for (std::uint64_t v : buffer_) deviate(v);
        buffer_ = {};
      }
      return;
    }
    deviate(value);
  }
  void finalize() override {
    // Takes the bias off again: if the lowest value lay 3 under the line, dev_min_ is kHalfRange -
    // 3 and the intercept drops by 3, which brings that value's residual to 0.
    if (line_) line_->intercept += dev_min_ - kHalfRange;
  }
  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override {
    // A column of fewer than 512 values never gets a line, so this codec drops out of the choice.
    if (!line_) return std::nullopt;
    return stats.num_bytes() + line_->num_bytes() + 1 +
           packed_len(stats.num_rows, compute_num_bits(dev_max_ - dev_min_));
  }
  io::Status serialize(const ColumnStats& stats, const Iterable<std::uint64_t>& values,
                       io::Write& out) const override {
    SORBIX_ASSERT(line_.has_value(), "assertion failed: linear codec serialized without a line");
    if (auto s = stats.serialize(out); !s) return s;
    if (auto s = line_->serialize(out); !s) return s;
    // Unlike the bitpacked width, this one comes from the deviations and not from the statistics,
    // so it is stored in a byte of its own.
    const std::uint8_t num_bits = compute_num_bits(dev_max_ - dev_min_);
    if (auto s = out.write_byte(num_bits); !s) return s;
    PackedStreamWriter packed(out, num_bits);
    std::uint32_t x = 0;
    const Line line = *line_;
    values.for_each([&](std::uint64_t v) { packed.add(v - line.eval(x++)); });
    return packed.finish();
  }

 private:
  void deviate(std::uint64_t v) noexcept {
    // The added half range keeps small deviations of either sign away from the wrap at 0: a value
    // 3 under the line gives 2^63 - 4, one 2 above it 2^63 + 1. If a deviation wraps nonetheless,
    // the spread only grows wider; the residuals still restore the values modulo 2^64.
    const std::uint64_t dev = v + kHalfRange - line_->eval(position_++);
    dev_min_ = std::min(dev_min_, dev);
    dev_max_ = std::max(dev_max_, dev);
  }

  std::vector<std::uint64_t> buffer_;
  std::optional<Line> line_;
  std::uint64_t dev_min_ = UINT64_MAX;
  std::uint64_t dev_max_ = 0;
  std::uint32_t position_ = 0;
};

// ---- BlockwiseLinear ----

// Largest residual of values against line.
std::uint64_t max_residual(const Line& line, std::span<const std::uint64_t> values) noexcept {
  std::uint64_t m = 0;
  for (std::size_t j = 0; j < values.size(); ++j) {
    m = std::max(m, values[j] - line.eval(static_cast<std::uint32_t>(j)));
  }
  return m;
}

// f32 to u64 as a saturating cast: NaN and negatives 0, too large the maximum.
std::uint64_t saturating_u64(float v) noexcept {
  // Written as a negation so that NaN, for which v > 0 is false, also returns 0.
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// Trains a line per block of 512 and, while collecting, keeps only byte totals; the lines
// themselves are dropped. serialize() trains new ones on values normalized by minimum and gcd,
// which is why estimate() has to correct for the gcd.
class BlockwiseLinearEstimator final : public CodecEstimator {
 public:
  BlockwiseLinearEstimator() { buffer_.reserve(kBlockLen); }

  void collect(std::uint64_t value) override {
    buffer_.push_back(value);
    if (buffer_.size() == kBlockLen) flush();
  }
  void finalize() override { flush(); }
  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override {
    std::uint64_t e = stats.num_bytes() + meta_bytes_ + data_bytes_ + 4;
    if (stats.gcd >= 2) {
      // The estimate works on raw values; normalizing by the gcd saves about
      // log2(gcd) bits per value. Single precision, as the stored choice
      // depends on it.
      const float rows = static_cast<float>(stats.num_rows);
      const float bits = std::floor(std::log2(static_cast<float>(stats.gcd)));
      const float product = rows * bits;
      // For 1000 rows with gcd 10, floor(log2(10)) is 3, so 3000 bits or 375 bytes are saved.
      const std::uint64_t saved = saturating_u64(product * 0.125f);
      // The saving is itself an estimate and can exceed the size; stopping at 0 prevents a wrap to
      // a huge size that would rule the codec out.
      e = e > saved ? e - saved : 0;
    }
    return e;
  }
  io::Status serialize(const ColumnStats& stats, const Iterable<std::uint64_t>& values,
                       io::Write& out) const override;

 private:
  void flush() {
    // finalize() flushes too, and finds nothing left when the value count is a multiple of 512.
    if (buffer_.empty()) return;
    const Line line = Line::train(buffer_);
    const std::uint8_t bits = compute_num_bits(max_residual(line, buffer_));
    data_bytes_ += packed_len(buffer_.size(), bits);
    meta_bytes_ += line.num_bytes() + 1;
    buffer_.clear();
  }

  std::vector<std::uint64_t> buffer_;
  std::uint64_t meta_bytes_ = 0;
  std::uint64_t data_bytes_ = 0;
};

// Writes the statistics, the packed blocks, a table with slope, intercept and width per block, and
// the table's length. The table follows the data because a block's line and width are known only
// once its values have arrived; until the end it is held in memory.
io::Status BlockwiseLinearEstimator::serialize(const ColumnStats& stats,
                                               const Iterable<std::uint64_t>& values,
                                               io::Write& out) const {
  if (auto s = stats.serialize(out); !s) return s;
  const std::uint64_t min = stats.min_value;
  const std::uint64_t gcd = stats.gcd;
  const std::size_t num_blocks = (std::size_t{stats.num_rows} + kBlockLen - 1) / kBlockLen;

  std::vector<std::uint8_t> table;
  std::vector<std::uint64_t> block;
  block.reserve(kBlockLen);
  PackedStreamWriter packed(out, 0);
  std::size_t blocks_done = 0;
  std::uint64_t seen = 0;
  auto flush_block = [&] {
    const Line line = Line::train(block);
    std::uint64_t largest = 0;
    for (std::size_t j = 0; j < block.size(); ++j) {
      block[j] -= line.eval(static_cast<std::uint32_t>(j));
      largest = std::max(largest, block[j]);
    }
    const std::uint8_t bits = compute_num_bits(largest);
    // The width can change here because every earlier block was full: 512 values at 7 bits, for
    // example, end exactly after 448 bytes.
    packed.set_num_bits(bits);
    for (std::uint64_t r : block) packed.add(r);
    VInt::serialize_into_vec(line.slope, table);
    VInt::serialize_into_vec(line.intercept, table);
    table.push_back(bits);
    block.clear();
    ++blocks_done;
  };
  values.for_each([&](std::uint64_t v) {
    if (seen == stats.num_rows) return;  // more values than the statistics counted
    ++seen;
    block.push_back(gcd == 1 ? v - min : (v - min) / gcd);
    if (block.size() == kBlockLen) flush_block();
  });
  if (!block.empty()) flush_block();
  // Fails when the second walk falls a block short, such as 500 values where 1000 were counted:
  // one block instead of two.
  SORBIX_ASSERT(blocks_done == num_blocks, "assertion failed: !buffer.is_empty()");
  if (auto s = packed.finish(); !s) return s;
  if (auto s = out.write_all(table); !s) return s;
  return write_u32_le(static_cast<std::uint32_t>(table.size()), out);
}

// ---- range search over any codec by decoding ----

template <class Codec>
void scan_row_ids(const Codec& codec, std::uint64_t lo, std::uint64_t hi, RowId start, RowId end,
                  std::vector<RowId>& out) {
  out.clear();
  const ColumnStats& stats = codec.stats();
  const RowId stop = std::min(end, stats.num_rows);
  if (start >= stop || hi < lo || hi < stats.min_value || lo > stats.max_value) return;
  out.resize(stop - start);
  std::size_t kept = 0;
  for (RowId row = start; row < stop; ++row) {
    const std::uint64_t v = codec.get(row);
    // Each row is written to the next free slot, which advances only on a match, so no branch per
    // value is needed. Rows 5, 6, 7 with a miss at 6: slot 0 takes 5, slot 1 takes 6 and then 7,
    // and the final resize leaves 5 and 7.
    out[kept] = row;
    kept += (lo <= v && v <= hi) ? 1 : 0;
  }
  out.resize(kept);
}

// The cursor is the unread end of body: with 88 of 100 bytes left, the rest starts at 12. The span
// points into body's bytes and does not own them.
std::span<const std::uint8_t> rest_of(const OwnedBytes& body, ByteCursor cursor) {
  return body.bytes().subspan(body.size() - cursor.size());
}

}  // namespace

std::optional<CodecType> codec_type_from_code(std::uint8_t code) noexcept {
  if (code > 2) return std::nullopt;
  return static_cast<CodecType>(code);
}

std::unique_ptr<CodecEstimator> make_estimator(CodecType codec) {
  switch (codec) {
    case CodecType::Bitpacked:
      return std::make_unique<BitpackedEstimator>();
    case CodecType::Linear:
      return std::make_unique<LinearEstimator>();
    case CodecType::BlockwiseLinear:
      return std::make_unique<BlockwiseLinearEstimator>();
  }
  return std::make_unique<BitpackedEstimator>();
}

io::Status serialize_u64_based_column_values(const Iterable<std::uint64_t>& values,
                                             std::span<const CodecType> codecs, io::Write& out) {
  std::vector<std::unique_ptr<CodecEstimator>> estimators;
  estimators.reserve(codecs.size());
  for (CodecType codec : codecs) estimators.push_back(make_estimator(codec));
  StatsCollector collector;
  values.for_each([&](std::uint64_t v) {
    collector.collect(v);
    for (auto& e : estimators) e->collect(v);
  });
  for (auto& e : estimators) e->finalize();
  const ColumnStats stats = collector.stats();

  std::size_t best = estimators.size();
  std::uint64_t best_size = 0;
  for (std::size_t i = 0; i < estimators.size(); ++i) {
    const std::optional<std::uint64_t> size = estimators[i]->estimate(stats);
    // Strictly smaller, so that on a tie the codec listed first wins.
    if (size && (best == estimators.size() || *size < best_size)) {
      best = i;
      best_size = *size;
    }
  }
  // Reached with an empty codec list, or when Linear alone is offered for fewer than 512 values.
  if (best == estimators.size()) return io::invalid_data("No available applicable codec.");
  if (auto s = out.write_byte(static_cast<std::uint8_t>(codecs[best])); !s) return s;
  return estimators[best]->serialize(stats, values, out);
}

// Widens on the fly, so both walks run over the 32-bit source without a widened copy of the
// column.
io::Status serialize_u64_based_column_values(const Iterable<std::uint32_t>& values,
                                             std::span<const CodecType> codecs, io::Write& out) {
  const auto widened = make_iterable<std::uint64_t>(
      [&values](FunctionRef<void(std::uint64_t)> fn) {
        values.for_each([&fn](std::uint32_t v) { fn(v); });
      });
  return serialize_u64_based_column_values(widened, codecs, out);
}

// ---- readers ----

io::Result<BitpackedCodec> BitpackedCodec::open(OwnedBytes body) {
  ByteCursor cursor = body.bytes();
  SORBIX_ASSIGN_OR_RETURN(auto&& stats, ColumnStats::deserialize(cursor));
  const std::uint8_t num_bits = compute_num_bits(stats.amplitude());
  OwnedBytes data = body.slice_from(body.size() - cursor.size());
  if (data.size() < packed_len(stats.num_rows, num_bits)) {
    return io::invalid_data(std::string(kInvalidDataText));
  }
  return BitpackedCodec(std::move(data), stats, BitUnpacker(num_bits));
}

void BitpackedCodec::row_ids_in_range(std::uint64_t lo, std::uint64_t hi, RowId start, RowId end,
                                      std::vector<RowId>& out) const {
  if (hi < lo || hi < stats_.min_value || lo > stats_.max_value) {
    out.clear();
    return;
  }
  // Translates the range into stored units, so the packed values can be compared as they are. With
  // minimum 100 and gcd 5, the range 112 to 131 becomes 3 to 6, that is 115 to 130. Raising lo to
  // the minimum first keeps the subtraction from wrapping.
  const std::uint64_t from = std::max(lo, stats_.min_value) - stats_.min_value;
  // The remainder test rounds up without adding gcd - 1, which could overflow.
  const std::uint64_t lo_norm = from / stats_.gcd + (from % stats_.gcd != 0 ? 1 : 0);
  const std::uint64_t hi_norm = (hi - stats_.min_value) / stats_.gcd;
  const RowId stop = std::min(end, stats_.num_rows);
  if (stop <= start || stop - start <= kRangeChunk) {
    unpacker_.get_ids_for_value_range(lo_norm, hi_norm, start, stop, data_, out);
    return;
  }
  // Long ranges go through the filter a chunk at a time, so its decoded
  // values stay in cache instead of streaming a buffer of the whole range
  // through memory.
  out.clear();
  std::vector<RowId> chunk;
  chunk.reserve(kRangeChunk);
  for (RowId first = start; first < stop;) {
    // The remaining rows are compared, not first + kRangeChunk, which could wrap near the top of
    // RowId.
    const RowId last = stop - first > kRangeChunk ? first + kRangeChunk : stop;
    unpacker_.get_ids_for_value_range(lo_norm, hi_norm, first, last, data_, chunk);
    out.insert(out.end(), chunk.begin(), chunk.end());
    first = last;
  }
}

io::Result<LinearCodec> LinearCodec::open(OwnedBytes body) {
  ByteCursor cursor = body.bytes();
  SORBIX_ASSIGN_OR_RETURN(auto&& stats, ColumnStats::deserialize(cursor));
  SORBIX_ASSIGN_OR_RETURN(auto&& line, Line::deserialize(cursor));
  SORBIX_ASSIGN_OR_RETURN(auto&& num_bits, read_u8(cursor));
  // The width is a byte from the stream and can hold a value the unpacker does not support;
  // create() reports that with an empty result.
  const std::optional<BitUnpacker> unpacker = BitUnpacker::create(num_bits);
  if (!unpacker || cursor.size() < packed_len(stats.num_rows, num_bits)) {
    return io::invalid_data(std::string(kInvalidDataText));
  }
  const std::span<const std::uint8_t> data = rest_of(body, cursor);
  return LinearCodec(std::move(body), data, stats, line, *unpacker);
}

void LinearCodec::row_ids_in_range(std::uint64_t lo, std::uint64_t hi, RowId start, RowId end,
                                   std::vector<RowId>& out) const {
  scan_row_ids(*this, lo, hi, start, end, out);
}

io::Result<BlockwiseLinearCodec> BlockwiseLinearCodec::open(OwnedBytes body) {
  ByteCursor cursor = body.bytes();
  SORBIX_ASSIGN_OR_RETURN(auto&& stats, ColumnStats::deserialize(cursor));
  const std::span<const std::uint8_t> rest = rest_of(body, cursor);
  if (rest.size() < 4) return io::invalid_data(std::string(kInvalidDataText));
  // Works from the end: of 1000 remaining bytes with a table length of 46, the first 950 are data,
  // then come the table and the 4-byte length.
  const std::uint32_t table_len = load_u32_le(rest.data() + rest.size() - 4);
  if (table_len > rest.size() - 4) return io::invalid_data(std::string(kInvalidDataText));
  const std::span<const std::uint8_t> data = rest.first(rest.size() - 4 - table_len);
  ByteCursor table = rest.subspan(data.size(), table_len);

  const std::size_t num_blocks = (std::size_t{stats.num_rows} + kBlockLen - 1) / kBlockLen;
  auto blocks = std::make_shared<std::vector<Block>>();
  // Every entry takes at least three bytes: never trust the count for the
  // reservation.
  blocks->reserve(std::min(num_blocks, table.size() / 3));
  std::uint64_t data_start = 0;
  std::uint64_t data_end = 0;
  for (std::size_t k = 0; k < num_blocks; ++k) {
    SORBIX_ASSIGN_OR_RETURN(auto&& line, Line::deserialize(table));
    SORBIX_ASSIGN_OR_RETURN(auto&& num_bits, read_u8(table));
    const std::optional<BitUnpacker> unpacker = BitUnpacker::create(num_bits);
    if (!unpacker) return io::invalid_data(std::string(kInvalidDataText));
    // The last block holds what is left: 488 of 1000 rows.
    const std::uint64_t rows =
        k + 1 < num_blocks ? kBlockLen : stats.num_rows - std::uint64_t{kBlockLen} * k;
    data_end = data_start + packed_len(rows, num_bits);
    if (data_end > data.size()) return io::invalid_data(std::string(kInvalidDataText));
    blocks->push_back(Block{line, *unpacker, data_start});
    // A full block takes 64 bytes per bit of width, so the next one starts on a whole byte; the
    // step after the last block is not used.
    data_start += std::uint64_t{64} * num_bits;
  }
  return BlockwiseLinearCodec(std::move(body), data, stats, std::move(blocks));
}

namespace {

__extension__ typedef __int128 int128_t;

// Bounds [low, high] of every value a block can decode to (rows 0 .. len - 1
// of the block), or nullopt when the wrapping arithmetic of the decoding may
// wrap somewhere in the block (then only decoding tells).
std::optional<std::pair<std::uint64_t, std::uint64_t>> block_bounds(
    const BlockwiseLinearCodec::Block& block, std::uint32_t len, const ColumnStats& stats) noexcept {
  // slope * j read as signed is the true product while it stays inside i64;
  // |product| grows with j, so checking the last row covers the block, and
  // the line offset is then monotonic in j.
  const int128_t slope = static_cast<std::int64_t>(block.line.slope);
  // len must be at least 1, or len - 1 would wrap.
  const int128_t last = slope * (len - 1);
  if (last > INT64_MAX || last < INT64_MIN) return std::nullopt;
  const auto shift = [](int128_t p) { return static_cast<int128_t>(static_cast<std::int64_t>(p) >> 32); };
  const int128_t s0 = 0;
  const int128_t s1 = shift(last);
  const int128_t base = block.line.intercept;
  // With slope 2^32, 512 rows, intercept 10 and mask 3, the line rises by 511, so the stored units
  // lie between 10 and 524. The mask widens only the upper bound, as a packed residual is never
  // negative.
  const int128_t n_low = base + std::min(s0, s1);
  const int128_t n_high = base + std::max(s0, s1) + block.unpacker.mask();
  if (n_low < 0 || n_high > static_cast<int128_t>(UINT64_MAX)) return std::nullopt;
  // 128 bits hold this product and sum for any u64 operands, and as v_low is not above v_high, one
  // check covers both.
  const uint128_t v_low = stats.min_value + uint128_t{stats.gcd} * static_cast<uint128_t>(n_low);
  const uint128_t v_high = stats.min_value + uint128_t{stats.gcd} * static_cast<uint128_t>(n_high);
  if (v_high > UINT64_MAX) return std::nullopt;
  return std::pair{static_cast<std::uint64_t>(v_low), static_cast<std::uint64_t>(v_high)};
}

}  // namespace

void BlockwiseLinearCodec::row_ids_in_range(std::uint64_t lo, std::uint64_t hi, RowId start,
                                            RowId end, std::vector<RowId>& out) const {
  out.clear();
  const RowId stop = std::min(end, stats_.num_rows);
  if (start >= stop || hi < lo || hi < stats_.min_value || lo > stats_.max_value) return;
  // Block by block: a block whose value bounds miss the range is skipped, one
  // inside it is taken whole, and only the others are decoded. Steadily
  // growing columns (timestamps) decode a block or two per search.
  for (RowId first = start; first < stop;) {
    const std::size_t k = first / kBlockLen;
    const RowId block_begin = static_cast<RowId>(k * kBlockLen);
    const RowId block_end = std::min<RowId>(block_begin + kBlockLen, stats_.num_rows);
    const RowId last = std::min(stop, block_end);
    if (k >= num_blocks_) break;
    const Block& block = blocks_[k];
    // The bounds are those of the whole block even if only part of it is searched; they may be
    // wider than needed, never too narrow.
    const auto bounds = block_bounds(block, block_end - block_begin, stats_);
    if (bounds && (bounds->second < lo || bounds->first > hi)) {
      first = last;
      continue;
    }
    if (bounds && lo <= bounds->first && bounds->second <= hi) {
      for (RowId row = first; row < last; ++row) out.push_back(row);
      first = last;
      continue;
    }
    // Cut to the block's first byte, because j counts rows from the block's start.
    const std::span<const std::uint8_t> data = data_.subspan(static_cast<std::size_t>(block.data_start));
    for (RowId row = first; row < last; ++row) {
      const std::uint32_t j = row - block_begin;
      const std::uint64_t v = stats_.min_value + stats_.gcd * (block.line.eval(j) + block.unpacker.get(j, data));
      if (lo <= v && v <= hi) out.push_back(row);
    }
    first = last;
  }
}

}  // namespace sorbix::columnar
