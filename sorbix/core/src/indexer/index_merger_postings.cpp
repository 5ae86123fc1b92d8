// IndexMerger::write_postings: the terms, postings and positions of every
// indexed field of the merged segment.
//
// Each term range of a field is merged by merge_range into a sink: straight
// into the field's serializer, or, for a large merge, into a chunk of bytes
// on a helper thread. Chunks are appended in term order by the calling
// thread, term by term through FieldSerializer::copy_term, which writes what
// new_term, write_doc and close_term would have written: the files do not
// depend on the ranges or the threads.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "indexer/index_merger.h"
#include "postings/postings_serializer.h"
#include "postings/renumbered_docs.h"
#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/processors.h"
#include "sorbix/common/try.h"
#include "sorbix/common/ordered_jobs.h"
#include "sorbix/common/write.h"
#include "sorbix/directory/composite_file.h"
#include "sorbix/fst/union.h"

namespace sorbix::indexer {
namespace {

constexpr std::uint32_t kDeleted = UINT32_MAX;
// What a term costs beside its bytes when a field is cut into ranges: the
// dictionary walk, the lookups and the copy of its key.
constexpr std::uint64_t kTermCost = 24;
constexpr std::size_t kMaxRangesPerField = 256;

// The record option postings are read with: text and JSON fields use their
// indexing option; every other indexed type holds documents only.
schema::IndexRecordOption read_option(const schema::FieldEntry& entry) {
  const auto kind = entry.field_type().kind();
  if (kind == schema::FieldType::Kind::Str || kind == schema::FieldType::Kind::JsonObject) {
    return entry.field_type().index_record_option().value_or(schema::IndexRecordOption::Basic);
  }
  return schema::IndexRecordOption::Basic;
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

// Old doc id to new, per reader; deleted documents have none. A stacked
// mapping numbers the documents of a reader without deletes in one run,
// new = first + old: those readers skip the table, whose lookups, one per
// posting all over the segment, would miss the cache. Shared by all fields.
struct Renumbering {
  std::vector<std::vector<std::uint32_t>> old_to_new;
  std::vector<std::optional<std::uint32_t>> first_new_doc;
};

Renumbering make_renumbering(std::span<const std::shared_ptr<const SegmentReader>> readers,
                             const SegmentDocIdMapping& mapping) {
  Renumbering r;
  r.old_to_new.resize(readers.size());
  r.first_new_doc.resize(readers.size());
  const auto addrs = mapping.new_doc_id_to_old_doc_addr();
  for (std::size_t i = 0; i < readers.size(); ++i) {
    if (mapping.is_trivial() && !readers[i]->has_deletes()) continue;
    r.old_to_new[i].assign(readers[i]->max_doc(), kDeleted);
  }
  for (std::uint32_t n = 0; n < addrs.size(); ++n) {
    const DocAddress& a = addrs[n];
    if (!r.old_to_new[a.segment_ord].empty()) {
      r.old_to_new[a.segment_ord][a.doc_id] = n;
    } else if (!r.first_new_doc[a.segment_ord]) {
      r.first_new_doc[a.segment_ord] = n - a.doc_id;
    }
  }
  return r;
}

// One indexed field, ready to merge. A field whose preparation failed
// carries the error, reported when the fields before it are written.
struct FieldJob {
  schema::Field field{0};
  schema::IndexRecordOption read_option = schema::IndexRecordOption::Basic;
  schema::IndexRecordOption write_option = schema::IndexRecordOption::Basic;
  std::vector<std::shared_ptr<const postings::InvertedIndexReader>> inputs;
  std::uint64_t total_tokens = 0;
  std::optional<fieldnorm::FieldNormReader> norms;  // the new segment's
  std::uint64_t cost = 0;                           // postings and positions bytes, plus kTermCost a term
  std::vector<std::vector<std::uint8_t>> cuts;      // range r is [cuts[r-1], cuts[r])
  std::optional<SorbixError> error;

  std::size_t num_ranges() const noexcept { return cuts.size() + 1; }
  const fieldnorm::FieldNormReader* norms_ptr() const noexcept { return norms ? &*norms : nullptr; }
};

// Where a term's bytes end in a dictionary's postings and positions, plus
// kTermCost for it and each term before it: grows with the term ordinal.
io::Result<std::uint64_t> cost_before(const termdict::TermDictionary& terms, std::uint64_t ord) {
  if (ord == 0) return 0;
  SORBIX_ASSIGN_OR_RETURN(auto&& info, terms.term_info_from_ord(ord - 1));
  return info.postings_range.end + info.positions_range.end + ord * kTermCost;
}

// The key of a term ordinal, walking the FST by its outputs (term ordinals
// grow with the keys, and each transition carries the smallest ordinal
// below it). Only picks where a range is cut: any key is a valid cut, so a
// walk that does not land on a key is no error.
void key_near_ord(const fst::Fst& fst, std::uint64_t ord, std::vector<std::uint8_t>& key) {
  key.clear();
  fst::Node node = fst.root();
  std::uint64_t acc = 0;
  for (std::size_t depth = 0; depth < 1024; ++depth) {
    if (node.is_final() && acc + node.final_output() == ord) return;
    std::uint32_t pick = node.num_trans();
    for (std::uint32_t i = 0; i < node.num_trans(); ++i) {
      if (acc + node.output(i) > ord) break;
      pick = i;
    }
    if (pick == node.num_trans()) return;
    key.push_back(node.input(pick));
    acc += node.output(pick);
    fst::Node next;
    if (!fst.decode(node.target(pick), next)) return;
    node = next;
  }
}

// Cuts the field into ranges of about range_bytes of work, placed by the
// term dictionary of its largest input.
void cut_ranges(FieldJob& job, std::uint64_t range_bytes) {
  const std::uint64_t parts = std::min<std::uint64_t>(kMaxRangesPerField, job.cost / std::max<std::uint64_t>(range_bytes, 1));
  if (parts < 2) return;
  const termdict::TermDictionary* largest = nullptr;
  std::uint64_t largest_cost = 0;
  for (const auto& input : job.inputs) {
    auto cost = cost_before(input->terms(), input->terms().num_terms());
    if (cost && *cost > largest_cost) {
      largest_cost = *cost;
      largest = &input->terms();
    }
  }
  if (largest == nullptr || largest->num_terms() < 2) return;
  std::vector<std::uint8_t> key;
  for (std::uint64_t j = 1; j < parts; ++j) {
    const std::uint64_t target = largest_cost / parts * j;
    // The first ordinal whose work before it reaches the target.
    std::uint64_t lo = 1, hi = largest->num_terms() - 1;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      auto cost = cost_before(*largest, mid);
      if (!cost) return;  // damaged: the walk itself reports it
      if (*cost < target) lo = mid + 1; else hi = mid;
    }
    key_near_ord(largest->fst(), lo, key);
    if (key.empty()) continue;
    if (!job.cuts.empty() && fst::compare_keys(key, job.cuts.back()) <= 0) continue;
    job.cuts.push_back(key);
  }
}

// The merge's inputs, read by every thread.
struct MergeInputs {
  std::span<const std::shared_ptr<const SegmentReader>> readers;
  const SegmentDocIdMapping& mapping;
  const Renumbering& renumbering;
};

// Buffers of one thread, reused across terms, ranges and fields. One cursor
// per reader, reset in place for every term that reader holds: the decode
// buffers stay allocated.
struct Scratch {
  explicit Scratch(std::size_t readers) {
    cursors.reserve(readers);
    for (std::size_t i = 0; i < readers; ++i) cursors.push_back(postings::SegmentPostings::empty());
  }
  std::vector<postings::SegmentPostings> cursors;
  std::vector<fst::IndexedOutput> pairs;
  std::vector<std::uint32_t> holders;    // readers with live documents of the term
  std::vector<termdict::TermInfo> infos; // theirs, in the same order
  std::vector<std::uint8_t> renumbered;  // a copied term's postings with its first doc moved
  std::vector<std::uint32_t> gaps;
  postings::RenumberedDocs shuffled;
  std::vector<std::uint8_t> key;
};

// The terms of one field in [lo, hi) (no bound where null) into `out`: a
// FieldSerializer or a ChunkSink.
template <class Sink>
Status merge_range(const MergeInputs& in, const FieldJob& job, const std::vector<std::uint8_t>* lo,
                   const std::vector<std::uint8_t>* hi, Sink& out, Scratch& s) {
  const auto& readers = in.readers;
  const auto& old_to_new = in.renumbering.old_to_new;
  const auto& first_new_doc = in.renumbering.first_new_doc;
  const SegmentDocIdMapping& mapping = in.mapping;
  const schema::IndexRecordOption option = job.read_option;
  const auto& field_readers = job.inputs;

  std::vector<std::unique_ptr<fst::Streamer>> streams;
  for (const auto& fr : field_readers) {
    if (lo == nullptr && hi == nullptr) {
      streams.push_back(std::make_unique<fst::FstStream<fst::AcceptAll>>(fr->terms().stream().into_fst_stream()));
      continue;
    }
    auto builder = fr->terms().range();
    if (lo != nullptr) builder.ge(*lo);
    if (hi != nullptr) builder.lt(*hi);
    SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& stream, std::move(builder).into_stream());
    streams.push_back(std::make_unique<fst::FstStream<fst::AcceptAll>>(std::move(stream).into_fst_stream()));
  }
  fst::FstUnion terms(std::move(streams));

