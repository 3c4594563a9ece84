/*
 * Turns a list of segments into merge proposals in a single pass, using only that list and the
 * policy's settings. Oversized segments are dropped first, then the rest are ordered by size and
 * cut into levels, and finally each level is judged as a whole. The cut relies on the sort before
 * it, because a level is closed for good once a smaller one opens.
 */
#include "textrix/src/index/merge_policy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace textrix {

namespace {

// A float as its shortest text, with ".0" on whole numbers ("0.75", "1.0").
std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  // The `n` in the set leaves `inf` and `nan` without a suffix, while `1` becomes `1.0`.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string LogMergePolicy::debug() const {
  return fmt::format(
      "LogMergePolicy {{ min_num_segments: {}, max_docs_before_merge: {}, min_layer_size: {}, "
      "level_log_size: "
      "{}, del_docs_ratio_before_merge: {} }}",
      min_num_segments, max_docs_before_merge, min_layer_size, float_text(level_log_size),
      float_text(del_docs_ratio_before_merge));
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(
    std::span<const SegmentMeta> segments) const {
  std::vector<const SegmentMeta*> kept;
  for (const SegmentMeta& m : segments) {
    if (m.num_docs() <= max_docs_before_merge) kept.push_back(&m);
  }
  if (kept.empty()) return {};
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SegmentMeta* a, const SegmentMeta* b) { return a->max_doc() > b->max_doc(); });
  // Walk the segments largest first; a segment opens a new level when its log size lies more than
  // `level_log_size` below the current level's key (it can never raise the key).
  std::vector<std::vector<const SegmentMeta*>> levels;
  double current = std::numeric_limits<double>::max();
  std::optional<double> level_key;
  for (const SegmentMeta* m : kept) {
    const std::uint32_t size = std::max(m->num_docs(), min_layer_size);
    const double log = std::log2(static_cast<double>(size));
    // With a gap of 0.75, a level led by 100,000 documents (log 16.61) admits 60,000 (15.87) but
    // not 50,000 (15.61), which opens the next level. The first segment passes this test against
    // the huge start value, so `levels` is never empty at `back()`.
    if (log < current - level_log_size) current = log;
    if (level_key != current) {
      levels.emplace_back();
      level_key = current;
    }
    levels.back().push_back(m);
  }
  std::vector<MergeCandidate> out;
  for (const auto& level : levels) {
    const bool too_deleted = std::any_of(level.begin(), level.end(), [&](const SegmentMeta* m) {
      const float share = m->max_doc() == 0
                              ? 0.0F
                              : static_cast<float>(m->num_deleted_docs()) / static_cast<float>(m->max_doc());
      return share > del_docs_ratio_before_merge;
    });
    // A heavily deleted segment can put its level forward even when it is alone there, giving a
    // candidate of one segment.
    if (level.size() >= min_num_segments || too_deleted) {
      MergeCandidate c;
      for (const SegmentMeta* m : level) c.segment_ids.push_back(m->id());
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace textrix
