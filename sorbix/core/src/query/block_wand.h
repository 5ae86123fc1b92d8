#pragma once
// block_wand: top-K collection over a union of term scorers that skips what
// cannot compete (block-max WAND). Every term knows a bound of its scores
// over the segment (max_score) and over its current 128-document block
// (block_max_score, a true upper bound: a frequency capped at 255 in the skip
// data reads as unbounded). Documents holding only terms whose bounds sum to
// no more than the threshold, and whole blocks whose bounds do, are passed
// over without being decoded or scored.
//
// Contract (the same as every pruning loop): the callback gets (doc, score)
// only when score is strictly above the running threshold, in ascending doc
// order, each document at most once, and returns the threshold to use from
// then on (it must never lower it). Deleted documents are the callback's
// concern. A document's score is the sum of its terms' scores added in clause
// order, bit for bit the score the summing Union gives, so the hits and their
// scores never depend on whether the loop pruned.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "sorbix/query/term_scorer.h"

namespace sorbix::query {

namespace wand_detail {

struct WandCursor {
  TermScorer* scorer;
  float max_score;
  // The scorer's document as of its last seek or advance. Moving the skip
  // data alone (seek_block) leaves it as is: it stays a lower bound of the
  // scorer's next document, which is all the loop needs of it.
  DocId doc;
  std::uint32_t clause;
};

// Bounds are summed in list order while scores are summed in clause order;
// the two roundings may differ by a few ulps of the sum. Comparing bounds
// against a threshold lowered by more than that keeps them true bounds.
inline float bound_threshold(float threshold, std::size_t num_terms) noexcept {
  if (!(threshold > 0.0f)) return threshold;
  return threshold - threshold * (static_cast<float>(num_terms) * 0x1p-22f);
}

// Stable insertion sort by document: the list is a handful of entries,
// nearly sorted.
inline void sort_by_doc(std::vector<WandCursor>& list) noexcept {
  for (std::size_t i = 1; i < list.size(); ++i) {
    for (std::size_t j = i; j > 0 && list[j].doc < list[j - 1].doc; --j) std::swap(list[j], list[j - 1]);
  }
}

// Moves entry p towards the end until the list is sorted again (the entry's
// document only grew, the rest is sorted).
inline void restore_order(std::vector<WandCursor>& list, std::size_t p) noexcept {
  if (p >= list.size()) return;
  const DocId d = list[p].doc;
  for (std::size_t q = p + 1; q < list.size() && list[q].doc < d; ++q) std::swap(list[q - 1], list[q]);
}

// The blocks of the first pivot_count entries cannot beat the threshold
// together: move the entry with the largest max score (the highest position
// among equals) past the first of those blocks to end, or to the next
// document of a later entry when that comes first.
inline void advance_one(std::vector<WandCursor>& list, std::size_t pivot_count) noexcept {
  std::size_t chosen = pivot_count - 1;
  for (std::size_t k = pivot_count - 1; k-- > 0;) {
    if (list[k].max_score > list[chosen].max_score) chosen = k;
  }
  DocId block_end = TERMINATED;
  for (std::size_t k = 0; k < pivot_count; ++k) block_end = std::min(block_end, list[k].scorer->last_doc_in_block());
  DocId target = block_end == TERMINATED ? TERMINATED : block_end + 1;
  for (std::size_t k = pivot_count; k < list.size(); ++k) target = std::min(target, list[k].doc);
  list[chosen].doc = list[chosen].scorer->seek(target);
  restore_order(list, chosen);
}

}  // namespace wand_detail

template <class Callback>
void block_wand(std::vector<std::unique_ptr<TermScorer>> scorers, float threshold, Callback&& callback) {
  using wand_detail::WandCursor;
  const std::size_t num_terms = scorers.size();
  std::vector<WandCursor> list;
  list.reserve(num_terms);
  for (std::size_t i = 0; i < num_terms; ++i) {
    list.push_back({scorers[i].get(), scorers[i]->max_score(), scorers[i]->doc(), static_cast<std::uint32_t>(i)});
  }
  wand_detail::sort_by_doc(list);
  float bound = wand_detail::bound_threshold(threshold, num_terms);
  std::vector<std::pair<std::uint32_t, float>> parts;
  parts.reserve(num_terms);

  while (!list.empty()) {
    // The pivot: the first entry at which the max scores so far could beat
    // the threshold. Documents before it hold only terms that cannot.
    float max_sum = 0.0f;
    std::size_t pivot = 0;
    while (pivot < list.size()) {
      max_sum += list[pivot].max_score;
      if (max_sum > bound) break;
      ++pivot;
    }
    if (pivot == list.size()) return;
    const DocId pivot_doc = list[pivot].doc;
    if (pivot_doc == TERMINATED) return;
    std::size_t pivot_count = pivot + 1;
    while (pivot_count < list.size() && list[pivot_count].doc == pivot_doc) ++pivot_count;

    if (pivot_count == 1) {
      // The first term alone can beat the threshold and no other term has a
      // document before `limit`: walk it like a single term (the same
      // documents, bounds and scores as pivoting on each of them), until the
      // threshold outgrows its max score.
      WandCursor& lead = list.front();
      const DocId limit = list.size() > 1 ? list[1].doc : TERMINATED;
      DocId d = lead.doc;
      while (d < limit && lead.max_score > bound) {
        lead.scorer->seek_block(d);
        if (lead.scorer->block_max_score() <= bound) {
          const DocId last = lead.scorer->last_doc_in_block();
          d = lead.scorer->seek(last == TERMINATED ? limit : std::min(last + 1, limit));
          continue;
        }
        const float score = lead.scorer->score();
        if (score > threshold) {
          threshold = callback(d, score);
          bound = wand_detail::bound_threshold(threshold, num_terms);
        }
        d = lead.scorer->advance();
      }
      lead.doc = d;
      if (d == TERMINATED) {
        list.front() = list.back();
        list.pop_back();
      }
      wand_detail::restore_order(list, 0);
      continue;
    }

    float block_sum = 0.0f;
    for (std::size_t k = 0; k < pivot_count; ++k) {
      list[k].scorer->seek_block(pivot_doc);
      block_sum += list[k].scorer->block_max_score();
    }
    if (block_sum <= bound) {
      wand_detail::advance_one(list, pivot_count);
      continue;
    }

    bool aligned = true;
    for (std::size_t k = pivot; k-- > 0;) {
      const DocId d = list[k].scorer->seek(pivot_doc);
      list[k].doc = d;
      if (d == pivot_doc) continue;
      if (d == TERMINATED) {
        list[k] = list.back();
        list.pop_back();
      }
      wand_detail::restore_order(list, k);
      aligned = false;
      break;
    }
    if (!aligned) continue;

    parts.clear();
    for (std::size_t k = 0; k < pivot_count; ++k) parts.emplace_back(list[k].clause, list[k].scorer->score());
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    float score = 0.0f;
    for (const auto& part : parts) score += part.second;
    if (score > threshold) {
      threshold = callback(pivot_doc, score);
      bound = wand_detail::bound_threshold(threshold, num_terms);
    }

    for (std::size_t k = 0; k < pivot_count; ++k) list[k].doc = list[k].scorer->advance();
    for (std::size_t p = 0; p < list.size();) {
      if (list[p].doc == TERMINATED) {
        list[p] = list.back();
        list.pop_back();
      } else {
        ++p;
      }
    }
    wand_detail::sort_by_doc(list);
  }
}

}  // namespace sorbix::query
