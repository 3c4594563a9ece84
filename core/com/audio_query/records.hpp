// The records of a match: keypoint pairs grouped by stored stream and query track, hits with their
// per-checkpoint evidence, and the one ranking that orders hits everywhere (local matching, the
// merged reply).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/com/audio_query/plan.hpp"

namespace vandrelle::com::audio_query {

// One stored file version, one of its streams and one query track.
struct AudioMatchKey {
  std::uint8_t drive_index = 0;
  std::uint64_t object_key = 0;
  std::uint64_t generation = 0;
  std::uint32_t target_stream_index = 0;
  std::uint32_t query_stream_index = 0;
  auto operator<=>(const AudioMatchKey&) const = default;
};
struct AudioMatchKeyHash {
  std::size_t operator()(const AudioMatchKey& k) const noexcept;
};

struct AudioKeypointPair {
  std::uint64_t query_keypoint_id = 0;
  std::uint64_t target_keypoint_id = 0;
  std::uint64_t query_time_ms = 0;
  std::uint64_t target_time_ms = 0;
  std::uint32_t checkpoint_id = 0;
  float frequency_shift = 0;  // stored band minus query band
  float distance = 0;         // Euclidean, finite, <= 0.5
};

struct AudioHitEvidence {
  std::uint32_t checkpoint_id = 0;
  std::uint16_t pair_count = 0;
  std::uint64_t query_keypoint_id = 0;
  std::uint64_t target_keypoint_id = 0;
  std::uint64_t query_time_ms = 0;
  std::uint64_t target_time_ms = 0;
  float mean_distance = 0;
};

struct AudioHit {
  std::string server_name;
  std::string full_path;
  std::string name;
  std::uint64_t size = 0;
  std::string media_kind;  // "video" or "audio"
  std::uint32_t query_stream_index = 0;
  std::uint32_t target_stream_index = 0;
  std::uint64_t query_start_ms = 0;
  std::uint64_t query_end_ms = 0;
  std::uint64_t target_start_ms = 0;
  std::uint64_t target_end_ms = 0;
  std::uint32_t planned_count = 0;
  std::uint32_t usable_count = 0;
  std::uint32_t hit_count = 0;
  float mean_distance = 0;
  float query_coverage = 0;
  float median_time_error_ms = 0;
  float time_scale = 0;
  float frequency_shift_bins = 0;
  std::uint64_t evidence_start_ms = 0;
  std::uint64_t evidence_end_ms = 0;
  std::vector<AudioHitEvidence> evidence;  // ascending checkpoint_id
};

// target = time_scale × query + offset_ms; frequency_shift_bins = stored band − query band.
struct AudioTimeModel {
  double time_scale = 1;
  double offset_ms = 0;
  float frequency_shift_bins = 0;
  bool valid() const;
};

struct AudioInlier {
  AudioKeypointPair pair;
  float time_error_ms = 0;
};

// IEEE 754 total order of floats: <0, 0, >0.
int total_order(float a, float b);
int total_order(double a, double b);

// The last path component (trailing separators and "." ignored), else the whole path.
std::string audio_hit_name(std::string_view full_path);
// "video" for the video extensions (ASCII case ignored), "audio" otherwise.
std::string audio_media_kind(std::string_view full_path);

// Whether `a` ranks before `b` (hit count, its share of usable checkpoints, mean distance,
// coverage, time error, then server, path, stream, start).
bool audio_hit_ranks_before(const AudioHit& a, const AudioHit& b);
void rank_audio_hits(std::vector<AudioHit>& hits);  // stable

// What build_audio_hit copies into every hit of one call.
struct AudioHitTarget {
  std::string server_name;
  std::string full_path;
  std::string name;
  std::string media_kind;
  std::uint64_t size = 0;
  std::uint32_t target_stream_index = 0;
};

enum class AudioHitRefusal { too_few_checkpoints, coverage, duplicate };
using AudioHitOutcome = std::variant<AudioHit, AudioHitRefusal>;

// `inliers` in acceptance order; `earlier` the hits made before in the same call.
AudioHitOutcome build_audio_hit(const AudioTimeModel& model, std::span<const AudioInlier> inliers,
                                const AudioTrackPlan& plan, const AudioTrackState& state,
                                std::uint32_t min_hit_checkpoint_count, const AudioHitTarget& target,
                                std::span<const AudioHit> earlier);

}  // namespace vandrelle::com::audio_query
