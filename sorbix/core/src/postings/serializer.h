#pragma once

// Writes the terms, postings and positions of a segment's fields: one part
// per field in each of the three composite files, terms in strictly
// increasing byte order, documents of a term in increasing order.

#include <cstdint>
#include <optional>
#include <span>

#include "postings/postings_serializer.h"
#include "sorbix/common/io_error.h"
#include "sorbix/directory/composite_file.h"
#include "sorbix/postings/postings.h"
#include "sorbix/schema/schema.h"
#include "sorbix/termdict/term_dictionary.h"

namespace sorbix::postings {

class FieldSerializer {
 public:
  FieldSerializer(FieldSerializer&&) noexcept = default;
  FieldSerializer& operator=(FieldSerializer&&) noexcept = default;

  // Opens a term; a second call while a term is open is a caller error.
  io::Status new_term(std::span<const std::uint8_t> term, std::uint32_t term_doc_freq,
                      bool record_term_freq);
  // With positions, position_deltas holds one delta per occurrence (first
  // position, then differences) and their number is the frequency.
  void write_doc(DocId doc, std::uint32_t term_freq, std::span<const std::uint32_t> position_deltas);
  // write_doc in two parts, for a caller that has a run of documents'
  // position deltas as one stream: the documents with their frequencies
  // here, and all their deltas, in the same document order, through
  // append_position_deltas (a term's positions are one stream that document
  // boundaries do not cut, so the bytes are those of write_doc).
  void write_doc_postings(DocId doc, std::uint32_t term_freq);
  void append_position_deltas(std::span<const std::uint32_t> position_deltas);
  io::Status close_term();
  // A whole term at once from the bytes of a segment written with the same
  // record option: its postings (doc_freq documents) and positions, as they
  // come out of new_term, write_doc and close_term for the same documents.
  // The merge copies terms this way where decoding and encoding again would
  // give the same bytes.
  io::Status copy_term(std::span<const std::uint8_t> term, std::uint32_t doc_freq,
                       std::span<const std::uint8_t> postings, std::span<const std::uint8_t> positions);
  // Closes a pending term and finishes the field's dictionary.
  io::Status close();

 private:
  friend class InvertedIndexSerializer;
  FieldSerializer(termdict::TermDictionaryBuilder term_dictionary, PostingsSerializer postings,
                  std::optional<PositionSerializer> positions)
      : term_dictionary_(std::move(term_dictionary)),
        postings_(std::move(postings)),
        positions_(std::move(positions)) {}

  termdict::TermDictionaryBuilder term_dictionary_;
  PostingsSerializer postings_;
  std::optional<PositionSerializer> positions_;
  TermInfo current_;
  bool term_open_ = false;
};

class InvertedIndexSerializer {
 public:
  InvertedIndexSerializer(directory::CompositeWrite terms, directory::CompositeWrite postings,
                          directory::CompositeWrite positions)
      : terms_(std::move(terms)), postings_(std::move(postings)), positions_(std::move(positions)) {}
  // With the segment's schema, fields are opened by id alone and take their
  // record option from their entry.
  InvertedIndexSerializer(directory::CompositeWrite terms, directory::CompositeWrite postings,
                          directory::CompositeWrite positions, schema::Schema schema)
      : terms_(std::move(terms)),
        postings_(std::move(postings)),
        positions_(std::move(positions)),
        schema_(std::move(schema)) {}

  // Opens the parts (field, 0) of the three files and writes the postings
  // header. The field serializer writes into this serializer's files: close
  // it before opening the next field. The fieldnorm reader, when given, must
  // outlive it.
  io::Result<FieldSerializer> new_field(std::uint32_t field, IndexRecordOption record_option,
                                        std::uint64_t total_num_tokens,
                                        const FieldNormReader* fieldnorm_reader);
  // The same with the field's record option from the schema ("basic" for a
  // field without indexing options). Requires the schema constructor.
  io::Result<FieldSerializer> new_field(std::uint32_t field, std::uint64_t total_num_tokens,
                                        const FieldNormReader* fieldnorm_reader);

  // Writes the composite files' tables and footers.
  io::Status close() &&;

 private:
  directory::CompositeWrite terms_;
  directory::CompositeWrite postings_;
  directory::CompositeWrite positions_;
  std::optional<schema::Schema> schema_;
};

}  // namespace sorbix::postings
