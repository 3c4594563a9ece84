/*
 * Runs one visual query against the local index and shapes the answer. search_local_visual thins
 * the query descriptors, collects matches by keypoints and by whole look, keeps those whose file
 * version is still the ready one, and turns them into hits through the name index; previews come
 * last. For a video query, one match per target file is first chosen for each query frame, guided
 * by time alignment. aggregate_video_hits is a separate step that merges the hits of one file into
 * one. Versions are read under ready_mu, names and paths under the name index's own lock.
 */
#include "core/com/visual_search/local_search.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/com/visual_media/preview.hpp"
#include "core/com/visual_media/run_state.hpp"
#include "core/com/visual_search/vision_store.hpp"
#include "core/com/visual_search/whole_match.hpp"
#include "core/com/visual_sequence/alignment.hpp"
#include "core/ntfs_cache/full_path.hpp"

namespace vandrelle::com::visual_search {

namespace {

using visual_sequence::AlignmentPoint;

// Turns a last matching millisecond into an exclusive end, 4999 into 5000, and stays at the
// maximum instead of wrapping to 0.
std::uint64_t plus_one(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

std::int32_t float_key(float f) {
  // Maps a float's bits to an integer that sorts like the number. Positive values keep their bits;
  // for negative ones the shift gives 0x7fffffff and the XOR reverses their order. -0.0 becomes
  // -1, just below 0.0 at 0, and NaN gets a fixed place too, so sorting stays consistent.
  const auto i = std::bit_cast<std::int32_t>(f);
  return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

// Best first: score, count, then the file key and the stretch.
bool match_before(const MatchEntry& a, const MatchEntry& b) {
  const float sa = visual_match_score(a.second), sb = visual_match_score(b.second);
  if (float_key(sa) != float_key(sb)) return float_key(sa) > float_key(sb);
  if (a.second.match_count != b.second.match_count) return a.second.match_count > b.second.match_count;
  return std::tie(a.first.drive_index, a.first.object_key, a.first.is_video, a.first.time_bucket) <
         std::tie(b.first.drive_index, b.first.object_key, b.first.is_video, b.first.time_bucket);
}

}  // namespace

std::vector<VisualQueryDescriptor> select_query_descriptors(std::vector<VisualQueryDescriptor> descriptors,
                                                            bool is_video, const VisualSearchParams& params) {
  if (!params.fast_mode) return descriptors;
  const std::size_t limit = static_cast<std::size_t>(params.search_detail);
  if (!is_video) return visual_media::select_spread_descriptors(std::move(descriptors), limit);
  // For a video the limit applies to each frame by itself: with a limit of 50, three frames keep
  // up to 150 descriptors. One limit for the whole clip could leave some frames with none. The map
  // also returns the frames in index order.
  std::map<std::uint64_t, std::vector<VisualQueryDescriptor>> frames;
  for (VisualQueryDescriptor& d : descriptors) frames[d.frame_index].push_back(std::move(d));
  std::vector<VisualQueryDescriptor> out;
  for (auto& [index, group] : frames) {
    auto chosen = visual_media::select_spread_descriptors(std::move(group), limit);
    out.insert(out.end(), chosen.begin(), chosen.end());
  }
  return out;
}

std::vector<MatchEntry> filter_current_visual_matches(const VisualMatchMap& matches,
                                                      std::uint32_t min_match_count) {
  VisionStoreState& state = vision_store_state();
  std::shared_lock lock(state.ready_mu);
  std::vector<MatchEntry> out;
  for (const auto& [key, m] : matches) {
    if (m.match_count < min_match_count) continue;
    auto it = state.ready_set.find({key.drive_index, key.object_key});
    // A match counts only for the version ready_set names. This drops rows of older versions and
    // of videos still being written, whose descriptors are stored before their entry is set.
    if (it != state.ready_set.end() && it->second == key.modified) out.emplace_back(key, m);
  }
  return out;
}

std::vector<MatchEntry> select_video_query_matches(std::vector<MatchEntry> matches, std::uint64_t top_k) {
  // 0 becomes 1 and 250 becomes 100.
  const std::size_t k = top_k == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(top_k, 100));
  // Groups by target file, in list order of their first match.
  std::vector<std::vector<MatchEntry>> groups;
  std::map<std::tuple<std::uint64_t, std::uint8_t, bool>, std::size_t> group_of;
  for (MatchEntry& m : matches) {
    auto [it, inserted] =
        group_of.try_emplace({m.first.object_key, m.first.drive_index, m.first.is_video}, groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(std::move(m));
  }
  std::map<std::uint64_t, std::vector<MatchEntry>> buckets;
  for (std::vector<MatchEntry>& group : groups) {
    std::stable_sort(group.begin(), group.end(), match_before);
    // For each query frame, the position in group of the one match to keep. With frame 7 at
    // positions 0 and 3, an alignment that picks 3 sets chosen[7] to 3, and the higher ranked
    // match at 0 is dropped.
    std::map<std::uint64_t, std::size_t> chosen;
    if (group.front().first.is_video) {
      std::vector<AlignmentPoint> points;
      for (const MatchEntry& m : group)
        points.push_back({m.second.query_start_ms, m.second.target_start_ms, visual_match_score(m.second),
                          m.second.match_count});
      for (const std::size_t p : visual_sequence::align_video_points(points))
        chosen[group[p].first.query_frame] = p;
    }
    // Fills just the frames the alignment left out. The group is sorted best first, so the first
    // position seen for a frame is its best match.
    for (std::size_t p = 0; p < group.size(); ++p) chosen.try_emplace(group[p].first.query_frame, p);
    for (std::size_t p = 0; p < group.size(); ++p)
      if (chosen[group[p].first.query_frame] == p) buckets[group[p].first.query_frame].push_back(group[p]);
  }
  std::vector<MatchEntry> out;
  for (auto& [frame, bucket] : buckets) {
    std::stable_sort(bucket.begin(), bucket.end(), match_before);
    // The limit is per query frame, not for the whole result: 10 frames with k = 5 can give 50
    // matches.
    for (std::size_t i = 0; i < bucket.size() && i < k; ++i) out.push_back(bucket[i]);
  }
  return out;
}

std::optional<VisualSearchFileJson> visual_hit_for_match(const MatchEntry& match, ntfs_cache::CoreAccess core,
                                                         const std::string& server_name) {
  if (core.lock == nullptr || core.data == nullptr) return std::nullopt;
  std::shared_lock lock(*core.lock);
  const ntfs_cache::CoreData& data = *core.data;
  const VisualMatchKey& key = match.first;
  const VisualMatch& m = match.second;
  const auto slot = ntfs_cache::inode_to_slot(data, key.drive_index, key.object_key);
  if (!slot || key.drive_index >= data.slots.size()) return std::nullopt;
  const ntfs_cache::DriveSlots& slots = data.slots[key.drive_index];
  if (*slot >= slots.size() || slots[*slot].is_free()) return std::nullopt;
  // The slot must still lead back to the same key; a slot since given to another file would
  // otherwise yield that file's path.
  if (ntfs_cache::is_live_slot(data, key.drive_index, *slot) != key.object_key) return std::nullopt;
  auto path = ntfs_cache::entry_full_path(data.slots, key.drive_index, *slot);
  if (!path) return std::nullopt;
  VisualSearchFileJson hit;
  hit.server_name = server_name;
  hit.full_path = std::move(*path);
  hit.name = std::string(name_arena::interned_name_bytes(slots[*slot].name));
  hit.size = slots[*slot].size;
  hit.media_kind = key.is_video ? "video" : "image";
  hit.query_start_ms = m.query_start_ms;
  hit.query_end_ms = plus_one(m.query_end_ms);
  hit.target_start_ms = m.target_start_ms;
  hit.target_end_ms = plus_one(m.target_end_ms);
  // A matching look is as sure a sign as a match of every cell: its similarity stands in for the
  // score when the keypoints give less.
  hit.score = std::max(visual_match_score(m), m.whole_similarity);
  hit.match_count = m.match_count;
  hit.best_frame_id = m.best_frame_id;
  hit.best_target_ms = m.best_target_ms;
  return hit;
}

void attach_visual_previews(std::vector<VisualSearchFileJson>& hits, const VisualQueryTask& task) {
  const std::size_t workers =
      std::min<std::size_t>(visual_media::available_parallelism_or_one(), hits.size());
  std::atomic<std::size_t> next{0};
  // Each index is drawn by one worker, so they write to different hits without a lock. No hits
  // means no workers.
  auto worker = [&] {
    for (std::size_t i = next.fetch_add(1); i < hits.size(); i = next.fetch_add(1)) {
      VisualSearchFileJson& hit = hits[i];
      const bool video = hit.media_kind == "video";
      auto preview = visual_media::make_visual_preview(hit.full_path, video, video ? hit.best_target_ms : 0,
                                                       task.limits);
      if (preview) hit.preview = records::MediaPreview{preview->mime, std::move(preview->bytes)};
    }
  };
  // The jthreads join when this vector goes out of scope, before next and worker, which were
  // declared earlier.
  std::vector<std::jthread> threads;
  for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(worker);
}

std::vector<VisualSearchFileJson> aggregate_video_hits(std::vector<VisualSearchFileJson> hits) {
  using FileKey = std::tuple<std::string, std::string, std::string>;
  using Segment = std::pair<std::uint64_t, std::uint64_t>;
  // Keeps files in the order first seen, which the map would lose and the final stable sort falls
  // back on for ties.
  std::vector<FileKey> order;
  std::map<FileKey, std::map<Segment, VisualSearchFileJson>> groups;
  for (VisualSearchFileJson& hit : hits) {
    FileKey fk{hit.server_name, hit.full_path, hit.media_kind};
    auto [git, new_group] = groups.try_emplace(fk);
    if (new_group) order.push_back(fk);
    // The hit is copied in, not moved, as a duplicate segment still needs it for the comparison
    // below.
    auto [it, inserted] = git->second.try_emplace(Segment{hit.query_start_ms, hit.query_end_ms}, hit);
    if (inserted) continue;
    const VisualSearchFileJson& kept = it->second;
    if (hit.score > kept.score || (hit.score == kept.score && hit.match_count > kept.match_count) ||
        (hit.score == kept.score && hit.match_count == kept.match_count &&
         hit.target_start_ms < kept.target_start_ms))
      it->second = std::move(hit);
  }
  std::vector<VisualSearchFileJson> merged;
  for (const FileKey& fk : order) {
    std::vector<VisualSearchFileJson> h;
    for (auto& [segment, hit] : groups[fk]) h.push_back(std::move(hit));
    // A file's hits may contradict each other in time. From two on, only the ones the alignment
    // picks are merged; a single hit or an image goes on as it is.
    if (h.size() >= 2 && std::get<2>(fk) == "video") {
      std::vector<AlignmentPoint> points;
      for (const auto& x : h) points.push_back({x.query_start_ms, x.target_start_ms, x.score, x.match_count});
      std::vector<VisualSearchFileJson> chain;
      for (const std::size_t p : visual_sequence::align_video_points(points)) chain.push_back(h[p]);
      h = std::move(chain);
    }
    std::size_t lead = 0;
    for (std::size_t i = 1; i < h.size(); ++i) {
      const auto& a = h[i];
      const auto& l = h[lead];
      if (a.target_start_ms < l.target_start_ms ||
          (a.target_start_ms == l.target_start_ms &&
           (a.score > l.score || (a.score == l.score && a.match_count > l.match_count))))
        lead = i;
    }
    // Starts from the lead, so the preview and best frame belong to the earliest target stretch.
    // target_start_ms needs no minimum in the loop, as the lead already has the smallest.
    VisualSearchFileJson out = h[lead];
    float score_sum = 0;
    std::uint64_t count = 0;
    for (const auto& x : h) {
      out.query_start_ms = std::min(out.query_start_ms, x.query_start_ms);
      out.query_end_ms = std::max(out.query_end_ms, x.query_end_ms);
      out.target_end_ms = std::max(out.target_end_ms, x.target_end_ms);
      score_sum += x.score;
      count += x.match_count;
    }
    // Scores are averaged and counts added: 0.6 with 30 and 0.8 with 50 give 0.7 with 80.
    out.score = score_sum / static_cast<float>(h.size());
    out.match_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xffffffffu));
    out.query_frame_count = static_cast<std::uint32_t>(h.size());
    merged.push_back(std::move(out));
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const auto& a, const auto& b) { return hit_before(a, b, true); });
  return merged;
}

