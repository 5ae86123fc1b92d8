#pragma once
// Value kinds of a table. Each kind has a writer that gathers the values of
// the block being written and serializes them ahead of its keys, and a reader
// that decodes that section when a block is loaded.
//
//   void:  no value, an empty section.
//   range: contiguous byte ranges [o(i), o(i+1)); the section is the offset
//          count n + 1, o(0), then the n differences o(i) - o(i-1).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sorbix/common/assert.h"
#include "sorbix/common/io_error.h"

namespace sorbix::sstable {

struct VoidValue {
  friend bool operator==(VoidValue, VoidValue) noexcept { return true; }
};

// A half-open byte range [start, end).
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t len() const noexcept { return end - start; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The invalid-data text of every damaged table.
inline constexpr std::string_view kCorruptionText = "SSTable corruption";
inline std::unexpected<io::IoError> corruption() { return io::invalid_data(std::string(kCorruptionText)); }

template <class W, class V>
concept ValueWriterFor = requires(W w, const V& v, std::vector<std::uint8_t>& out) {
  w.write(v);
  w.serialize_block(out);
  w.clear();
};

// load() decodes the value section at the start of a block payload and
// returns the number of bytes it used; num_values() bounds value().
template <class R, class V>
concept ValueReaderFor = requires(R r, const R& cr, std::span<const std::uint8_t> bytes, std::size_t i) {
  { r.load(bytes) } -> std::same_as<io::Result<std::size_t>>;
  { cr.value(i) } -> std::convertible_to<V>;
  { cr.num_values() } -> std::convertible_to<std::size_t>;
};

class VoidValueWriter {
 public:
  void write(VoidValue) noexcept {}
  void serialize_block(std::vector<std::uint8_t>&) noexcept {}
  void clear() noexcept {}
};

class VoidValueReader {
 public:
  io::Result<std::size_t> load(std::span<const std::uint8_t>) noexcept { return std::size_t{0}; }
  VoidValue value(std::size_t) const noexcept { return {}; }
  std::size_t num_values() const noexcept { return SIZE_MAX; }
};

class RangeValueWriter {
 public:
  // Ranges follow each other: each one starts where the previous one ended.
  void write(const ByteRange& range) {
    if (offsets_.empty()) {
      offsets_.push_back(range.start);
    } else {
      SORBIX_ASSERT(offsets_.back() == range.start,
                    "assertion failed: range.start == last offset (ranges must be contiguous)");
    }
    offsets_.push_back(range.end);
  }
  void serialize_block(std::vector<std::uint8_t>& out) const;
  void clear() noexcept { offsets_.clear(); }

 private:
  std::vector<std::uint64_t> offsets_;
};

class RangeValueReader {
 public:
  io::Result<std::size_t> load(std::span<const std::uint8_t> bytes);
  ByteRange value(std::size_t i) const noexcept { return {offsets_[i], offsets_[i + 1]}; }
  std::size_t num_values() const noexcept { return offsets_.empty() ? 0 : offsets_.size() - 1; }

 private:
  std::vector<std::uint64_t> offsets_;
};

// A table's value kind: the value type with its writer and reader.
struct VoidSSTable {
  using Value = VoidValue;
  using ValueWriter = VoidValueWriter;
  using ValueReader = VoidValueReader;
};

struct RangeSSTable {
  using Value = ByteRange;
  using ValueWriter = RangeValueWriter;
  using ValueReader = RangeValueReader;
};

template <class K>
concept SSTableKind = ValueWriterFor<typename K::ValueWriter, typename K::Value> &&
                      ValueReaderFor<typename K::ValueReader, typename K::Value>;

static_assert(SSTableKind<VoidSSTable>);
static_assert(SSTableKind<RangeSSTable>);

}  // namespace sorbix::sstable
