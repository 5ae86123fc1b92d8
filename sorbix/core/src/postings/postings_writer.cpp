#include "postings/postings_writer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>

#include "postings/recorder.h"
#include "postings/renumbered_docs.h"
#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/log.h"
#include "sorbix/schema/type.h"

namespace sorbix::postings {
namespace {

constexpr std::string_view kLogTarget = "sorbix::postings::postings_writer";
constexpr std::size_t kMaxKeyLen = 65'535;

// Reused across the terms of one field: the copied byte list, one
// document's position deltas, and with index sorting the remapped documents.
struct Buffers {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> deltas;
  RenumberedDocs mapped;
};

std::uint64_t next_vint(std::span<const std::uint8_t>& cursor) {
  auto v = VInt::deserialize_u64(cursor);
  SORBIX_ASSERT(v.has_value(), "a recorder's byte list holds a broken VInt");
  return *v;
}

// Zero bytes after a copied byte list: every VInt read then sees the ten
// bytes of the decoder's fast path, including the list's last ones (a list
// ends where its bytes end, not at a zero: zero bytes carry no stop bit).
constexpr std::size_t kVIntPadding = VInt::kMaxLen;

// Decodes a recorder's byte list and writes its documents.
template <class R>
void serialize_recorder(const R& r, const stacker::MemoryArena& arena,
                        const DocIdMapping* mapping, FieldSerializer& out, Buffers& buf) {
  // Most terms occur a few times: their whole list is one block, copied
  // from where it lies; longer lists are gathered from their blocks.
  buf.bytes.clear();
  if (const std::span<const std::uint8_t> first = r.stack.first_block(arena); !first.empty()) {
    buf.bytes.assign(first.begin(), first.end());
  } else {
    r.stack.read_to_end(arena, buf.bytes);
  }
  const std::size_t len = buf.bytes.size();
  buf.bytes.resize(len + kVIntPadding, 0);
  std::span<const std::uint8_t> cursor(buf.bytes.data(), buf.bytes.size());
  const std::uint8_t* const end = buf.bytes.data() + len;
  const auto at_end = [&] { return cursor.data() >= end; };
  if (mapping != nullptr) buf.mapped.clear();
  const auto emit = [&](DocId doc, std::uint32_t tf, std::span<const std::uint32_t> deltas) {
    if (mapping == nullptr) {
      out.write_doc(doc, tf, deltas);
      return;
    }
    SORBIX_ASSERT(doc < mapping->old_to_new().size(), "a document outside the doc-id mapping");
    buf.mapped.push(mapping->old_to_new()[doc], tf, deltas);
  };

  DocId doc = 0;
  while (!at_end()) {
    doc += static_cast<DocId>(next_vint(cursor));
    if constexpr (!R::kHasTermFreq) {
      emit(doc, 0, {});
    } else if constexpr (!R::kHasPositions) {
      // The last document's frequency is still in the recorder.
      const auto tf = at_end() ? r.current_tf : static_cast<std::uint32_t>(next_vint(cursor));
      emit(doc, tf, {});
    } else {
      buf.deltas.clear();
      std::uint64_t prev = 1;  // values are position + 1
      while (!at_end()) {
        const std::uint64_t v = next_vint(cursor);
        if (v == 0) break;
        buf.deltas.push_back(static_cast<std::uint32_t>(v - prev));
        prev = v;
      }
      emit(doc, static_cast<std::uint32_t>(buf.deltas.size()), buf.deltas);
    }
  }

  if (mapping != nullptr) buf.mapped.write_sorted(out);
}

// Terms are serialized in key order, their recorders and byte lists lie
// wherever they were first met: the loops over a field's terms start loading
// a recorder kRecorderAhead terms before its turn and its first block
// kBlockAhead terms before, so these cache misses overlap.
constexpr std::size_t kRecorderAhead = 16;
constexpr std::size_t kBlockAhead = 8;

[[gnu::always_inline]] inline void prefetch_recorder(const IndexingContext& ctx, stacker::Addr recorder_addr) noexcept {
  __builtin_prefetch(ctx.arena.ptr(recorder_addr));
}

// The byte list head is the recorder's first field in every recorder kind.
template <class R>
[[gnu::always_inline]] inline void prefetch_first_block(const IndexingContext& ctx, stacker::Addr recorder_addr) noexcept {
  static_assert(offsetof(R, stack) == 0);
  const stacker::Addr head = load_u32_le(ctx.arena.ptr(recorder_addr));
  if (head != stacker::kNullAddr) __builtin_prefetch(ctx.arena.ptr(head));
}

template <class R>
io::Status serialize_term(std::span<const std::uint8_t> key, stacker::Addr recorder_addr,
                          const IndexingContext& ctx, const DocIdMapping* mapping,
                          FieldSerializer& out, Buffers& buf) {
  // Copied out of the arena: recorders sit unaligned after their keys.
  const R r = ctx.arena.read<R>(recorder_addr);
  if (auto s = out.new_term(key, r.term_doc_freq(), R::kHasTermFreq); !s) return s;
  serialize_recorder(r, ctx.arena, mapping, out, buf);
  return out.close_term();
}

template <class R>
class RecorderPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(DocId doc, std::uint32_t position, std::span<const std::uint8_t> term,
                 IndexingContext& ctx) override {
    record_hashed(doc, position, term, stacker::arena_key_hash(term), ctx);
  }

