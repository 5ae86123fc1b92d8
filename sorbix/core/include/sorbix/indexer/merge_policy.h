#pragma once
// Merge policies look at a list of segments and propose groups of them to
// merge into one. Merge scheduling asks on the segment updater's thread,
// separately for the committed and the uncommitted segments not already in a
// merge. A policy never changes anything.
//
// LogMergePolicy sorts segments into levels whose sizes (live documents) lie
// within a fixed factor on a log2 scale, and merges a level once it holds
// enough segments or one of its segments carries too many deleted documents.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sorbix/index/index_meta.h"

namespace sorbix::indexer {

struct MergeCandidate {
  std::vector<SegmentId> segment_ids;
  friend bool operator==(const MergeCandidate&, const MergeCandidate&) = default;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;

  virtual std::string debug() const = 0;
  virtual std::vector<MergeCandidate> compute_merge_candidates(std::span<const SegmentMeta> segments) const = 0;
  // For a writer that keeps document order: `segments` are neighbours in
  // index order, and every candidate must be a run of neighbours, listed in
  // that order. Proposes nothing unless a policy knows how.
  virtual std::vector<MergeCandidate> compute_merge_candidates_in_order(std::span<const SegmentMeta> segments) const {
    (void)segments;
    return {};
  }
};

// Proposes nothing.
class NoMergePolicy final : public MergePolicy {
 public:
  std::string debug() const override { return "NoMergePolicy"; }
  std::vector<MergeCandidate> compute_merge_candidates(std::span<const SegmentMeta>) const override { return {}; }
};

class LogMergePolicy final : public MergePolicy {
 public:
  static constexpr std::size_t kDefaultMinNumSegments = 8;
  static constexpr std::size_t kDefaultMaxDocsBeforeMerge = 10'000'000;
  static constexpr std::uint32_t kDefaultMinLayerSize = 10'000;
  static constexpr double kDefaultLevelLogSize = 0.75;
  static constexpr float kDefaultDelDocsRatioBeforeMerge = 1.0F;

  // A level with at least this many segments is merged.
  void set_min_num_segments(std::size_t v) noexcept { min_num_segments_ = v; }
  // A level is merged when one of its segments has a larger share of
  // deleted documents.
  void set_del_docs_ratio_before_merge(float v) noexcept { del_docs_ratio_before_merge_ = v; }

  std::size_t min_num_segments() const noexcept { return min_num_segments_; }
  // Segments with more live documents never take part in a merge.
  std::size_t max_docs_before_merge() const noexcept { return max_docs_before_merge_; }
  // Smaller segments count as this size when levels are formed.
  std::uint32_t min_layer_size() const noexcept { return min_layer_size_; }
  // Width of a level in units of log2 of the size.
  double level_log_size() const noexcept { return level_log_size_; }
  float del_docs_ratio_before_merge() const noexcept { return del_docs_ratio_before_merge_; }

  // "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000,
  // min_layer_size: 10000, level_log_size: 0.75,
  // del_docs_ratio_before_merge: 1.0 }".
  std::string debug() const override;
  std::vector<MergeCandidate> compute_merge_candidates(std::span<const SegmentMeta> segments) const override;
  // The same levels and tests over the segments as given, unsorted: a level
  // is a run of neighbours whose sizes stay within level_log_size of the
  // size of its first segment, above or below.
  std::vector<MergeCandidate> compute_merge_candidates_in_order(std::span<const SegmentMeta> segments) const override;

 private:
  std::vector<MergeCandidate> candidates_from_levels(std::span<const SegmentMeta* const> segments, bool both_ways) const;

  std::size_t min_num_segments_ = kDefaultMinNumSegments;
  std::size_t max_docs_before_merge_ = kDefaultMaxDocsBeforeMerge;
  std::uint32_t min_layer_size_ = kDefaultMinLayerSize;
  double level_log_size_ = kDefaultLevelLogSize;
  float del_docs_ratio_before_merge_ = kDefaultDelDocsRatioBeforeMerge;
};

}  // namespace sorbix::indexer
