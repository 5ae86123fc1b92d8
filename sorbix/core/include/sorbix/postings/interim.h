#pragma once

// Interim stand-in for what the search module provides: the BM25 weight of
// a term, with only what the postings code reads. It is replaced by the
// search module's type when that lands; nothing outside postings should use
// it.

#include <array>
#include <cmath>
#include <cstdint>

#include "sorbix/fieldnorm/fieldnorm_code.h"

namespace sorbix::postings::interim {

// BM25 weight of one term (K1 = 1.2, B = 0.75).
struct Bm25Weight {
  float weight = 0;
  std::array<float, 256> cache{};

  static Bm25Weight for_term(std::uint64_t term_doc_freq, std::uint64_t total_num_docs,
                             float average_fieldnorm) {
    Bm25Weight w;
    const double n = static_cast<double>(term_doc_freq);
    const double total = static_cast<double>(total_num_docs);
    const auto idf = static_cast<float>(std::log(1.0 + (total - n + 0.5) / (n + 0.5)));
    w.weight = idf * 2.2f;  // K1 + 1
    for (unsigned id = 0; id < 256; ++id) {
      const auto dl = static_cast<float>(fieldnorm::id_to_fieldnorm(static_cast<std::uint8_t>(id)));
      w.cache[id] = 1.2f * (0.25f + 0.75f * dl / average_fieldnorm);
    }
    return w;
  }

  float score(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const noexcept {
    const auto tf = static_cast<float>(term_freq);
    return weight * (tf / (tf + cache[fieldnorm_id]));
  }
};

}  // namespace sorbix::postings::interim
