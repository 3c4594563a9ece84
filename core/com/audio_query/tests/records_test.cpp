/*
 * Checks how matched audio evidence turns into a reported hit, working upwards from the small
 * rules to the whole record. The first tests pin down how a path yields a name and a media kind,
 * and how floats are ordered when NaN or signed zero turns up. The helpers then build a plan and
 * inliers by hand for build_audio_hit, whose result is either a filled hit or a refusal reason.
 * The last test sorts finished hits, with ties left in on purpose so that later keys have to
 * decide.
 */
#include "core/com/audio_query/records.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vandrelle::com::audio_query {
namespace {

// Extensions match in either case and only after the last dot, so archive.tar.ts is video, while
// the leading dot of .ts starts a name and not an extension. Trailing slashes and "." parts are
// dropped before the name is taken. Where no name remains, as for "/", ".." or an empty path, the
// whole path comes back.
TEST(AudioRecordsTest, NamesAndMediaKinds) {
  const struct {
    const char* path;
    const char* name;
    const char* kind;
  } cases[] = {{"/music/Album/Track.MP3", "Track.MP3", "audio"},
               {"/video/clip.MKV", "clip.MKV", "video"},
               {"/a/b.M2TS", "b.M2TS", "video"},
               {"/a/archive.tar.ts", "archive.tar.ts", "video"},
               {"/a/.ts", ".ts", "audio"},
               {"/a/file.", "file.", "audio"},
               {"/a/file", "file", "audio"},
               {"/", "/", "audio"},
               {"/a/b/", "b", "audio"},
               {"/a/b/./", "b", "audio"},
               {"/a/..", "/a/..", "audio"},
               {"", "", "audio"}};
  for (const auto& c : cases) {
    EXPECT_EQ(audio_hit_name(c.path), c.name) << c.path;
    EXPECT_EQ(audio_media_kind(c.path), c.kind) << c.path;
  }
}

// Plain < is false both ways for NaN, which would break the ordering a sort needs. Here NaN has a
// place beyond the infinity of its own sign, and -0.0 comes before 0.0.
TEST(AudioRecordsTest, TotalOrderOfFloats) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_LT(total_order(-0.0f, 0.0f), 0);
  EXPECT_GT(total_order(nan, std::numeric_limits<float>::infinity()), 0);
  EXPECT_LT(total_order(-nan, -std::numeric_limits<float>::infinity()), 0);
  EXPECT_LT(total_order(-2.0f, -1.0f), 0);
  EXPECT_EQ(total_order(1.5, 1.5), 0);
}

AudioTrackPlan track_of(std::uint64_t duration, std::uint32_t checkpoints) {
  AudioTrackPlan plan;
  plan.stream = {0, static_cast<std::int64_t>(duration), 0};
  plan.effective_end_ms = duration;
  plan.checkpoints = place_audio_checkpoints(0, duration, checkpoints);
  return plan;
}

// The query id is derived from checkpoint and distance: checkpoint 5 at 0.2 gives 500 + 200 = 700.
// Choose new inputs with care, since checkpoint 4 at 0.3 gives 700 as well.
AudioInlier inlier(std::uint32_t checkpoint, float distance, float error, std::uint64_t target_time) {
  AudioInlier i;
  i.pair.checkpoint_id = checkpoint;
  i.pair.distance = distance;
  i.pair.target_time_ms = target_time;
  i.pair.query_keypoint_id = checkpoint * 100 + static_cast<std::uint64_t>(distance * 1000);
  i.time_error_ms = error;
  return i;
}

