// Votes of a visual query: each query descriptor asks the vision store for its nearest stored
// descriptors, every close enough row of a file that is still indexed unchanged becomes a vote for
// a match (a file, a 5-second stretch of a video, per query frame for a video query), and a match
// is scored by how many cells of the query repeated in compact areas, how many descriptors voted
// and how close they came. A video query then gets a direct second pass over the stored rows of
// its best videos for the query frames that do not line up in time yet.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/com/visual_search/match_geometry.hpp"
#include "core/com/visual_search/query_records.hpp"
#include "core/com/visual_search/query_tasks.hpp"
#include "core/vstore/vector_store.hpp"

namespace vandrelle::com::visual_search {

// The widest cosine distance that still votes.
inline constexpr float kVisualMaxDistance = 0.34f;
inline constexpr std::uint64_t kVisualTimeBucketMs = 5000;

struct VisualHit {
  std::uint64_t object_key = 0;
  std::uint64_t modified = 0;
  std::uint64_t frame_id = 0;
  std::uint64_t timestamp_ms = 0;
  float distance = 0;
  std::uint8_t drive_index = 0;
  bool is_video = false;
  float x = 0;  // the stored keypoint, in its grey image's pixels
  float y = 0;
};

struct VisualMatchKey {
  std::uint8_t drive_index = 0;
  std::uint64_t object_key = 0;
  std::uint64_t modified = 0;
  bool is_video = false;
  std::uint64_t query_frame = 0;
  std::uint64_t time_bucket = 0;
  bool operator==(const VisualMatchKey&) const = default;
};
struct VisualMatchKeyHash {
  std::size_t operator()(const VisualMatchKey& k) const;
};

// One vote as it was counted, kept so that the votes can be checked for a common geometry.
struct VisualVote {
  PointPair points;
  std::uint8_t cell = 0;
  std::uint64_t query_ms = 0;
  std::uint64_t target_ms = 0;
  std::uint64_t frame_id = 0;
};

struct VisualMatch {
  std::uint64_t cell_mask = 0;
  std::uint64_t repeat_cell_mask = 0;
  std::uint64_t query_start_ms = 0;
  std::uint64_t query_end_ms = 0;
  std::uint64_t target_start_ms = 0;
  std::uint64_t target_end_ms = 0;
  std::uint64_t best_frame_id = 0;
  std::uint64_t best_target_ms = 0;
  std::uint32_t match_count = 0;
  float similarity_sum = 0;
  std::vector<VisualVote> votes;
  // How alike the whole pictures are when their looks match (whole_match.hpp), else 0.
  float whole_similarity = 0;
};

using VisualMatchMap = std::unordered_map<VisualMatchKey, VisualMatch, VisualMatchKeyHash>;
using VisualResult = std::expected<void, VisualQueryError>;

// Adds one descriptor's votes: at most one per key (the closest hit of it).
void accumulate_visual_hits(VisualMatchMap& matches, const VisualQueryDescriptor& descriptor,
                            std::vector<VisualHit> hits, bool per_frame);
float visual_match_score(const VisualMatch& m);

// The hits of one descriptor that stand out from the crowd of look-alikes every descriptor has in
// a large store: a hit counts when it is clearly closer than the nearest rows of other files
// (the ratio test of descriptor matching, taken over files so that copies of one picture, or the
// frames of one video, do not spoil each other's votes). Keeps the order.
inline constexpr float kVisualDistanceRatio = 0.72f;  // of cosine distances: 0.85 of Euclidean ones
inline constexpr std::size_t kVisualBackgroundFile = 5;
std::vector<VisualHit> distinctive_visual_hits(std::vector<VisualHit> hits);
// Keeps the matches whose votes agree on one geometry (match_geometry.hpp), each rebuilt from the
// agreeing votes alone; the others go.
void keep_consistent_visual_matches(VisualMatchMap& matches);

// None for no drives; "drive_index = 5"; "drive_index IN (0,12)".
std::optional<std::string> visual_drive_filter(const std::vector<std::uint8_t>& drives);
// The filter a query of `drives` needs on `table`: visual_drive_filter(drives), or none when no row
// of the table lies on a drive outside the list (the filter would keep every row, and building it
// costs each nearest-neighbour query a read of every row). A check that fails keeps the filter.
// Reads the table up to its first row outside the list (all of it when there is none), and keeps
// the answer until this process changes the rows of a table; the handle's thread rule applies.
std::optional<std::string> visual_query_drive_filter(const vstore::Table& table,
                                                     const std::vector<std::uint8_t>& drives);
// True when the descriptor can be compared by angle at all (a finite, non-zero length).
bool usable_query_vector(const std::array<float, 128>& v);

// The rows of one nearest-neighbour answer that vote: close enough (a distance that is not a
// number never votes) and of a file whose ready entry has the row's `modified`.
std::expected<std::vector<VisualHit>, VisualQueryError> visual_hits_from_batch(const vstore::Batch& batch);

// The voting rows of each descriptor's k nearest, in descriptor order, from one batched store query.
std::expected<std::vector<std::vector<VisualHit>>, VisualQueryError> nearest_visual_hits(
    const vstore::Table& table, std::span<const VisualQueryDescriptor> descriptors, std::size_t k,
    const std::optional<std::string>& filter);
// The most descriptors one store query of the first pass asks: a picture's on two workers, where
// 16 workers each still take a batch of about 128.
inline constexpr std::size_t kDescriptorsPerStoreQuery = 1024;

// The voting rows of each descriptor's k nearest on the listed drives (all when none are listed),
// in descriptor order. `workers` as below.
std::expected<std::vector<std::vector<VisualHit>>, VisualQueryError> first_pass_visual_hits(
    const std::vector<VisualQueryDescriptor>& descriptors, std::size_t k,
    const std::vector<std::uint8_t>& drives, const VisualQueryTask& task, std::size_t workers = 0);

// What distinctive_visual_hits keeps of each descriptor's first_pass_visual_hits, in descriptor
// order. Looks among each descriptor's nearest few rows first and reads all k only where those
// leave the answer open, so most of the k rows are never read from the table.
std::expected<std::vector<std::vector<VisualHit>>, VisualQueryError> distinctive_first_pass_hits(
    const std::vector<VisualQueryDescriptor>& descriptors, std::size_t k,
    const std::vector<std::uint8_t>& drives, const VisualQueryTask& task, std::size_t workers = 0);

// The whole first pass (and for a video query the second): the hits of each descriptor that
// stand out (distinctive_visual_hits) as votes, and of the matches those whose votes agree on one
// geometry (keep_consistent_visual_matches). `workers` bounds the queries in
// flight; 0 takes the processors this process may use. Each worker opens its own store handle.
std::expected<VisualMatchMap, VisualQueryError> refine_visual_matches(
    std::vector<VisualQueryDescriptor> descriptors, const VisualSearchParams& params,
    const std::vector<std::uint8_t>& drives, const VisualQueryTask& task, bool is_video,
    std::size_t workers = 0);

// ----- the video second pass -----
struct VideoFileKey {
  std::uint64_t object_key = 0;
  std::uint8_t drive_index = 0;
  std::uint64_t modified = 0;
  bool operator==(const VideoFileKey&) const = default;
};

std::vector<VideoFileKey> select_refinement_videos(const VisualMatchMap& matches,
                                                   std::uint32_t min_match_count, std::uint64_t top_k);
std::vector<std::uint64_t> aligned_query_frames(const VisualMatchMap& matches, const VideoFileKey& video,
                                                std::uint32_t min_match_count);

struct ScanEntry {
  std::uint64_t rowid = 0;
  VisualHit hit;
};
struct VisualScanState {
  VisualQueryDescriptor descriptor;
  float norm = 0;
  std::vector<ScanEntry> heap;  // max-heap by (distance, rowid): the root is the farthest kept row
};
std::vector<VisualScanState> next_scan_state(const std::vector<VisualQueryDescriptor>& descriptors);
std::expected<void, VisualQueryError> scan_visual_batch(std::vector<VisualScanState>& states,
                                                        const vstore::Batch& batch, const VideoFileKey& video,
                                                        std::size_t k, const VisualQueryTask& task);
std::expected<VisualMatchMap, VisualQueryError> refine_video_file(
    const vstore::Table& table, const VideoFileKey& video,
    const std::vector<VisualQueryDescriptor>& descriptors, std::size_t k, const VisualQueryTask& task);
VisualResult refine_video_matches(VisualMatchMap& matches,
                                  const std::vector<VisualQueryDescriptor>& descriptors,
                                  const VisualSearchParams& params, const vstore::Table& table,
                                  const VisualQueryTask& task);

}  // namespace vandrelle::com::visual_search
