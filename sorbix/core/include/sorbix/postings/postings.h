#pragma once

// Vocabulary shared by the postings writers and readers.

#include <cstddef>
#include <cstdint>

#include "sorbix/schema/index_record_option.h"
#include "sorbix/termdict/term_info.h"

namespace sorbix::postings {

using DocId = std::uint32_t;

// What every postings cursor returns after its last document; it also fills
// the empty slots of document buffers, so in-block searches always stop.
inline constexpr DocId TERMINATED = 0x7FFF'FFFF;

// Documents (and positions) are packed 128 at a time.
inline constexpr std::size_t COMPRESSION_BLOCK_SIZE = 128;

using schema::has_freq;
using schema::has_positions;
using schema::IndexRecordOption;
using TermInfo = termdict::TermInfo;
using ByteRange = termdict::ByteRange;

// What a reader gets when it asks a field for `requested`: never more than
// the field recorded.
constexpr IndexRecordOption effective_option(IndexRecordOption field,
                                             IndexRecordOption requested) noexcept {
  if (field == IndexRecordOption::Basic) return IndexRecordOption::Basic;
  if (field == IndexRecordOption::WithFreqs) {
    return requested == IndexRecordOption::Basic ? IndexRecordOption::Basic
                                                 : IndexRecordOption::WithFreqs;
  }
  return requested;
}

}  // namespace sorbix::postings
