#pragma once
// DocSet: an ordered stream of distinct ascending document ids of one
// segment. A doc set stands on its first document as soon as it exists (or on
// TERMINATED when it is empty), reports TERMINATED once exhausted and never
// leaves that state.
//
// The default bodies are templates over the concrete type, so a final doc set
// that reuses them runs its loops without a virtual call per document; the
// virtual defaults below are the same templates over the interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sorbix/common/bitset.h"
#include "sorbix/postings/postings.h"

namespace sorbix::query {

using postings::DocId;
using postings::TERMINATED;
using Score = float;

// Doc ids handed over per block by fill_buffer and for_each_no_score.
inline constexpr std::size_t BLOCK_BUFFER_LEN = 64;
using DocBuffer = std::array<DocId, BLOCK_BUFFER_LEN>;

namespace doc_set_loops {

// Advances until the current document is >= target.
template <class D>
DocId seek(D& docs, DocId target) {
  DocId doc = docs.doc();
  while (doc < target) doc = docs.advance();
  return docs.doc();
}

// Stores the current document and advances, up to 64 times or until the
// advance returns TERMINATED; the doc set then stands after the last one
// stored.
template <class D>
std::size_t fill_buffer(D& docs, DocBuffer& buffer) {
  if (docs.doc() == TERMINATED) return 0;
  for (std::size_t i = 0; i < BLOCK_BUFFER_LEN; ++i) {
    buffer[i] = docs.doc();
    if (docs.advance() == TERMINATED) return i + 1;
  }
  return BLOCK_BUFFER_LEN;
}

// Consumes the doc set and counts the documents whose alive bit is set.
template <class D>
std::uint32_t count(D& docs, const AliveBitSet& alive) {
  std::uint32_t n = 0;
  for (DocId doc = docs.doc(); doc != TERMINATED; doc = docs.advance()) n += alive.is_alive(doc) ? 1 : 0;
  return n;
}

template <class D>
std::uint32_t count_including_deleted(D& docs) {
  std::uint32_t n = 0;
  for (DocId doc = docs.doc(); doc != TERMINATED; doc = docs.advance()) ++n;
  return n;
}

}  // namespace doc_set_loops

class DocSet {
 public:
  DocSet() = default;
  DocSet(const DocSet&) = default;
  DocSet& operator=(const DocSet&) = default;
  DocSet(DocSet&&) = default;
  DocSet& operator=(DocSet&&) = default;
  virtual ~DocSet() = default;

  // The next document, or TERMINATED.
  virtual DocId advance() = 0;
  // The first document >= target; target is never below the current
  // document nor above TERMINATED. A current document >= target stays.
  virtual DocId seek(DocId target) { return doc_set_loops::seek(*this, target); }
  // Up to 64 documents from the current one on; 0 when exhausted.
  virtual std::size_t fill_buffer(DocBuffer& buffer) { return doc_set_loops::fill_buffer(*this, buffer); }
  virtual DocId doc() const = 0;
  // An estimate, as a rule an upper bound, of the number of documents.
  virtual std::uint32_t size_hint() const = 0;
  // Consumes the doc set; the alive documents from the current one on.
  virtual std::uint32_t count(const AliveBitSet& alive) { return doc_set_loops::count(*this, alive); }
  // Consumes the doc set; every document from the current one on.
  virtual std::uint32_t count_including_deleted() { return doc_set_loops::count_including_deleted(*this); }
};

}  // namespace sorbix::query
