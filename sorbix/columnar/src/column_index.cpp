/*
 * Maps document rows to positions in a column's value list and back, and writes and reads the
 * index that makes this possible. open_column_index takes the leading cardinality byte and passes
 * the rest to OptionalIndex::open or MultivaluedIndex::open, which check the bytes up front
 * because the lookups afterwards don't. An optional index splits rows into blocks by row >> 16,
 * each stored as bitmaps or as a sorted list of u16 offsets; rank goes from row to value row, and
 * OptionalSelectCursor goes back. A multivalued index is a column of start offsets, one per row
 * plus a closing one. ColumnIndex picks between these by kind.
 */
#include "sorbix/columnar/column_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>

#include "sorbix/columnar/u64_codec.h"
#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"

namespace sorbix::columnar {
namespace {

// Covers 64 consecutive rows of a dense block: bit i stands for row 64 * k + i. rank counts the
// present rows in the earlier mini blocks of the same block, so a lookup needs one popcount
// instead of a scan.
struct MiniBlock {
  std::uint64_t bitmap;
  std::uint16_t rank;
};

// k must be below kDenseMiniBlocks; nothing here checks it.
inline MiniBlock load_mini_block(const std::uint8_t* block, std::size_t k) noexcept {
  const std::uint8_t* p = block + k * kDenseMiniBlockBytes;
  return {load_u64_le(p), load_u16_le(p + 8)};
}

// bit must be at most 63, since a shift by 64 is undefined. For bitmap 0b1011 and bit 3 the result
// is 0b0011, whose popcount 2 is the rank of that row inside its mini block.
inline std::uint64_t bits_below(std::uint64_t bitmap, unsigned bit) noexcept {
  return bitmap & ((std::uint64_t{1} << bit) - 1);
}

// First position in [base, base + len) whose offset is >= target, given that
// every offset before base is below it (base + len when none is).
// Branch-free halving: the comparisons of a random lookup are unpredictable.
inline std::uint32_t lower_bound_u16(const std::uint8_t* offsets, std::uint32_t base, std::uint32_t len,
                                     std::uint16_t target) noexcept {
  // The last line loads an entry unconditionally, so an empty range has to leave here.
  if (len == 0) return base;
  // The answer stays within [base, base + len] on each pass. With offsets 2, 5, 9 and target 6,
  // base goes 0, 1, 2 while len goes 3, 2, 1; entry 2 holds 9, which is not below 6, so the result
  // is 2.
  while (len > 1) {
    const std::uint32_t half = len / 2;
    base = load_u16_le(offsets + 2 * (base + half - 1)) < target ? base + half : base;
    len -= half;
  }
  return base + (load_u16_le(offsets + 2 * base) < target ? 1 : 0);
}

// Position of the first offset >= target among n ascending u16 offsets, and
// whether it equals target. Present rows are often spread evenly over a
// block, so the search first tries the window around where the target would
// sit under an even spread (two well-predicted checks), and the whole block
// only when the answer lies outside it.
inline std::pair<std::uint32_t, bool> sparse_search(const std::uint8_t* offsets, std::uint32_t n,
                                                    std::uint16_t target) noexcept {
  constexpr std::uint32_t kWindow = 64;
  std::uint32_t pos;
  // Scales the target to a position under an even spread: target 32768 among 1000 offsets gives
  // 500, and the window is then 436 to 564.
  const auto guess = static_cast<std::uint32_t>((std::uint64_t{target} * n) >> 16);
  const std::uint32_t lo = guess > kWindow ? guess - kWindow : 0;
  const std::uint32_t hi = std::min(n, guess + kWindow);
  // The first test is what lower_bound_u16 demands of its base. The second makes hi itself a
  // correct answer when every entry of the window is below the target.
  if ((lo == 0 || load_u16_le(offsets + 2 * (lo - 1)) < target) &&
      (hi == n || load_u16_le(offsets + 2 * hi) >= target)) {
    pos = lower_bound_u16(offsets, lo, hi - lo, target);
  } else {
    pos = lower_bound_u16(offsets, 0, n, target);
  }
  // pos can equal n when all offsets are below the target, so the bound is tested before the load.
  // This also covers n == 0, an empty block without payload.
  return {pos, pos < n && load_u16_le(offsets + 2 * pos) == target};
}

// kSelectInByte[b][r]: position of the set bit of rank r in byte b.
constexpr auto kSelectInByte = [] {
  // For byte 0b00010010 the row starts 1, 4. Entries for ranks the byte doesn't have stay 0, so
  // callers must ask for existing ranks.
  std::array<std::array<std::uint8_t, 8>, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned r = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if ((b >> i) & 1) table[b][r++] = static_cast<std::uint8_t>(i);
    }
  }
  return table;
}();