  while (true) {
    auto entry = terms.next();
    if (!entry) return std::unexpected(SorbixError::io(io::IoError(io::ErrorKind::InvalidData, entry.error().message())));
    if (!entry->has_value()) break;
    s.key.assign((*entry)->key.begin(), (*entry)->key.end());
    s.pairs.assign((*entry)->outputs.begin(), (*entry)->outputs.end());
    std::sort(s.pairs.begin(), s.pairs.end(), [](const auto& a, const auto& b) { return a.index < b.index; });

    s.holders.clear();
    s.infos.clear();
    std::uint32_t total_doc_freq = 0;
    for (const fst::IndexedOutput& p : s.pairs) {
      const auto& fr = *field_readers[p.index];
      SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& info, fr.terms().term_info_from_ord(p.output));
      // Without deletes every document counts: the postings are opened
      // only if they are decoded below.
      const AliveBitSet* alive = readers[p.index]->alive_bitset();
      std::uint32_t live = info.doc_freq;
      if (alive != nullptr) {
        postings::SegmentPostings& postings = s.cursors[p.index];
        SORBIX_TRY_WITH(SorbixError::io, fr.reset_postings_from_terminfo(info, option, postings));
        live = postings.doc_freq_given_deletes(*alive);
      }
      if (live == 0) continue;
      total_doc_freq += live;
      s.holders.push_back(static_cast<std::uint32_t>(p.index));
      s.infos.push_back(info);
    }
    if (total_doc_freq == 0) continue;  // only deleted documents held it

