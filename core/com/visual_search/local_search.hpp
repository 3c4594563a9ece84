// The search of this instance's own drives: votes from refinement, the matches that reach the
// minimum count and whose files are still indexed unchanged, for a video query one match per
// query frame and file (the time-aligned one where there is one), each turned into a hit through
// the name index, ordered, with a preview picture. Also the per-file merge of a video query's hits.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "core/com/visual_search/query_records.hpp"
#include "core/com/visual_search/query_tasks.hpp"
#include "core/com/visual_search/visual_refinement.hpp"
#include "core/ntfs_cache/core_data.hpp"

namespace vandrelle::com::visual_search {

using MatchEntry = std::pair<VisualMatchKey, VisualMatch>;

std::vector<VisualQueryDescriptor> select_query_descriptors(std::vector<VisualQueryDescriptor> descriptors,
                                                            bool is_video, const VisualSearchParams& params);
// Takes the read side of the ready set itself.
std::vector<MatchEntry> filter_current_visual_matches(const VisualMatchMap& matches,
                                                      std::uint32_t min_match_count);
std::vector<MatchEntry> select_video_query_matches(std::vector<MatchEntry> matches, std::uint64_t top_k);
// Takes the read side of the index's lock for the call; none when the file left the index.
std::optional<VisualSearchFileJson> visual_hit_for_match(const MatchEntry& match, ntfs_cache::CoreAccess core,
                                                         const std::string& server_name);
void attach_visual_previews(std::vector<VisualSearchFileJson>& hits, const VisualQueryTask& task);
std::vector<VisualSearchFileJson> aggregate_video_hits(std::vector<VisualSearchFileJson> hits);

struct LocalSearchResult {
  std::vector<VisualSearchFileJson> hits;
  std::vector<VisualQueryFrameJson> query_frames;
};
// `whole`: an image query's look as a whole, matched beside its keypoints (whole_match.hpp), and
// `framed` those of the pictures framed inside it.
std::expected<LocalSearchResult, VisualQueryError> search_local_visual(
    std::vector<VisualQueryDescriptor> descriptors, std::vector<VisualQueryFrameJson> frames, bool is_video,
    const std::vector<std::uint8_t>& drives, const std::string& server_name, const VisualSearchParams& params,
    ntfs_cache::CoreAccess core, VisualQueryTask& task, const visual_media::WholePicture& whole = {},
    std::span<const visual_media::WholePicture> framed = {});

}  // namespace vandrelle::com::visual_search