// Bit position of the set bit of x with rank r (r below the number of set
// bits; 64 otherwise): per-byte prefix counts find the byte, a table the bit.
inline unsigned select_in_word(std::uint64_t x, unsigned r) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Counts set bits in parallel, first per pair of bits, then per nibble, then per byte.
  std::uint64_t s = x - ((x >> 1) & 0x5555555555555555ULL);
  s = (s & 0x3333333333333333ULL) + ((s >> 2) & 0x3333333333333333ULL);
  s = (s + (s >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  const std::uint64_t prefix = s * kOnes;  // byte i: set bits in bytes 0..i
  // The top byte of prefix is the popcount of the whole word, at most 64, so no byte of the
  // product overflows into the next.
  if (r >= (prefix >> 56)) return 64;
  // Bytes whose prefix is at most r: a run from byte 0, prefixes ascend.
  const std::uint64_t at_most = (((r * kOnes) | kHigh) - prefix) & kHigh;
  // The flagged bytes end before the target bit, so their number is the index of its byte; the
  // multiplication sums the flags into the top byte. For x = 0x0103 and r = 2, byte 0 holds two
  // bits and is flagged, which gives byte 1.
  const auto byte = static_cast<unsigned>(((at_most >> 7) * kOnes) >> 56);
  // Shifting by one byte lines up each byte with the count of bits before it, and byte 0 with
  // zero. In the example above before is 2, so rank 0 of byte 1 is wanted and the result is bit 8.
  const unsigned before = static_cast<unsigned>(((prefix << 8) >> (8 * byte)) & 0xFF);
  return 8 * byte + kSelectInByte[(x >> (8 * byte)) & 0xFF][r - before];
}

// Empties buf even when the write fails, so the caller has to keep the returned status.
io::Status write_vec(std::vector<std::uint8_t>& buf, io::Write& out) {
  io::Status s = out.write_all(buf);
  buf.clear();
  return s;
}

std::unexpected<io::IoError> corrupt() { return io::invalid_data(std::string(kInvalidDataText)); }

// Whether one block's payload says what its metadata announces. Lookups
// trust the payload (a rank read from a mini block, an offset found by a
// search), so a payload that disagrees would hand out value rows past the
// column's values or rows past the index's.
bool block_payload_fits(const std::uint8_t* payload, const OptionalBlockMeta& meta, std::uint64_t block_rows) {
  // Sparse blocks store no bitmaps, so the two layouts need separate checks; both demand exactly
  // meta.num_present distinct rows below block_rows.
  if (meta.dense) {
    std::uint64_t seen = 0;
    for (std::size_t k = 0; k < kDenseMiniBlocks; ++k) {
      const MiniBlock mini = load_mini_block(payload, k);
      // The stored rank must equal the bits counted so far, because lookups add it without
      // recounting.
      if (mini.rank != seen) return false;
      const std::uint64_t first_row = 64 * std::uint64_t{k};
      // The last block may cover fewer rows. With block_rows = 100, mini block 0 covers 64 rows,
      // mini block 1 covers 36, and the later ones cover none and must be zero.
      const std::uint64_t rows_here = first_row >= block_rows ? 0 : std::min<std::uint64_t>(64, block_rows - first_row);
      // A full mini block is handled apart because shifting a u64 by 64 is undefined.
      const std::uint64_t allowed = rows_here == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << rows_here) - 1;
      if ((mini.bitmap & ~allowed) != 0) return false;
      seen += static_cast<std::uint64_t>(std::popcount(mini.bitmap));
    }
    return seen == meta.num_present;
  }
  std::uint32_t previous = 0;
  for (std::uint32_t i = 0; i < meta.num_present; ++i) {
    const std::uint32_t row = load_u16_le(payload + 2 * std::size_t{i});
    // Offsets must strictly ascend for the binary search to work; the i > 0 test lets the first
    // offset be 0.
    if (row >= block_rows || (i > 0 && row <= previous)) return false;
    previous = row;
  }
  return true;
}

}  // namespace

