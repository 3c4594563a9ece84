// Keypoint matching against this machine's audio index: nearest stored keypoints per query
// keypoint, an exact rescan of the most promising stored streams, and one vote per stored stream
// and query track. run_local_audio_match is the whole local search of one planned query.
//
// Blocking: call on a worker thread. Nothing outlives a call; the ready cache is read under its
// read lock one lookup at a time, so hits of a file that changes while it is voted are dropped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/com/audio_query/checkpoints.hpp"
#include "core/com/audio_query/records.hpp"
#include "core/com/audio_store/store.hpp"

namespace vandrelle::com::audio_query {

using audio_store::StoredDescriptorRow;

inline constexpr float kMaxPairDistance = 0.5f;
inline constexpr std::size_t kNeighbours = 64;
inline constexpr std::size_t kFastNeighbours = 32;
inline constexpr std::size_t kRefinedKeysPerTrack = 5;
// A pair counts only when its stored keypoint is nearer than kAudioDistanceRatio times the
// background: the nearest stored keypoint of the kAudioBackgroundFile-th file among the query
// keypoint's neighbours (0.5 when fewer files come back). Look-alikes of unrelated recordings lie
// about as far as the background; a recording's own keypoints lie nearer. Under other music a
// clip's own keypoints come close to the background, so the bound is the background itself: the
// vote, not the bound, keeps chance pairs from making hits. Counting files, not keypoints, lets a
// recording repeat itself and lets a few copies of it on the disk keep their pairs.
inline constexpr float kAudioDistanceRatio = 1.0f;
inline constexpr std::size_t kAudioBackgroundFile = 5;
// The background is measured on at most this many files. Among more, the fifth file's nearest
// keypoint lies ever nearer, and a clip under other music, whose own keypoints lie about that far,
// would lose its pairs only because the disk holds more files. Up to this many, the background
// comes from the query keypoint's own neighbours; beyond, from the stored keypoints of a panel of
// this many files, the same from query to query (those first by a mix of their keys, so a new file
// seldom changes it).
inline constexpr std::size_t kAudioBackgroundPanel = 64;

// One stored keypoint kept for one query keypoint during the exact rescan.
struct AudioCandidate {
  std::uint64_t row_id = 0;
  std::uint64_t keypoint_id = 0;
  std::uint64_t time_ms = 0;
  float distance = 0;  // squared Euclidean distance
  float frequency_shift = 0;
};

// One stored stream rescanned exactly, with a bounded max-heap of candidates per query keypoint.
struct AudioTargetGroup {
  AudioMatchKey key;  // drive, object, generation, target stream and the query track
  std::vector<AudioQueryKeypoint> query_keypoints;
  std::vector<std::vector<AudioCandidate>> candidates;
  // Per query keypoint, the largest distance that makes a pair (kMaxPairDistance when empty).
  std::vector<float> pair_bounds;
};

using AudioPairMap = std::unordered_map<AudioMatchKey, std::vector<AudioKeypointPair>, AudioMatchKeyHash>;

// Offers a candidate to a list of capacity k kept as a max-heap on (distance, row_id).
void offer_audio_candidate(std::vector<AudioCandidate>& heap, const AudioCandidate& candidate, std::size_t k);
// Scores one batch of stored rows against every group of the row's stream.
void rescore_audio_descriptor_batch(std::span<const StoredDescriptorRow> batch,
                                    std::vector<AudioTargetGroup>& groups, std::size_t k);

// At most 5 keys per query track, best first after a screening vote.
std::vector<AudioMatchKey> select_refinement_keys(const AudioPairMap& pairs,
                                                  std::span<const AudioTrackPlan> tracks,
                                                  std::span<const AudioTrackState> states);
// The bound of one query keypoint's pairs from its neighbours and their distances: kAudioDistanceRatio
// times the kAudioBackgroundFile-th smallest of the files' nearest distances, at most
// kMaxPairDistance, and kMaxPairDistance when fewer files come back.
float audio_pair_bound(std::span<const StoredDescriptorRow* const> rows, std::span<const float> distances);
// The files the background is measured on among `ready` (files with keypoints, on `drives`, or
// every drive when empty): empty while at most kAudioBackgroundPanel of them qualify, else
// kAudioBackgroundPanel of them, smallest mixed key first.
std::vector<AudioMatchKey> audio_background_panel(const audio_store::ReadyMap& ready,
                                                  std::span<const std::uint8_t> drives);
// "(drive_index = D AND object_key = K AND generation = G AND stream_index = S)".
std::string audio_group_filter(const AudioMatchKey& key);

struct AudioMatchOptions {
  std::string server_name;
  std::vector<std::uint8_t> drive_indices;     // empty: every drive
  std::uint32_t min_hit_checkpoint_count = 0;  // 0: automatic
  bool fast_mode = true;
  // Answer the nearest-neighbour stage by an exact scan of every row instead of the store's
  // nearest-neighbour queries (the differential check).
  bool exact = false;
};

// The automatic minimum of a track: at least 3, half its usable checkpoints, and the fewest that
// chance agreement on kChanceCheckpointShare of them reaches no more than kChanceOdds of the time.
// Other music playing under a clip hides about half of its checkpoints; pieces that merely sound
// alike rarely line up on half of them at the clip's own speed and pitch, and the vote asks more
// of any other model.
inline constexpr float kAutomaticMinShare = 0.5f;
inline constexpr double kChanceCheckpointShare = 0.3;
inline constexpr double kChanceOdds = 0.1;
std::uint32_t automatic_min_hit_checkpoints(std::uint32_t usable_count);
// "drive_index IN (0,3)"; empty without drives.
std::string audio_drive_filter(std::span<const std::uint8_t> drives);

// `descriptors` is the open "audio_descriptors_v1" table; the call opens more handles on it for
// the nearest-neighbour queries it runs at once.
AudioResult<std::vector<AudioHit>> match_audio_descriptors(const vstore::Table& descriptors,
                                                           std::span<const AudioQueryKeypoint> keypoints,
                                                           std::span<const AudioTrackPlan> tracks,
                                                           std::span<const AudioTrackState> states,
                                                           const AudioMatchOptions& options);

struct AudioLocalReply {
  std::vector<AudioHit> hits;
  std::vector<AudioTrackState> tracks;
  std::vector<std::string> warnings;
};

// Minimum-evidence check: warnings for tracks that cannot reach the minimum, and the keypoints of
// the eligible tracks only (all of them when the minimum is automatic).
std::vector<AudioQueryKeypoint> eligible_keypoints(const AudioQueryFeatures& features, std::uint32_t minimum,
                                                   std::vector<std::string>& warnings);

AudioResult<AudioLocalReply> run_local_audio_match(const std::string& query_path,
                                                   std::vector<AudioTrackPlan> tracks,
                                                   std::vector<AudioTrackState> skipped,
                                                   const AudioMatchOptions& options,
                                                   const audio_features::DecodedHead* head = nullptr);

}  // namespace vandrelle::com::audio_query
