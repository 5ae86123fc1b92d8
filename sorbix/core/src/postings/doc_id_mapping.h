#pragma once

// The renumbering of a segment's documents by index sorting: documents are
// added in one order ("old" ids) and written in the order of the sort field
// ("new" ids). Both directions are kept, one u32 per document.

#include <cstdint>
#include <span>
#include <vector>

namespace sorbix::postings {

class DocIdMapping {
 public:
  // new_to_old[j] is the old id of the document written at position j.
  // old_to_new gets (largest entry + 1) entries; with a permutation of
  // 0..n-1, which is all the segment writer ever passes, it is the inverse.
  static DocIdMapping from_new_to_old(std::vector<std::uint32_t> new_to_old);

  std::span<const std::uint32_t> new_to_old() const noexcept { return new_to_old_; }
  std::span<const std::uint32_t> old_to_new() const noexcept { return old_to_new_; }
  std::uint32_t get_new_doc_id(std::uint32_t old_doc) const noexcept { return old_to_new_[old_doc]; }
  std::uint32_t get_old_doc_id(std::uint32_t new_doc) const noexcept { return new_to_old_[new_doc]; }
  std::size_t num_docs() const noexcept { return new_to_old_.size(); }

  // True when new_to_old holds every id below its length exactly once.
  bool is_permutation() const noexcept;

 private:
  std::vector<std::uint32_t> new_to_old_;
  std::vector<std::uint32_t> old_to_new_;
};

}  // namespace sorbix::postings
