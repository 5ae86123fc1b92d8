#pragma once
// The set of segments a searcher was built over, each with the delete opstamp
// it was read at. A searcher and its generation must describe the same
// segments; warmers key what they keep by the generation id.

#include <cstdint>
#include <map>
#include <optional>

#include "sorbix/index/index_meta.h"
#include "sorbix/index/segment_id.h"

namespace sorbix::index {

struct SearcherGeneration {
  // Ordered by the 16 bytes of the id compared as unsigned bytes.
  std::map<SegmentId, std::optional<Opstamp>> segments;
  std::uint64_t generation_id = 0;

  // The map from each reader's segment id to its delete opstamp (absent
  // without deletes). Of two readers with one id, the later one wins.
  template <class SegmentReaders>
  static std::map<SegmentId, std::optional<Opstamp>> segments_of(const SegmentReaders& readers) {
    std::map<SegmentId, std::optional<Opstamp>> out;
    for (const auto& reader : readers) out.insert_or_assign(reader.segment_id(), reader.delete_opstamp());
    return out;
  }

  template <class SegmentReaders>
  static SearcherGeneration from_segment_readers(const SegmentReaders& readers, std::uint64_t generation_id) {
    return SearcherGeneration{segments_of(readers), generation_id};
  }
};

}  // namespace sorbix::index
