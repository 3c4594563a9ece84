// `MergePolicy`: which segments the segment updater should merge. Asked after every segment
// registration, commit and finished merge, once over the uncommitted and once over the committed
// segments that no merge holds (a list of one segment without deletes is never offered).
// Policies keep no state between calls; they are immutable and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "textrix/src/segment/segment_meta.hpp"

namespace textrix {

// The segments one merge would combine, in merge order.
struct MergeCandidate {
  std::vector<SegmentId> segment_ids;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  virtual std::string debug() const = 0;
  virtual std::vector<MergeCandidate> compute_merge_candidates(
      std::span<const SegmentMeta> segments) const = 0;
};

// Proposes nothing: segments stay as written.
class NoMergePolicy final : public MergePolicy {
 public:
  std::string debug() const override { return "NoMergePolicy"; }
  std::vector<MergeCandidate> compute_merge_candidates(std::span<const SegmentMeta>) const override {
    return {};
  }
};

// Groups segments into levels of similar size on a base-2 logarithmic scale (largest first) and
// proposes a level once it holds `min_num_segments` segments or one of its segments has a deleted
// share above `del_docs_ratio_before_merge`. Segments with more alive documents than
// `max_docs_before_merge` never take part; sizes below `min_layer_size` count as that size.
class LogMergePolicy final : public MergePolicy {
 public:
  std::uint64_t min_num_segments = 8;
  std::uint64_t max_docs_before_merge = 10'000'000;
  std::uint32_t min_layer_size = 10'000;
  double level_log_size = 0.75;
  float del_docs_ratio_before_merge = 1.0F;

  std::string debug() const override;
  std::vector<MergeCandidate> compute_merge_candidates(std::span<const SegmentMeta> segments) const override;
};

}  // namespace textrix
