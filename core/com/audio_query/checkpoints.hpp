// The query's checkpoint work: each checkpoint's window (with 2 s of context on each side) is
// decoded and described by the keypoints that fall inside the checkpoint, then every checkpoint
// and track is judged, so the page can show why a track gave nothing.
//
// Blocking: everything here runs ffmpeg. audio_checkpoint_states spreads the work of one track at
// a time over the shared query pool ("audio-query-N" threads, audio_worker_parallelism of them).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/com/audio_query/plan.hpp"

namespace vandrelle::com::audio_query {

using audio_features::AudioKeypoint;

inline constexpr std::uint64_t kCheckpointMarginMs = 2000;
inline constexpr std::uint64_t kMaxGroupSpanMs = 12000;
inline constexpr std::size_t kMaxCheckpointKeypoints = 32;
inline constexpr std::uint32_t kMinUsableKeypoints = 3;
inline constexpr std::uint32_t kMinUsableCheckpoints = 3;

// A query keypoint: the keypoint with its track and checkpoint. keypoint_id's upper 32 bits are
// the checkpoint id.
struct AudioQueryKeypoint {
  AudioKeypoint keypoint;
  std::uint32_t stream_index = 0;
  std::uint32_t checkpoint_id = 0;
};

struct AudioQueryFeatures {
  std::vector<AudioQueryKeypoint> keypoints;  // track, then checkpoint, then selection order
  std::vector<AudioTrackState> tracks;        // the plan's "too_short" first, then plan order
};

// The padded window of a checkpoint on its stream: [max(start-2000, stream start),
// min(end+2000, stream end)); empty when start >= end.
struct CheckpointWindow {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};
CheckpointWindow checkpoint_window(const AudioStream& stream, const AudioCheckpoint& checkpoint);
// Sample position of a window start counted from the stream's first sample.
std::uint64_t window_first_sample(const AudioStream& stream, std::uint64_t window_start_ms);

using CheckpointResult = AudioResult<std::vector<AudioKeypoint>>;

// The samples of a window: cut from `head` (the probe run's decode, may be none) when it holds
// them, else decoded on their own.
AudioResult<std::vector<float>> window_samples(const std::string& path, const AudioStream& stream,
                                               std::uint64_t start_ms, std::uint64_t end_ms,
                                               const audio_features::DecodedHead* head);

CheckpointResult extract_checkpoint_keypoints(const std::string& path, const AudioStream& stream,
                                              const AudioCheckpoint& checkpoint,
                                              const audio_features::DecodedHead* head = nullptr);
// Several neighbouring checkpoints of one track (ascending time) from one decode; falls back to
// one decode each when the merged decode fails. One result per index, in order.
std::vector<CheckpointResult> decode_query_checkpoints(const std::string& path, const AudioStream& stream,
                                                       std::span<const AudioCheckpoint> checkpoints,
                                                       std::span<const std::size_t> indices,
                                                       const audio_features::DecodedHead* head = nullptr);

// Whether the file starts with a RIFF WAVE header of mono 22050 Hz PCM or float samples: such a
// file is decoded in groups of neighbouring checkpoints.
bool is_analysis_ready_wave(const std::string& path);
// Groups of checkpoint positions whose padded windows overlap, each spanning at most 12 s.
std::vector<std::vector<std::size_t>> group_checkpoints(const AudioTrackPlan& track);

// Judges one track from its per-checkpoint results (in id order), appending usable keypoints.
AudioTrackState judge_track(const AudioTrackPlan& track, std::vector<CheckpointResult> results,
                            std::vector<AudioQueryKeypoint>& keypoints);

// Never fails: every failure becomes a state.
AudioQueryFeatures audio_checkpoint_states(std::string query_path, std::vector<AudioTrackPlan> tracks,
                                           std::vector<AudioTrackState> skipped,
                                           const audio_features::DecodedHead* head = nullptr);

}  // namespace vandrelle::com::audio_query
