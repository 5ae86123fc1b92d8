#pragma once
// What the dictionary knows about one term: how many documents hold it and
// where its postings and positions lie in the field's postings and positions
// data. The postings serializer produces one per term; the term info store
// packs them and hands them back by term ordinal.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sorbix/common/binary.h"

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
    store_u32_le(out, doc_freq);
    store_u64_le(out + 4, postings_range.start);
    store_u32_le(out + 12, static_cast<std::uint32_t>(postings_range.len()));
    store_u64_le(out + 16, positions_range.start);
    store_u32_le(out + 24, static_cast<std::uint32_t>(positions_range.len()));
  }

  void serialize(std::vector<std::uint8_t>& out) const {
    const std::size_t at = out.size();
    out.resize(at + kSerializedSize);
    serialize_to(out.data() + at);
  }

  // Reads the 28 bytes at `in`; the caller guarantees they are there.
  static TermInfo deserialize(const std::uint8_t* in) noexcept {
    TermInfo info;
    info.doc_freq = load_u32_le(in);
    info.postings_range.start = load_u64_le(in + 4);
    info.postings_range.end = info.postings_range.start + load_u32_le(in + 12);
    info.positions_range.start = load_u64_le(in + 16);
    info.positions_range.end = info.positions_range.start + load_u32_le(in + 24);
    return info;
  }
};

}  // namespace sorbix::termdict
