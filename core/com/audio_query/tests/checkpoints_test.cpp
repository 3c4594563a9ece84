#include "core/com/audio_query/checkpoints.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::com::audio_query {
namespace {

namespace fs = std::filesystem;

// A compressed clip's checkpoints come from one decode and one picture per group: every keypoint
// lies inside its own checkpoint and carries its number, and the picture's keypoints fall where a
// checkpoint decoded on its own finds them (a wrong first sample would shift every time).
// Nine seconds of chords of plucked strings with a beat of noise bursts (texture on every second),
// as a 128 kbit/s MP3, whose stream starts a little after the container's zero.
fs::path plucked_mp3(const fs::path& dir) {
  const fs::path wav = dir / "clip.wav", mp3 = dir / "clip.mp3";
  std::string parts;
  for (int bar = 0; bar < 9; ++bar)
    parts += fmt::format("{}synth 1 pluck {} pluck {} pluck {} ", bar ? ": " : "", 220 + 37 * bar,
                         277 + 41 * bar, 330 + 29 * bar);
  EXPECT_EQ(std::system(fmt::format("sox -n -r 44100 -c 1 '{}' {} 2>/dev/null", wav.string(), parts).c_str()),
            0);
  EXPECT_EQ(std::system(
                fmt::format("ffmpeg -v error -y -i '{}' -b:a 128k '{}'", wav.string(), mp3.string()).c_str()),
            0);
  return mp3;
}

TEST(AudioCheckpointTest, GroupedClipKeepsEachCheckpointsKeypointsInPlace) {
  if (std::system("command -v ffmpeg sox >/dev/null") != 0) GTEST_SKIP() << "media tools missing";
  base::testing::TempDir dir("vandrelle-audio-checkpoints-");
  const fs::path mp3 = plucked_mp3(dir.path());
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

// The correlation of two runs of samples over their common length.
double correlation(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    ab += double{a[i]} * b[i];
    aa += double{a[i]} * a[i];
    bb += double{b[i]} * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The probe's run decodes the clip's head; a window cut from it is the window decoded on its own
// (a head counted from the container's zero instead of the stream's start would be shifted). A
// head that stops short of a window, or belongs to another stream, leaves it to its own decode.
TEST(AudioCheckpointTest, WindowsCutFromTheProbesHeadAreTheirOwnDecodes) {
  if (std::system("command -v ffmpeg sox >/dev/null") != 0) GTEST_SKIP() << "media tools missing";
  base::testing::TempDir dir("vandrelle-audio-checkpoints-");
  const fs::path mp3 = plucked_mp3(dir.path());
  auto plan = plan_audio_query(mp3.string(), std::nullopt);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_TRUE(plan->head);
  const AudioStream& stream = plan->tracks.at(0).stream;
  EXPECT_EQ(plan->head->stream_index, stream.stream_index);
  EXPECT_TRUE(plan->head->whole);
  const auto end = audio_stream_end_ms(stream);
  for (const auto& [start_ms, end_ms] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {audio_stream_start_ms(stream), 5000}, {2500, 7500}, {4000, end}, {6000, end + 3000}}) {
    auto cut = window_samples(mp3.string(), stream, start_ms, end_ms, plan->head.get());
    auto own = window_samples(mp3.string(), stream, start_ms, end_ms, nullptr);
    ASSERT_TRUE(cut && own) << start_ms;
    EXPECT_NEAR(static_cast<double>(cut->size()), static_cast<double>(own->size()), 64.0) << start_ms;
    // Not equal: a seek resamples from another phase (half a sample at 22.05 kHz); a cut shifted
    // by the stream's 25 ms start would correlate near 0.
    EXPECT_GT(correlation(*cut, *own), 0.9) << start_ms;
  }

  audio_features::DecodedHead short_head = *plan->head;
  short_head.samples.resize(3 * audio_features::kSampleRate);
  short_head.whole = false;
  audio_features::DecodedHead other_stream = *plan->head;
  ++other_stream.stream_index;
  for (const auto* head : {&short_head, &other_stream}) {
    auto got = window_samples(mp3.string(), stream, 4000, 8000, head);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_NEAR(static_cast<double>(got->size()), 4.0 * audio_features::kSampleRate, 64.0);
    auto own = window_samples(mp3.string(), stream, 4000, 8000, nullptr);
    EXPECT_GT(correlation(*got, *own), 0.999);
  }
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