    // A term of one input whose documents keep their order and all stay
    // alive is copied as stored, when its bytes do not depend on where its
    // documents land: always when they keep their ids, and for fewer than
    // 128 documents (no skip entries, no packed blocks) with only the first
    // doc delta renumbered. Positions never depend on doc ids. Decoding and
    // encoding again would give the same bytes.
    if (s.holders.size() == 1 && first_new_doc[s.holders[0]] && readers[s.holders[0]]->alive_bitset() == nullptr &&
        (*first_new_doc[s.holders[0]] == 0 || s.infos[0].doc_freq < postings::COMPRESSION_BLOCK_SIZE)) {
      const std::uint32_t h = s.holders[0];
      const std::uint32_t first = *first_new_doc[h];
      const auto& fr = *field_readers[h];
      SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& postings_bytes, fr.read_raw_postings(s.infos[0]));
      std::span<const std::uint8_t> postings_span = postings_bytes.bytes();
      if (first != 0) {
        std::span<const std::uint8_t> cursor = postings_span;
        const auto first_doc = VInt::deserialize_u64(cursor);
        if (!first_doc || *first_doc >= readers[h]->max_doc()) {
          return std::unexpected(SorbixError::data_corruption_comment("postings name a document past their segment"));
        }
        s.renumbered.clear();
        VInt::serialize_into_vec(*first_doc + first, s.renumbered);
        s.renumbered.insert(s.renumbered.end(), cursor.begin(), cursor.end());
        postings_span = s.renumbered;
      }
      OwnedBytes positions_bytes;
      if (option == schema::IndexRecordOption::WithFreqsAndPositions) {
        SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, positions_bytes, fr.read_raw_positions(s.infos[0]));
      }
      SORBIX_TRY_WITH(SorbixError::io, out.copy_term(s.key, s.infos[0].doc_freq, postings_span, positions_bytes.bytes()));
      continue;
    }
    for (std::size_t h = 0; h < s.holders.size(); ++h) {
      if (readers[s.holders[h]]->alive_bitset() != nullptr) continue;  // opened above
      SORBIX_TRY_WITH(SorbixError::io,
          field_readers[s.holders[h]]->reset_postings_from_terminfo(s.infos[h], option, s.cursors[s.holders[h]]));
    }

    const bool has_term_freq = !s.cursors[s.holders.front()].block_cursor().freqs().empty();
    for (const std::uint32_t h : s.holders) {
      if (s.cursors[h].block_cursor().freqs().empty() == has_term_freq) {
        return std::unexpected(SorbixError::data_corruption_comment("Term freqs are inconsistent across segments"));
      }
    }
    SORBIX_TRY_WITH(SorbixError::io, out.new_term(s.key, total_doc_freq, has_term_freq));
    for (const std::uint32_t h : s.holders) {
      const std::vector<std::uint32_t>& map = old_to_new[h];
      const std::optional<std::uint32_t> first = first_new_doc[h];
      const std::uint32_t max_doc = readers[h]->max_doc();
      SORBIX_ASSERT(first || map.size() == max_doc, "a merge reader without its doc-id map");
      // Whole blocks at a time. The positions of all documents follow each
      // other in doc order, so one forward pass reads each document's gaps
      // as stored, deleted documents' skipped, with nothing decoded twice.
      postings::BlockSegmentPostings& block = s.cursors[h].block_cursor();
      postings::PositionReader* positions = has_term_freq ? s.cursors[h].position_reader() : nullptr;
      std::uint64_t position_at = 0;
      // Every document of this reader kept, in order: the merged term's
      // position deltas go on with all of this reader's, which are copied
      // as one run after its documents instead of document by document.
      const bool positions_in_one_run =
          positions != nullptr && mapping.is_trivial() && readers[h]->alive_bitset() == nullptr;
      for (; block.block_len() > 0; block.advance()) {
        const std::span<const index::DocId> docs = block.docs();
        const std::span<const std::uint32_t> freqs = block.freqs();
        if (positions_in_one_run) {
          for (std::size_t i = 0; i < docs.size(); ++i) {
            const index::DocId old_doc = docs[i];
            if (old_doc >= max_doc) return std::unexpected(SorbixError::data_corruption_comment("postings name a document past their segment"));
            position_at += freqs[i];
            out.write_doc_postings(first ? *first + old_doc : map[old_doc], freqs[i]);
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
          s.gaps.clear();
          if (positions != nullptr) {
            SORBIX_TRY_WITH(SorbixError::io, positions->read(first_position, term_freq, s.gaps));
          }
          if (mapping.is_trivial()) {
            out.write_doc(new_doc, term_freq, s.gaps);
          } else {
            s.shuffled.push(new_doc, term_freq, s.gaps);
          }
        }
      }
      if (positions_in_one_run) {
        constexpr std::uint64_t kRun = 4 * postings::COMPRESSION_BLOCK_SIZE;
        for (std::uint64_t at = 0; at < position_at; at += kRun) {
          const auto n = static_cast<std::uint32_t>(std::min(kRun, position_at - at));
          SORBIX_TRY_WITH(SorbixError::io, positions->read(at, n, s.gaps));
          out.append_position_deltas(s.gaps);
        }
      }
    }
    if (!mapping.is_trivial()) {
      s.shuffled.write_sorted(out);
      s.shuffled.clear();
    }
    SORBIX_TRY_WITH(SorbixError::io, out.close_term());
  }
  return {};
}

