/*
 * Writes an inverted index as three per-field outputs: term dictionary, postings and positions.
 * new_field opens a field over all three; each term then goes through new_term, document writes
 * and close_term, or through copy_term in one call. The dictionary receives a key first and its
 * TermInfo once the term's byte ranges are known. Fields are closed before the whole serializer
 * is.
 */
#include "postings/serializer.h"

#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"

namespace sorbix::postings {

io::Result<FieldSerializer> InvertedIndexSerializer::new_field(
    std::uint32_t field, IndexRecordOption record_option, std::uint64_t total_num_tokens,
    const FieldNormReader* fieldnorm_reader) {
  io::CountingWriter& terms = terms_.for_field(field);
  io::CountingWriter& postings = postings_.for_field(field);
  io::CountingWriter& positions = positions_.for_field(field);
  // The token count goes in ahead of the field's postings, so it must be written before any term
  // is.
  SORBIX_TRY(write_u64_le(total_num_tokens, postings));
  SORBIX_ASSIGN_OR_RETURN(auto&& term_dictionary, termdict::TermDictionaryBuilder::create(terms));
  std::optional<PositionSerializer> position_serializer;
  // Without positions the optional stays empty, and later calls test it to skip position output.
  if (has_positions(record_option)) position_serializer.emplace(positions);
  return FieldSerializer(std::move(term_dictionary),
                         PostingsSerializer(postings, record_option, fieldnorm_reader),
                         std::move(position_serializer));
}

io::Result<FieldSerializer> InvertedIndexSerializer::new_field(std::uint32_t field,
                                                               std::uint64_t total_num_tokens,
                                                               const FieldNormReader* fieldnorm_reader) {
  SORBIX_ASSERT(schema_.has_value(), "a field opened by id on a serializer without a schema");
  const auto option = schema_->get_field_entry(schema::Field(field)).field_type().index_record_option();
  // A field type with no record option is written as Basic.
  return new_field(field, option.value_or(IndexRecordOption::Basic), total_num_tokens, fieldnorm_reader);
}

// Consumes the serializer; the first failure returns at once, leaving the remaining outputs
// unclosed by this call.
io::Status InvertedIndexSerializer::close() && {
  if (auto s = std::move(terms_).close(); !s) return s;
  if (auto s = std::move(postings_).close(); !s) return s;
  return std::move(positions_).close();
}

io::Status FieldSerializer::new_term(std::span<const std::uint8_t> term,
                                     std::uint32_t term_doc_freq, bool record_term_freq) {
  SORBIX_ASSERT(!term_open_, "Called new_term, while the previous term was not closed.");
  term_open_ = true;
  postings_.new_term(term_doc_freq, record_term_freq);
  const std::uint64_t postings_at = postings_.written_bytes();
  const std::uint64_t positions_at = positions_ ? positions_->written_bytes() : 0;
  // doc_freq starts at 0 and is counted by the document writes, not taken from term_doc_freq. Both
  // ranges start empty and get their ends in close_term.
  current_ = TermInfo{0, {postings_at, postings_at}, {positions_at, positions_at}};
  return term_dictionary_.insert_key(term);
}

void FieldSerializer::write_doc(DocId doc, std::uint32_t term_freq,
                                std::span<const std::uint32_t> position_deltas) {
  ++current_.doc_freq;
  postings_.write_doc(doc, term_freq);
  if (positions_) {
    // One delta is expected per occurrence, except for terms recorded without frequencies, where
    // the two numbers may differ.
    SORBIX_ASSERT(term_freq == position_deltas.size() || !postings_.term_has_freq(),
                  "assertion failed: term_freq == position_deltas.len()");
    positions_->write_positions_delta(position_deltas);
  }
}

// Together with append_position_deltas this splits write_doc, so a document's deltas can arrive in
// several pieces, such as 2 and then 1 for a frequency of 3. Nothing here checks their sum against
// term_freq.
void FieldSerializer::write_doc_postings(DocId doc, std::uint32_t term_freq) {
  ++current_.doc_freq;
  postings_.write_doc(doc, term_freq);
}

void FieldSerializer::append_position_deltas(std::span<const std::uint32_t> position_deltas) {
  if (positions_) positions_->write_positions_delta(position_deltas);
}

io::Status FieldSerializer::close_term() {
  // With no term open this does nothing, which lets close call it unconditionally.
  if (!term_open_) return {};
  term_open_ = false;
  if (auto s = postings_.close_term(current_.doc_freq); !s) return s;
  // Read after postings_.close_term so that bytes written by that call belong to the term: a start
  // of 100 and 140 bytes written by now give the range 100 to 140.
  current_.postings_range.end = postings_.written_bytes();
  if (positions_) {
    if (auto s = positions_->close_term(); !s) return s;
    current_.positions_range.end = positions_->written_bytes();
  }
  return term_dictionary_.insert_value(current_);
}

// Appends a term whose postings and positions are already encoded. doc_freq is stored as passed,
// without being checked against the bytes, and positions are ignored when the field has none.
// term_open_ stays false, so no close_term is needed.
io::Status FieldSerializer::copy_term(std::span<const std::uint8_t> term, std::uint32_t doc_freq,
                                      std::span<const std::uint8_t> postings,
                                      std::span<const std::uint8_t> positions) {
  SORBIX_ASSERT(!term_open_, "Called copy_term, while the previous term was not closed.");
  const std::uint64_t postings_at = postings_.written_bytes();
  const std::uint64_t positions_at = positions_ ? positions_->written_bytes() : 0;
  SORBIX_TRY(term_dictionary_.insert_key(term));
  SORBIX_TRY(postings_.copy_term_bytes(postings));
  if (positions_) SORBIX_TRY(positions_->copy_term_bytes(positions));
  const TermInfo info{doc_freq, {postings_at, postings_.written_bytes()},
                      {positions_at, positions_ ? positions_->written_bytes() : 0}};
  return term_dictionary_.insert_value(info);
}

io::Status FieldSerializer::close() {
  // The last term must be closed first, since its TermInfo has to reach the dictionary before
  // finish.
  if (auto s = close_term(); !s) return s;
  if (positions_) {
    if (auto s = positions_->close(); !s) return s;
  }
  return term_dictionary_.finish();
}

}  // namespace sorbix::postings
