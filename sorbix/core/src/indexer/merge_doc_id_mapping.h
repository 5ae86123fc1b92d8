#pragma once
// Which old document becomes which new one when segments are merged. The
// readers are the input segments with at least one live document; a
// reader's position in their list is its segment ordinal for the merge.
//
//   Stacked             readers one after the other, none has deletes
//   StackedWithDeletes  the same order, deleted documents left out
//   Shuffled            documents interleaved by the index sort value
//
// In every mapping the documents of one reader keep their ascending doc id
// order: the stored-field merge walks each reader's live documents in order.
// Sort values are a reader's sort column read as its order-preserving u64
// codes, a document's first value or 0 when it has none.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sorbix/columnar/merge/merge_mapping.h"
#include "sorbix/common/bitset.h"
#include "sorbix/common/error.h"
#include "sorbix/index/index_meta.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/query/doc_address.h"

namespace sorbix::indexer {

using index::IndexSortByField;
using index::Order;
using index::SegmentReader;

enum class MappingType : std::uint8_t { Stacked = 0, StackedWithDeletes = 1, Shuffled = 2 };

class SegmentDocIdMapping {
 public:
  SegmentDocIdMapping(std::vector<DocAddress> new_to_old, MappingType type,
                      std::vector<std::optional<ReadOnlyBitSet>> alive_bitsets)
      : new_doc_id_to_old_doc_addr_(std::move(new_to_old)), type_(type), alive_bitsets_(std::move(alive_bitsets)) {}

  std::span<const DocAddress> new_doc_id_to_old_doc_addr() const noexcept { return new_doc_id_to_old_doc_addr_; }
  MappingType mapping_type() const noexcept { return type_; }
  bool is_trivial() const noexcept { return type_ != MappingType::Shuffled; }
  std::size_t num_segments() const noexcept { return alive_bitsets_.size(); }
  // The alive rows of a reader with deletes; nothing without.
  const std::optional<ReadOnlyBitSet>& alive_bitset(std::size_t segment_ord) const { return alive_bitsets_[segment_ord]; }

  // The row mapping of the fast-field merge: stacked for a Stacked mapping
  // (offsets are the running sums up to and including each reader, so
  // reader i starts at the sum of the row counts before it); the listed
  // addresses and alive sets otherwise.
  columnar::MergeRowMapping row_mapping(std::span<const std::uint32_t> max_docs) const;

 private:
  std::vector<DocAddress> new_doc_id_to_old_doc_addr_;
  MappingType type_;
  std::vector<std::optional<ReadOnlyBitSet>> alive_bitsets_;
};

// Reorders the readers by the smallest value of their sort column (stable;
// ascending for Asc, descending for Desc). Errors: the schema's
// FieldNotFound, column open errors, SchemaError "Fast field not available:
// '{}'".
Status presort_readers(std::vector<std::shared_ptr<const SegmentReader>>& readers, const IndexSortByField& sort_by);

// The mapping of a merge of these readers (in this order).
Result<SegmentDocIdMapping> merge_doc_id_mapping(std::span<const std::shared_ptr<const SegmentReader>> readers,
                                                 const std::optional<IndexSortByField>& sort_by);

}  // namespace sorbix::indexer
