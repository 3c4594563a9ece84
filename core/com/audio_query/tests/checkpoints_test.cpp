#include "core/com/audio_query/checkpoints.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::com::audio_query {
namespace {

namespace fs = std::filesystem;

// A compressed clip's checkpoints come from one decode and one picture per group: every keypoint
// lies inside its own checkpoint and carries its number, and the picture's keypoints fall where a
// checkpoint decoded on its own finds them (a wrong first sample would shift every time).
TEST(AudioCheckpointTest, GroupedClipKeepsEachCheckpointsKeypointsInPlace) {
  if (std::system("command -v ffmpeg sox >/dev/null") != 0) GTEST_SKIP() << "media tools missing";
  base::testing::TempDir dir("vandrelle-audio-checkpoints-");
  const fs::path wav = dir.path() / "clip.wav", mp3 = dir.path() / "clip.mp3";
  // Chords of plucked strings with a beat of noise bursts: texture on every second.
  std::string parts;
  for (int bar = 0; bar < 9; ++bar)
    parts += fmt::format("{}synth 1 pluck {} pluck {} pluck {} ", bar ? ": " : "", 220 + 37 * bar,
                         277 + 41 * bar, 330 + 29 * bar);
  ASSERT_EQ(std::system(fmt::format("sox -n -r 44100 -c 1 '{}' {} 2>/dev/null", wav.string(), parts).c_str()),
            0);
  ASSERT_EQ(std::system(
                fmt::format("ffmpeg -v error -y -i '{}' -b:a 128k '{}'", wav.string(), mp3.string()).c_str()),
            0);
  auto plan = plan_audio_query(mp3.string(), std::nullopt);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->tracks.size(), 1u);
  const AudioTrackPlan& track = plan->tracks[0];
  ASSERT_EQ(group_checkpoints(track).size(), 1u);

  const AudioQueryFeatures features = audio_checkpoint_states(mp3.string(), plan->tracks, plan->skipped);
  ASSERT_EQ(features.tracks.size(), 1u);
  EXPECT_EQ(features.tracks[0].state, "ready");
  EXPECT_GE(features.tracks[0].usable_count, features.tracks[0].planned_count - 2);
  for (const AudioQueryKeypoint& q : features.keypoints) {
    const AudioCheckpoint& c = track.checkpoints.at(q.checkpoint_id);
    EXPECT_GE(q.keypoint.time_ms, c.start_ms);
    EXPECT_LT(q.keypoint.time_ms, c.end_ms);
    EXPECT_EQ(q.keypoint.keypoint_id >> 32, q.checkpoint_id);
  }

  // A checkpoint in the middle, decoded alone: most of its keypoints are the picture's too.
  const AudioCheckpoint& middle = track.checkpoints[track.checkpoints.size() / 2];
  auto alone = extract_checkpoint_keypoints(mp3.string(), track.stream, middle);
  ASSERT_TRUE(alone) << alone.error().text();
  ASSERT_GE(alone->size(), 3u);
  std::size_t shared = 0;
  for (const AudioKeypoint& a : *alone)
    for (const AudioQueryKeypoint& q : features.keypoints)
      if (q.checkpoint_id == middle.id &&
          std::abs(static_cast<double>(q.keypoint.time_ms) - a.time_ms) <= 25 &&
          std::fabs(q.keypoint.frequency_band - a.frequency_band) <= 1.0f) {
        ++shared;
        break;
      }
  EXPECT_GE(shared * 2, std::min<std::size_t>(alone->size(), kMaxCheckpointKeypoints))
      << shared << " of " << alone->size();
}

// A clip that cannot be decoded: every checkpoint is unavailable and the track says so.
TEST(AudioCheckpointTest, UndecodableClipLeavesEveryCheckpointUnavailable) {
  if (std::system("command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "ffmpeg missing";
  base::testing::TempDir dir("vandrelle-audio-checkpoints-");
  const fs::path junk = dir.path() / "junk.mp3";
  std::ofstream(junk) << "not audio at all";
  auto plan = plan_audio_streams(std::vector<AudioStream>{{0, 8000, 0}}, std::nullopt);
  ASSERT_TRUE(plan);
  const AudioQueryFeatures features = audio_checkpoint_states(junk.string(), plan->tracks, plan->skipped);
  ASSERT_EQ(features.tracks.size(), 1u);
  EXPECT_EQ(features.tracks[0].state, "decode_failed");
  for (const AudioCheckpointState& c : features.tracks[0].checkpoints) EXPECT_EQ(c.state, "unavailable");
  EXPECT_TRUE(features.keypoints.empty());
}

}  // namespace
}  // namespace vandrelle::com::audio_query
