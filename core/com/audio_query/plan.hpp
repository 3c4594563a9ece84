// The sampling plan of an audio query: which audio streams of the query media take part, which
// stretch of each counts, and the short checkpoints spread evenly over it. Only checkpoints are
// decoded later, so a track never costs more than 64 windows of at most one second.
//
// Every number here is shared with peer instances, which plan their copy of the query again and
// go on only when they reach the same plan; change nothing without a protocol version.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/com/audio_features/decode.hpp"
#include "core/com/audio_features/keypoints.hpp"

namespace vandrelle::com::audio_query {

using audio_features::AudioError;
using audio_features::AudioStream;
template <class T>
using AudioResult = audio_features::AudioResult<T>;

inline constexpr std::uint64_t kMinTrackMs = 5000;
inline constexpr std::uint32_t kMinCheckpoints = 10;
inline constexpr std::uint32_t kMaxCheckpoints = 64;
inline constexpr std::uint64_t kCheckpointMs = 1000;

inline constexpr std::string_view kNoAudioTracks = "No audio tracks were found in the query media";
inline constexpr std::string_view kInvalidQueryRange = "Invalid audio query range";
inline constexpr std::string_view kEveryTrackTooShort =
    "Every audio track is shorter than five seconds or outside the selected range";

// The part of the query media that the user selected (media time line, ms).
struct AudioQueryRange {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

// One sampling window of a track; ids run 0..count-1 and name the checkpoint everywhere after.
struct AudioCheckpoint {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;     // end - start <= 1000
  std::uint64_t center_ms = 0;  // centre of its segment, not necessarily of the window
  std::uint32_t id = 0;
  bool operator==(const AudioCheckpoint&) const = default;
};

struct AudioTrackPlan {
  AudioStream stream;
  std::uint64_t effective_start_ms = 0;
  std::uint64_t effective_end_ms = 0;
  std::vector<AudioCheckpoint> checkpoints;  // id order, 10..64
  bool operator==(const AudioTrackPlan&) const = default;
};

struct AudioCheckpointState {
  std::string state;  // "usable", "too_few_features", "silence", "unavailable"
  std::uint32_t id = 0;
  std::uint16_t descriptor_count = 0;
  bool operator==(const AudioCheckpointState&) const = default;
};

struct AudioTrackState {
  std::string state;  // "ready", "insufficient_evidence", "decode_failed", "too_short"
  std::vector<AudioCheckpointState> checkpoints;
  std::uint32_t stream_index = 0;
  std::uint32_t planned_count = 0;
  std::uint32_t usable_count = 0;
  bool operator==(const AudioTrackState&) const = default;
};

// How much of the first audio stream the probe's run decodes for the checkpoints.
inline constexpr std::int64_t kQueryHeadMs = 30000;

struct AudioQueryPlan {
  std::vector<AudioTrackPlan> tracks;    // probe order, at least one
  std::vector<AudioTrackState> skipped;  // "too_short" streams, probe order
  // The probe run's decode of the first audio stream, from which the checkpoints inside it are cut;
  // none when it failed. Not part of the plan a peer compares.
  std::shared_ptr<const audio_features::DecodedHead> head;
};

// The stream's span on the media time line: [max(offset,0), max(offset+duration,0)], the sum
// saturating.
std::uint64_t audio_stream_start_ms(const AudioStream& stream);
std::uint64_t audio_stream_end_ms(const AudioStream& stream);

// Checkpoints for a sampled length of at least 5000 ms: ceil(5·log2(d/5000)) + 10, within 10..64.
std::uint32_t audio_checkpoint_count(std::uint64_t sampled_ms);
// `count` windows of at most one second, each centred in its segment; segments tile the stretch.
std::vector<AudioCheckpoint> place_audio_checkpoints(std::uint64_t effective_start_ms,
                                                     std::uint64_t sampled_ms, std::uint32_t count);

// The plan of already probed streams (pure; the probe's part of plan_audio_query).
AudioResult<AudioQueryPlan> plan_audio_streams(std::span<const AudioStream> streams,
                                               const std::optional<AudioQueryRange>& range);

// Probes the file (an ffmpeg run: call on a blocking thread) and plans it. Errors: the probe's,
// else the three texts above.
AudioResult<AudioQueryPlan> plan_audio_query(const std::string& query_path,
                                             const std::optional<AudioQueryRange>& range);

// The same under one permit of the process-wide planning bound (audio_worker_parallelism permits,
// fixed at first use); waits for a permit, blocking the calling thread.
AudioResult<AudioQueryPlan> plan_audio_query_job(const std::string& query_path,
                                                 const std::optional<AudioQueryRange>& range);

}  // namespace vandrelle::com::audio_query
