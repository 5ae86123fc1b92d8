/*
 * Turns a term of one field into readers over its stored bytes. The term dictionary gives a
 * TermInfo, and its ranges are checked against the postings and positions parts before they are
 * read. SegmentPostings are filled by reset_postings_from_terminfo, which can reuse one object for
 * term after term; block postings and raw bytes skip that step. The reader's own record option
 * says what the field stores, the requested one what the caller wants.
 */
#include "sorbix/postings/inverted_index_reader.h"

#include "sorbix/common/binary.h"
#include "corruption.h"
#include "sorbix/common/try.h"

namespace sorbix::postings {
namespace {

constexpr std::string_view kRangePastPart = "Corrupted term info: range past the field's data";

// Term infos come from file bytes: a range outside the part is corruption,
// not a reason to stop the program in the slice's own checks.
io::Result<OwnedBytes> read_range(const FileSlice& part, const ByteRange& range) {
  // The end is exclusive, so an end equal to the part's length is valid. A reversed range needs
  // its own test, since its end can lie inside the part.
  if (range.start > range.end || range.end > part.len()) return corrupted(kRangePastPart);
  return part.read_bytes_slice(range.start, range.end);
}

}  // namespace

io::Result<InvertedIndexReader> InvertedIndexReader::open(termdict::TermDictionary terms,
                                                          FileSlice postings_part,
                                                          FileSlice positions_part,
                                                          IndexRecordOption record_option) {
  // The part opens with a little-endian u64 total. It is split off first because the ranges in
  // term infos count from the byte after it.
  if (postings_part.len() < 8) return io::fill_buffer_eof();
  auto [header, postings] = postings_part.split(8);
  SORBIX_ASSIGN_OR_RETURN(auto&& header_bytes, header.read_bytes());
  std::span<const std::uint8_t> cursor = header_bytes.bytes();
  SORBIX_ASSIGN_OR_RETURN(auto&& total, read_u64_le(cursor));
  return InvertedIndexReader(std::move(terms), std::move(postings), std::move(positions_part),
                             record_option, total);
}

InvertedIndexReader InvertedIndexReader::empty(IndexRecordOption record_option) {
  return InvertedIndexReader(termdict::TermDictionary::empty(), FileSlice::empty(),
                             FileSlice::empty(), record_option, 0);
}

io::Result<std::optional<SegmentPostings>> InvertedIndexReader::read_postings(
    std::span<const std::uint8_t> term, IndexRecordOption requested) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& info, terms_.get(term));
  // An unknown term gives an empty optional; errors are left for failed reads and corrupt bytes.
  if (!info) return std::optional<SegmentPostings>();
  SORBIX_ASSIGN_OR_RETURN(auto&& postings, read_postings_from_terminfo(*info, requested));
  return std::optional<SegmentPostings>(std::move(postings));
}

io::Result<std::uint32_t> InvertedIndexReader::doc_freq(const schema::Term& term) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& info, terms_.get(term.value_bytes()));
  return info ? (info)->doc_freq : 0;
}

io::Result<OwnedBytes> InvertedIndexReader::read_raw_postings(const TermInfo& term_info) const {
  return read_range(postings_, term_info.postings_range);
}

io::Result<OwnedBytes> InvertedIndexReader::read_raw_positions(const TermInfo& term_info) const {
  return read_range(positions_, term_info.positions_range);
}

io::Result<BlockSegmentPostings> InvertedIndexReader::read_block_postings_from_terminfo(
    const TermInfo& term_info, IndexRecordOption requested) const {
  // The positions part is not touched here, even when the request includes positions.
  SORBIX_ASSIGN_OR_RETURN(auto&& bytes, read_range(postings_, term_info.postings_range));
  return BlockSegmentPostings::open(term_info.doc_freq, std::move(bytes), record_option_,
                                    requested);
}

io::Result<SegmentPostings> InvertedIndexReader::read_postings_from_terminfo(
    const TermInfo& term_info, IndexRecordOption requested) const {
  SegmentPostings postings = SegmentPostings::empty();
  SORBIX_TRY(reset_postings_from_terminfo(term_info, requested, postings));
  return postings;
}

io::Status InvertedIndexReader::reset_postings_from_terminfo(const TermInfo& term_info,
                                                             IndexRecordOption requested,
                                                             SegmentPostings& postings) const {
  // The object may come from another term, so its cursor goes back to the start before the new
  // blocks are loaded.
  postings.cur_ = 0;
  // After a failure the object is left empty rather than holding one term's blocks beside
  // another's positions, so the error returns below go through here.
  const auto fail = [&postings](io::IoError error) -> io::Status {
    postings.block_ = BlockSegmentPostings::empty();
    postings.positions_.reset();
    return std::unexpected(std::move(error));
  };
  auto bytes = read_range(postings_, term_info.postings_range);
  if (!bytes) return fail(std::move(bytes.error()));
  BlockSegmentPostings& block = postings.block_;
  if (auto s = block.reset(term_info.doc_freq, std::move(*bytes), record_option_, requested); !s) {
    return fail(std::move(s.error()));
  }
  // A term stored without frequencies (a non-text JSON value) has no
  // positions to read, whatever the field records.
  if (!has_positions(effective_option(record_option_, requested)) ||
      block.freq_decode_mode() != FreqDecodeMode::Decode) {
    // Drop a reader left by an earlier term, or its positions would be paired with this term's
    // documents.
    postings.positions_.reset();
    return {};
  }
  auto position_bytes = read_range(positions_, term_info.positions_range);
  if (!position_bytes) return fail(std::move(position_bytes.error()));
  // The first term with positions opens the reader; later ones reset it in place.
  if (!postings.positions_) {
    auto reader = PositionReader::open(std::move(*position_bytes));
    if (!reader) return fail(std::move(reader.error()));
    postings.positions_.emplace(std::move(*reader));
    return {};
  }
  if (auto s = postings.positions_->reset(std::move(*position_bytes)); !s) return fail(std::move(s.error()));
  return {};
}

}  // namespace sorbix::postings