// ---- optional index: reading ----

io::Result<OptionalIndex> OptionalIndex::open(OwnedBytes body) {
  // The body is read from both ends: num_rows as a varint in front, the u16 block count at the
  // very end, and before that one u32 of metadata per stored block. What is left in the middle is
  // the block payloads.
  if (body.size() < 2) return corrupt();
  const std::size_t num_blocks = load_u16_le(body.data() + body.size() - 2);
  ByteCursor cursor = body.bytes().first(body.size() - 2);
  SORBIX_ASSIGN_OR_RETURN(auto&& num_rows_vint, VInt::deserialize_u64(cursor));
  const auto num_rows = static_cast<std::uint32_t>(num_rows_vint);
  // Also keeps the subtraction for data_len from wrapping below zero.
  if (cursor.size() < 4 * num_blocks) return corrupt();
  const std::size_t data_begin = body.size() - 2 - cursor.size();
  const std::size_t data_len = cursor.size() - 4 * num_blocks;
  const std::uint8_t* meta_bytes = cursor.data() + data_len;

  // Rounds up, so 70000 rows need 2 blocks. The widening to size_t comes first so that the
  // addition does not wrap in 32 bits.
  const std::size_t row_blocks = (std::size_t{num_rows} + kOptionalBlockRows - 1) / kOptionalBlockRows;
  auto metas = std::make_shared<std::vector<OptionalBlockMeta>>();
  metas->reserve(row_blocks);
  std::uint64_t present = 0;
  std::uint64_t offset = 0;
  // Blocks without present rows are not stored, but lookups index metas by row >> 16, so the holes
  // are filled. The fillers carry the running totals, which keeps rank correct for rows inside
  // them, and num_present 0 stops a search before it reads payload.
  auto append_empty_until = [&](std::size_t len) {
    while (metas->size() < len) {
      metas->push_back({static_cast<std::uint32_t>(present), static_cast<std::uint32_t>(offset), 0, false});
    }
  };
  for (std::size_t i = 0; i < num_blocks; ++i) {
    // The low half is the block id and the high half the row count minus one, so that a full block
    // of 65536 still fits. For example, 0x00040002 is block 2 with 5 rows.
    const std::uint32_t word = load_u32_le(meta_bytes + 4 * i);
    const std::size_t block_id = word & 0xFFFF;
    const std::uint32_t count = (word >> 16) + 1;
    // Ids must ascend and lie inside num_rows, and a block cannot hold more
    // rows than it covers: anything else would let lookups land on another
    // block's bytes.
    if (block_id < metas->size() || block_id >= row_blocks) return corrupt();
    // With 70000 rows, block 1 covers only the 4464 rows left after block 0.
    const std::uint64_t block_rows =
        std::min<std::uint64_t>(kOptionalBlockRows, std::uint64_t{num_rows} - block_id * kOptionalBlockRows);
    if (count > block_rows) return corrupt();
    append_empty_until(block_id);
    // The layout is not stored but derived from the count, so the writer must use the same
    // threshold.
    const bool dense = count >= kDenseBlockThreshold;
    metas->push_back({static_cast<std::uint32_t>(present), static_cast<std::uint32_t>(offset),
                      count, dense});
    present += count;
    offset += dense ? kDenseBlockBytes : 2 * std::uint64_t{count};
  }
  // The payload sizes must add up to the data exactly. Checking this before the next loop keeps
  // its reads inside the body.
  if (offset != data_len) return corrupt();
  const std::uint8_t* data = body.data() + data_begin;
  for (std::size_t b = 0; b < metas->size(); ++b) {
    const OptionalBlockMeta& meta = (*metas)[b];
    if (meta.num_present == 0) continue;
    const std::uint64_t block_rows =
        std::min<std::uint64_t>(kOptionalBlockRows, std::uint64_t{num_rows} - b * kOptionalBlockRows);
    if (!block_payload_fits(data + meta.start_byte_offset, meta, block_rows)) return corrupt();
  }
  // Fills the blocks after the last stored one, so that metas has an entry for each block of
  // num_rows.
  append_empty_until(row_blocks);
  return OptionalIndex(num_rows, static_cast<std::uint32_t>(present),
                       body.slice(data_begin, data_begin + data_len), std::move(metas));
}

