#pragma once

// Interim stand-ins for what the indexing modules provide (the field-norm
// reader and table, the doc-id mapping of index sorting).
// They carry only what the postings code reads and are replaced by the
// owners' types as those land; only postings and the term scorer use them.

#include <cstdint>
#include <span>
#include <vector>

#include "sorbix/common/owned_bytes.h"

namespace sorbix::postings::interim {

// The token count a field-norm id stands for: ids 0..40 exactly, then groups
// of eight ids whose step doubles from 2 (id 255 is 2,013,265,944).
constexpr std::uint32_t id_to_fieldnorm(std::uint8_t id) noexcept {
  if (id <= 40) return id;
  const unsigned j = id - 41u;
  const unsigned group = j / 8;
  std::uint32_t base = 40;
  for (unsigned g = 0; g < group; ++g) base += 8u << (g + 1);
  return base + ((j % 8) + 1) * (2u << group);
}

// Field-norm ids of one field of a segment: one byte per document, or one
// id for every document.
class FieldNormReader {
 public:
  explicit FieldNormReader(OwnedBytes ids)
      : ids_(std::move(ids)), num_docs_(static_cast<std::uint32_t>(ids_.size())) {}
  static FieldNormReader constant(std::uint32_t num_docs, std::uint8_t id) {
    FieldNormReader r(OwnedBytes::empty());
    r.num_docs_ = num_docs;
    r.constant_id_ = id;
    r.is_constant_ = true;
    return r;
  }

  std::uint32_t num_docs() const noexcept { return num_docs_; }

  // A document past the bytes reads as id 0, the shortest length, so a bound
  // computed from it stays an upper bound.
  std::uint8_t fieldnorm_id(std::uint32_t doc) const noexcept {
    if (is_constant_) return constant_id_;
    return doc < ids_.size() ? ids_.bytes()[doc] : 0;
  }

 private:
  OwnedBytes ids_;
  std::uint32_t num_docs_;
  std::uint8_t constant_id_ = 0;
  bool is_constant_ = false;
};

// The index-sorting permutation of a segment.
struct DocIdMapping {
  std::vector<std::uint32_t> old_to_new;
  std::vector<std::uint32_t> new_to_old;

  static DocIdMapping from_new_to_old(std::vector<std::uint32_t> new_to_old) {
    DocIdMapping m;
    m.old_to_new.resize(new_to_old.size());
    for (std::uint32_t n = 0; n < new_to_old.size(); ++n) m.old_to_new[new_to_old[n]] = n;
    m.new_to_old = std::move(new_to_old);
    return m;
  }
};

}  // namespace sorbix::postings::interim
