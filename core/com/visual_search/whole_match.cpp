/*
 * Finds indexed images by their look as a whole and merges them into the keypoint matches. Both
 * public searches run one scan of the stored looks under the shared ready lock, then let a ratio
 * rule pick the positions that count. The files found are finally added to the match map as extra
 * votes.
 */
#include "core/com/visual_search/whole_match.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <shared_mutex>

namespace vandrelle::com::visual_search {

// For 0.99, 0.97 and 0.991 the best distance is 0.009. The 0.99 lies within 0.002 of it and shares
// the look, the next distance is 0.03, and 0.009 is at most half of that, so positions 2 and 0
// return. With 0.985 instead of 0.97 the limit is 0.0075 and nothing counts.
std::vector<std::size_t> matching_looks(std::span<const float> similarities) {
  std::vector<std::size_t> order(similarities.size());
  std::iota(order.begin(), order.end(), 0);
  // Not-a-number never matches: it goes last and fails every bound below.
  auto key = [&](std::size_t i) { return std::isnan(similarities[i]) ? -2.0f : similarities[i]; };
  // Comparing through `key` keeps the ordering valid when a similarity is not a number; equal ones
  // keep their input order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
  if (order.empty() || !(similarities[order[0]] >= kWholeMinSimilarity)) return {};
  const float best = 1.0f - similarities[order[0]];
  std::size_t same = 1;
  while (same < order.size() && 1.0f - key(order[same]) <= best + kWholeSameLook) ++same;
  // The nearest file that does not share the look; none at all leaves the widest distance.
  const float next = same < order.size() ? 1.0f - key(order[same]) : 2.0f;
  // With no other file the limit is 0.5 * 2 = 1, which a best distance of about 0.02 or less
  // always meets.
  if (!(best <= kWholeDistinctRatio * next)) return {};
  order.resize(same);
  return order;
}

namespace {

// `by_pixels`: the very same pixels match first (the query's own look; a framed picture's pixels
// are never a file's).
std::vector<WholeMatch> look_matches(const visual_media::WholePicture& query,
                                     const std::vector<std::uint8_t>& drives, bool by_pixels) {
  std::array<bool, 256> listed{};
  for (const std::uint8_t d : drives) listed[d] = true;
  std::vector<WholeMatch> files, out;
  std::vector<float> similarities;
  VisionStoreState& s = vision_store_state();
  {
    // Held over the whole loop, so both sets are read in one consistent state. The results are
    // copies and outlive the lock.
    std::shared_lock lock(s.ready_mu);
    for (const auto& [key, entry] : s.whole_set) {
      if (!drives.empty() && !listed[key.first]) continue;
      const auto ready = s.ready_set.find(key);
      // A look counts only while its file is ready with the same `modified`; one left from another
      // state of the file is skipped.
      if (ready == s.ready_set.end() || ready->second != entry.modified) continue;
      // The very same pixels are the picture itself, however even it is and however many of
      // its kin look alike.
      if (by_pixels && visual_media::same_pixels(query, entry.whole)) {
        out.push_back({key, entry.modified, 1.0f});
        continue;
      }
      const float similarity = visual_media::whole_picture_similarity(query, entry.whole);
      // `files` and `similarities` grow together, so a position from matching_looks indexes both.
      files.push_back({key, entry.modified, similarity});
      similarities.push_back(similarity);
    }
  }
  // Identical pixels bypass the ratio rule and displace all merely similar files.
  if (!out.empty()) return out;
  for (const std::size_t i : matching_looks(similarities)) out.push_back(files[i]);
  return out;
}

}  // namespace

std::vector<WholeMatch> whole_picture_matches(const visual_media::WholePicture& query,
                                              const std::vector<std::uint8_t>& drives) {
  // A hash of 0 ends the search before any comparison, with no matches.
  if (query.pixels_hash == 0) return {};
  return look_matches(query, drives, true);
}

std::vector<WholeMatch> framed_picture_matches(std::span<const visual_media::WholePicture> framed,
                                               const std::vector<std::uint8_t>& drives) {
  std::vector<WholeMatch> out;
  for (const visual_media::WholePicture& look : framed) {
    if (!look.usable()) continue;
    for (const WholeMatch& m : look_matches(look, drives, false)) {
      // A file found by several framed looks keeps the similarity of the first.
      const bool known =
          std::any_of(out.begin(), out.end(), [&](const WholeMatch& o) { return o.key == m.key; });
      if (!known) out.push_back(m);
    }
  }
  return out;
}

void add_whole_picture_matches(VisualMatchMap& matches, std::span<const WholeMatch> looks) {
  for (const WholeMatch& look : looks) {
    // The key of an image match has zero for query frame and time bucket; it must equal the
    // keypoint match's key for the votes to merge. Otherwise a new match is made.
    VisualMatch& m = matches[{look.key.first, look.key.second, look.modified, false, 0, 0}];
    m.whole_similarity = look.similarity;
    // Added in 64 bits and capped, so a count near the 32-bit limit cannot wrap round to a small
    // one.
    const std::uint64_t count = std::uint64_t{m.match_count} + kWholePictureVotes;
    m.match_count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
  }
}

}  // namespace vandrelle::com::visual_search
