/*
 * Inverts a document order into the opposite lookup and checks that the two arrays undo each
 * other.
 */
#include "postings/doc_id_mapping.h"

#include <algorithm>

namespace sorbix::postings {

DocIdMapping DocIdMapping::from_new_to_old(std::vector<std::uint32_t> new_to_old) {
  DocIdMapping m;
  const std::size_t n =
      new_to_old.empty() ? 0 : static_cast<std::size_t>(*std::max_element(new_to_old.begin(), new_to_old.end())) + 1;
  m.old_to_new_.assign(n, 0);
  for (std::size_t j = 0; j < new_to_old.size(); ++j) m.old_to_new_[new_to_old[j]] = static_cast<std::uint32_t>(j);
  m.new_to_old_ = std::move(new_to_old);
  return m;
}

bool DocIdMapping::is_permutation() const noexcept {
  if (old_to_new_.size() != new_to_old_.size()) return false;
  for (std::size_t j = 0; j < new_to_old_.size(); ++j) {
    // A repeated id fails at its earlier position: for {0, 0, 2}, old_to_new_[0] ends as 1, so j =
    // 0 does not match.
    if (old_to_new_[new_to_old_[j]] != j) return false;
  }
  return true;
}

}  // namespace sorbix::postings
