// IndexMerger: opening the inputs and the write steps (field norms,
// stored fields, fast fields; the postings are in index_merger_postings.cpp).

#include "indexer/index_merger.h"

#include <algorithm>
#include <optional>
#include <string>

#include "sorbix/columnar/merge/columnar_merge.h"
#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "sorbix/common/work_pool.h"
#include "sorbix/directory/composite_file.h"
#include "sorbix/store/store_reader.h"

namespace sorbix::indexer {
namespace {

constexpr std::string_view kLogTarget = "sorbix::indexer::merger";
// 2^31, or 2147483648: a merge must stay below it, so 2147483647 documents is the most one may
// produce.
constexpr std::uint64_t kMaxDocLimit = std::uint64_t{1} << 31;

// The column type a fast field of this kind must have in the merged file. JSON gives null, and
// write_fast_fields then asks for no column under the field's name.
std::optional<columnar::ColumnType> required_column_type(const schema::FieldType& type) {
  using K = schema::FieldType::Kind;
  using C = columnar::ColumnType;
  switch (type.kind()) {
    case K::Str:
    case K::Facet: return C::Str;
    case K::U64: return C::U64;
    case K::I64: return C::I64;
    case K::F64: return C::F64;
    case K::Bool: return C::Bool;
    case K::Date: return C::DateTime;
    case K::Bytes: return C::Bytes;
    case K::IpAddr: return C::IpAddr;
    case K::JsonObject: return std::nullopt;
  }
  return std::nullopt;
}

std::string doc_address_debug(const DocAddress& a) {
  return "DocAddress { segment_ord: " + std::to_string(a.segment_ord) + ", doc_id: " + std::to_string(a.doc_id) + " }";
}

}  // namespace

// Only live documents are counted, as deleted ones are not carried over: two segments of 100
// documents, one with 10 deleted, give a max_doc_ of 190. The sum is kept in 64 bits so that it
// can't wrap before it is compared with the limit.
Result<IndexMerger> IndexMerger::open(schema::Schema schema, const index::IndexSettings& settings,
                                      std::span<const index::Segment> segments) {
  IndexMerger merger(std::move(schema), settings);
  std::uint64_t total = 0;
  for (const index::Segment& segment : segments) {
    if (segment.meta().num_docs() == 0) continue;  // nothing alive: no reader, no ordinal
    SORBIX_ASSIGN_OR_RETURN(auto&& reader, SegmentReader::open(segment));
    total += reader.num_docs();
    merger.readers_.push_back(std::make_shared<const SegmentReader>(std::move(reader)));
  }
  if (settings.sort_by_field) {
    // A DocAddress names its segment by position in readers_, so any reordering has to happen
    // here, before write builds the mapping.
    SORBIX_TRY(presort_readers(merger.readers_, *settings.sort_by_field));
  }
  if (total >= kMaxDocLimit) {
    return std::unexpected(SorbixError::invalid_argument("The segment resulting from this merge would have " +
                                                         std::to_string(total) + " docs,which exceeds the limit " +
                                                         std::to_string(kMaxDocLimit) + "."));
  }
  merger.max_doc_ = static_cast<std::uint32_t>(total);
  return merger;
}

Result<std::uint32_t> IndexMerger::write(SegmentSerializer serializer) const {
  // One mapping serves all the steps, so a new document id means the same document in each file of
  // the merged segment.
  SORBIX_ASSIGN_OR_RETURN(auto&& mapping, merge_doc_id_mapping(readers_, settings_.sort_by_field));
  LOG_DEBUG(kLogTarget, "write-fieldnorms");
  // The norms go first because write_postings needs them: they are read back below from the file
  // that write_fieldnorms has written and closed.
  if (auto norms = serializer.take_fieldnorms_serializer()) {
    SORBIX_TRY(write_fieldnorms(std::move(*norms), mapping));
  }
  LOG_DEBUG(kLogTarget, "write-postings");
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_read, auto&& norms_file,
      serializer.segment().open_read(index::SegmentComponent::FieldNorms));
  SORBIX_ASSIGN_OR_RETURN(auto&& norms, directory::CompositeFile::open_shared(norms_file));
  if (!parallelism_.side_by_side) {
    SORBIX_TRY(write_postings(serializer.postings_serializer(), *norms, mapping));
    LOG_DEBUG(kLogTarget, "write-storagefields");
    SORBIX_TRY(write_storable_fields(serializer.store_writer(), mapping));
    LOG_DEBUG(kLogTarget, "write-fastfields");
    SORBIX_TRY(write_fast_fields(serializer.fast_field_write(), mapping));
  } else {
    // The three go to files of their own and only read the inputs: the
    // stored documents and the fast fields are written beside the postings.
    // Errors are reported in step order, postings first.
    // A step no worker of the pool was free for is offered again once the
    // postings are written (their helpers have ended by then): with one
    // worker idle the two still run side by side, one of them here.
    LOG_DEBUG(kLogTarget, "write-storagefields");
    Task<Status> store = submit([&] { return write_storable_fields(serializer.store_writer(), mapping); });
    LOG_DEBUG(kLogTarget, "write-fastfields");
    Task<Status> fast = submit([&] { return write_fast_fields(serializer.fast_field_write(), mapping); });
    const Status postings_status = write_postings(serializer.postings_serializer(), *norms, mapping);
    store.offer();
    // Both tasks hold references to the serializer and the mapping, so both must have ended before
    // this function can return. That is why the three statuses are collected first and checked
    // afterwards: a return on a postings error in between would leave a task with dangling
    // references.
    const Status fast_status = fast.get();
    const Status store_status = store.get();
    SORBIX_TRY(postings_status);
    SORBIX_TRY(store_status);
    SORBIX_TRY(fast_status);
  }
  LOG_DEBUG(kLogTarget, "close-serializer");
  SORBIX_TRY(std::move(serializer).close());
  return max_doc_;
}