  io::Status serialize(std::span<const TermRecord> records, std::span<const std::string>,
                       const DocIdMapping* mapping, const IndexingContext& ctx,
                       FieldSerializer& serializer) override {
    Buffers buf;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i + kRecorderAhead < records.size()) prefetch_recorder(ctx, records[i + kRecorderAhead].recorder_addr);
      if (i + kBlockAhead < records.size()) prefetch_first_block<R>(ctx, records[i + kBlockAhead].recorder_addr);
      const TermRecord& rec = records[i];
      if (auto s = serialize_term<R>(rec.value, rec.recorder_addr, ctx, mapping, serializer, buf); !s) {
        return s;
      }
    }
    return {};
  }

  void index_text(DocId doc, tokenizer::TokenStream& tokens, schema::Term& term_buffer,
                  IndexingContext& ctx, IndexingPosition& state) override {
    // Keys are assembled in the writer's own buffers: the prefix once, then
    // each token's text copied after it; term_buffer keeps just the prefix.
    const std::span<const std::uint8_t> prefix = term_buffer.serialized_term();
    // The key limit of the term map; for plain fields this is MAX_TOKEN_LEN.
    const std::size_t max_len = std::min(MAX_TOKEN_LEN, kMaxKeyLen - std::min(prefix.size(), kMaxKeyLen));
    // Short keys go through a small window: a token's bucket is prefetched
    // when it arrives, its arena entry kEntryLag tokens later, and it is
    // recorded kLag tokens later, so the cache misses of neighbouring tokens
    // overlap. Tokens are still recorded one by one in stream order.
    const bool windowed = prefix.size() <= kSlotKeyBytes;
    // The slots keep the prefix they were given: a plain field's is the same
    // for every value (a document has a dozen short text values, and copying
    // it into every slot each time cost more than recording their tokens).
    if (windowed && !std::ranges::equal(prefix, std::span<const std::uint8_t>(slot_prefix_.data(), slot_prefix_len_))) {
      for (Slot& slot : window_) std::copy(prefix.begin(), prefix.end(), slot.key);
      std::copy(prefix.begin(), prefix.end(), slot_prefix_.begin());
      slot_prefix_len_ = prefix.size();
    }
    // Keys too long for a slot are assembled in key_, prefix first.
    bool long_key_ready = false;
    const std::size_t slot_text_max = windowed ? kSlotKeyBytes - prefix.size() : 0;
    std::size_t added = 0;
    std::size_t recorded = 0;
    stacker::SharedArenaHashMap& map = ctx.term_index;
    const auto record_slot = [&](const Slot& slot) {
      if (slot.value_addr != stacker::kNullAddr) {
        record_found(doc, slot.position, slot.value_addr, ctx);
      } else {
        record_hashed(doc, slot.position, {slot.key, slot.len}, slot.hash, ctx);
      }
    };
    // Records every waiting token. The last tokens of a value (all of them
    // in a short value: most of a document's fields) have not been through
    // the window's later stages; those stages run for all of them first, so
    // their lookups' cache misses overlap instead of coming one per token.
    const auto drain = [&] {
      const std::size_t waiting = added - recorded;
      if (waiting >= 2) {
        for (std::size_t j = added - std::min(waiting, kEntryLag); j < added; ++j) {
          map.prefetch_entry(window_[j % kWindow].hash, ctx.arena);
        }
        for (std::size_t j = added - std::min(waiting, kProbeLag); j < added; ++j) {
          find_and_prefetch_tail(window_[j % kWindow], ctx);
        }
      }
      while (recorded < added) record_slot(window_[recorded++ % kWindow]);
    };

    const std::uint32_t base = state.end_position;
    std::uint32_t end = base;
    std::uint32_t counted = 0;
    tokens.process([&](const tokenizer::Token& token) {
      const std::size_t len = token.text.size();
      if (len > max_len) [[unlikely]] {
        LOG_WARN(kLogTarget,
                 "A token exceeding MAX_TOKEN_LEN ({}>{}) was dropped. Search for MAX_TOKEN_LEN in "
                 "the documentation for more information.",
                 len, max_len);
        return;
      }
      const std::uint32_t start = base + static_cast<std::uint32_t>(token.position);
      end = std::max(end, start + static_cast<std::uint32_t>(token.position_length));
      ++counted;
      if (len <= slot_text_max) [[likely]] {
        Slot& slot = window_[added % kWindow];
        stacker::copy_short(slot.key + prefix.size(), reinterpret_cast<const std::uint8_t*>(token.text.data()), len);
        slot.len = static_cast<std::uint32_t>(prefix.size() + len);
        slot.position = start;
        // Hashed from the token and the kept prefix, not from the copy
        // just made (see murmurhash2_prefixed).
        slot.hash = stacker::murmurhash2_prefixed(slot_prefix_.data(), prefix.size(),
                                                  reinterpret_cast<const std::uint8_t*>(token.text.data()), len);
        slot.value_addr = stacker::kNullAddr;
        map.prefetch(slot.hash);
        ++added;
        if (added > kEntryLag) {
          const Slot& ahead = window_[(added - 1 - kEntryLag) % kWindow];
          map.prefetch_entry(ahead.hash, ctx.arena);
        }
        if (added > kProbeLag) find_and_prefetch_tail(window_[(added - 1 - kProbeLag) % kWindow], ctx);
        if (added - recorded > kLag) record_slot(window_[recorded++ % kWindow]);
        return;
      }
      // A long key: record what waits first, to keep stream order.
      drain();
      if (!long_key_ready) {
        if (key_.size() < prefix.size() + max_len) key_.resize(prefix.size() + max_len);
        std::copy(prefix.begin(), prefix.end(), key_.begin());
        long_key_ready = true;
      }
      std::memcpy(key_.data() + prefix.size(), token.text.data(), len);
      const std::span<const std::uint8_t> key{key_.data(), prefix.size() + len};
      record_hashed(doc, start, key, stacker::arena_key_hash(key), ctx);
    });
    drain();
    state.end_position = end + 1;
    state.num_tokens += counted;
  }

  std::uint64_t total_num_tokens() const override { return total_num_tokens_; }

 private:
  // Window sizes in tokens: entries are prefetched kEntryLag tokens after
  // their buckets, looked up kProbeLag tokens after (known terms then start
  // loading the end of their byte list, where the occurrence goes), and
  // tokens recorded kLag tokens after they arrive.
  static constexpr std::size_t kEntryLag = 4;
  static constexpr std::size_t kProbeLag = 8;
  static constexpr std::size_t kLag = 12;
  static constexpr std::size_t kWindow = 16;
  static_assert(kLag < kWindow && kEntryLag < kProbeLag && kProbeLag < kLag);
  static constexpr std::size_t kSlotKeyBytes = 52;
  struct Slot {
    std::uint32_t hash;
    std::uint32_t position;
    std::uint32_t len;
    // The term's recorder once the lookup found it, else kNullAddr (a term
    // new at lookup time may still be created by an earlier token of the
    // window: it is looked up again when it is recorded).
    stacker::Addr value_addr;
    std::uint8_t key[kSlotKeyBytes];
  };

  static void find_and_prefetch_tail(Slot& slot, const IndexingContext& ctx) noexcept {
    const std::optional<stacker::Addr> found =
        ctx.term_index.get_value_addr_hashed({slot.key, slot.len}, slot.hash, ctx.arena);
    if (!found) return;
    slot.value_addr = *found;
    static_assert(offsetof(R, stack) == 0);
    const stacker::Addr tail = load_u32_le(ctx.arena.ptr(*found + offsetof(stacker::ExpUnrolledLinkedList, tail)));
    if (tail != stacker::kNullAddr) __builtin_prefetch(ctx.arena.ptr(tail));
  }

  void record_found(DocId doc, std::uint32_t position, stacker::Addr value_addr, IndexingContext& ctx) {
    ++total_num_tokens_;
    stacker::MemoryArena& arena = ctx.arena;
    stacker::SharedArenaHashMap::mutate_found<R>(value_addr, arena, [&](std::optional<R> existing) {
      return record_occurrence<R>(existing, doc, position, arena);
    });
  }

  void record_hashed(DocId doc, std::uint32_t position, std::span<const std::uint8_t> term,
                     std::uint32_t hash, IndexingContext& ctx) {
    ++total_num_tokens_;
    stacker::MemoryArena& arena = ctx.arena;
    ctx.term_index.mutate_or_create_hashed<R>(term, hash, arena, [&](std::optional<R> existing) {
      return record_occurrence<R>(existing, doc, position, arena);
    });
  }

  std::uint64_t total_num_tokens_ = 0;
  std::vector<std::uint8_t> key_;
  // The prefix every slot's key starts with (empty at first), padded for
  // murmurhash2_prefixed's reads.
  std::array<std::uint8_t, kSlotKeyBytes + 3> slot_prefix_{};
  std::size_t slot_prefix_len_ = 0;
  Slot window_[kWindow];
};