// Returns the value row of a present row, or nothing for an absent one or one past the last block.
// Row 65606 is offset 70 of block 1, so a dense block looks at mini block 1, bit 6.
std::optional<std::uint32_t> OptionalIndex::rank_if_exists(RowId row) const noexcept {
  const std::size_t b = row >> 16;
  if (b >= metas_->size()) return std::nullopt;
  const OptionalBlockMeta& meta = (*metas_)[b];
  const std::uint32_t in_block = row & 0xFFFF;
  const std::uint8_t* payload = block_data_.data() + meta.start_byte_offset;
  if (meta.dense) {
    const MiniBlock mini = load_mini_block(payload, in_block >> 6);
    const unsigned bit = in_block & 63;
    if (((mini.bitmap >> bit) & 1) == 0) return std::nullopt;
    return meta.non_null_rows_before_block + mini.rank +
           static_cast<std::uint32_t>(std::popcount(bits_below(mini.bitmap, bit)));
  }
  const auto [pos, found] =
      sparse_search(payload, meta.num_present, static_cast<std::uint16_t>(in_block));
  if (!found) return std::nullopt;
  return meta.non_null_rows_before_block + pos;
}

// Counts the present rows before row, whether or not row itself is present. Rows at or past the
// end give the total, so a half-open row range maps to value rows by ranking both of its ends.
std::uint32_t OptionalIndex::rank(RowId row) const noexcept {
  if (row >= num_rows_) return num_non_null_rows_;
  const std::size_t b = row >> 16;
  if (b >= metas_->size()) return num_non_null_rows_;
  const OptionalBlockMeta& meta = (*metas_)[b];
  const std::uint32_t in_block = row & 0xFFFF;
  const std::uint8_t* payload = block_data_.data() + meta.start_byte_offset;
  if (meta.dense) {
    const MiniBlock mini = load_mini_block(payload, in_block >> 6);
    return meta.non_null_rows_before_block + mini.rank +
           static_cast<std::uint32_t>(std::popcount(bits_below(mini.bitmap, in_block & 63)));
  }
  return meta.non_null_rows_before_block +
         sparse_search(payload, meta.num_present, static_cast<std::uint16_t>(in_block)).first;
}

// Calls fn in ascending row order, in both layouts.
void OptionalIndex::for_each_row(FunctionRef<void(RowId)> fn) const {
  for (std::size_t b = 0; b < metas_->size(); ++b) {
    const OptionalBlockMeta& meta = (*metas_)[b];
    const std::uint8_t* payload = block_data_.data() + meta.start_byte_offset;
    const auto base = static_cast<RowId>(b << 16);
    if (meta.dense) {
      for (std::size_t k = 0; k < kDenseMiniBlocks; ++k) {
        std::uint64_t bitmap = load_mini_block(payload, k).bitmap;
        while (bitmap != 0) {
          fn(base + static_cast<RowId>(64 * k) + static_cast<RowId>(std::countr_zero(bitmap)));
          // Clears the lowest set bit, which was just reported.
          bitmap &= bitmap - 1;
        }
      }
    } else {
      for (std::uint32_t j = 0; j < meta.num_present; ++j) fn(base + load_u16_le(payload + 2 * j));
    }
  }
}

// ---- select cursor ----

OptionalSelectCursor::OptionalSelectCursor(const OptionalIndex& index) noexcept : index_(&index) {}

// Moves forward only, so one cursor must be given ranks that do not decrease. The <= in the loop
// also steps over empty blocks: with 0, 3, 3 rows before three blocks, rank 3 lands in the third.
void OptionalSelectCursor::enter_block(std::uint32_t rank) noexcept {
  const auto& metas = *index_->metas_;
  std::size_t b = block_;
  while (b + 1 < metas.size() && metas[b + 1].non_null_rows_before_block <= rank) ++b;
  block_ = b;
  // In the last block no further change can follow, hence the largest u32 as the limit.
  next_block_rank_ = b + 1 < metas.size() ? metas[b + 1].non_null_rows_before_block : UINT32_MAX;
  const OptionalBlockMeta& meta = metas[b];
  row_base_ = static_cast<std::uint32_t>(b << 16);
  before_ = meta.non_null_rows_before_block;
  num_present_ = meta.num_present;
  dense_ = meta.dense;
  payload_ = index_->block_data_.data() + meta.start_byte_offset;
  // Mini block positions are relative to a block, so the scan restarts with each new one.
  hint_ = 0;
}