Status IndexMerger::write_fieldnorms(fieldnorm::FieldNormsSerializer serializer, const SegmentDocIdMapping& mapping) const {
  std::vector<std::uint8_t> ids;
  ids.reserve(max_doc_);
  const auto fields = schema_.fields();
  for (std::uint32_t f = 0; f < fields.size(); ++f) {
    if (!fields[f].is_indexed() || !fields[f].has_fieldnorms()) continue;
    const schema::Field field(f);
    std::vector<fieldnorm::FieldNormReader> readers;
    for (const auto& r : readers_) {
      // The readers are pushed in the order of readers_, so segment_ord can index them below. One
      // input without norms for the field fails the whole merge.
      SORBIX_ASSIGN_OR_RETURN(auto&& norms, r->get_fieldnorms_reader(field));
      readers.push_back(std::move(norms));
    }
    ids.clear();
    // The mapping runs in new id order, so entry i gives the norm of new document i: if entry 2 is
    // segment 1, document 5, then ids[2] is that document's norm id.
    for (const DocAddress& a : mapping.new_doc_id_to_old_doc_addr()) {
      const fieldnorm::FieldNormReader& norms = readers[a.segment_ord];
      // A field-norm file shorter than its segment is damage, not a 0 id.
      if (a.doc_id >= norms.num_docs()) return std::unexpected(SorbixError::data_corruption_comment("field norms shorter than their segment"));
      ids.push_back(norms.fieldnorm_id(a.doc_id));
    }
    SORBIX_TRY_WITH(SorbixError::io, serializer.serialize_field(field, ids));
  }
  SORBIX_TRY_WITH(SorbixError::io, std::move(serializer).close());
  return {};
}

