#pragma once

// The documents of one term gathered in their old order and written in the
// order of their new doc ids: index sorting and shuffled merges renumber
// documents, and a term's postings must be written in increasing doc id.
// Reused across terms; the position deltas of all documents share one
// buffer.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "postings/serializer.h"
#include "sorbix/postings/postings.h"

namespace sorbix::postings {

class RenumberedDocs {
 public:
  void clear() noexcept {
    docs_.clear();
    deltas_.clear();
  }

  void push(DocId new_doc, std::uint32_t term_freq, std::span<const std::uint32_t> position_deltas) {
    docs_.push_back({new_doc, term_freq, deltas_.size(), position_deltas.size()});
    deltas_.insert(deltas_.end(), position_deltas.begin(), position_deltas.end());
  }

  // Each new doc id occurs once per term, so the sort needs no stability.
  // `out` is a FieldSerializer or a sink with the same write_doc.
  template <class Out>
  void write_sorted(Out& out) {
    std::sort(docs_.begin(), docs_.end(), [](const Doc& a, const Doc& b) { return a.doc < b.doc; });
    const std::span<const std::uint32_t> deltas(deltas_);
    for (const Doc& d : docs_) out.write_doc(d.doc, d.term_freq, deltas.subspan(d.deltas_start, d.deltas_len));
  }

 private:
  struct Doc {
    DocId doc;
    std::uint32_t term_freq;
    std::size_t deltas_start;
    std::size_t deltas_len;
  };
  std::vector<Doc> docs_;
  std::vector<std::uint32_t> deltas_;
};

}  // namespace sorbix::postings
