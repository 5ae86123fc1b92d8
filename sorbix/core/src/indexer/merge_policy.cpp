#include "sorbix/indexer/merge_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace sorbix::indexer {

namespace {

// Floats print in their shortest exact form, integral ones with ".0".
template <class F>
std::string float_text(F value) {
  std::string text = fmt::format("{}", value);
  if (std::isfinite(value) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

bool has_too_many_deletes(const SegmentMeta& meta, float ratio) {
  if (meta.max_doc() == 0) return false;
  return static_cast<float>(meta.num_deleted_docs()) / static_cast<float>(meta.max_doc()) > ratio;
}

}  // namespace

std::string LogMergePolicy::debug() const {
  return fmt::format(
      "LogMergePolicy {{ min_num_segments: {}, max_docs_before_merge: {}, min_layer_size: {}, level_log_size: {}, "
      "del_docs_ratio_before_merge: {} }}",
      min_num_segments_, max_docs_before_merge_, min_layer_size_, float_text(level_log_size_),
      float_text(del_docs_ratio_before_merge_));
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(std::span<const SegmentMeta> segments) const {
  // The limit is compared as a 32-bit count, as document counts are.
  const auto max_docs = static_cast<std::uint32_t>(max_docs_before_merge_);
  std::vector<const SegmentMeta*> sorted;
  sorted.reserve(segments.size());
  for (const SegmentMeta& meta : segments) {
    if (meta.num_docs() <= max_docs) sorted.push_back(&meta);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SegmentMeta* a, const SegmentMeta* b) { return a->max_doc() > b->max_doc(); });
  return candidates_from_levels(sorted, false);
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates_in_order(
    std::span<const SegmentMeta> segments) const {
  const auto max_docs = static_cast<std::uint32_t>(max_docs_before_merge_);
  std::vector<MergeCandidate> candidates;
  // An oversized segment never merges, so it ends the run of neighbours.
  std::vector<const SegmentMeta*> run;
  auto close_run = [&] {
    auto found = candidates_from_levels(run, true);
    for (auto& c : found) candidates.push_back(std::move(c));
    run.clear();
  };
  for (const SegmentMeta& meta : segments) {
    if (meta.num_docs() <= max_docs) {
      run.push_back(&meta);
    } else {
      close_run();
    }
  }
  close_run();
  return candidates;
}

std::vector<MergeCandidate> LogMergePolicy::candidates_from_levels(std::span<const SegmentMeta* const> sorted,
                                                                   bool both_ways) const {
  std::vector<MergeCandidate> candidates;
  if (sorted.empty()) return candidates;

  // One pass: the first segment of a level fixes its size; the next ones
  // stay in it while their size is at most level_log_size below (or, in
  // index order, above).
  double current = std::numeric_limits<double>::max();
  std::size_t level_start = 0;
  auto close_level = [&](std::size_t end) {
    const std::span<const SegmentMeta* const> level(sorted.data() + level_start, end - level_start);
    const bool enough = level.size() >= min_num_segments_;
    const bool deletes = std::any_of(level.begin(), level.end(), [&](const SegmentMeta* m) {
      return has_too_many_deletes(*m, del_docs_ratio_before_merge_);
    });
    if (!enough && !deletes) return;
    // In index order a long level goes out as several runs of neighbours,
    // each of at least min_num_segments, so that they merge side by side on
    // the merge threads instead of one after another on one of them.
    const std::size_t per_group = std::max<std::size_t>(1, min_num_segments_);
    const std::size_t groups = both_ways ? std::max<std::size_t>(1, level.size() / per_group) : 1;
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t group_begin = level.size() * g / groups;
      const std::size_t group_end = level.size() * (g + 1) / groups;
      MergeCandidate candidate;
      candidate.segment_ids.reserve(group_end - group_begin);
      for (std::size_t k = group_begin; k < group_end; ++k) candidate.segment_ids.push_back(level[k]->id());
      candidates.push_back(std::move(candidate));
    }
  };
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const double size = std::log2(static_cast<double>(std::max(min_layer_size_, sorted[i]->num_docs())));
    const bool new_level = size < current - level_log_size_ || (both_ways && i > 0 && size > current + level_log_size_);
    if (new_level) {
      if (i > 0) close_level(i);
      level_start = i;
      current = size;
    }
  }
  close_level(sorted.size());
  return candidates;
}

}  // namespace sorbix::indexer
