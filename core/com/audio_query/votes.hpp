// The vote model: finds the time relations (target = scale × query + offset, with one frequency
// shift) that many keypoint pairs of one stored stream and one query track agree on, and turns each
// into a hit. Up to four passes, each removing the pairs its winner explains, so a target that
// holds the query several times gives several hits.
//
// Pure and deterministic: the result depends on no hash order (bins are sorted by their full key).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/com/audio_query/records.hpp"

namespace vandrelle::com::audio_query {

inline constexpr std::array<double, 9> kAudioVoteScales = {1.0, 0.75, 1.25, 0.5, 1.5, 2.0, 0.25, 3.0, 4.0};
inline constexpr std::size_t kMaxVotePasses = 4;
inline constexpr std::size_t kSeedsPerCheckpoint = 4;
inline constexpr std::size_t kMaxSeeds = 256;
inline constexpr std::size_t kSeedPartners = 64;
inline constexpr std::size_t kMaxKeptBins = 64;
inline constexpr std::size_t kMaxPairModels = 1024;
inline constexpr double kMinModelSpanMs = 500;
inline constexpr double kOffsetBinMs = 2000;
inline constexpr double kFrequencyBinBands = 4;
inline constexpr double kInlierTimeMs = 100;
inline constexpr float kInlierBands = 2.0f;

// A clip is nearly always its recording at its own speed and pitch. Other speeds and shifts are
// looked for too, but unrelated pieces of one kind line up their beats at some tempo ratio, so a
// model that stretches or shifts the clip must hold three quarters of the usable checkpoints (a
// clip played 25 % faster still holds more than that of its recording).
inline constexpr double kNaturalScaleSpan = 0.08;
// A band is about two thirds of a semitone: a recording at its own pitch stays within half a
// semitone, even under other music, while look-alike pieces line up a semitone or so apart.
inline constexpr float kNaturalShiftBands = 0.75f;
inline constexpr double kStretchedShare = 0.75;

// Whether the model keeps the clip's speed within kNaturalScaleSpan and its pitch within
// kNaturalShiftBands.
bool natural_audio_model(const AudioTimeModel& model);
// The checkpoints a model must hold: `minimum`, and for a model that is not natural at least
// kStretchedShare of the track's usable checkpoints.
std::uint32_t required_checkpoints(const AudioTimeModel& model, std::uint32_t minimum,
                                   const AudioTrackState& state);

// One cell of the vote, by its full key.
struct AudioVoteBinKey {
  std::uint32_t scale_index = 0;
  std::uint32_t offset_grid = 0;
  std::uint32_t frequency_grid = 0;
  std::int64_t offset_bin = 0;
  std::int64_t frequency_bin = 0;
  auto operator<=>(const AudioVoteBinKey&) const = default;
};

// The 36 bins one pair votes for (9 scales × 2 offset grids × 2 frequency grids), in vote order.
std::vector<AudioVoteBinKey> audio_vote_bins(const AudioKeypointPair& pair);

// The pair models of a seed list (each seed against the 64 after it; pairs less than 500 ms
// apart in query time give none).
std::vector<AudioTimeModel> audio_pair_models(std::span<const AudioKeypointPair> seeds);
// Which of `count` pair models are tried: every step-th, step = max(1, ceil(count / 1024)).
std::vector<std::size_t> tried_pair_models(std::size_t count);

std::vector<AudioHit> vote_audio_matches(std::span<const AudioKeypointPair> pairs,
                                         const AudioTrackPlan& track_plan, const AudioTrackState& track_state,
                                         std::uint32_t min_hit_checkpoint_count,
                                         const std::string& server_name, const std::string& full_path,
                                         std::uint64_t size, std::uint32_t target_stream_index);

}  // namespace vandrelle::com::audio_query