// The inverse of rank: gives the row of the present row numbered rank. Block data is reloaded only
// when rank reaches the next block, which makes ascending batches cheap.
RowId OptionalSelectCursor::select(std::uint32_t rank) noexcept {
  if (rank >= next_block_rank_) {
    if (index_->metas_->empty()) return 0;
    enter_block(rank);
  }
  const std::uint32_t t = rank - before_;
  if (!dense_) {
    // A rank past the block's rows (a broken caller) reads its last entry
    // rather than another block's bytes.
    if (num_present_ == 0) return row_base_;
    return row_base_ + load_u16_le(payload_ + 2 * std::min(t, num_present_ - 1));
  }
  while (hint_ + 1 < kDenseMiniBlocks && load_mini_block(payload_, hint_ + 1).rank <= t) ++hint_;
  // hint_ now is the last mini block whose rank is at most t, which skips empty ones: for ranks 0,
  // 3, 3 and t = 3 it is mini block 2. It is kept between calls, another reason why ranks must not
  // go down.
  const MiniBlock mini = load_mini_block(payload_, hint_);
  const std::uint32_t skip = t - mini.rank;
  const unsigned bit = skip >= 64 ? 64 : select_in_word(mini.bitmap, skip);
  return row_base_ + 64 * hint_ + bit;
}

// ---- optional index: writing ----

void serialize_dense_block(std::span<const std::uint16_t> offsets, std::vector<std::uint8_t>& out) {
  // Appends one block to out. The order of offsets doesn't matter, since ranks are counted from
  // the finished bitmaps.
  const std::size_t begin = out.size();
  out.resize(begin + kDenseBlockBytes);
  std::uint8_t* p = out.data() + begin;
  std::uint64_t bitmaps[kDenseMiniBlocks] = {};
  for (std::uint16_t o : offsets) bitmaps[o >> 6] |= std::uint64_t{1} << (o & 63);
  std::uint32_t rank = 0;
  for (std::size_t k = 0; k < kDenseMiniBlocks; ++k) {
    store_u64_le(p + k * kDenseMiniBlockBytes, bitmaps[k]);
    // Stores the count before this mini block's own bits are added. That is at most 1023 * 64 =
    // 65472, so it fits in 16 bits even for a full block.
    store_u16_le(p + k * kDenseMiniBlockBytes + 8, static_cast<std::uint16_t>(rank));
    rank += static_cast<std::uint32_t>(std::popcount(bitmaps[k]));
  }
}

io::Status serialize_optional_index(const Iterable<RowId>& rows, std::uint32_t num_rows,
                                    io::Write& out) {
  std::vector<std::uint8_t> buf;
  // Layout: num_rows, the block payloads, one u32 per stored block, then the block count. Metadata
  // comes last because it is known only once all rows have been seen.
  VInt::serialize_into_vec(num_rows, buf);
  std::vector<std::uint32_t> metas;
  std::vector<std::uint16_t> offsets;
  std::uint32_t current_block = 0;
  io::Status status;
  auto flush_block = [&] {
    const auto count = static_cast<std::uint32_t>(offsets.size());
    // count - 1 is stored below and would wrap for an empty block.
    SORBIX_ASSERT(count > 0, "assertion failed: self.num_non_null_rows > 0");
    if (count >= kDenseBlockThreshold) {
      serialize_dense_block(offsets, buf);
    } else {
      for (std::uint16_t o : offsets) write_u16_le(o, buf);
    }
    metas.push_back(((count - 1) << 16) | current_block);
    offsets.clear();
    // Hands finished blocks on in pieces of about 64 KiB, so the whole index need not be held in
    // memory. The first error is kept and returned at the end.
    if (status && buf.size() >= (1u << 16)) status = write_vec(buf, out);
  };
  // Rows must arrive strictly ascending: a block is closed as soon as a row of another block
  // comes, and OptionalIndex::open refuses repeated block ids and repeated offsets.
  rows.for_each([&](RowId row) {
    const std::uint32_t block = row >> 16;
    if (!offsets.empty() && block != current_block) flush_block();
    current_block = block;
    offsets.push_back(static_cast<std::uint16_t>(row & 0xFFFF));
  });
  // No later row closes the last block, so it is done here.
  if (!offsets.empty()) flush_block();
  for (std::uint32_t m : metas) write_u32_le(m, buf);
  write_u16_le(static_cast<std::uint16_t>(metas.size()), buf);
  if (status) status = write_vec(buf, out);
  return status;
}

