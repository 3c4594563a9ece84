#include "core/com/audio_query/votes.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace vandrelle::com::audio_query {
namespace {

AudioKeypointPair pair_at(std::uint32_t checkpoint, std::uint64_t q, std::uint64_t t, float shift = 0,
                          float distance = 0.1f, std::uint64_t id = 0) {
  AudioKeypointPair p;
  p.checkpoint_id = checkpoint;
  p.query_time_ms = q;
  p.target_time_ms = t;
  p.frequency_shift = shift;
  p.distance = distance;
  p.query_keypoint_id = (std::uint64_t{checkpoint} << 32) + id;
  p.target_keypoint_id = t * 16 + id;
  return p;
}

TEST(AudioVoteTest, BinsOfOnePair) {
  const auto bins = audio_vote_bins(pair_at(0, 10'000, 25'500, 3.0f));
  ASSERT_EQ(bins.size(), 36u);
  const AudioVoteBinKey want[] = {{0, 0, 0, 7, 0}, {0, 0, 1, 7, 1}, {0, 1, 0, 8, 0}, {0, 1, 1, 8, 1}};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(bins[i], want[i]) << i;
  // Negative offsets and shifts floor: offset -500, shift -1.
  const auto negative = audio_vote_bins(pair_at(0, 1000, 500, -1.0f));
  EXPECT_EQ(negative[0], (AudioVoteBinKey{0, 0, 0, -1, -1}));
  EXPECT_EQ(negative[3], (AudioVoteBinKey{0, 1, 1, 0, 0}));
}

TEST(AudioVoteTest, PairModelSpacingAndSampling) {
  const AudioKeypointPair close[] = {pair_at(0, 1000, 5000), pair_at(1, 1499, 5499)};
  EXPECT_TRUE(audio_pair_models(close).empty());
  const AudioKeypointPair apart[] = {pair_at(0, 1000, 5000), pair_at(1, 1500, 5625)};
  const auto models = audio_pair_models(apart);
  ASSERT_EQ(models.size(), 1u);
  EXPECT_DOUBLE_EQ(models[0].time_scale, 1.25);
  EXPECT_DOUBLE_EQ(models[0].offset_ms, 3750);
  EXPECT_EQ(tried_pair_models(1024).size(), 1024u);
  const auto sampled = tried_pair_models(1025);
  EXPECT_EQ(sampled.size(), 513u);
  EXPECT_EQ(sampled[1], 2u);
  EXPECT_EQ(sampled.back(), 1024u);
}

// A 60 s query track with 28 checkpoints, and for each checkpoint three pairs that place it at
// `scale` × q + `offset` in the target (plus chance pairs elsewhere).
struct Fixture {
  AudioTrackPlan plan;
  AudioTrackState state;
  Fixture() {
    plan.stream = {0, 60'000, 0};
    plan.effective_end_ms = 60'000;
    plan.checkpoints = place_audio_checkpoints(0, 60'000, 28);
    state.planned_count = 28;
    state.usable_count = 28;
  }
  void occurrence(std::vector<AudioKeypointPair>& pairs, double scale, double offset, float shift,
                  std::uint64_t id_base) const {
    for (const AudioCheckpoint& c : plan.checkpoints)
      for (std::uint64_t j = 0; j < 3; ++j) {
        const std::uint64_t q = c.start_ms + 100 * j;
        pairs.push_back(pair_at(c.id, q, static_cast<std::uint64_t>(scale * q + offset), shift,
                                0.1f + 0.01f * j, id_base + j));
      }
  }
};

TEST(AudioVoteTest, FindsOccurrencesWithScaleAndShift) {
  const Fixture f;
  std::vector<AudioKeypointPair> pairs;
  f.occurrence(pairs, 1.25, 30'000, 3.0f, 0);
  // Chance pairs: scattered at random (fixed seed), one per checkpoint.
  std::mt19937 rng(52);
  for (const AudioCheckpoint& c : f.plan.checkpoints)
    pairs.push_back(pair_at(c.id, c.start_ms, rng() % 200'000, -20.0f, 0.4f, 99));
  auto hits = vote_audio_matches(pairs, f.plan, f.state, 3, "here", "/m/song.flac", 7, 0);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].time_scale, 1.25, 0.01);
  EXPECT_NEAR(static_cast<double>(hits[0].target_start_ms), 30'000, 100);
  EXPECT_NEAR(hits[0].frequency_shift_bins, 3.0f, 0.01f);
  EXPECT_EQ(hits[0].hit_count, 28u);
  EXPECT_EQ(hits[0].name, "song.flac");
  EXPECT_EQ(hits[0].media_kind, "audio");
}

// Beats of unrelated pieces line up at some tempo ratio or transposition: a model that keeps the
// clip's speed and pitch passes on the minimum, one that stretches or shifts it needs nearly every
// usable checkpoint.
TEST(AudioVoteTest, StretchedOrShiftedModelsNeedNearlyEveryCheckpoint) {
  struct Case {
    const char* what;
    double scale;
    float shift;
    std::size_t checkpoints;  // of 28 that hold the occurrence
    bool found;
  };
  const Case cases[] = {
      {"own speed, 18 of 28", 1.0, 0, 18, true},         {"5 % faster, 18 of 28", 1.05, 0, 18, true},
      {"half a band up, 18 of 28", 1.0, 0.5f, 18, true}, {"25 % faster, 18 of 28", 1.25, 0, 18, false},
      {"a band up, 18 of 28", 1.0, 1.0f, 18, false},     {"3 bands up, 18 of 28", 1.0, 3.0f, 18, false},
      {"25 % faster, 22 of 28", 1.25, 0, 22, true},      {"a band up, 26 of 28", 1.0, 1.0f, 26, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::vector<AudioKeypointPair> all, pairs;
    f.occurrence(all, c.scale, 20'000, c.shift, 0);
    // Spread over the track, so coverage never decides: leave out every other of the first ones.
    std::size_t left_out = 28 - c.checkpoints;
    for (const AudioKeypointPair& p : all)
      if (p.checkpoint_id >= 2 * left_out || p.checkpoint_id % 2 == 1) pairs.push_back(p);
    const auto hits = vote_audio_matches(pairs, f.plan, f.state, 14, "", "/a", 0, 0);
    EXPECT_EQ(!hits.empty(), c.found) << c.what;
  }
  AudioTimeModel model{1.0, 0, 0};
  EXPECT_TRUE(natural_audio_model(model));
  model.time_scale = 1.0 + kNaturalScaleSpan + 0.01;
  EXPECT_FALSE(natural_audio_model(model));
}

TEST(AudioVoteTest, RepeatsGiveHitsUpToFour) {
  const Fixture f;
  std::vector<AudioKeypointPair> pairs;
  for (std::uint64_t n = 0; n < 5; ++n) f.occurrence(pairs, 1.0, 100'000.0 * n, 0, n * 10);
  const auto hits = vote_audio_matches(pairs, f.plan, f.state, 3, "", "/a", 0, 0);
  ASSERT_EQ(hits.size(), 4u);  // a fifth is never reported
  for (std::size_t i = 0; i < hits.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(hits[i].target_start_ms, hits[j].target_start_ms);
}

TEST(AudioVoteTest, NothingFromTooLittleEvidence) {
  const Fixture f;
  EXPECT_TRUE(vote_audio_matches({}, f.plan, f.state, 2, "", "/a", 0, 0).empty());
  // Many pairs of one checkpoint: no bin has two checkpoints, no model reaches 2.
  std::vector<AudioKeypointPair> one;
  for (std::uint64_t j = 0; j < 10; ++j) one.push_back(pair_at(4, 9000 + j, 20'000 + j, 0, 0.1f, j));
  EXPECT_TRUE(vote_audio_matches(one, f.plan, f.state, 2, "", "/a", 0, 0).empty());
  // Agreement on two checkpoints close together fails coverage (centres far less than half).
  std::vector<AudioKeypointPair> near = {pair_at(0, 600, 10'600), pair_at(1, 2700, 12'700)};
  EXPECT_TRUE(vote_audio_matches(near, f.plan, f.state, 2, "", "/a", 0, 0).empty());
  // NaN shifts never fit a model.
  std::vector<AudioKeypointPair> nans;
  f.occurrence(nans, 1.0, 0, std::numeric_limits<float>::quiet_NaN(), 0);
  EXPECT_TRUE(vote_audio_matches(nans, f.plan, f.state, 3, "", "/a", 0, 0).empty());
}

}  // namespace
}  // namespace vandrelle::com::audio_query