// The terms of one range as the field serializer would write them, with
// offsets counted from the range's start.
struct Chunk {
  struct Term {
    std::size_t key_end = 0;
    std::uint32_t doc_freq = 0;
    std::uint64_t postings_end = 0;
    std::uint64_t positions_end = 0;
  };
  std::vector<std::uint8_t> keys;
  std::vector<Term> terms;
  std::vector<std::uint8_t> postings;
  std::vector<std::uint8_t> positions;
};

// The FieldSerializer's term calls, into a Chunk. Its postings and
// positions serializers are those of the field serializer, on the same
// record option and field norms, so the bytes are the same.
class ChunkSink {
 public:
  ChunkSink(schema::IndexRecordOption option, const fieldnorm::FieldNormReader* norms)
      : postings_(postings_out_, option, norms) {
    if (postings::has_positions(option)) positions_.emplace(positions_out_);
  }
  ChunkSink(const ChunkSink&) = delete;
  ChunkSink& operator=(const ChunkSink&) = delete;

  io::Status new_term(std::span<const std::uint8_t> term, std::uint32_t term_doc_freq, bool record_term_freq) {
    chunk_.keys.insert(chunk_.keys.end(), term.begin(), term.end());
    postings_.new_term(term_doc_freq, record_term_freq);
    doc_freq_ = 0;
    return {};
  }
  void write_doc(index::DocId doc, std::uint32_t term_freq, std::span<const std::uint32_t> position_deltas) {
    ++doc_freq_;
    postings_.write_doc(doc, term_freq);
    if (positions_) {
      SORBIX_ASSERT(term_freq == position_deltas.size() || !postings_.term_has_freq(),
                    "assertion failed: term_freq == position_deltas.len()");
      positions_->write_positions_delta(position_deltas);
    }
  }
  void write_doc_postings(index::DocId doc, std::uint32_t term_freq) {
    ++doc_freq_;
    postings_.write_doc(doc, term_freq);
  }
  void append_position_deltas(std::span<const std::uint32_t> position_deltas) {
    if (positions_) positions_->write_positions_delta(position_deltas);
  }
  io::Status close_term() {
    SORBIX_TRY(postings_.close_term(doc_freq_));
    if (positions_) SORBIX_TRY(positions_->close_term());
    push(doc_freq_);
    return {};
  }
  io::Status copy_term(std::span<const std::uint8_t> term, std::uint32_t doc_freq,
                       std::span<const std::uint8_t> postings, std::span<const std::uint8_t> positions) {
    chunk_.keys.insert(chunk_.keys.end(), term.begin(), term.end());
    SORBIX_TRY(postings_.copy_term_bytes(postings));
    if (positions_) SORBIX_TRY(positions_->copy_term_bytes(positions));
    push(doc_freq);
    return {};
  }