std::expected<LocalSearchResult, VisualQueryError> search_local_visual(
    std::vector<VisualQueryDescriptor> descriptors, std::vector<VisualQueryFrameJson> frames, bool is_video,
    const std::vector<std::uint8_t>& drives, const std::string& server_name, const VisualSearchParams& params,
    ntfs_cache::CoreAccess core, VisualQueryTask& task, const visual_media::WholePicture& whole,
    std::span<const visual_media::WholePicture> framed) {
  if (auto checked = check_visual_query(task); !checked) return std::unexpected(checked.error());
  task.set_stage(VisualQueryStage::searching);
  LocalSearchResult result;
  result.query_frames = std::move(frames);
  const bool by_look = !is_video && whole.pixels_hash != 0;
  // An image without descriptors can still be found by its look; otherwise the search ends here,
  // and just the query frames go back.
  if (descriptors.empty() && !by_look) return result;
  auto selected = select_query_descriptors(std::move(descriptors), is_video, params);
  auto matches = refine_visual_matches(std::move(selected), params, drives, task, is_video);
  if (!matches) return std::unexpected(matches.error());
  if (by_look) add_whole_picture_matches(*matches, whole_picture_matches(whole, drives));
  if (!is_video) add_whole_picture_matches(*matches, framed_picture_matches(framed, drives));
  // Runs after both kinds of match are merged, so look matches pass the same version and count
  // tests, and before select_video_query_matches, so outdated files take no places under top_k.
  auto kept = filter_current_visual_matches(*matches, params.min_match_count);
  if (is_video) kept = select_video_query_matches(std::move(kept), params.top_k);
  for (const MatchEntry& m : kept)
    if (auto hit = visual_hit_for_match(m, core, server_name)) result.hits.push_back(std::move(*hit));
  if (is_video) {
    std::stable_sort(result.hits.begin(), result.hits.end(), [](const auto& a, const auto& b) {
      if (a.query_start_ms != b.query_start_ms) return a.query_start_ms < b.query_start_ms;
      if (a.score != b.score) return a.score > b.score;
      if (a.match_count != b.match_count) return a.match_count > b.match_count;
      return a.full_path < b.full_path;
    });
  } else {
    // Images are cut to top_k after the lookup, so vanished files use up no places; previews are
    // then made just for the hits that remain.
    take_top_hits(result.hits, params.top_k, false);
  }
  attach_visual_previews(result.hits, task);
  return result;
}

}  // namespace vandrelle::com::visual_search
