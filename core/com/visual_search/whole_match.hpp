// Matches of a picture's look as a whole (visual_media/whole_picture.hpp): the indexed images
// that are the query picture itself, re-encoded, scaled, greyed or slightly blurred, found without
// any keypoint. Keypoints cannot find a smooth picture at all, and a small or blurred copy keeps
// too few of them; the look finds both.
//
// Several designs of one family look nearly alike (folder icons with different emblems, one
// installer's screens, one wallpaper in other colours), closer to each other than a JPEG copy is
// to its source. So a look counts only when it is close in absolute terms and clearly closer than
// every other file's (the ratio test of descriptor matching, on the distance 1 - similarity);
// files that share the best look (copies of one picture) count together.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/com/visual_media/whole_picture.hpp"
#include "core/com/visual_search/vision_store.hpp"
#include "core/com/visual_search/visual_refinement.hpp"

namespace vandrelle::com::visual_search {

// The least similarity of a look that counts; JPEG of quality 15, a third of the size and 2
// pixels of blur stay above 0.98 for all but a few pictures.
inline constexpr float kWholeMinSimilarity = 0.98f;
// The best file's distance at most this share of the next other file's.
inline constexpr float kWholeDistinctRatio = 0.5f;
// Files within this distance of the best one share its look (copies of one picture).
inline constexpr float kWholeSameLook = 0.002f;
// What a matching look weighs beside the votes of agreeing keypoints: as much as a copy whose
// keypoints agree at 32 points, so a smooth picture found by its look alone passes the page's
// minimum count and a copy found both ways comes before one found by either.
inline constexpr std::uint32_t kWholePictureVotes = 32;

struct WholeMatch {
  VisualKey key;
  std::uint64_t modified = 0;
  float similarity = 0;
};

// The files of the listed drives (all when none are listed) with the very same pixels as `query`
// (similarity 1), or when there are none those whose look matches by the rule above, best first.
// Reads the whole set under the read side of the ready lock.
std::vector<WholeMatch> whole_picture_matches(const visual_media::WholePicture& query,
                                              const std::vector<std::uint8_t>& drives);
// The files whose look matches, by the same rule, that of a picture framed inside the query (a
// screen shot that shows it), best first and each once, for each framed look in turn.
std::vector<WholeMatch> framed_picture_matches(std::span<const visual_media::WholePicture> framed,
                                               const std::vector<std::uint8_t>& drives);
// The rule alone, over (file, similarity) pairs in any order: the positions that count.
std::vector<std::size_t> matching_looks(std::span<const float> similarities);

// Each look becomes part of its file's image match: kWholePictureVotes more votes and its
// similarity, the match made when the keypoints found none.
void add_whole_picture_matches(VisualMatchMap& matches, std::span<const WholeMatch> looks);

}  // namespace vandrelle::com::visual_search
