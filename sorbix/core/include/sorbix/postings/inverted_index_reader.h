#pragma once

// The read side of one field's postings and positions: turns a term's
// TermInfo into a cursor over its documents.

#include <cstdint>

#include "sorbix/common/file_slice.h"
#include "sorbix/common/io_error.h"
#include "sorbix/postings/block_segment_postings.h"
#include "sorbix/postings/postings.h"
#include "sorbix/postings/segment_postings.h"

namespace sorbix::postings {

class InvertedIndexReader {
 public:
  // `postings_part` starts with the u64 total number of tokens; a part
  // shorter than that is refused.
  static io::Result<InvertedIndexReader> open(FileSlice postings_part, FileSlice positions_part,
                                              IndexRecordOption record_option);

  // A reader with no terms (a field without postings).
  static InvertedIndexReader empty(IndexRecordOption record_option);

  io::Result<BlockSegmentPostings> read_block_postings_from_terminfo(
      const TermInfo& term_info, IndexRecordOption requested) const;
  io::Result<SegmentPostings> read_postings_from_terminfo(const TermInfo& term_info,
                                                          IndexRecordOption requested) const;

  std::uint64_t total_num_tokens() const noexcept { return total_num_tokens_; }
  IndexRecordOption record_option() const noexcept { return record_option_; }

 private:
  InvertedIndexReader(FileSlice postings, FileSlice positions, IndexRecordOption option,
                      std::uint64_t total_num_tokens)
      : postings_(std::move(postings)),
        positions_(std::move(positions)),
        record_option_(option),
        total_num_tokens_(total_num_tokens) {}

  FileSlice postings_;   // after the header
  FileSlice positions_;
  IndexRecordOption record_option_;
  std::uint64_t total_num_tokens_;
};

}  // namespace sorbix::postings