// ---- multivalued index ----

io::Result<MultivaluedIndex> MultivaluedIndex::open(SharedColumnValues<std::uint32_t> start_offsets) {
  // Row r owns the values from start r up to start r + 1. Offsets 0, 2, 2, 5 describe three rows,
  // the second without values. A column with no rows still has one entry, so zero entries is an
  // error.
  const std::uint32_t entries = start_offsets->num_vals();
  if (entries == 0) return corrupt();
  const std::uint32_t last = start_offsets->get_val(entries - 1);
  if (start_offsets->get_val(0) != 0 || last != start_offsets->max_value()) return corrupt();
  // Each row's values end where the next row's begin: starts that went back
  // would give a row a range running past the column's values.
  std::array<std::uint32_t, 512> chunk;
  // Reads in chunks rather than one value at a time. previous carries over from chunk to chunk, so
  // the order is checked across their borders too.
  std::uint32_t previous = 0;
  for (std::uint32_t first = 0; first < entries; first += chunk.size()) {
    const std::span<std::uint32_t> part(chunk.data(), std::min<std::size_t>(chunk.size(), entries - first));
    start_offsets->get_range(first, part);
    for (std::uint32_t v : part) {
      if (v < previous) return corrupt();
      previous = v;
    }
  }
  return MultivaluedIndex(std::move(start_offsets), entries - 1, last);
}

// ---- column index ----

Cardinality ColumnIndex::cardinality() const noexcept {
  // An empty index is reported as Optional, since none of its rows has more than one value.
  switch (kind()) {
    case Kind::Full:
      return Cardinality::Full;
    case Kind::Multivalued:
      return Cardinality::Multivalued;
    case Kind::Empty:
    case Kind::Optional:
      break;
  }
  return Cardinality::Optional;
}

// Gives 0 for the other kinds, which does not mean that they have no rows.
std::uint32_t ColumnIndex::empty_num_rows() const noexcept {
  const EmptyIndex* e = std::get_if<EmptyIndex>(&index_);
  return e ? e->num_rows : 0;
}

// The result is half-open, and empty for a row without values. A full index knows no row count, so
// there the caller must keep row in range.
ValueRowRange ColumnIndex::value_row_range(RowId row) const {
  switch (kind()) {
    case Kind::Empty:
      return {};
    case Kind::Full:
      return {row, row + 1};
    case Kind::Optional: {
      const auto rank = std::get<OptionalIndex>(index_).rank_if_exists(row);
      if (!rank) return {};
      return {*rank, *rank + 1};
    }
    case Kind::Multivalued: {
      const MultivaluedIndex& m = std::get<MultivaluedIndex>(index_);
      if (row >= m.num_rows()) return {};
      const std::uint32_t start = m.start(row);
      return {start, std::max(start, m.start(row + 1))};
    }
  }
  return {};
}

// Takes rows a up to but not including b; a reversed range comes out empty. With present rows 2, 5
// and 9, rows 3 to 9 rank to 1 and 2, so only value row 1 (row 5) is returned.
ValueRowRange ColumnIndex::doc_range_to_value_rows(RowId a, RowId b) const {
  switch (kind()) {
    case Kind::Empty:
      return {};
    case Kind::Full:
      return {a, std::max(a, b)};
    case Kind::Optional: {
      const OptionalIndex& o = std::get<OptionalIndex>(index_);
      const std::uint32_t start = o.rank(a);
      return {start, std::max(start, o.rank(b))};
    }
    case Kind::Multivalued: {
      // Exactly rows a .. b - 1: the window's values and no value of row b.
      const MultivaluedIndex& m = std::get<MultivaluedIndex>(index_);
      // Clamping both ends to num_rows means that at most the closing start offset is read.
      const RowId end = std::min(b, m.num_rows());
      const RowId begin = std::min(a, end);
      const std::uint32_t start = m.start(begin);
      return {start, std::max(start, m.start(end))};
    }
  }
  return {};
}

