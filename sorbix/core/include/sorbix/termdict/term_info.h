#pragma once
// What the dictionary knows about one term: how many documents hold it and
// where its postings and positions lie in the field's postings and positions
// data. The postings serializer produces one per term; the term info store
// packs them and hands them back by term ordinal.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sorbix::termdict {

// A half-open byte range [start, end).
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  constexpr std::uint64_t len() const noexcept { return end > start ? end - start : 0; }
  constexpr bool empty() const noexcept { return end <= start; }
  friend constexpr bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct TermInfo {
  // Size of the fixed serialized form: doc_freq u32, postings start u64,
  // postings length u32, positions start u64, positions length u32.
  static constexpr std::size_t kSerializedSize = 28;

  std::uint32_t doc_freq = 0;
  ByteRange postings_range;
  // Empty (start == end) when the field records no positions.
  ByteRange positions_range;

  friend constexpr bool operator==(const TermInfo&, const TermInfo&) = default;

  // The serialized form keeps each length in 32 bits; a term whose postings or
  // positions span 4 GiB or more cannot be stored.
  constexpr bool serializable() const noexcept {
    return postings_range.len() <= UINT32_MAX && positions_range.len() <= UINT32_MAX;
  }

  // Writes the 28 little-endian bytes at `out`. Lengths are truncated to 32
  // bits, so callers check serializable() first.
  void serialize_to(std::uint8_t* out) const noexcept {
    put_le(out, doc_freq, 4);
    put_le(out + 4, postings_range.start, 8);
    put_le(out + 12, postings_range.len(), 4);
    put_le(out + 16, positions_range.start, 8);
    put_le(out + 24, positions_range.len(), 4);
  }

  void serialize(std::vector<std::uint8_t>& out) const {
    const std::size_t at = out.size();
    out.resize(at + kSerializedSize);
    serialize_to(out.data() + at);
  }

  // Reads the 28 bytes at `in`; the caller guarantees they are there.
  static TermInfo deserialize(const std::uint8_t* in) noexcept {
    TermInfo info;
    info.doc_freq = static_cast<std::uint32_t>(get_le(in, 4));
    info.postings_range.start = get_le(in + 4, 8);
    info.postings_range.end = info.postings_range.start + get_le(in + 12, 4);
    info.positions_range.start = get_le(in + 16, 8);
    info.positions_range.end = info.positions_range.start + get_le(in + 24, 4);
    return info;
  }

 private:
  static void put_le(std::uint8_t* out, std::uint64_t value, std::size_t width) noexcept {
    for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  static std::uint64_t get_le(const std::uint8_t* in, std::size_t width) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
  }
};

}  // namespace sorbix::termdict