// JSON fields: string values go to the field's recorder kind, every other
// value to a document-only recorder, so non-text values never carry
// frequencies or positions.
template <class R>
class JsonPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(DocId doc, std::uint32_t position, std::span<const std::uint8_t> term,
                 IndexingContext& ctx) override {
    non_text_.subscribe(doc, position, term, ctx);
  }

  // Dictionary key of a JSON term: path bytes (0x00 written as '0'), 0x00,
  // value type code, value bytes.
  io::Status serialize(std::span<const TermRecord> records,
                       std::span<const std::string> ordered_paths, const DocIdMapping* mapping,
                       const IndexingContext& ctx, FieldSerializer& serializer) override {
    Buffers buf;
    std::vector<std::uint8_t> key;
    key.reserve(48);
    std::optional<std::uint32_t> current_path;
    std::size_t path_len = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i + kRecorderAhead < records.size()) prefetch_recorder(ctx, records[i + kRecorderAhead].recorder_addr);
      // Text and non-text recorders both start with their byte list.
      if (i + kBlockAhead < records.size()) prefetch_first_block<DocIdRecorder>(ctx, records[i + kBlockAhead].recorder_addr);
      const TermRecord& rec = records[i];
      if (current_path != rec.ordered_path_id) {
        SORBIX_ASSERT(rec.ordered_path_id < ordered_paths.size(), "a JSON term with an unknown path id");
        key.clear();
        for (char c : ordered_paths[rec.ordered_path_id]) {
          key.push_back(c == '\0' ? '0' : static_cast<std::uint8_t>(c));
        }
        key.push_back(0);
        path_len = key.size();
        current_path = rec.ordered_path_id;
      }
      key.resize(path_len);
      key.insert(key.end(), rec.value.begin(), rec.value.end());
      SORBIX_ASSERT(!rec.value.empty(), "a JSON term key without a value type");
      const std::optional<schema::Type> type = schema::type_from_code(rec.value[0]);
      if (!type) return io::invalid_data("The term has an invalid type code");
      const io::Status s =
          *type == schema::Type::Str
              ? serialize_term<R>(key, rec.recorder_addr, ctx, mapping, serializer, buf)
              : serialize_term<DocIdRecorder>(key, rec.recorder_addr, ctx, mapping, serializer, buf);
      if (!s) return s;
    }
    return {};
  }

  void index_text(DocId doc, tokenizer::TokenStream& tokens, schema::Term& term_buffer,
                  IndexingContext& ctx, IndexingPosition& state) override {
    text_.index_text(doc, tokens, term_buffer, ctx, state);
  }

  std::uint64_t total_num_tokens() const override {
    return text_.total_num_tokens() + non_text_.total_num_tokens();
  }

 private:
  RecorderPostingsWriter<R> text_;
  RecorderPostingsWriter<DocIdRecorder> non_text_;
};

