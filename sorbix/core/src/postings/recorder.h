#pragma once

// Recorders: the fixed-size value of a term in the segment's term map. Each
// keeps the state of the last document seen and appends the term's
// occurrences, VInt-coded, to a byte list in the arena. They are plain
// records copied in and out of the arena with memcpy, never used in place.
//
// Byte streams:
//   DocIdRecorder          per document VInt(doc delta)
//   TermFrequencyRecorder  per document VInt(doc delta), then VInt(tf) for
//                          every document but the last (its tf is in the
//                          recorder)
//   TfAndPositionRecorder  per document VInt(doc delta), VInt(position + 1)
//                          per occurrence, 0x80 ending every document but
//                          the last

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "sorbix/common/binary.h"
#include "sorbix/postings/postings.h"
#include "sorbix/stacker/expull.h"
#include "sorbix/stacker/memory_arena.h"

namespace sorbix::postings {

// The bytes one occurrence appends, gathered so that the byte list is
// written once per occurrence. The first eight are kept in a word and go
// to the list with one word store: gathered in a byte buffer and copied
// out with word loads, they stalled each copy on the buffer's byte stores.
class OccurrenceBytes {
 public:
  [[gnu::always_inline]] void push_vint(std::uint64_t value) noexcept {
    if (value < 0x80 && len_ < 8) [[likely]] {
      word_ |= (value | 0x80) << (8 * len_);
      ++len_;
      return;
    }
    std::uint8_t tmp[VInt::kMaxLen];
    const std::size_t n = VInt::serialize_into_buf(value, tmp);
    for (std::size_t i = 0; i < n; ++i) push_byte(tmp[i]);
  }
  [[gnu::always_inline]] void push_end_of_doc() noexcept { push_byte(0x80); }
  [[gnu::always_inline]] void flush(stacker::ExpUnrolledLinkedList& stack, stacker::MemoryArena& arena) {
    if (len_ <= 8) [[likely]] {
      if (len_ > 0) stack.write_word(word_, len_, arena);
      return;
    }
    std::uint8_t all[8 + sizeof(rest_)];
    store_u64_le(all, word_);
    std::memcpy(all + 8, rest_, len_ - 8);
    stack.write({all, len_}, arena);
  }

 private:
  [[gnu::always_inline]] void push_byte(std::uint8_t b) noexcept {
    if (len_ < 8) {
      word_ |= std::uint64_t{b} << (8 * len_);
    } else {
      rest_[len_ - 8] = b;
    }
    ++len_;
  }

  std::uint64_t word_ = 0;
  std::size_t len_ = 0;
  // Three VInts at most: an end of document, a document delta, a position.
  std::uint8_t rest_[3 * VInt::kMaxLen - 8];
};

struct DocIdRecorder {
  static constexpr bool kHasTermFreq = false;
  static constexpr bool kHasPositions = false;

  stacker::ExpUnrolledLinkedList stack;
  DocId current_doc = 0;

  void new_doc(DocId doc, OccurrenceBytes& out) noexcept {
    out.push_vint(doc - current_doc);
    current_doc = doc;
  }
  void record_position(std::uint32_t, OccurrenceBytes&) noexcept {}
  void close_doc(OccurrenceBytes&) noexcept {}
  std::uint32_t term_doc_freq() const noexcept { return 0; }
};

struct TermFrequencyRecorder {
  static constexpr bool kHasTermFreq = true;
  static constexpr bool kHasPositions = false;

  stacker::ExpUnrolledLinkedList stack;
  DocId current_doc = 0;
  std::uint32_t current_tf = 0;
  std::uint32_t num_docs = 0;

  void new_doc(DocId doc, OccurrenceBytes& out) noexcept {
    out.push_vint(doc - current_doc);
    current_doc = doc;
    ++num_docs;
  }
  void record_position(std::uint32_t, OccurrenceBytes&) noexcept { ++current_tf; }
  void close_doc(OccurrenceBytes& out) noexcept {
    out.push_vint(current_tf);
    current_tf = 0;
  }
  std::uint32_t term_doc_freq() const noexcept { return num_docs; }
};

struct TfAndPositionRecorder {
  static constexpr bool kHasTermFreq = true;
  static constexpr bool kHasPositions = true;

  stacker::ExpUnrolledLinkedList stack;
  DocId current_doc = 0;
  std::uint32_t num_docs = 0;

  void new_doc(DocId doc, OccurrenceBytes& out) noexcept {
    out.push_vint(doc - current_doc);
    current_doc = doc;
    ++num_docs;
  }
  void record_position(std::uint32_t position, OccurrenceBytes& out) noexcept {
    out.push_vint(std::uint64_t{position} + 1);
  }
  void close_doc(OccurrenceBytes& out) noexcept { out.push_end_of_doc(); }
  std::uint32_t term_doc_freq() const noexcept { return num_docs; }
};

static_assert(sizeof(DocIdRecorder) == 16 && std::is_trivially_copyable_v<DocIdRecorder>);
static_assert(sizeof(TermFrequencyRecorder) == 24 &&
              std::is_trivially_copyable_v<TermFrequencyRecorder>);
static_assert(sizeof(TfAndPositionRecorder) == 20 &&
              std::is_trivially_copyable_v<TfAndPositionRecorder>);

// Records one occurrence of a term in a document: a new recorder, a new
// document for a known one, or one more occurrence in the current document.
// Inline on purpose: it runs once per token, inside the term map's update.
template <class R>
[[gnu::always_inline]] inline R record_occurrence(const std::optional<R>& existing, DocId doc,
                                                  std::uint32_t position, stacker::MemoryArena& arena) {
  R r;
  OccurrenceBytes bytes;
  if (existing) {
    r = *existing;
    if (r.current_doc != doc) {
      r.close_doc(bytes);
      r.new_doc(doc, bytes);
    } else if constexpr (!R::kHasTermFreq) {
      return r;
    }
  } else {
    r.new_doc(doc, bytes);
  }
  r.record_position(position, bytes);
  bytes.flush(r.stack, arena);
  return r;
}

}  // namespace sorbix::postings
