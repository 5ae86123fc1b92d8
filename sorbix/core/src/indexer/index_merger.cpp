// IndexMerger: opening the inputs and the write steps (field norms,
// postings, stored fields, fast fields).

#include "indexer/index_merger.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "postings/renumbered_docs.h"
#include "sorbix/columnar/merge/columnar_merge.h"
#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "sorbix/directory/composite_file.h"
#include "sorbix/fst/union.h"
#include "sorbix/store/store_reader.h"

namespace sorbix::indexer {
namespace {

constexpr std::string_view kLogTarget = "sorbix::indexer::merger";
constexpr std::uint64_t kMaxDocLimit = std::uint64_t{1} << 31;

// The record option postings are read with: text and JSON fields use their
// indexing option; every other indexed type holds documents only.
schema::IndexRecordOption read_option(const schema::FieldEntry& entry) {
  const auto kind = entry.field_type().kind();
  if (kind == schema::FieldType::Kind::Str || kind == schema::FieldType::Kind::JsonObject) {
    return entry.field_type().index_record_option().value_or(schema::IndexRecordOption::Basic);
  }
  return schema::IndexRecordOption::Basic;
}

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

Result<std::uint64_t> estimate_total_num_tokens(std::span<const std::shared_ptr<const SegmentReader>> readers,
                                                schema::Field field) {
  std::uint64_t total = 0;
  for (const auto& r : readers) {
    SORBIX_ASSIGN_OR_RETURN(auto&& inverted, r->inverted_index(field));
    if (!r->has_deletes()) {
      total += (inverted)->total_num_tokens();
      continue;
    }
    SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& norms, r->fieldnorm_readers().get_field(field));
    if (norms) {
      std::array<std::uint64_t, 256> histogram{};
      for (const index::DocId doc : r->doc_ids_alive()) ++histogram[(norms)->fieldnorm_id(doc)];
      for (std::size_t id = 0; id < histogram.size(); ++id) {
        total += histogram[id] * fieldnorm::FieldNormReader::id_to_fieldnorm(static_cast<std::uint8_t>(id));
      }
      continue;
    }
    if (r->max_doc() == 0) continue;
    const double scaled = static_cast<double>((inverted)->total_num_tokens()) *
                          (static_cast<double>(r->num_docs()) / static_cast<double>(r->max_doc()));
    if (!(scaled > 0)) continue;
    total += scaled >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(scaled);
  }
  return total;
}

std::string doc_address_debug(const DocAddress& a) {
  return "DocAddress { segment_ord: " + std::to_string(a.segment_ord) + ", doc_id: " + std::to_string(a.doc_id) + " }";
}

}  // namespace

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
  SORBIX_ASSIGN_OR_RETURN(auto&& mapping, merge_doc_id_mapping(readers_, settings_.sort_by_field));
  LOG_DEBUG(kLogTarget, "write-fieldnorms");
  if (auto norms = serializer.take_fieldnorms_serializer()) {
    SORBIX_TRY(write_fieldnorms(std::move(*norms), mapping));
  }
  LOG_DEBUG(kLogTarget, "write-postings");
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_read, auto&& norms_file,
      serializer.segment().open_read(index::SegmentComponent::FieldNorms));
  SORBIX_ASSIGN_OR_RETURN(auto&& norms, directory::CompositeFile::open_shared(norms_file));
  SORBIX_TRY(write_postings(serializer.postings_serializer(), *norms, mapping));
  LOG_DEBUG(kLogTarget, "write-storagefields");
  SORBIX_TRY(write_storable_fields(serializer.store_writer(), mapping));
  LOG_DEBUG(kLogTarget, "write-fastfields");
  SORBIX_TRY(write_fast_fields(serializer.fast_field_write(), mapping));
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
      SORBIX_ASSIGN_OR_RETURN(auto&& norms, r->get_fieldnorms_reader(field));
      readers.push_back(std::move(norms));
    }
    ids.clear();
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