  Chunk finish() && {
    chunk_.postings = postings_out_.take();
    chunk_.positions = positions_out_.take();
    return std::move(chunk_);
  }

 private:
  void push(std::uint32_t doc_freq) {
    chunk_.terms.push_back({chunk_.keys.size(), doc_freq, postings_.written_bytes(),
                            positions_ ? positions_->written_bytes() : 0});
  }

  io::VecWriter postings_out_;
  io::VecWriter positions_out_;
  postings::PostingsSerializer postings_;
  std::optional<postings::PositionSerializer> positions_;
  Chunk chunk_;
  std::uint32_t doc_freq_ = 0;
};

Status append_chunk(const Chunk& chunk, postings::FieldSerializer& out) {
  const std::span<const std::uint8_t> keys(chunk.keys);
  const std::span<const std::uint8_t> postings(chunk.postings);
  const std::span<const std::uint8_t> positions(chunk.positions);
  std::size_t key_at = 0;
  std::uint64_t postings_at = 0;
  std::uint64_t positions_at = 0;
  for (const Chunk::Term& t : chunk.terms) {
    SORBIX_TRY_WITH(SorbixError::io,
        out.copy_term(keys.subspan(key_at, t.key_end - key_at), t.doc_freq,
                      postings.subspan(postings_at, t.postings_end - postings_at),
                      positions.subspan(positions_at, t.positions_end - positions_at)));
    key_at = t.key_end;
    postings_at = t.postings_end;
    positions_at = t.positions_end;
  }
  return {};
}

Result<postings::FieldSerializer> open_field(postings::InvertedIndexSerializer& serializer, const FieldJob& job) {
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& field_serializer,
      serializer.new_field(job.field.field_id(), job.write_option, job.total_tokens, job.norms_ptr()));
  return std::move(field_serializer);
}

Status write_sequential(const MergeInputs& in, std::span<const FieldJob> jobs, postings::InvertedIndexSerializer& serializer) {
  Scratch scratch(in.readers.size());
  for (const FieldJob& job : jobs) {
    if (job.error) return std::unexpected(*job.error);
    SORBIX_ASSIGN_OR_RETURN(auto&& out, open_field(serializer, job));
    SORBIX_TRY(merge_range(in, job, nullptr, nullptr, out, scratch));
    SORBIX_TRY_WITH(SorbixError::io, out.close());
  }
  return {};
}

