#pragma once
// Blocks of u64 column values: one codec type byte, then the body of one of
// three codecs, every body starting with the ColumnStats header. Byte layouts
// are in docs/formats/columnar.md.
//
//   0 Bitpacked        (v - min) / gcd in a fixed width for every value
//   1 Linear           one line through all values plus packed residuals
//   2 BlockwiseLinear  per 512 values a line through (v - min) / gcd plus
//                      packed residuals, and a table of the blocks' lines
//
// Writing: the codec is chosen as data. serialize_u64_based_column_values
// collects the statistics, asks each codec of the given list for an
// estimate of its body size and writes with the smallest (the first listed
// wins a tie); a list of one codec forces it. Reading: load_u64_based_column_values
// reads the type byte and opens the codec's reader under the monotonic map of
// the column's type.
//
// Readers validate at open everything their accessors later rely on (widths,
// stream lengths, the block table) and refuse damaged bodies with an
// InvalidData error; accessors never read outside the body's bytes. Rows at or
// beyond num_vals() are outside the callers' contract but still read inside
// the bytes.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sorbix/bitpacker/bitpacker.h"
#include "sorbix/columnar/column_stats.h"
#include "sorbix/columnar/column_values.h"
#include "sorbix/columnar/iterable.h"
#include "sorbix/columnar/line.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"
#include "sorbix/common/try.h"
#include "sorbix/common/write.h"

namespace sorbix::columnar {

enum class CodecType : std::uint8_t { Bitpacked = 0, Linear = 1, BlockwiseLinear = 2 };

std::optional<CodecType> codec_type_from_code(std::uint8_t code) noexcept;

// Column values of the columnar writer and the merges.
inline constexpr std::array<CodecType, 2> kColumnValuesCodecs = {CodecType::Bitpacked,
                                                                 CodecType::BlockwiseLinear};
// Start offsets of multivalued column indexes.
inline constexpr std::array<CodecType, 2> kStartOffsetCodecs = {CodecType::Bitpacked,
                                                                CodecType::Linear};

// One candidate codec during one serialization: sees the values once, then
// estimates its body size (type byte excluded) and can write the body.
class CodecEstimator {
 public:
  CodecEstimator() = default;
  CodecEstimator(const CodecEstimator&) = delete;
  CodecEstimator& operator=(const CodecEstimator&) = delete;
  virtual ~CodecEstimator() = default;

  virtual void collect(std::uint64_t value) = 0;
  virtual void finalize() = 0;
  // nullopt: this codec cannot store these values.
  virtual std::optional<std::uint64_t> estimate(const ColumnStats& stats) const = 0;
  // Writes the body (header included) from a second walk over the values.
  virtual io::Status serialize(const ColumnStats& stats, const Iterable<std::uint64_t>& values,
                               io::Write& out) const = 0;
};

std::unique_ptr<CodecEstimator> make_estimator(CodecType codec);

// Writes the type byte and the body of the smallest codec of the list.
// No codec giving an estimate is InvalidData "No available applicable
// codec." with nothing written; writer errors are returned as they come.
io::Status serialize_u64_based_column_values(const Iterable<std::uint64_t>& values,
                                             std::span<const CodecType> codecs, io::Write& out);
// The same over u32 values (start offsets), zero-extended.
io::Status serialize_u64_based_column_values(const Iterable<std::uint32_t>& values,
                                             std::span<const CodecType> codecs, io::Write& out);

// ---- codec readers over u64 codes ----------------------------------------

// Bitpacked body: header, then the packed stream of (v - min) / gcd.
class BitpackedCodec {
 public:
  static io::Result<BitpackedCodec> open(OwnedBytes body);

  std::uint64_t get(RowId row) const noexcept {
    return stats_.min_value + stats_.gcd * unpacker_.get(row, data_);
  }
  // Rows of [start, min(end, num_rows)) whose stored value lies in [lo, hi],
  // through the bit unpacker's range filter.
  void row_ids_in_range(std::uint64_t lo, std::uint64_t hi, RowId start, RowId end,
                        std::vector<RowId>& out) const;
  const ColumnStats& stats() const noexcept { return stats_; }
  std::uint8_t num_bits() const noexcept { return unpacker_.bit_width(); }

 private:
  BitpackedCodec(OwnedBytes bytes, ColumnStats stats, bitpacker::BitUnpacker unpacker) noexcept
      : bytes_(std::move(bytes)), data_(bytes_.bytes()), stats_(stats), unpacker_(unpacker) {}

  OwnedBytes bytes_;
  std::span<const std::uint8_t> data_;
  ColumnStats stats_;
  bitpacker::BitUnpacker unpacker_;
};

// Linear body: header, line, width byte, packed residuals v - line(x).
class LinearCodec {
 public:
  static io::Result<LinearCodec> open(OwnedBytes body);

  std::uint64_t get(RowId row) const noexcept { return line_.eval(row) + unpacker_.get(row, data_); }
  void row_ids_in_range(std::uint64_t lo, std::uint64_t hi, RowId start, RowId end,
                        std::vector<RowId>& out) const;
  const ColumnStats& stats() const noexcept { return stats_; }
  const Line& line() const noexcept { return line_; }
  std::uint8_t num_bits() const noexcept { return unpacker_.bit_width(); }

 private:
  LinearCodec(OwnedBytes bytes, std::span<const std::uint8_t> data, ColumnStats stats, Line line,
              bitpacker::BitUnpacker unpacker) noexcept
      : bytes_(std::move(bytes)), data_(data), stats_(stats), line_(line), unpacker_(unpacker) {}

