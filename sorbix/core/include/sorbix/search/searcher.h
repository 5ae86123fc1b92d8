#pragma once
// Searcher: an immutable snapshot of an index for searching and for reading
// stored documents: the segments meta.json listed when it was taken, each
// opened once as a segment reader and a document-store reader. Copies share
// one SearcherInner; a searcher stays valid, reading its own segments, for
// as long as someone holds it, whatever commits follow.
//
// The searcher binds a query as a weight, maps the collection over its
// segments in ordinal order with an executor, merges the fruits, and is the
// BM25 statistics provider of its queries (sums over its segments, deleted
// documents included).

#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "sorbix/collector/top_docs.h"
#include "sorbix/common/error.h"
#include "sorbix/common/try.h"
#include "sorbix/concurrency/executor.h"
#include "sorbix/index/index.h"
#include "sorbix/index/searcher_generation.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/query/bm25.h"
#include "sorbix/query/enable_scoring.h"
#include "sorbix/query/query.h"
#include "sorbix/schema/document.h"
#include "sorbix/schema/schema.h"
#include "sorbix/query/doc_address.h"
#include "sorbix/store/store_reader.h"

namespace sorbix::search {

class SearcherInner {
 public:
  // Opens one store reader per segment reader, each caching
  // `doc_store_cache_num_blocks` blocks; the first failure is returned. The
  // store of a segment `previous` holds too is not opened again: its reader
  // is shared with a cache of its own (segment files never change). The
  // generation must describe the same segments (a broken invariant of the
  // index reader stops the program).
  static Result<std::shared_ptr<const SearcherInner>> create(
      schema::Schema schema, index::Index index, std::vector<index::SegmentReader> segment_readers,
      std::shared_ptr<const index::SearcherGeneration> generation, std::size_t doc_store_cache_num_blocks,
      const SearcherInner* previous = nullptr);

  const schema::Schema& schema() const noexcept { return schema_; }
  const index::Index& index() const noexcept { return index_; }
  const std::vector<index::SegmentReader>& segment_readers() const noexcept { return segment_readers_; }
  const std::vector<store::StoreReader>& store_readers() const noexcept { return store_readers_; }
  const index::SearcherGeneration& generation() const noexcept { return *generation_; }

 private:
  SearcherInner(schema::Schema schema, index::Index index, std::vector<index::SegmentReader> segment_readers,
                std::vector<store::StoreReader> store_readers,
                std::shared_ptr<const index::SearcherGeneration> generation)
      : schema_(std::move(schema)),
        index_(std::move(index)),
        segment_readers_(std::move(segment_readers)),
        store_readers_(std::move(store_readers)),
        generation_(std::move(generation)) {}

  schema::Schema schema_;
  index::Index index_;
  std::vector<index::SegmentReader> segment_readers_;
  std::vector<store::StoreReader> store_readers_;
  std::shared_ptr<const index::SearcherGeneration> generation_;
};

class Searcher final : public query::Bm25StatisticsProvider {
 public:
  explicit Searcher(std::shared_ptr<const SearcherInner> inner) noexcept : inner_(std::move(inner)) {}

  const schema::Schema& schema() const noexcept { return inner_->schema(); }
  const index::Index& index() const noexcept { return inner_->index(); }
  const std::vector<index::SegmentReader>& segment_readers() const noexcept { return inner_->segment_readers(); }
  const index::SearcherGeneration& generation() const noexcept { return inner_->generation(); }
  const std::shared_ptr<const SearcherInner>& inner() const noexcept { return inner_; }
  // Null for an ordinal at or past the number of segments.
  const index::SegmentReader* segment_reader(std::uint32_t segment_ord) const noexcept {
    const auto& readers = segment_readers();
    return segment_ord < readers.size() ? &readers[segment_ord] : nullptr;
  }

  // The stored document at the address. InvalidArgument for an ordinal that
  // is not one of this searcher's segments; the store's errors as they come.
  Result<schema::Document> doc(DocAddress address) const;

  // Binds the query with `scoring`, collects every segment in ordinal order
  // through the executor and merges the fruits; the first error ends it.
  template <class Collector>
  Result<typename Collector::Output> search_with_executor(const query::Query& query, const Collector& collector,
                                                         const concurrency::Executor& executor,
                                                         const query::EnableScoring& scoring) const {
    SORBIX_ASSIGN_OR_RETURN(auto&& weight, query.weight(scoring));
    const auto& readers = segment_readers();
    std::vector<std::uint32_t> ordinals(readers.size());
    std::iota(ordinals.begin(), ordinals.end(), 0u);
    const query::Weight& bound = *weight;
    SORBIX_ASSIGN_OR_RETURN(auto&& fruits, executor.map(
                                 [&](std::uint32_t& ord) { return collector.collect_segment(bound, ord, readers[ord]); }, std::move(ordinals)));
    return collector.merge_fruits(std::move(fruits));
  }

  // With the index's executor, scoring as the collector requires.
  template <class Collector>
  Result<typename Collector::Output> search(const query::Query& query, const Collector& collector) const {
    const auto scoring = collector.requires_scoring() ? query::EnableScoring::enabled_from_searcher(*this)
                                                      : query::EnableScoring::disabled_from_searcher(*this);
    return search_with_executor(query, collector, index().executor(), scoring);
  }

  // The best hits by score, best first; equal scores by address.
  Result<collector::ScoredHits> search_with_executor_by_score(const query::Query& query,
                                                              const collector::TopDocs& top_docs) const {
    return search(query, top_docs);
  }

  // The best hits by the field's first value, in the field's order; equal
  // values by address. Scoring is off.
  Result<collector::FieldHits> search_with_executor_by_field(const query::Query& query,
                                                             const collector::TopDocsByField& top_docs) const {
    return search(query, top_docs);
  }

  Result<std::uint64_t> total_num_tokens(schema::Field field) const override;
  Result<std::uint64_t> total_num_docs() const override;
  Result<std::uint64_t> doc_freq(const schema::Term& term) const override;

 private:
  std::shared_ptr<const SearcherInner> inner_;
};

// InvalidArgument "Segment ordinal {} is out of range: the searcher has {}
// segments".
SorbixError segment_ordinal_out_of_range(std::uint32_t segment_ord, std::size_t num_segments);

}  // namespace sorbix::search

namespace sorbix {
using search::Searcher;
}  // namespace sorbix
