/*
 * Maps terms to ids and hands them all back with those ids for serializing. Long terms are kept as
 * whole strings beside the arena map and take their ids from num_terms_.
 */
#include "sorbix/columnar/writer/column_writers.h"

#include <fmt/format.h>

#include "sorbix/common/assert.h"

namespace sorbix::columnar {

namespace detail {
void invalid_operation(const char* what) noexcept { panic(what); }
}  // namespace detail

void DictionaryBuilder::terms(const MemoryArena& arena,
                              std::vector<std::pair<std::span<const std::uint8_t>, std::uint32_t>>& out) const {
  out.clear();
  out.reserve(num_terms_);
  map_.for_each(arena, [&](std::span<const std::uint8_t> key, stacker::Addr value_addr) {
    out.emplace_back(key, arena.read<std::uint32_t>(value_addr));
  });
  for (const auto& [term, id] : long_terms_) {
    // This span views the string held in long_terms_, so it must not outlive that entry.
    out.emplace_back(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(term.data()), term.size()), id);
  }
}

std::uint32_t DictionaryBuilder::long_term_id(std::span<const std::uint8_t> term) {
  // With 5 terms known, a new one gets id 5, while a repeated one keeps its old id and leaves the
  // counters alone.
  auto [it, inserted] = long_terms_.try_emplace(std::string(reinterpret_cast<const char*>(term.data()), term.size()),
                                                num_terms_);
  if (inserted) {
    ++num_terms_;
    long_terms_bytes_ += term.size();
  }
  return it->second;
}

}  // namespace sorbix::columnar
