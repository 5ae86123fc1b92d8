#pragma once

// Builds one new segment in memory and writes its files. One indexing worker
// owns a segment writer: for_segment with its memory budget and a fresh
// segment, add_document for each operation, mem_usage after each batch, and
// finalize once, which writes every file and returns the documents' opstamps
// in their final order.
//
// While documents arrive the writer keeps: the postings of every indexed
// field in one arena hash table, one fieldnorm byte per document and field,
// the fast-field columns, and the stored documents, written to the store
// block by block. A document is checked whole (the checks of
// DocumentValidator) before anything of it is recorded, so a refused
// document leaves the writer exactly as it was and it stays usable.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fastfield/writer.h"
#include "fieldnorm/fieldnorm_writer.h"
#include "postings/doc_id_mapping.h"
#include "indexer/segment_serializer.h"
#include "postings/indexing_context.h"
#include "postings/postings_writer.h"
#include "schema/json_path.h"
#include "sorbix/common/error.h"
#include "sorbix/index/index.h"
#include "sorbix/indexer/operation.h"
#include "sorbix/schema/document.h"
#include "sorbix/schema/schema.h"
#include "sorbix/schema/term.h"
#include "sorbix/tokenizer/token_stream.h"

namespace sorbix::indexer {

using DocId = std::uint32_t;

// Containers (objects and arrays) a JSON field value may nest below its
// top-level object; deeper documents are refused, so indexing never recurses
// without bound.
inline constexpr std::size_t kMaxJsonNesting = 64;

// The smallest budget a segment writer accepts.
inline constexpr std::uint64_t kMinMemoryBudget = 24'579;

// log2 of the term table's bucket count for a budget: the largest k in
// 10..=19 with 2^k * 8 < budget / 3. InvalidArgument below kMinMemoryBudget.
Result<std::size_t> compute_initial_table_size(std::uint64_t memory_budget_in_bytes);

// The same, no larger than a segment of `expected_docs` documents needs at
// first: kTableBucketsPerDocument buckets a document, at least 2^10. The
// table grows as it fills, so a small run (a log that grew by a line) does
// not clear a table sized for the whole budget.
inline constexpr std::size_t kTableBucketsPerDocument = 32;
Result<std::size_t> compute_initial_table_size(std::uint64_t memory_budget_in_bytes,
                                               std::optional<std::size_t> expected_docs);

// The checks of the indexing side: each field is in the schema; values of
// indexed numeric, bool, date, bytes, address and facet fields are of
// exactly the field's kind; values of indexed JSON fields are objects whose
// leaves are null, text, numbers, bool or dates, nested at most
// kMaxJsonNesting containers deep.
Status validate_document(const schema::Schema& schema, const schema::Document& document);

// Every check add_document makes before it records anything: the indexing
// side above and the fast-field side (value kinds of fast fields, JSON keys
// and column names a columnar file can hold). The index writer runs it
// before it stamps a document, so a bad document is refused alone and no
// worker's segment is lost to it. Safe to share between threads.
class DocumentValidator {
 public:
  // The fast-field writer's errors for the schema (an unknown fast-field
  // tokenizer).
  static Result<DocumentValidator> for_index(const Index& index);

  Status check(const schema::Document& document) const;

 private:
  DocumentValidator(schema::Schema schema, fastfield::FastFieldsWriter fast_fields)
      : schema_(std::move(schema)), fast_fields_(std::move(fast_fields)) {}
  schema::Schema schema_;
  fastfield::FastFieldsWriter fast_fields_;
};

class SegmentWriter {
 public:
  // Sizes the term table from the budget (failing before any file exists),
  // opens the segment's files and picks each field's analyzer: SchemaError
  // "Error getting tokenizer for field: {}" for an unknown tokenizer; the
  // fast-field writer's error for an unknown fast-field tokenizer.
  // `expected_docs`, when known (a run that fills the segment alone), bounds
  // the term table's first size.
  static Result<SegmentWriter> for_segment(std::uint64_t memory_budget_in_bytes, index::Segment segment,
                                           std::optional<std::size_t> expected_docs = std::nullopt);

  SegmentWriter(SegmentWriter&&) noexcept;
  SegmentWriter& operator=(SegmentWriter&&) noexcept;
  ~SegmentWriter();

  // Gives back the arena and term table this thread kept from its last
  // segment for its next one (a worker with nothing left to index).
  static void release_kept_memory() noexcept;
  // Whether this thread keeps them.
  static bool keeps_memory() noexcept;

  // Indexes the document as doc id max_doc(). A document validate_document
  // refuses is returned with that error and nothing of it is recorded;
  // IoError when the store cannot take it, after which the writer refuses
  // every call (its segment is abandoned).
  Status add_document(AddOperation operation);

  // Bytes held: term table, arenas, fieldnorms, fast-field columns, the
  // store's open block.
  std::uint64_t mem_usage() const noexcept;
  std::uint32_t max_doc() const noexcept { return max_doc_; }
  const index::Segment& segment() const noexcept { return serializer_.segment(); }

  // Writes and closes every file of the segment; the opstamps of its
  // documents in their final doc id order. With a sort field in the index
  // settings the documents are written in the order of its fast-field
  // values: InvalidArgument "field to sort index by not found: {}" when the
  // schema lacks it, InvalidArgument when the segment has no numerical or
  // date column of that name (no order to sort by).
  Result<std::vector<Opstamp>> finalize() &&;

 private:
  struct Analyzers;
  SegmentWriter(SegmentSerializer serializer, fastfield::FastFieldsWriter fast_fields);
  void index_document(const schema::Document& document);
  void index_json_value(const schema::OwnedValue& value, std::uint32_t field,
                        std::vector<std::pair<std::uint32_t, postings::IndexingPosition>>& positions);
  Result<std::optional<postings::DocIdMapping>> doc_id_mapping() const;
  Status resort_store(const postings::DocIdMapping& mapping);

  std::uint32_t max_doc_ = 0;
  schema::Schema schema_;
  std::unique_ptr<postings::IndexingContext> ctx_;
  postings::PerFieldPostingsWriter postings_writers_;
  fieldnorm::FieldNormsWriter fieldnorms_writer_;
  schema::JsonPathWriter json_path_writer_;
  SegmentSerializer serializer_;
  fastfield::FastFieldsWriter fast_fields_;
  std::vector<Opstamp> doc_opstamps_;
  std::unique_ptr<Analyzers> analyzers_;
  schema::Term term_buffer_;
  DocId current_doc_ = 0;
  bool broken_ = false;
};

}  // namespace sorbix::indexer