  OwnedBytes bytes_;
  std::span<const std::uint8_t> data_;
  ColumnStats stats_;
  Line line_;
  bitpacker::BitUnpacker unpacker_;
};

// BlockwiseLinear body: header, residual data, block table, u32 table length.
class BlockwiseLinearCodec {
 public:
  static constexpr std::uint32_t kBlockLen = 512;

  struct Block {
    Line line;
    bitpacker::BitUnpacker unpacker;
    std::uint64_t data_start;  // in the residual data
  };

  static io::Result<BlockwiseLinearCodec> open(OwnedBytes body);

  std::uint64_t get(RowId row) const noexcept {
    const std::size_t k = row / kBlockLen;
    const std::uint32_t j = row % kBlockLen;
    if (k >= num_blocks_) [[unlikely]] return stats_.min_value;
    const Block& block = blocks_[k];
    const std::uint64_t residual =
        block.unpacker.get(j, data_.subspan(static_cast<std::size_t>(block.data_start)));
    return stats_.min_value + stats_.gcd * (block.line.eval(j) + residual);
  }
  void row_ids_in_range(std::uint64_t lo, std::uint64_t hi, RowId start, RowId end,
                        std::vector<RowId>& out) const;
  const ColumnStats& stats() const noexcept { return stats_; }
  std::span<const Block> blocks() const noexcept { return {blocks_, num_blocks_}; }

 private:
  BlockwiseLinearCodec(OwnedBytes bytes, std::span<const std::uint8_t> data, ColumnStats stats,
                       std::shared_ptr<const std::vector<Block>> blocks) noexcept
      : bytes_(std::move(bytes)),
        data_(data),
        stats_(stats),
        block_list_(std::move(blocks)),
        blocks_(block_list_->data()),
        num_blocks_(block_list_->size()) {}

  OwnedBytes bytes_;
  std::span<const std::uint8_t> data_;
  ColumnStats stats_;
  std::shared_ptr<const std::vector<Block>> block_list_;
  const Block* blocks_;
  std::size_t num_blocks_;
};

// A codec reader seen as ColumnValues of T through T's monotonic map. The
// map is folded into the reader's loops (one class per codec and type).
template <class Codec, class T>
  requires U64Mapped<T>
class CodecColumnValues final : public ColumnValues<T> {
  using Map = MonotonicMapping<T>;

 public:
  explicit CodecColumnValues(Codec codec) noexcept : codec_(std::move(codec)) {}

  T get_val(RowId row) const override { return Map::from_u64(codec_.get(row)); }
  void get_vals(std::span<const RowId> rows, std::span<T> out) const override {
    SORBIX_ASSERT(rows.size() == out.size(), kBatchLengthMismatch);
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = Map::from_u64(codec_.get(rows[i]));
  }
  void get_vals_opt(std::span<const RowId> rows, std::span<std::optional<T>> out) const override {
    SORBIX_ASSERT(rows.size() == out.size(), kBatchLengthMismatch);
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = Map::from_u64(codec_.get(rows[i]));
  }
  void get_range(std::uint64_t first, std::span<T> out) const override {
    const auto start = static_cast<RowId>(first);
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = Map::from_u64(codec_.get(start + static_cast<RowId>(i)));
    }
  }
  void get_row_ids_for_value_range(T lo, T hi, RowId start, RowId end,
                                   std::vector<RowId>& out) const override {
    codec_.row_ids_in_range(Map::to_u64(lo), Map::to_u64(hi), start, end, out);
  }
  T min_value() const override { return Map::from_u64(codec_.stats().min_value); }
  T max_value() const override { return Map::from_u64(codec_.stats().max_value); }
  std::uint32_t num_vals() const override { return codec_.stats().num_rows; }

  const Codec& codec() const noexcept { return codec_; }

 private:
  Codec codec_;
};

// Opens a values block (type byte and body) as ColumnValues of T, for T in
// u64, i64, f64, bool, DateTime, u32. An empty block or a type byte of 3 or
// more is InvalidData "Failed to read codec type"; body errors as above.
template <class T>
  requires U64Mapped<T>
io::Result<SharedColumnValues<T>> load_u64_based_column_values(OwnedBytes bytes) {
  if (bytes.is_empty()) return io::invalid_data("Failed to read codec type");
  const std::optional<CodecType> codec = codec_type_from_code(bytes[0]);
  if (!codec) return io::invalid_data("Failed to read codec type");
  OwnedBytes body = bytes.slice_from(1);
  switch (*codec) {
    case CodecType::Bitpacked: {
      SORBIX_ASSIGN_OR_RETURN(auto&& reader, BitpackedCodec::open(std::move(body)));
      return std::make_shared<const CodecColumnValues<BitpackedCodec, T>>(std::move(reader));
    }
    case CodecType::Linear: {
      SORBIX_ASSIGN_OR_RETURN(auto&& reader, LinearCodec::open(std::move(body)));
      return std::make_shared<const CodecColumnValues<LinearCodec, T>>(std::move(reader));
    }
    case CodecType::BlockwiseLinear: {
      SORBIX_ASSIGN_OR_RETURN(auto&& reader, BlockwiseLinearCodec::open(std::move(body)));
      return std::make_shared<const CodecColumnValues<BlockwiseLinearCodec, T>>(std::move(reader));
    }
  }
  return io::invalid_data("Failed to read codec type");
}

}  // namespace sorbix::columnar