TEST(AudioRecordsTest, BuildHitCoverageMedianAndDuplicates) {
  // Centres 1500, 16500 (15000 apart) on a 30 s track with 10 checkpoints of 3 s segments.
  AudioTrackPlan plan = track_of(30'000, 10);
  // Only checkpoints 0 and 5 have inliers below, so only their centres are set by hand.
  plan.checkpoints[0].center_ms = 1500;
  plan.checkpoints[5].center_ms = 16'500;
  AudioTrackState state;
  state.planned_count = 10;
  state.usable_count = 8;
  const AudioHitTarget target{"srv", "/m/a.mp4", "a.mp4", "video", 42, 1};
  const AudioTimeModel model{1.0, 60'000, 0};
  std::vector<AudioInlier> inliers = {inlier(0, 0.1f, 1, 61'000), inlier(0, 0.2f, 2, 61'010),
                                      inlier(0, 0.3f, 3, 61'020), inlier(0, 0.9f, 4, 61'030),
                                      inlier(5, 0.2f, 2, 76'000)};
  auto built = build_audio_hit(model, inliers, plan, state, 2, target, {});
  ASSERT_TRUE(std::holds_alternative<AudioHit>(built));
  const AudioHit& hit = std::get<AudioHit>(built);
  // Five inliers lie on two distinct checkpoints, and the count is of checkpoints.
  EXPECT_EQ(hit.hit_count, 2u);
  EXPECT_FLOAT_EQ(hit.query_coverage, 0.5f);
  EXPECT_EQ(hit.target_start_ms, 60'000u);
  EXPECT_EQ(hit.target_end_ms, 90'000u);
  ASSERT_EQ(hit.evidence.size(), 2u);
  EXPECT_EQ(hit.evidence[0].pair_count, 4);
  EXPECT_FLOAT_EQ(hit.evidence[0].mean_distance, (0.1f + 0.2f + 0.3f) / 3);  // first three only
  EXPECT_FLOAT_EQ(hit.median_time_error_ms, 2);                              // errors 1,2,2,3,4 -> index 2
  EXPECT_EQ(hit.evidence_start_ms, 61'000u);
  EXPECT_EQ(hit.evidence_end_ms, 76'000u);
  EXPECT_EQ(hit.planned_count, 10u);
  EXPECT_EQ(hit.usable_count, 8u);

  // 14,999 ms of centres on 30 s is refused for coverage.
  plan.checkpoints[5].center_ms = 16'499;
  // One millisecond less leaves the centres just under half of the 30,000 ms track.
  EXPECT_EQ(std::get<AudioHitRefusal>(build_audio_hit(model, inliers, plan, state, 2, target, {})),
            AudioHitRefusal::coverage);
  plan.checkpoints[5].center_ms = 16'500;
  // Coverage is restored first, so that the raised minimum of 3 is the only reason to refuse.
  EXPECT_EQ(std::get<AudioHitRefusal>(build_audio_hit(model, inliers, plan, state, 3, target, {})),
            AudioHitRefusal::too_few_checkpoints);

  // Duplicates: within 999 ms at both ends of an earlier hit.
  AudioHit earlier = hit;
  earlier.target_start_ms = 59'001;
  earlier.target_end_ms = 89'001;
  EXPECT_EQ(std::get<AudioHitRefusal>(build_audio_hit(model, inliers, plan, state, 2, target, {&earlier, 1})),
            AudioHitRefusal::duplicate);
  // The start is now 1000 ms away while the end is still 999 ms away, so closeness at one end
  // alone does not make a duplicate.
  earlier.target_start_ms = 59'000;
  EXPECT_TRUE(std::holds_alternative<AudioHit>(
      build_audio_hit(model, inliers, plan, state, 2, target, {&earlier, 1})));

  // A model mapping the start before 0 clamps to 0.
  auto early = build_audio_hit(AudioTimeModel{1.0, -5000, 0}, inliers, plan, state, 2, target, {});
  EXPECT_EQ(std::get<AudioHit>(early).target_start_ms, 0u);
}

TEST(AudioRecordsTest, RankingKeysInOrder) {
  const auto hit = [](std::uint32_t count, std::uint32_t usable, float distance, std::string server,
                      std::string path, std::uint64_t start) {
    AudioHit h;
    h.hit_count = count;
    h.usable_count = usable;
    h.mean_distance = distance;
    h.server_name = std::move(server);
    h.full_path = std::move(path);
    h.target_start_ms = start;
    return h;
  };
  // Six checkpoints win although their share is just 6/20. Next comes 5/5 ahead of 5/10, despite
  // its larger distance. The other four tie on count, share and distance, which leaves server,
  // path and start time to order them.
  std::vector<AudioHit> hits = {hit(5, 10, 0.1f, "b", "/x", 0), hit(5, 5, 0.3f, "b", "/x", 0),
                                hit(6, 20, 0.4f, "b", "/x", 0), hit(5, 10, 0.1f, "a", "/y", 0),
                                hit(5, 10, 0.1f, "a", "/x", 9), hit(5, 10, 0.1f, "a", "/x", 3)};
  rank_audio_hits(hits);
  EXPECT_EQ(hits[0].hit_count, 6u);
  EXPECT_EQ(hits[1].usable_count, 5u);  // larger share of usable checkpoints
  EXPECT_EQ(hits[2].full_path, "/x");
  EXPECT_EQ(hits[2].target_start_ms, 3u);
  EXPECT_EQ(hits[3].target_start_ms, 9u);
  EXPECT_EQ(hits[4].full_path, "/y");
  EXPECT_EQ(hits[5].server_name, "b");
}

}  // namespace
}  // namespace vandrelle::com::audio_query
