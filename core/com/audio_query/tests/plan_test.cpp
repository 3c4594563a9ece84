/*
 * Checks the arithmetic that turns streams into checkpoints and the verdicts on their decodes,
 * without a media file or a decoder. The length of a stretch fixes the number of checkpoints,
 * placement spreads them over it, and plan_audio_streams applies both to the streams or reports
 * why none can be used. The later tests carry on from such checkpoints: windows with a margin for
 * decoding, groups of windows that share a decode, and judge_track, which rates prepared results
 * and collects the keypoints to keep.
 */
#include "core/com/audio_query/plan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/com/audio_query/checkpoints.hpp"

namespace vandrelle::com::audio_query {
namespace {

// The start is signed because a stream may begin before zero.
AudioStream stream_of(std::int64_t start, std::int64_t duration, std::uint32_t index = 0) {
  return {start, duration, index};
}

// One millisecond past 5 s already adds an eleventh checkpoint, and 64 is the ceiling. The last
// row, 2^62 ms, must still give 64, so the computation may not overflow on absurd durations.
TEST(AudioPlanTest, CheckpointCountTable) {
  const struct {
    std::uint64_t d;
    std::uint32_t count;
  } cases[] = {{5000, 10},      {5001, 11},      {10'000, 15},    {20'000, 20},    {60'000, 28},
               {180'000, 36},   {600'000, 45},   {3'600'000, 58}, {7'800'000, 64}, {7'700'000, 63},
               {8'999'999, 64}, {9'000'000, 64}, {1ull << 62, 64}};
  for (const auto& c : cases) EXPECT_EQ(audio_checkpoint_count(c.d), c.count) << c.d;
}

TEST(AudioPlanTest, PlacementTilesTheStretchWithCentredWindows) {
  auto sixty = place_audio_checkpoints(0, 60'000, 28);
  ASSERT_EQ(sixty.size(), 28u);
  // 60,000 / 28 gives segments of about 2,142.9 ms. The first centre is half of that, 1,071 after
  // truncation, and the window reaches 500 ms to either side: 571 to 1,571.
  EXPECT_EQ(sixty[0], (AudioCheckpoint{571, 1571, 1071, 0}));
  // Here a segment is only 500 ms long, so the windows shrink to the segments and touch without
  // overlapping.
  auto five = place_audio_checkpoints(1000, 5000, 10);
  for (std::uint32_t i = 0; i < 10; ++i)
    EXPECT_EQ(five[i], (AudioCheckpoint{1000 + 500 * i, 1500 + 500 * i, 1250 + 500 * i, i}));
  // Ids without gaps, no overlap, all inside the stretch, for lengths of every kind.
  for (std::uint64_t d : {5000ull, 5001ull, 7777ull, 60'000ull, 3'600'000ull, 9'000'000ull}) {
    // The second argument is a length, so the stretch runs from 300 to 300 + d. Lengths such as
    // 5,001 ms over 11 checkpoints do not divide evenly, and rounding must not make neighbours
    // overlap or run past the end.
    auto cps = place_audio_checkpoints(300, d, audio_checkpoint_count(d));
    for (std::size_t i = 0; i < cps.size(); ++i) {
      EXPECT_EQ(cps[i].id, i);
      EXPECT_LE(cps[i].end_ms - cps[i].start_ms, 1000u);
      EXPECT_GE(cps[i].start_ms, 300u);
      EXPECT_LE(cps[i].end_ms, 300 + d);
      if (i > 0) {
        EXPECT_LE(cps[i - 1].end_ms, cps[i].start_ms);
      }
    }
  }
}

TEST(AudioPlanTest, StreamsRangesAndErrors) {
  // 3 s and 60 s streams: the short one is skipped.
  const AudioStream two[] = {stream_of(0, 3000, 0), stream_of(0, 60'000, 1)};
  auto plan = plan_audio_streams(two, std::nullopt);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->tracks.size(), 1u);
  EXPECT_EQ(plan->tracks[0].checkpoints.size(), 28u);
  ASSERT_EQ(plan->skipped.size(), 1u);
  EXPECT_EQ(plan->skipped[0].state, "too_short");
  EXPECT_EQ(plan->skipped[0].stream_index, 0u);

  // A negative start is sampled from 0 and ends at offset + duration.
  const AudioStream negative[] = {stream_of(-1000, 11'000)};
  plan = plan_audio_streams(negative, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->tracks[0].effective_start_ms, 0u);
  EXPECT_EQ(plan->tracks[0].effective_end_ms, 10'000u);

  // 5,000 ms is the shortest length accepted; one millisecond less is refused.
  const AudioStream exact[] = {stream_of(0, 5000)};
  EXPECT_EQ(plan_audio_streams(exact, std::nullopt)->tracks[0].checkpoints.size(), 10u);
  const AudioStream short_one[] = {stream_of(0, 4999)};
  EXPECT_EQ(plan_audio_streams(short_one, std::nullopt).error().message, kEveryTrackTooShort);
  // This range begins after both streams have ended. Nothing is left to sample, which is reported
  // as too short and not as an invalid range; that error is for a range that is empty in itself.
  EXPECT_EQ(plan_audio_streams(two, AudioQueryRange{100'000, 200'000}).error().message, kEveryTrackTooShort);
  EXPECT_EQ(plan_audio_streams(two, AudioQueryRange{5000, 5000}).error().message, kInvalidQueryRange);
  // No streams wins over an invalid range.
  EXPECT_EQ(plan_audio_streams({}, AudioQueryRange{5000, 5000}).error().message, kNoAudioTracks);

  plan = plan_audio_streams(two, AudioQueryRange{10'000, 30'000});
  ASSERT_TRUE(plan);
  // Stream 0 ends at 3 s, before the range begins, so tracks[0] is stream 1. The range leaves it
  // 20 s, for which the count table gives 20.
  EXPECT_EQ(plan->tracks[0].effective_start_ms, 10'000u);
  EXPECT_EQ(plan->tracks[0].checkpoints.size(), 20u);
}

TEST(AudioCheckpointTest, WindowsFirstSamplesAndGroups) {
  const AudioStream s = stream_of(0, 60'000);
  // A decode window adds 2 s on either side of the checkpoint, 8,000 to 13,000 here, and is cut
  // off at the ends of the stream.
  auto w = checkpoint_window(s, {10'000, 11'000, 10'500, 3});
  EXPECT_EQ(w.start_ms, 8000u);
  EXPECT_EQ(w.end_ms, 13'000u);
  // Samples are counted from the stream's own start at 22,050 per second: 8 s give 176,400. In the
  // stream that starts at -1,000 ms, time 0 is already one second in, sample 22,050.
  EXPECT_EQ(window_first_sample(s, w.start_ms), 176'400u);
  EXPECT_EQ(checkpoint_window(s, {500, 1500, 1000, 0}).start_ms, 0u);
  EXPECT_EQ(checkpoint_window(s, {59'000, 60'000, 59'500, 0}).end_ms, 60'000u);
  EXPECT_EQ(window_first_sample(stream_of(-1000, 60'000), 0), 22'050u);

  AudioTrackPlan track;
  track.stream = s;
  track.effective_end_ms = 60'000;
  track.checkpoints = place_audio_checkpoints(0, 60'000, 28);
  const auto groups = group_checkpoints(track);
  std::size_t seen = 0;
  for (const auto& g : groups) {
    ASSERT_FALSE(g.empty());
    const auto first = checkpoint_window(s, track.checkpoints[g.front()]);
    const auto last = checkpoint_window(s, track.checkpoints[g.back()]);
    EXPECT_LE(last.end_ms - first.start_ms, 12'000u);
    // The running count proves that the groups, read in order, name every checkpoint exactly once
    // and without gaps.
    for (std::size_t i : g) EXPECT_EQ(i, seen++);
  }
  EXPECT_EQ(seen, 28u);
  EXPECT_LT(groups.size(), 28u);  // overlapping windows share decodes
}

TEST(AudioCheckpointTest, JudgingCheckpointsAndTracks) {
  AudioTrackPlan track;
  track.stream = stream_of(0, 60'000, 2);
  track.checkpoints = place_audio_checkpoints(0, 10'000, 5);  // 0-1000 ... ; 2000 ms segments
  const auto keypoints_at = [](std::uint64_t t, std::size_t n) {
    std::vector<AudioKeypoint> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      out[i].time_ms = t;
      out[i].response = static_cast<float>(i);
      out[i].frequency_band = static_cast<float>(i % 128);
    }
    return out;
  };
  const auto& c = track.checkpoints;
  // Result i belongs to checkpoint i, so the five entries have to follow the order of the plan.
  std::vector<CheckpointResult> results;
  results.push_back(std::vector<AudioKeypoint>{});     // silence
  results.push_back(keypoints_at(c[1].start_ms, 2));   // too few
  results.push_back(keypoints_at(c[2].start_ms, 40));  // usable, the most a checkpoint keeps
  // A checkpoint excludes its end, so keypoints exactly at end_ms are dropped and what remains
  // counts as silence.
  results.push_back(keypoints_at(c[3].end_ms, 5));     // end excluded: silence
  results.push_back(std::unexpected(AudioError{"ffmpeg checkpoint decode timed out", {}}));
  std::vector<AudioQueryKeypoint> kept;
  // The failed decode is a warning for the program's log, not a line printed past its hook.
  std::vector<std::string> lines;
  base::set_log_hook([&](const base::LogLine& line) {
    lines.push_back(fmt::format("{} {} {}", static_cast<int>(line.level), line.target, line.text));
  });
  const AudioTrackState state = judge_track(track, results, kept);
  // The hook writes to a local vector, so it is removed as soon as judge_track returns. A failing
  // ASSERT below leaves the test at once and would otherwise leave the hook pointing at a dead
  // object.
  base::reset_log_hook();
  EXPECT_EQ(lines, std::vector<std::string>{fmt::format(
                       "{} vandrelle_core::com::audio_query audio query checkpoint decode failed: ffmpeg "
                       "checkpoint decode timed out",
                       static_cast<int>(base::LogLevel::warning))});
  ASSERT_EQ(state.checkpoints.size(), 5u);
  EXPECT_EQ(state.checkpoints[0].state, "silence");
  EXPECT_EQ(state.checkpoints[1].state, "too_few_features");
  EXPECT_EQ(state.checkpoints[2].state, "usable");
  EXPECT_EQ(state.checkpoints[2].descriptor_count, kMaxCheckpointKeypoints);
  EXPECT_EQ(state.checkpoints[3].state, "silence");
  EXPECT_EQ(state.checkpoints[4].state, "unavailable");
  EXPECT_EQ(state.usable_count, 1u);
  EXPECT_EQ(state.state, "insufficient_evidence");
  // Only the usable checkpoint contributes: its 40 keypoints are cut to the limit, and the two of
  // the checkpoint with too few are not passed on.
  ASSERT_EQ(kept.size(), kMaxCheckpointKeypoints);
  EXPECT_EQ(kept[0].stream_index, 2u);
  EXPECT_EQ(kept[0].checkpoint_id, 2u);

  // Every checkpoint failing makes the track "decode_failed"; one silence among failures does not.
  std::vector<CheckpointResult> failed(5, std::unexpected(AudioError{"x", {}}));
  EXPECT_EQ(judge_track(track, failed, kept).state, "decode_failed");
  // Silence is the outcome of a decode that worked, so a single one is enough to show that the
  // track can be read.
  failed[4] = std::vector<AudioKeypoint>{};
  EXPECT_EQ(judge_track(track, failed, kept).state, "insufficient_evidence");
}

}  // namespace
}  // namespace vandrelle::com::audio_query