template <template <class> class Writer>
std::unique_ptr<PostingsWriter> writer_for_option(std::optional<IndexRecordOption> option) {
  switch (option.value_or(IndexRecordOption::Basic)) {
    case IndexRecordOption::Basic: return std::make_unique<Writer<DocIdRecorder>>();
    case IndexRecordOption::WithFreqs: return std::make_unique<Writer<TermFrequencyRecorder>>();
    case IndexRecordOption::WithFreqsAndPositions:
      return std::make_unique<Writer<TfAndPositionRecorder>>();
  }
  return std::make_unique<Writer<DocIdRecorder>>();
}

std::uint32_t load_u32_be(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The term records of serialize_postings, sorted in place. The buffer is the
// worker thread's, kept from segment to segment, so its pages are faulted in
// once rather than at every flush; it goes with the rest of what the thread
// keeps once it has nothing left to index.
thread_local std::vector<TermRecord> kept_term_records;

}  // namespace

std::unique_ptr<PostingsWriter> postings_writer_for_field(const schema::FieldEntry& entry) {
  const schema::FieldType& type = entry.field_type();
  switch (type.kind()) {
    case schema::FieldType::Kind::Str:
      return writer_for_option<RecorderPostingsWriter>(type.index_record_option());
    case schema::FieldType::Kind::JsonObject:
      return writer_for_option<JsonPostingsWriter>(type.index_record_option());
    default:
      return std::make_unique<RecorderPostingsWriter<DocIdRecorder>>();
  }
}

