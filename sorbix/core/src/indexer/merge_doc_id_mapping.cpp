// Merge doc-id mapping: stacked order, and the k-way merge of the readers'
// live documents by sort value.

#include "indexer/merge_doc_id_mapping.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "sorbix/columnar/column.h"
#include "sorbix/common/try.h"

namespace sorbix::indexer {
namespace {

using index::AliveDocIds;
using index::DocId;
using SortColumn = columnar::FirstValueOrDefaultColumn<std::uint64_t>;

// The lookup in the schema is made for its error alone: an unknown field fails there, before the
// column is asked for. The 0 is the value a document without one sorts by.
Result<std::unique_ptr<const SortColumn>> sort_column(const SegmentReader& reader, const IndexSortByField& sort_by) {
  SORBIX_TRY_DISCARD(reader.schema().get_field(sort_by.field));
  SORBIX_ASSIGN_OR_RETURN(auto&& column, reader.fast_fields().column_opt(sort_by.field));
  if (!column) return std::unexpected(SorbixError::schema_error("Fast field not available: '" + sort_by.field + "'"));
  return std::make_unique<const SortColumn>(std::move((column)->first), 0);
}

// Entry i belongs to reader i, so a reader without deletes still takes a slot; skipping it would
// shift the sets of the readers after it.
std::vector<std::optional<ReadOnlyBitSet>> alive_sets(std::span<const std::shared_ptr<const SegmentReader>> readers) {
  std::vector<std::optional<ReadOnlyBitSet>> sets;
  for (const auto& r : readers) {
    if (r->alive_bitset() && r->has_deletes()) {
      sets.emplace_back(r->alive_bitset()->bitset());
    } else {
      sets.emplace_back();
    }
  }
  return sets;
}

// Two readers with live documents 0, 1, 2 and 0, 2 (its document 1 deleted) give (0,0) (0,1) (0,2)
// (1,0) (1,2), so new document 4 is old document 2 of reader 1.
SegmentDocIdMapping stacked_mapping(std::span<const std::shared_ptr<const SegmentReader>> readers) {
  std::uint64_t total = 0;
  bool deletes = false;
  for (const auto& r : readers) {
    total += r->num_docs();
    deletes = deletes || r->has_deletes();
  }
  std::vector<DocAddress> addrs;
  addrs.reserve(total);
  for (std::uint32_t ord = 0; ord < readers.size(); ++ord) {
    for (const DocId doc : readers[ord]->doc_ids_alive()) addrs.push_back({ord, doc});
  }
  // One reader with deletes changes the type of the whole mapping, because row_mapping can use
  // plain running offsets only when no reader has gaps.
  return SegmentDocIdMapping(std::move(addrs), deletes ? MappingType::StackedWithDeletes : MappingType::Stacked,
                             alive_sets(readers));
}

// value() reads through the iterator, so a cursor must stand on a live document; sorted_mapping
// drops a cursor as soon as it reaches the end.
struct Cursor {
  std::uint32_t segment_ord;
  AliveDocIds::Iterator it;
  const SortColumn* column;
  std::uint64_t value() const { return column->get_val(*it); }
};

// Merges with a binary heap holding one cursor per reader, the next document at the root. Only the
// heads are compared, so the result is sorted only if each reader already is. Ascending values 1,
// 5 and 2, 3 give (0,0) (1,0) (1,1) (0,1). Equal values of different readers come out as the heap
// happens to stand, not by ordinal.
SegmentDocIdMapping sorted_mapping(std::span<const std::shared_ptr<const SegmentReader>> readers,
                                   const std::vector<std::unique_ptr<const SortColumn>>& columns, Order order) {
  std::vector<Cursor> heap;
  std::uint64_t total = 0;
  for (std::uint32_t ord = 0; ord < readers.size(); ++ord) {
    total += readers[ord]->num_docs();
    Cursor c{ord, readers[ord]->doc_ids_alive().begin(), columns[ord].get()};
    if (!(c.it == std::default_sentinel)) heap.push_back(std::move(c));
  }
  auto before = [&](const Cursor& a, const Cursor& b) {
    return order == Order::Asc ? a.value() < b.value() : a.value() > b.value();
  };
  auto sift_down = [&](std::size_t i) {
    while (true) {
      const std::size_t left = 2 * i + 1;
      if (left >= heap.size()) return;
      std::size_t child = left;
      if (left + 1 < heap.size() && before(heap[left + 1], heap[left])) child = left + 1;
      if (!before(heap[child], heap[i])) return;
      std::swap(heap[i], heap[child]);
      i = child;
    }
  };
  // Builds the heap from the last parent up to the root: five cursors sift 1, then 0. With fewer
  // than two there is nothing to sift.
  for (std::size_t i = heap.size() / 2; i-- > 0;) sift_down(i);
  std::vector<DocAddress> addrs;
  addrs.reserve(total);
  while (!heap.empty()) {
    Cursor& root = heap.front();
    addrs.push_back({root.segment_ord, *root.it});
    // Moving the root on in place and sifting it down once replaces a pop and a push. A finished
    // cursor gives its place to the last one, which then sinks in the same way.
    ++root.it;
    if (root.it == std::default_sentinel) {
      heap.front() = std::move(heap.back());
      heap.pop_back();
    }
    if (!heap.empty()) sift_down(0);
  }
  return SegmentDocIdMapping(std::move(addrs), MappingType::Shuffled, alive_sets(readers));
}

}  // namespace

// max_docs is read only for a Stacked mapping. With row 1 of a three-row reader deleted, the next
// reader starts at new row 2, not 3, so the addresses must be listed.
columnar::MergeRowMapping SegmentDocIdMapping::row_mapping(std::span<const std::uint32_t> max_docs) const {
  if (type_ == MappingType::Stacked) return columnar::MergeRowMapping::stacked(max_docs);
  std::vector<columnar::RowAddress> addrs;
  addrs.reserve(new_doc_id_to_old_doc_addr_.size());
  for (const DocAddress& a : new_doc_id_to_old_doc_addr_) addrs.push_back({a.segment_ord, a.doc_id});
  return columnar::MergeRowMapping::shuffled(std::move(addrs), alive_bitsets_);
}

// The readers are moved out while their keys are read, so after an error the list holds null
// pointers in place of those already keyed and must not be used.
Status presort_readers(std::vector<std::shared_ptr<const SegmentReader>>& readers, const IndexSortByField& sort_by) {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const SegmentReader>>> keyed;
  for (auto& r : readers) {
    SORBIX_ASSIGN_OR_RETURN(auto&& column, sort_column(*r, sort_by));
    keyed.emplace_back((column)->min_value(), std::move(r));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    return sort_by.order == Order::Asc ? a.first < b.first : a.first > b.first;
  });
  for (std::size_t i = 0; i < readers.size(); ++i) readers[i] = std::move(keyed[i].second);
  return {};
}

Result<SegmentDocIdMapping> merge_doc_id_mapping(std::span<const std::shared_ptr<const SegmentReader>> readers,
                                                 const std::optional<IndexSortByField>& sort_by) {
  if (!sort_by) return stacked_mapping(readers);
  std::vector<std::unique_ptr<const SortColumn>> columns;
  for (const auto& r : readers) {
    SORBIX_ASSIGN_OR_RETURN(auto&& column, sort_column(*r, *sort_by));
    columns.push_back(std::move(column));
  }
  bool disjoint = true;
  // Comparing neighbours is enough, as each range's end bounds the next one's start. Ascending
  // ranges 1..5, 5..9, 12..20 are stacked, since a shared end value is still in order; 1..5 and
  // 4..9 overlap and go through the heap. A single reader is stacked too.
  for (std::size_t i = 1; i < columns.size(); ++i) {
    const SortColumn& a = *columns[i - 1];
    const SortColumn& b = *columns[i];
    disjoint = disjoint && (sort_by->order == Order::Asc ? a.max_value() <= b.min_value() : a.min_value() >= b.max_value());
  }
  if (disjoint) return stacked_mapping(readers);
  return sorted_mapping(readers, columns, sort_by->order);
}

}  // namespace sorbix::indexer
