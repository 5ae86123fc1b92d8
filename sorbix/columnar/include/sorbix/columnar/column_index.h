#pragma once
// Column index: which value rows belong to which row (document) of a column,
// and back. Byte layouts are in docs/formats/columnar.md.
//
//   Full         every row has exactly one value: row r owns value row r
//   Optional     zero or one value per row: a present row owns the value row
//                equal to the number of present rows before it
//   Multivalued  zero or more: row r owns [start[r], start[r+1]), the start
//                offsets being a u32 column of num_rows + 1 values
//   Empty        a placeholder with no values for num_rows rows (never read
//                from a file; the merge uses it for a column a segment lacks)
//
// The optional index splits rows into blocks of 65,536. A block with 5,120
// or more present rows is dense (1,024 mini-blocks of a 64-bit bitmap and a
// u16 running rank, 10,240 bytes); a smaller one is sparse (its present
// in-block offsets as ascending u16s). At 5,120 both take 10,240 bytes.
//
// Opening validates what lookups rely on: the block metadata (ascending block
// ids inside num_rows, counts that fit their block) against the payload
// extents, so every lookup stays inside the block data. Damaged payload
// contents inside valid extents give wrong rows, never reads outside the
// bytes. An opened index is immutable; copies share their bytes.
//
// A multivalued row window [a, b) maps to exactly the value rows of rows a to
// b - 1 (doc_range_to_value_rows), so a window's search never returns a row
// outside it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "sorbix/columnar/column_type.h"
#include "sorbix/columnar/column_values.h"
#include "sorbix/columnar/iterable.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"
#include "sorbix/common/write.h"

namespace sorbix::columnar {


inline constexpr std::uint32_t kOptionalBlockRows = 1u << 16;
inline constexpr std::uint32_t kDenseBlockThreshold = 5120;
inline constexpr std::size_t kDenseMiniBlocks = 1024;
inline constexpr std::size_t kDenseMiniBlockBytes = 10;
inline constexpr std::size_t kDenseBlockBytes = kDenseMiniBlocks * kDenseMiniBlockBytes;

struct OptionalBlockMeta {
  std::uint32_t non_null_rows_before_block = 0;
  std::uint32_t start_byte_offset = 0;
  std::uint32_t num_present = 0;  // 0 for a block without present rows
  bool dense = false;
};

class OptionalSelectCursor;

class OptionalIndex {
 public:
  // The optional body (after the cardinality byte).
  static io::Result<OptionalIndex> open(OwnedBytes body);

  std::uint32_t num_rows() const noexcept { return num_rows_; }
  std::uint32_t num_non_null_rows() const noexcept { return num_non_null_rows_; }
  std::span<const OptionalBlockMeta> block_metas() const noexcept { return *metas_; }

  bool contains(RowId row) const noexcept { return rank_if_exists(row).has_value(); }
  // The value row of a present row.
  std::optional<std::uint32_t> rank_if_exists(RowId row) const noexcept;
  // Number of present rows below row (num_non_null_rows at or past num_rows).
  std::uint32_t rank(RowId row) const noexcept;
  // Maps non-decreasing value rows back to rows (one cursor per batch).
  OptionalSelectCursor select_cursor() const noexcept;
  // Calls fn with every present row, ascending.
  void for_each_row(FunctionRef<void(RowId)> fn) const;

 private:
  friend class OptionalSelectCursor;
  OptionalIndex(std::uint32_t num_rows, std::uint32_t num_non_null, OwnedBytes block_data,
                std::shared_ptr<const std::vector<OptionalBlockMeta>> metas) noexcept
      : num_rows_(num_rows),
        num_non_null_rows_(num_non_null),
        block_data_(std::move(block_data)),
        metas_(std::move(metas)) {}

  std::uint32_t num_rows_;
  std::uint32_t num_non_null_rows_;
  OwnedBytes block_data_;
  std::shared_ptr<const std::vector<OptionalBlockMeta>> metas_;
};

// Value row (rank) to row over one optional index. Ranks passed to one cursor
// must be non-decreasing and below num_non_null_rows.
class OptionalSelectCursor {
 public:
  explicit OptionalSelectCursor(const OptionalIndex& index) noexcept;
  RowId select(std::uint32_t rank) noexcept;

 private:
  void enter_block(std::uint32_t rank) noexcept;

  const OptionalIndex* index_;
  std::size_t block_ = 0;
  std::uint32_t next_block_rank_ = 0;  // 0 so that the first select finds its block
  std::uint32_t row_base_ = 0;
  std::uint32_t before_ = 0;
  std::uint32_t num_present_ = 0;
  const std::uint8_t* payload_ = nullptr;
  bool dense_ = false;
  std::uint32_t hint_ = 0;
};

inline OptionalSelectCursor OptionalIndex::select_cursor() const noexcept {
  return OptionalSelectCursor(*this);
}

class MultivaluedIndex {
 public:
  // The start offsets must hold at least one entry, the first 0 and the last
  // the largest (what every writer produces); otherwise InvalidData.
  static io::Result<MultivaluedIndex> open(SharedColumnValues<std::uint32_t> start_offsets);

