// `MergePolicy`: which segments the segment updater should merge. Asked after every segment
// registration and commit, once over the uncommitted and once over the committed segments (a list
// of one segment without deletes is never offered). Policies are immutable and shared.
//
// This build has no segment merger yet, so the updater uses `NoMergePolicy`, which proposes
// nothing: segments stay as written and documents keep their insertion order.
#pragma once

#include <memory>
#include <span>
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
  virtual std::vector<MergeCandidate> compute_merge_candidates(
      std::span<const SegmentMeta> segments) const = 0;
};

class NoMergePolicy final : public MergePolicy {
 public:
  std::vector<MergeCandidate> compute_merge_candidates(std::span<const SegmentMeta>) const override {
    return {};
  }
};

}  // namespace textrix
