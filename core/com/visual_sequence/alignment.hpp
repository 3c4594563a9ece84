// Time alignment of video matches: among the points where a query video met one target video,
// the longest chain that follows one playback (target time = speed x query time + offset, within
// 5 s of that line), moves forward in the query and never back in the target, by bounded steps,
// and holds one target time for less than 5 s of query. Nine speeds are tried; at equal length
// the speed closest to normal playback wins. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vandrelle::com::visual_sequence {

struct AlignmentPoint {
  std::uint64_t query_ms = 0;
  std::uint64_t target_ms = 0;
  float score = 0;
  std::uint32_t count = 0;
};

using Chain = std::vector<std::size_t>;  // positions into the point list, by increasing query time

// The positions of the best chain; empty only for an empty list.
Chain align_video_points(const std::vector<AlignmentPoint>& points);
// More points; else a greater score sum; else a greater count sum.
bool better_chain(const Chain& a, const Chain& b, const std::vector<AlignmentPoint>& points);

}  // namespace vandrelle::com::visual_sequence