  std::uint32_t num_rows() const noexcept { return num_rows_; }
  // Total number of values (the last start offset).
  std::uint32_t num_values() const noexcept { return num_values_; }
  std::uint32_t start(RowId row) const { return start_index_column_->get_val(row); }
  const SharedColumnValues<std::uint32_t>& start_index_column() const noexcept {
    return start_index_column_;
  }

 private:
  MultivaluedIndex(SharedColumnValues<std::uint32_t> column, std::uint32_t num_rows,
                   std::uint32_t num_values) noexcept
      : start_index_column_(std::move(column)), num_rows_(num_rows), num_values_(num_values) {}

  SharedColumnValues<std::uint32_t> start_index_column_;
  std::uint32_t num_rows_;
  std::uint32_t num_values_;
};

struct ValueRowRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool empty() const noexcept { return end <= start; }
  std::uint32_t size() const noexcept { return end > start ? end - start : 0; }
  friend bool operator==(const ValueRowRange&, const ValueRowRange&) = default;
};

class ColumnIndex {
 public:
  enum class Kind : std::uint8_t { Empty, Full, Optional, Multivalued };

  static ColumnIndex empty(std::uint32_t num_rows) { return ColumnIndex(EmptyIndex{num_rows}); }
  static ColumnIndex full() { return ColumnIndex(FullIndex{}); }
  static ColumnIndex optional(OptionalIndex index) { return ColumnIndex(std::move(index)); }
  static ColumnIndex multivalued(MultivaluedIndex index) { return ColumnIndex(std::move(index)); }

  Kind kind() const noexcept { return static_cast<Kind>(index_.index()); }
  // Full, Optional or Multivalued; an Empty index counts as Optional (its rows
  // have no value).
  Cardinality cardinality() const noexcept;
  const OptionalIndex* as_optional() const noexcept { return std::get_if<OptionalIndex>(&index_); }
  const MultivaluedIndex* as_multivalued() const noexcept {
    return std::get_if<MultivaluedIndex>(&index_);
  }
  // The row count of an Empty index.
  std::uint32_t empty_num_rows() const noexcept;

  // Value rows of one row.
  ValueRowRange value_row_range(RowId row) const;
  // Value rows of the rows [a, b).
  ValueRowRange doc_range_to_value_rows(RowId a, RowId b) const;
  // Rewrites ascending value rows, all owned by rows at or after docid_start,
  // into the rows owning them; the values of one row collapse into one entry.
  void select_batch_in_place(RowId docid_start, std::vector<std::uint32_t>& rows) const;
  bool has_value(RowId row) const;

 private:
  struct EmptyIndex {
    std::uint32_t num_rows;
  };
  struct FullIndex {};
  using Variant = std::variant<EmptyIndex, FullIndex, OptionalIndex, MultivaluedIndex>;
  template <class V>
  explicit ColumnIndex(V v) : index_(std::move(v)) {}

  Variant index_;
};

// What the column writers and the merge hand to the serializer; the
// sequences must outlive the call.
struct ColumnIndexSource {
  struct Full {};
  struct Optional {
    std::uint32_t num_rows;
    const Iterable<RowId>* non_null_row_ids;  // ascending, each below num_rows
  };
  struct Multivalued {
    const Iterable<std::uint32_t>* start_offsets;  // num_rows + 1, non-decreasing, from 0
  };
  std::variant<Full, Optional, Multivalued> source;

  static ColumnIndexSource full() { return {Full{}}; }
  static ColumnIndexSource optional(std::uint32_t num_rows, const Iterable<RowId>& rows) {
    return {Optional{num_rows, &rows}};
  }
  static ColumnIndexSource multivalued(const Iterable<std::uint32_t>& start_offsets) {
    return {Multivalued{&start_offsets}};
  }
};

// Writes the cardinality byte and the body; returns the bytes written.
io::Result<std::uint32_t> serialize_column_index(const ColumnIndexSource& source, io::Write& out);
// The optional body: VInt num_rows, block payloads, u32 metas, u16 count.
io::Status serialize_optional_index(const Iterable<RowId>& rows, std::uint32_t num_rows,
                                    io::Write& out);
// The 10,240-byte payload of a dense block from its ascending in-block
// offsets.
void serialize_dense_block(std::span<const std::uint16_t> offsets, std::vector<std::uint8_t>& out);

// Opens exactly a column index's bytes. Empty bytes are UnexpectedEof
// "Failed to deserialize column index. Empty buffer."; a cardinality byte of 3
// or more InvalidData "Invalid data"; body errors pass through.
io::Result<ColumnIndex> open_column_index(OwnedBytes bytes);

}  // namespace sorbix::columnar
