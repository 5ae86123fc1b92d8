#pragma once

// The read side of one field's postings and positions: turns a term's
// TermInfo into a cursor over its documents.

#include <cstdint>

#include "sorbix/common/file_slice.h"
#include "sorbix/common/io_error.h"
#include "sorbix/postings/block_segment_postings.h"
#include "sorbix/postings/postings.h"
#include "sorbix/postings/segment_postings.h"
#include "sorbix/schema/term.h"
#include "sorbix/termdict/term_dictionary.h"

namespace sorbix::postings {

class InvertedIndexReader {
 public:
  // `postings_part` starts with the u64 total number of tokens; a part
  // shorter than that is refused.
  static io::Result<InvertedIndexReader> open(termdict::TermDictionary terms,
                                              FileSlice postings_part, FileSlice positions_part,
                                              IndexRecordOption record_option);

  // A reader with no terms (a field without postings).
  static InvertedIndexReader empty(IndexRecordOption record_option);

  io::Result<BlockSegmentPostings> read_block_postings_from_terminfo(
      const TermInfo& term_info, IndexRecordOption requested) const;
  io::Result<SegmentPostings> read_postings_from_terminfo(const TermInfo& term_info,
                                                          IndexRecordOption requested) const;
  // The same into an existing cursor, reusing its buffers. On error the
  // cursor holds no documents.
  io::Status reset_postings_from_terminfo(const TermInfo& term_info, IndexRecordOption requested,
                                          SegmentPostings& postings) const;

  // The postings of a term's value bytes, or none when the field lacks it.
  io::Result<std::optional<SegmentPostings>> read_postings(std::span<const std::uint8_t> term,
                                                           IndexRecordOption requested) const;

  // Documents holding the term, deleted ones included; 0 when the field
  // lacks it. Only the term's value bytes are looked up (the field is this
  // reader's). Fails only on damaged dictionary bytes.
  io::Result<std::uint32_t> doc_freq(const schema::Term& term) const;

  // A term's postings and positions bytes as stored (InvalidData when its
  // range lies outside the field's data).
  io::Result<OwnedBytes> read_raw_postings(const TermInfo& term_info) const;
  io::Result<OwnedBytes> read_raw_positions(const TermInfo& term_info) const;

  const termdict::TermDictionary& terms() const noexcept { return terms_; }
  std::uint64_t total_num_tokens() const noexcept { return total_num_tokens_; }
  IndexRecordOption record_option() const noexcept { return record_option_; }

 private:
  InvertedIndexReader(termdict::TermDictionary terms, FileSlice postings, FileSlice positions,
                      IndexRecordOption option, std::uint64_t total_num_tokens)
      : terms_(std::move(terms)),
        postings_(std::move(postings)),
        positions_(std::move(positions)),
        record_option_(option),
        total_num_tokens_(total_num_tokens) {}

  termdict::TermDictionary terms_;
  FileSlice postings_;   // after the header
  FileSlice positions_;
  IndexRecordOption record_option_;
  std::uint64_t total_num_tokens_;
};

}  // namespace sorbix::postings