// With a trivial mapping the stores are copied one after another, in the order of readers_.
// Otherwise documents are taken from the segments in turn, as the mapping says.
Status IndexMerger::write_storable_fields(store::StoreWriter& writer, const SegmentDocIdMapping& mapping) const {
  LOG_DEBUG(kLogTarget, "write-storable-field");
  if (mapping.is_trivial()) {
    LOG_DEBUG(kLogTarget, "trivial-doc-id-mapping");
    for (const auto& r : readers_) {
      auto store = store::StoreReader::open(r->store_file(), 1);
      if (!store) return std::unexpected(std::move(store).error());
      // Whole compressed blocks are appended when that saves recompressing
      // a store of some size with the same compressor.
      std::size_t blocks = 0;
      // Counting stops at 7, as the test below only asks for 6 or more; a large store is not
      // walked to its end.
      auto checkpoints = store->block_checkpoints();
      while (blocks < 7 && checkpoints.next()) ++blocks;
      // Stacked blocks are taken as they are, so deleted documents would come along with them, and
      // blocks of another compressor would not fit the writer's. Such stores go document by
      // document, and so does one of 5 blocks.
      if (!r->has_deletes() && blocks >= 6 && store->compressor() == writer.compressor()) {
        SORBIX_TRY_WITH(SorbixError::io, writer.stack_store(*store));
        continue;
      }
      auto docs = store->iter_raw(r->alive_bitset());
      while (auto item = docs.next()) {
        if (!*item) return std::unexpected(std::move(*item).error());
        SORBIX_TRY_WITH(SorbixError::io, writer.store_bytes((*item)->bytes()));
      }
    }
    return {};
  }
  LOG_DEBUG(kLogTarget, "non-trivial-doc-id-mapping");
  std::vector<store::StoreReader> stores;
  for (const auto& r : readers_) {
    auto store = store::StoreReader::open(r->store_file(), 50);
    if (!store) return std::unexpected(std::move(store).error());
    stores.push_back(std::move(*store));
  }
  std::vector<store::RawDocIter> iters;
  // The iterators are made in a loop of their own, once `stores` is complete, because a growing
  // vector may move its elements.
  for (std::size_t i = 0; i < stores.size(); ++i) iters.push_back(stores[i].iter_raw(readers_[i]->alive_bitset()));
  // Each iterator only moves forward and a.doc_id is not used to find the document. This relies on
  // the mapping listing the live documents of each segment in ascending order: if document 1 of
  // segment 0 is deleted, the second entry for that segment must be document 2.
  for (const DocAddress& a : mapping.new_doc_id_to_old_doc_addr()) {
    auto item = iters[a.segment_ord].next();
    // The store ran out before the mapping did, so it holds fewer live documents than the segment
    // claims.
    if (!item) {
      return std::unexpected(SorbixError::data_corruption_comment("unexpected missing document in docstore on merge, doc address " +
                                                                  doc_address_debug(a)));
    }
    if (!*item) return std::unexpected(std::move(*item).error());
    SORBIX_TRY_WITH(SorbixError::io, writer.store_bytes((*item)->bytes()));
  }
  return {};
}

Status IndexMerger::write_fast_fields(directory::WritePtr& out, const SegmentDocIdMapping& mapping) const {
  std::vector<columnar::RequiredColumn> required;
  for (const schema::FieldEntry& entry : schema_.fields()) {
    if (!entry.is_fast()) continue;
    if (auto type = required_column_type(entry.field_type())) required.push_back({entry.name(), *type});
  }
  std::vector<const columnar::ColumnarReader*> inputs;
  std::vector<std::uint32_t> max_docs;
  for (const auto& r : readers_) {
    inputs.push_back(&r->fast_fields().columnar());
    // max_doc counts deleted documents too, unlike the num_docs summed in open, because the row
    // mapping starts from the rows of the old files. Both vectors follow readers_, so position i
    // means the same segment in each.
    max_docs.push_back(r->max_doc());
  }
  SORBIX_TRY_WITH(SorbixError::io, columnar::merge_columnar(inputs, required, mapping.row_mapping(max_docs), out));
  return {};
}

}  // namespace sorbix::indexer