// Helper threads encode the ranges of all fields, in order and at most
// `2 * threads` ahead of the calling thread, which appends them and encodes
// itself the range it needs next when no helper has taken it. Helpers come
// from workers idle at the start or freed while the calling thread waits
// (another merge's helpers end, say), never queued behind other work.
Status write_parallel(const MergeInputs& in, std::span<const FieldJob> jobs, postings::InvertedIndexSerializer& serializer,
                      std::size_t threads, const std::function<void()>& after_own_range) {
  struct Range {
    std::size_t job;
    std::size_t range;
  };
  std::vector<Range> ranges;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const std::size_t count = jobs[j].error ? 1 : jobs[j].num_ranges();
    for (std::size_t r = 0; r < count; ++r) ranges.push_back({j, r});
  }
  const auto merging_thread = std::this_thread::get_id();
  auto encode = [&](const Range& task, Scratch& scratch) -> Result<Chunk> {
    const FieldJob& job = jobs[task.job];
    if (job.error) return std::unexpected(*job.error);
    const std::vector<std::uint8_t>* lo = task.range == 0 ? nullptr : &job.cuts[task.range - 1];
    const std::vector<std::uint8_t>* hi = task.range == job.cuts.size() ? nullptr : &job.cuts[task.range];
    ChunkSink sink(job.write_option, job.norms_ptr());
    SORBIX_TRY(merge_range(in, job, lo, hi, sink, scratch));
    return std::move(sink).finish();
  };
  // Dropped before what its jobs use, however the appending ends.
  OrderedJobs<Result<Chunk>, Scratch> encoded({.workers = threads, .ahead = 2 * threads},
                                              [&] { return Scratch(in.readers.size()); });
  for (const Range& range : ranges) {
    encoded.push([&](Scratch& scratch) {
      Result<Chunk> chunk = encode(range, scratch);
      if (after_own_range && std::this_thread::get_id() == merging_thread) after_own_range();
      return chunk;
    });
  }
  std::optional<postings::FieldSerializer> out;
  for (const Range& range : ranges) {
    Result<Chunk> chunk = encoded.take();
    if (!chunk) return std::unexpected(std::move(chunk).error());
    const FieldJob& job = jobs[range.job];
    if (range.range == 0) {
      SORBIX_ASSIGN_OR_RETURN(auto&& opened, open_field(serializer, job));
      out.emplace(std::move(opened));
    }
    SORBIX_TRY(append_chunk(*chunk, *out));
    if (range.range + 1 == job.num_ranges()) {
      SORBIX_TRY_WITH(SorbixError::io, out->close());
      out.reset();
    }
  }
  return {};
}

std::size_t postings_threads(const MergeParallelism& parallelism) {
  if (parallelism.postings_threads != 0) return parallelism.postings_threads;
  return std::clamp<std::size_t>(available_processors() / 2, 1, 4);
}

}  // namespace

Status IndexMerger::write_postings(postings::InvertedIndexSerializer& serializer, const directory::CompositeFile& fieldnorms,
                                   const SegmentDocIdMapping& mapping) const {
  const Renumbering renumbering = make_renumbering(readers_, mapping);
  const MergeInputs in{readers_, mapping, renumbering};

  // Every indexed field in field order; the first that cannot be prepared
  // ends the list with its error.
  std::vector<FieldJob> jobs;
  std::uint64_t total_cost = 0;
  const auto fields = schema_.fields();
  for (std::uint32_t f = 0; f < fields.size(); ++f) {
    auto prepare = [&](FieldJob& job) -> Status {
      if (auto slice = fieldnorms.open_read_with_idx(f, 0)) {
        SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& bytes, slice->read_bytes());
        job.norms.emplace(std::move(bytes));
      }
      if (!fields[f].is_indexed()) return {};
      for (const auto& r : readers_) {
        SORBIX_ASSIGN_OR_RETURN(auto&& inverted, r->inverted_index(schema::Field(f)));
        job.inputs.push_back(std::move(inverted));
      }
      SORBIX_ASSIGN_OR_RETURN(job.total_tokens, estimate_total_num_tokens(readers_, schema::Field(f)));
      for (const auto& input : job.inputs) {
        if (auto cost = cost_before(input->terms(), input->terms().num_terms())) job.cost += *cost;
      }
      return {};
    };
    FieldJob job;
    job.field = schema::Field(f);
    job.read_option = read_option(fields[f]);
    job.write_option = fields[f].field_type().index_record_option().value_or(schema::IndexRecordOption::Basic);
    if (auto s = prepare(job); !s) {
      job.error = std::move(s).error();
      jobs.push_back(std::move(job));
      break;
    }
    if (!fields[f].is_indexed()) continue;
    total_cost += job.cost;
    jobs.push_back(std::move(job));
  }

  const std::size_t threads = postings_threads(parallelism_);
  if (threads < 2 || total_cost < 2 * parallelism_.range_bytes) return write_sequential(in, jobs, serializer);
  for (FieldJob& job : jobs) {
    if (!job.error) cut_ranges(job, parallelism_.range_bytes);
  }
  return write_parallel(in, jobs, serializer, threads, after_own_range_);
}

}  // namespace sorbix::indexer
