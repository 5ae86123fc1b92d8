#pragma once
// DocAddress: a document of a searcher, as the ordinal of its segment in the
// searcher's list and its id inside that segment. Only meaningful for the
// searcher that produced it. Addresses order by segment, then doc id: the
// tie order of every ranking.

#include <compare>
#include <cstdint>

namespace sorbix::query {

struct DocAddress {
  std::uint32_t segment_ord = 0;
  std::uint32_t doc_id = 0;

  friend constexpr auto operator<=>(const DocAddress&, const DocAddress&) noexcept = default;
};

}  // namespace sorbix::query

namespace sorbix {
using query::DocAddress;
}  // namespace sorbix