// Replaces ascending value rows by the document rows that own them. docid_start matters only for
// multivalued columns, where it is the row to start walking from.
void ColumnIndex::select_batch_in_place(RowId docid_start, std::vector<std::uint32_t>& rows) const {
  switch (kind()) {
    case Kind::Empty:
      rows.clear();
      return;
    case Kind::Full:
      return;
    case Kind::Optional: {
      OptionalSelectCursor cursor = std::get<OptionalIndex>(index_).select_cursor();
      for (std::uint32_t& v : rows) v = cursor.select(v);
      return;
    }
    case Kind::Multivalued: {
      // Must come before the assertion, which reads rows[0].
      if (rows.empty()) return;
      const MultivaluedIndex& m = std::get<MultivaluedIndex>(index_);
      const RowId last_row = m.num_rows() == 0 ? 0 : m.num_rows() - 1;
      RowId row = std::min(docid_start, last_row);
      // The walk only moves forward, so a start row beyond the first value's owner could never be
      // corrected.
      SORBIX_ASSERT(m.start(row) <= rows[0],
                    "assertion failed: self.start_index_column.get_val(docid_start) <= ranks[0]");
      std::uint32_t next_start = m.start(row + 1);
      std::size_t written = 0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint32_t v = rows[i];
        // Steps over rows that end at or before v, including rows without values. With starts 0,
        // 2, 2, 5 and value rows 1, 2, 4, the owners are 0, 2, 2.
        while (row < last_row && next_start <= v) {
          ++row;
          next_start = m.start(row + 1);
        }
        // Values of one row are neighbours, so comparing with the last row written is enough to
        // drop duplicates; the example leaves 0, 2. written never passes i, so unread input is not
        // overwritten.
        if (written == 0 || rows[written - 1] != row) rows[written++] = row;
      }
      rows.resize(written);
      return;
    }
  }
}

bool ColumnIndex::has_value(RowId row) const {
  switch (kind()) {
    case Kind::Empty:
      return false;
    case Kind::Full:
      return true;
    case Kind::Optional:
      return std::get<OptionalIndex>(index_).contains(row);
    case Kind::Multivalued: {
      const MultivaluedIndex& m = std::get<MultivaluedIndex>(index_);
      return row < m.num_rows() && m.start(row) < m.start(row + 1);
    }
  }
  return false;
}

// Writes the cardinality byte that open_column_index switches on, then the body. The returned
// length includes that byte, as everything goes through the counting writer.
io::Result<std::uint32_t> serialize_column_index(const ColumnIndexSource& source, io::Write& out) {
  io::CountingWriter counting(out);
  io::Status status = std::visit(
      [&](const auto& s) -> io::Status {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ColumnIndexSource::Full>) {
          return counting.write_byte(static_cast<std::uint8_t>(Cardinality::Full));
        } else if constexpr (std::is_same_v<S, ColumnIndexSource::Optional>) {
          if (auto w = counting.write_byte(static_cast<std::uint8_t>(Cardinality::Optional)); !w) return w;
          return serialize_optional_index(*s.non_null_row_ids, s.num_rows, counting);
        } else {
          if (auto w = counting.write_byte(static_cast<std::uint8_t>(Cardinality::Multivalued)); !w) {
            return w;
          }
          return serialize_u64_based_column_values(*s.start_offsets, kStartOffsetCodecs, counting);
        }
      },
      source.source);
  if (!status) return std::unexpected(std::move(status).error());
  return static_cast<std::uint32_t>(counting.written_bytes());
}

io::Result<ColumnIndex> open_column_index(OwnedBytes bytes) {
  if (bytes.is_empty()) {
    return io::unexpected_eof("Failed to deserialize column index. Empty buffer.");
  }
  const std::uint8_t code = bytes[0];
  OwnedBytes body = bytes.slice_from(1);
  switch (code) {
    case static_cast<std::uint8_t>(Cardinality::Full):
      // A full index has no body: value row and document row are the same number.
      return ColumnIndex::full();
    case static_cast<std::uint8_t>(Cardinality::Optional): {
      SORBIX_ASSIGN_OR_RETURN(auto&& index, OptionalIndex::open(std::move(body)));
      return ColumnIndex::optional(std::move(index));
    }
    case static_cast<std::uint8_t>(Cardinality::Multivalued): {
      SORBIX_ASSIGN_OR_RETURN(auto&& offsets, load_u64_based_column_values<std::uint32_t>(std::move(body)));
      SORBIX_ASSIGN_OR_RETURN(auto&& index, MultivaluedIndex::open(std::move(offsets)));
      return ColumnIndex::multivalued(std::move(index));
    }
    default:
      return corrupt();
  }
}

}  // namespace sorbix::columnar