PerFieldPostingsWriter PerFieldPostingsWriter::for_schema(const schema::Schema& schema) {
  PerFieldPostingsWriter w;
  for (const schema::FieldEntry& entry : schema.fields()) {
    w.writers_.push_back(postings_writer_for_field(entry));
  }
  return w;
}

void release_kept_term_records() noexcept { std::vector<TermRecord>().swap(kept_term_records); }

sorbix::Status serialize_postings(const IndexingContext& ctx, const schema::Schema& schema,
                                  PerFieldPostingsWriter& writers,
                                  const directory::CompositeFile* fieldnorms,
                                  const DocIdMapping* mapping,
                                  InvertedIndexSerializer& serializer) {
  // Ordered JSON paths: the rank of a path in byte order is its ordered id.
  std::vector<std::pair<std::string_view, std::uint32_t>> paths;
  paths.reserve(ctx.path_to_unordered_id.size());
  std::uint32_t max_unordered = 0;
  for (const auto& [path, id] : ctx.path_to_unordered_id) {
    paths.emplace_back(path, id);
    max_unordered = std::max(max_unordered, id);
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::uint32_t> unordered_to_ordered(paths.empty() ? 0 : max_unordered + 1, 0);
  std::vector<std::string> ordered_paths;
  ordered_paths.reserve(paths.size());
  for (std::uint32_t ordered = 0; ordered < paths.size(); ++ordered) {
    unordered_to_ordered[paths[ordered].second] = ordered;
    ordered_paths.emplace_back(paths[ordered].first);
  }

  // Sorted in place by (field, path, value bytes): one record per term, no
  // separate sort keys and no gathered copy.
  std::vector<TermRecord>& records = kept_term_records;
  records.clear();
  records.reserve(ctx.term_index.len());
  const auto prefix_of = [](std::span<const std::uint8_t> value) {
    std::uint64_t prefix = 0;
    const std::size_t n = std::min<std::size_t>(8, value.size());
    for (std::size_t k = 0; k < n; ++k) prefix |= std::uint64_t{value[k]} << (56 - 8 * k);
    return prefix;
  };
  for (const auto& entry : ctx.term_index.iter(ctx.arena)) {
    const std::span<const std::uint8_t> key = entry.key;
    SORBIX_ASSERT(key.size() >= schema::Term::kHeaderLen, "a term key shorter than its header");
    const std::uint32_t field = load_u32_be(key.data());
    SORBIX_ASSERT(field < schema.num_fields(), "a term of a field outside the schema");
    const bool is_json = schema.get_field_entry(schema::Field(field)).field_type().kind() ==
                         schema::FieldType::Kind::JsonObject;
    if (is_json) {
      SORBIX_ASSERT(key.size() >= schema::Term::kHeaderLen + 4, "a JSON term key without its path id");
      const std::uint32_t unordered = load_u32_be(key.data() + schema::Term::kHeaderLen);
      SORBIX_ASSERT(unordered < unordered_to_ordered.size(), "a JSON term with an unknown path id");
      const auto value = key.subspan(schema::Term::kHeaderLen + 4);
      records.push_back({value, field, unordered_to_ordered[unordered], entry.value_addr, prefix_of(value)});
    } else {
      const auto value = key.subspan(schema::Term::kHeaderLen);
      records.push_back({value, field, 0, entry.value_addr, prefix_of(value)});
    }
  }
  // Most comparisons are settled by the field, the path and the prefix; only
  // equal prefixes compare the bytes (a short value's zero padding is no
  // byte, so the fallback compares the whole values).
  std::sort(records.begin(), records.end(), [](const TermRecord& a, const TermRecord& b) {
    if (a.field != b.field) return a.field < b.field;
    if (a.ordered_path_id != b.ordered_path_id) return a.ordered_path_id < b.ordered_path_id;
    if (a.sort_prefix != b.sort_prefix) return a.sort_prefix < b.sort_prefix;
    return std::lexicographical_compare(a.value.begin(), a.value.end(), b.value.begin(), b.value.end());
  });

  const auto fail = [](io::IoError e) { return std::unexpected(SorbixError::io(std::move(e))); };
  for (std::size_t start = 0; start < records.size();) {
    const std::uint32_t field = records[start].field;
    std::size_t end = start;
    while (end < records.size() && records[end].field == field) ++end;

    std::optional<FieldNormReader> fieldnorm_reader;
    if (fieldnorms != nullptr) {
      if (const auto part = fieldnorms->open_read(field)) {
        auto bytes = part->read_bytes();
        if (!bytes) return fail(std::move(bytes.error()));
        fieldnorm_reader.emplace(std::move(*bytes));
      }
    }
    PostingsWriter& writer = writers.get_for_field(schema::Field(field));
    const auto option = schema.get_field_entry(schema::Field(field)).field_type().index_record_option();
    auto field_serializer =
        serializer.new_field(field, option.value_or(IndexRecordOption::Basic), writer.total_num_tokens(),
                             fieldnorm_reader ? &*fieldnorm_reader : nullptr);
    if (!field_serializer) return fail(std::move(field_serializer.error()));
    const std::span<const TermRecord> run(records.data() + start, end - start);
    if (auto s = writer.serialize(run, ordered_paths, mapping, ctx, *field_serializer); !s) {
      return fail(std::move(s.error()));
    }
    if (auto s = field_serializer->close(); !s) return fail(std::move(s.error()));
    start = end;
  }
  return {};
}

}  // namespace sorbix::postings