Status IndexMerger::write_postings(postings::InvertedIndexSerializer& serializer, const directory::CompositeFile& fieldnorms,
                                   const SegmentDocIdMapping& mapping) const {
  const auto fields = schema_.fields();
  for (std::uint32_t f = 0; f < fields.size(); ++f) {
    std::optional<fieldnorm::FieldNormReader> norms;
    if (auto slice = fieldnorms.open_read_with_idx(f, 0)) {
      SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& bytes, slice->read_bytes());
      norms.emplace(std::move(bytes));
    }
    if (!fields[f].is_indexed()) continue;
    if (auto s = write_postings_for_field(schema::Field(f), serializer, norms ? &*norms : nullptr, mapping); !s) return s;
  }
  return {};
}

Status IndexMerger::write_postings_for_field(schema::Field field, postings::InvertedIndexSerializer& serializer,
                                             const fieldnorm::FieldNormReader* fieldnorm_reader,
                                             const SegmentDocIdMapping& mapping) const {
  std::vector<std::shared_ptr<const postings::InvertedIndexReader>> field_readers;
  for (const auto& r : readers_) {
    SORBIX_ASSIGN_OR_RETURN(auto&& inverted, r->inverted_index(field));
    field_readers.push_back(std::move(inverted));
  }
  std::vector<std::unique_ptr<fst::Streamer>> streams;
  for (const auto& fr : field_readers) {
    streams.push_back(std::make_unique<fst::FstStream<fst::AcceptAll>>(fr->terms().stream().into_fst_stream()));
  }
  fst::FstUnion terms(std::move(streams));

  // Old doc id to new, per reader; deleted documents have none. A stacked
  // mapping numbers the documents of a reader without deletes in one run,
  // new = first + old: those readers skip the table, whose lookups, one per
  // posting all over the segment, would miss the cache.
  constexpr std::uint32_t kDeleted = UINT32_MAX;
  std::vector<std::vector<std::uint32_t>> old_to_new(readers_.size());
  std::vector<std::optional<std::uint32_t>> first_new_doc(readers_.size());
  const auto addrs = mapping.new_doc_id_to_old_doc_addr();
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    if (mapping.is_trivial() && !readers_[i]->has_deletes()) continue;
    old_to_new[i].assign(readers_[i]->max_doc(), kDeleted);
  }
  for (std::uint32_t n = 0; n < addrs.size(); ++n) {
    const DocAddress& a = addrs[n];
    if (!old_to_new[a.segment_ord].empty()) {
      old_to_new[a.segment_ord][a.doc_id] = n;
    } else if (!first_new_doc[a.segment_ord]) {
      first_new_doc[a.segment_ord] = n - a.doc_id;
    }
  }

  SORBIX_ASSIGN_OR_RETURN(auto&& total_tokens, estimate_total_num_tokens(readers_, field));
  const schema::IndexRecordOption option = read_option(schema_.get_field_entry(field));
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& field_serializer,
      serializer.new_field(field.field_id(), total_tokens, fieldnorm_reader));

  // One cursor per reader, reset in place for every term that reader holds:
  // the decode buffers stay allocated for the whole field.
  std::vector<postings::SegmentPostings> cursors;
  cursors.reserve(readers_.size());
  for (std::size_t i = 0; i < readers_.size(); ++i) cursors.push_back(postings::SegmentPostings::empty());
  std::vector<fst::IndexedOutput> pairs;
  std::vector<std::uint32_t> holders;  // readers with live documents of the term
  std::vector<termdict::TermInfo> infos;  // theirs, in the same order
  std::vector<std::uint8_t> renumbered;  // a copied term's postings with its first doc moved
  std::vector<std::uint32_t> gaps;
  postings::RenumberedDocs shuffled;
  std::vector<std::uint8_t> key;
  while (true) {
    auto entry = terms.next();
    if (!entry) return std::unexpected(SorbixError::io(io::IoError(io::ErrorKind::InvalidData, entry.error().message())));
    if (!entry->has_value()) break;
    key.assign((*entry)->key.begin(), (*entry)->key.end());
    pairs.assign((*entry)->outputs.begin(), (*entry)->outputs.end());
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.index < b.index; });

    holders.clear();
    infos.clear();
    std::uint32_t total_doc_freq = 0;
    for (const fst::IndexedOutput& p : pairs) {
      const auto& fr = *field_readers[p.index];
      SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& info, fr.terms().term_info_from_ord(p.output));
      // Without deletes every document counts: the postings are opened
      // only if they are decoded below.
      const AliveBitSet* alive = readers_[p.index]->alive_bitset();
      std::uint32_t live = info.doc_freq;
      if (alive != nullptr) {
        postings::SegmentPostings& postings = cursors[p.index];
        SORBIX_TRY_WITH(SorbixError::io, fr.reset_postings_from_terminfo(info, option, postings));
        live = postings.doc_freq_given_deletes(*alive);
      }
      if (live == 0) continue;
      total_doc_freq += live;
      holders.push_back(static_cast<std::uint32_t>(p.index));
      infos.push_back(info);
    }
    if (total_doc_freq == 0) continue;  // only deleted documents held it

    // A term of one input whose documents keep their order and all stay
    // alive is copied as stored, when its bytes do not depend on where its
    // documents land: always when they keep their ids, and for fewer than
    // 128 documents (no skip entries, no packed blocks) with only the first
    // doc delta renumbered. Positions never depend on doc ids. Decoding and
    // encoding again would give the same bytes.
    if (holders.size() == 1 && first_new_doc[holders[0]] && readers_[holders[0]]->alive_bitset() == nullptr &&
        (*first_new_doc[holders[0]] == 0 || infos[0].doc_freq < postings::COMPRESSION_BLOCK_SIZE)) {
      const std::uint32_t s = holders[0];
      const std::uint32_t first = *first_new_doc[s];
      const auto& fr = *field_readers[s];
      SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& postings_bytes, fr.read_raw_postings(infos[0]));
      std::span<const std::uint8_t> postings_span = postings_bytes.bytes();
      if (first != 0) {
        std::span<const std::uint8_t> cursor = postings_span;
        const auto first_doc = VInt::deserialize_u64(cursor);
        if (!first_doc || *first_doc >= readers_[s]->max_doc()) {
          return std::unexpected(SorbixError::data_corruption_comment("postings name a document past their segment"));
        }
        renumbered.clear();
        VInt::serialize_into_vec(*first_doc + first, renumbered);
        renumbered.insert(renumbered.end(), cursor.begin(), cursor.end());
        postings_span = renumbered;
      }
      OwnedBytes positions_bytes;
      if (option == schema::IndexRecordOption::WithFreqsAndPositions) {
        SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, positions_bytes, fr.read_raw_positions(infos[0]));
      }
      SORBIX_TRY_WITH(SorbixError::io,
          field_serializer.copy_term(key, infos[0].doc_freq, postings_span, positions_bytes.bytes()));
      continue;
    }
    for (std::size_t h = 0; h < holders.size(); ++h) {
      if (readers_[holders[h]]->alive_bitset() != nullptr) continue;  // opened above
      SORBIX_TRY_WITH(SorbixError::io,
          field_readers[holders[h]]->reset_postings_from_terminfo(infos[h], option, cursors[holders[h]]));
    }

    const bool has_term_freq = !cursors[holders.front()].block_cursor().freqs().empty();
    for (const std::uint32_t s : holders) {
      if (cursors[s].block_cursor().freqs().empty() == has_term_freq) {
        return std::unexpected(SorbixError::data_corruption_comment("Term freqs are inconsistent across segments"));
      }
    }
    SORBIX_TRY_WITH(SorbixError::io, field_serializer.new_term(key, total_doc_freq, has_term_freq));
    for (const std::uint32_t s : holders) {
      const std::vector<std::uint32_t>& map = old_to_new[s];
      const std::optional<std::uint32_t> first = first_new_doc[s];
      const std::uint32_t max_doc = readers_[s]->max_doc();
      SORBIX_ASSERT(first || map.size() == max_doc, "a merge reader without its doc-id map");
      // Whole blocks at a time. The positions of all documents follow each
      // other in doc order, so one forward pass reads each document's gaps
      // as stored, deleted documents' skipped, with nothing decoded twice.
      postings::BlockSegmentPostings& block = cursors[s].block_cursor();
      postings::PositionReader* positions = has_term_freq ? cursors[s].position_reader() : nullptr;
      std::uint64_t position_at = 0;
      // Every document of this reader kept, in order: the merged term's
      // position deltas go on with all of this reader's, which are copied
      // as one run after its documents instead of document by document.
      const bool positions_in_one_run =
          positions != nullptr && mapping.is_trivial() && readers_[s]->alive_bitset() == nullptr;
      for (; block.block_len() > 0; block.advance()) {
        const std::span<const index::DocId> docs = block.docs();
        const std::span<const std::uint32_t> freqs = block.freqs();
        if (positions_in_one_run) {
          for (std::size_t i = 0; i < docs.size(); ++i) {
            const index::DocId old_doc = docs[i];
            if (old_doc >= max_doc) return std::unexpected(SorbixError::data_corruption_comment("postings name a document past their segment"));
            position_at += freqs[i];
            field_serializer.write_doc_postings(first ? *first + old_doc : map[old_doc], freqs[i]);
          }
          continue;
        }
        for (std::size_t i = 0; i < docs.size(); ++i) {
          const index::DocId old_doc = docs[i];
          if (old_doc >= max_doc) return std::unexpected(SorbixError::data_corruption_comment("postings name a document past their segment"));
          const std::uint32_t new_doc = first ? *first + old_doc : map[old_doc];
          const std::uint32_t term_freq = has_term_freq ? freqs[i] : 0;
          const std::uint64_t first_position = position_at;
          position_at += term_freq;
          if (new_doc == kDeleted) continue;
          gaps.clear();
          if (positions != nullptr) {
            SORBIX_TRY_WITH(SorbixError::io, positions->read(first_position, term_freq, gaps));
          }
          if (mapping.is_trivial()) {
            field_serializer.write_doc(new_doc, term_freq, gaps);
          } else {
            shuffled.push(new_doc, term_freq, gaps);
          }
        }
      }
      if (positions_in_one_run) {
        constexpr std::uint64_t kRun = 4 * postings::COMPRESSION_BLOCK_SIZE;
        for (std::uint64_t at = 0; at < position_at; at += kRun) {
          const auto n = static_cast<std::uint32_t>(std::min(kRun, position_at - at));
          SORBIX_TRY_WITH(SorbixError::io, positions->read(at, n, gaps));
          field_serializer.append_position_deltas(gaps);
        }
      }
    }
    if (!mapping.is_trivial()) {
      shuffled.write_sorted(field_serializer);
      shuffled.clear();
    }
    SORBIX_TRY_WITH(SorbixError::io, field_serializer.close_term());
  }
  SORBIX_TRY_WITH(SorbixError::io, field_serializer.close());
  return {};
}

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
      auto checkpoints = store->block_checkpoints();
      while (blocks < 7 && checkpoints.next()) ++blocks;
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
  for (std::size_t i = 0; i < stores.size(); ++i) iters.push_back(stores[i].iter_raw(readers_[i]->alive_bitset()));
  for (const DocAddress& a : mapping.new_doc_id_to_old_doc_addr()) {
    auto item = iters[a.segment_ord].next();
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
    max_docs.push_back(r->max_doc());
  }
  SORBIX_TRY_WITH(SorbixError::io, columnar::merge_columnar(inputs, required, mapping.row_mapping(max_docs), out));
  return {};
}

}  // namespace sorbix::indexer
