/*
 * Sets up the per-segment state of a searcher and answers questions that span segments.
 * SearcherInner::create pairs the segment readers with document store readers at the same
 * positions, and the segment_ord of a DocAddress is an index into them. The statistics methods add
 * up figures over the segments, while Query::count and Query::explain first build a weight from
 * the searcher and then apply it to segment readers. An error from a segment ends the call, so no
 * partial total is returned.
 */
#include "sorbix/search/searcher.h"

#include <unordered_map>

#include <fmt/format.h>

#include "sorbix/common/assert.h"
#include "sorbix/common/try.h"

namespace sorbix::search {

// Shared by Searcher::doc and Query::explain. Ordinals start at 0, so with 3 segments the ordinal
// 3 is already out of range.
SorbixError segment_ordinal_out_of_range(std::uint32_t segment_ord, std::size_t num_segments) {
  return SorbixError::invalid_argument(
      fmt::format("Segment ordinal {} is out of range: the searcher has {} segments", segment_ord, num_segments));
}

Result<std::shared_ptr<const SearcherInner>> SearcherInner::create(
    schema::Schema schema, index::Index index, std::vector<index::SegmentReader> segment_readers,
    std::shared_ptr<const index::SearcherGeneration> generation, std::size_t doc_store_cache_num_blocks,
    const SearcherInner* previous) {
  SORBIX_ASSERT(index::SearcherGeneration::segments_of(segment_readers) == generation->segments,
                "Set of segments referenced by this Searcher and its SearcherGeneration must match");
  // Maps segment ids to the store readers of the previous searcher. The pointers lead into
  // previous, which must stay alive during this call; they are not kept afterwards.
  std::unordered_map<index::SegmentId, const store::StoreReader*> open_stores;
  if (previous != nullptr) {
    for (std::size_t i = 0; i < previous->segment_readers_.size(); ++i) {
      // Relies on both vectors of the previous searcher having the same length and order, which
      // the loop below ensures by adding one store per segment reader.
      open_stores.emplace(previous->segment_readers_[i].segment_id(), &previous->store_readers_[i]);
    }
  }
  std::vector<store::StoreReader> store_readers;
  store_readers.reserve(segment_readers.size());
  for (const auto& reader : segment_readers) {
    if (const auto open = open_stores.find(reader.segment_id()); open != open_stores.end()) {
      // A segment that was already open reuses its store reader instead of opening the file again,
      // but gets a cache of the size now asked for.
      store_readers.push_back(open->second->with_new_cache(doc_store_cache_num_blocks));
      continue;
    }
    auto store = store::StoreReader::open(reader.store_file(), doc_store_cache_num_blocks);
    if (!store) return std::unexpected(std::move(store.error()));
    store_readers.push_back(std::move(*store));
  }
  return std::shared_ptr<const SearcherInner>(new SearcherInner(std::move(schema), std::move(index),
                                                                std::move(segment_readers), std::move(store_readers),
                                                                std::move(generation)));
}

// The ordinal is checked before it is used as an index; the doc_id is passed on to the store
// reader.
Result<schema::Document> Searcher::doc(DocAddress address) const {
  const auto& stores = inner_->store_readers();
  if (address.segment_ord >= stores.size()) {
    return std::unexpected(segment_ordinal_out_of_range(address.segment_ord, stores.size()));
  }
  return stores[address.segment_ord].get(address.doc_id);
}

Result<std::uint64_t> Searcher::total_num_tokens(schema::Field field) const {
  std::uint64_t total = 0;
  for (const auto& reader : segment_readers()) {
    SORBIX_ASSIGN_OR_RETURN(auto&& inverted, reader.inverted_index(field));
    total += (inverted)->total_num_tokens();
  }
  return total;
}

// Adds up max_doc of the segment readers. No step here can fail, although the result type is the
// same as that of its neighbours.
Result<std::uint64_t> Searcher::total_num_docs() const {
  std::uint64_t total = 0;
  for (const auto& reader : segment_readers()) total += reader.max_doc();
  return total;
}

// The field comes from the header of the term itself. Segment counts simply add up: 3 in one and 2
// in another give 5. An error from the lookup is wrapped as an I/O error.
Result<std::uint64_t> Searcher::doc_freq(const schema::Term& term) const {
  std::uint64_t total = 0;
  for (const auto& reader : segment_readers()) {
    SORBIX_ASSIGN_OR_RETURN(auto&& inverted, reader.inverted_index(term.field()));
    SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& freq, (inverted)->doc_freq(term));
    total += freq;
  }
  return total;
}

}  // namespace sorbix::search

namespace sorbix::query {

// Stores addresses, so the searcher must outlive the returned object. The disabled form differs in
// its third pointer alone, which is null.
EnableScoring EnableScoring::enabled_from_searcher(const search::Searcher& searcher) {
  return EnableScoring(&searcher.schema(), &searcher, &searcher);
}

EnableScoring EnableScoring::disabled_from_searcher(const search::Searcher& searcher) {
  return EnableScoring(&searcher.schema(), &searcher, nullptr);
}

// A count needs no scores, so the weight is built with scoring disabled. That one weight then
// serves all the segments.
Result<std::uint64_t> Query::count(const search::Searcher& searcher) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& weight, this->weight(EnableScoring::disabled_from_searcher(searcher)));
  std::uint64_t total = 0;
  for (const auto& reader : searcher.segment_readers()) {
    SORBIX_ASSIGN_OR_RETURN(auto&& n, (weight)->count(reader));
    total += n;
  }
  return total;
}

// Explaining a score needs scoring enabled. The weight is built before the ordinal is looked at,
// so if both are bad the caller sees the weight's error.
Result<Explanation> Query::explain(const search::Searcher& searcher, DocAddress address) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& weight, this->weight(EnableScoring::enabled_from_searcher(searcher)));
  const index::SegmentReader* reader = searcher.segment_reader(address.segment_ord);
  if (reader == nullptr) {
    return std::unexpected(search::segment_ordinal_out_of_range(address.segment_ord, searcher.segment_readers().size()));
  }
  return (weight)->explain(*reader, address.doc_id);
}

}  // namespace sorbix::query
