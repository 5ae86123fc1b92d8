#include "sorbix/index/segment_id.h"

#include <cstring>

#include <fmt/core.h>

namespace sorbix::index {

std::string SegmentId::debug() const { return fmt::format("Seg({})", short_uuid_string()); }

}  // namespace sorbix::index

std::size_t std::hash<sorbix::index::SegmentId>::operator()(const sorbix::index::SegmentId& id) const noexcept {
  // The id is random, so folding its two halves spreads as well as any hash.
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::memcpy(&lo, id.bytes().data(), 8);
  std::memcpy(&hi, id.bytes().data() + 8, 8);
  return static_cast<std::size_t>(lo ^ (hi * 0x9E3779B97F4A7C15ULL));
}
