#pragma once

// Per-field postings writers: record term occurrences while a segment is
// built in memory, then feed them, term by term, to the field serializer.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "postings/doc_id_mapping.h"
#include "postings/indexing_context.h"
#include "postings/serializer.h"
#include "sorbix/common/error.h"
#include "sorbix/common/io_error.h"
#include "sorbix/directory/composite_file.h"
#include "sorbix/postings/postings.h"
#include "sorbix/schema/field_entry.h"
#include "sorbix/schema/schema.h"
#include "sorbix/schema/term.h"
#include "sorbix/stacker/memory_arena.h"
#include "sorbix/tokenizer/token_stream.h"

namespace sorbix::postings {

// Tokens longer than this are dropped: with the 5-byte term header they
// would pass the term map's 65,535-byte key limit.
inline constexpr std::size_t MAX_TOKEN_LEN = 65'535 - 5;

// One term of the term map, as serialize_postings sorts it.
struct TermRecord {
  std::span<const std::uint8_t> value;  // key bytes after the header (and JSON path id)
  std::uint32_t field;
  std::uint32_t ordered_path_id;  // 0 outside JSON fields
  stacker::Addr recorder_addr;
  // The first eight value bytes as a big-endian integer (zero padded):
  // settles most comparisons of the sort without touching the key bytes.
  std::uint64_t sort_prefix = 0;
};

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;

  // Records one occurrence of `term` (a full key) in `doc`.
  virtual void subscribe(DocId doc, std::uint32_t position, std::span<const std::uint8_t> term,
                         IndexingContext& ctx) = 0;

  // Writes the field's terms (sorted records). `ordered_paths` is the JSON
  // path text of each ordered path id.
  virtual io::Status serialize(std::span<const TermRecord> records,
                               std::span<const std::string> ordered_paths,
                               const DocIdMapping* mapping, const IndexingContext& ctx,
                               FieldSerializer& serializer) = 0;

  // Records every token of a text value. term_buffer holds the key prefix
  // (header, and for JSON the path id and type code 's') and is left so.
  virtual void index_text(DocId doc, tokenizer::TokenStream& tokens, schema::Term& term_buffer,
                          IndexingContext& ctx, IndexingPosition& position) = 0;

  virtual std::uint64_t total_num_tokens() const = 0;
};

// The writer of a field entry: recorder kind from its type and record option.
std::unique_ptr<PostingsWriter> postings_writer_for_field(const schema::FieldEntry& entry);

class PerFieldPostingsWriter {
 public:
  static PerFieldPostingsWriter for_schema(const schema::Schema& schema);

  PostingsWriter& get_for_field(schema::Field field) { return *writers_.at(field.field_id()); }
  std::size_t num_fields() const noexcept { return writers_.size(); }

 private:
  std::vector<std::unique_ptr<PostingsWriter>> writers_;
};

// Gives back the term-record buffer serialize_postings keeps on this thread
// from one segment to the next (about 9 MiB for a segment of 64 MiB).
void release_kept_term_records() noexcept;

// Writes the postings of every field that has terms, in field order. The
// fieldnorm file, when given, provides each field's fieldnorm reader.
sorbix::Status serialize_postings(const IndexingContext& ctx, const schema::Schema& schema,
                                  PerFieldPostingsWriter& writers,
                                  const directory::CompositeFile* fieldnorms,
                                  const DocIdMapping* mapping,
                                  InvertedIndexSerializer& serializer);

}  // namespace sorbix::postings
