/*
 * Tests how query keypoints are matched against stored descriptors, at two levels. The plain tests
 * hand small made-up inputs to the helpers for candidate lists, rescoring, distance bounds, the
 * background panel and the choice of usable tracks. The fixture tests run match_audio_descriptors
 * over a real table in a temporary directory, where a row counts only if the process-wide ready
 * map names its file at the same generation. A store test therefore appends rows and fills that
 * map before it matches, and the state is reset before and after it. Random data comes from fixed
 * seeds, so a failure can be repeated.
 */
#include "core/com/audio_query/match.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/audio_store/state.hpp"

namespace vandrelle::com::audio_query {
namespace {

namespace fs = std::filesystem;

// With room for two, row 1 at 0.09 is turned away by the two rows at 0.01. Row 7 then ties with
// both on distance, so the row id decides: 7 is lower than 9 and replaces it, while 4 stays.
// Without the tie-break the kept rows would depend on the order in which they are offered.
TEST(AudioRescoreTest, HeapKeepsTheNearestByDistanceThenRowId) {
  std::vector<AudioCandidate> heap;
  for (auto [row, d] : {std::pair<std::uint64_t, float>{9, 0.01f}, {4, 0.01f}, {1, 0.09f}})
    offer_audio_candidate(heap, {row, 0, 0, d, 0}, 2);
  std::vector<std::uint64_t> rows;
  for (const auto& c : heap) rows.push_back(c.row_id);
  // A heap promises nothing about the order of its elements beyond the front, so the ids are
  // sorted before they are compared.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{4, 9}));
  offer_audio_candidate(heap, {7, 0, 0, 0.01f, 0}, 2);
  rows.clear();
  for (const auto& c : heap) rows.push_back(c.row_id);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{4, 7}));
  std::vector<AudioCandidate> none;
  // With a limit of 0 the list has no worst entry to compare with or evict, and it must simply
  // stay empty.
  offer_audio_candidate(none, {1, 0, 0, 0, 0}, 0);
  EXPECT_TRUE(none.empty());
}

// No component of the query's vector is set, so a row's distance comes from its first component
// alone. The limit applies to the plain distance, whereas a candidate carries the squared one: row
// 1 lies 0.5 away and is kept with 0.25.
TEST(AudioRescoreTest, DistanceLimitAndShiftSign) {
  AudioTargetGroup group;
  group.key = {1, 42, 7, 0, 0};
  AudioQueryKeypoint q;
  q.keypoint.frequency_band = 10;
  group.query_keypoints = {q};
  // The candidate lists run parallel to query_keypoints: list i collects what is found for
  // keypoint i.
  group.candidates.resize(1);
  const auto row = [](std::uint64_t id, float first, float band, std::uint64_t generation = 7) {
    StoredDescriptorRow r;
    r.row_id = id;
    r.row = {1, 42, generation, 0, id, 0, band, 1, {}};
    r.row.vector[0] = first;
    return r;
  };
  const StoredDescriptorRow batch[] = {row(1, 0.5f, 13), row(2, std::nextafter(0.5f, 1.0f), 7),
                                       row(3, 0.1f, 7), row(4, 0.0f, 10, /*generation=*/6)};
  std::vector<AudioTargetGroup> groups = {group};
  rescore_audio_descriptor_batch(batch, groups, 8);
  auto& list = groups[0].candidates[0];
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.row_id < b.row_id; });
  ASSERT_EQ(list.size(), 2u);  // exactly 0.5 counts, the next float does not, other generations not at all
  EXPECT_EQ(list[0].row_id, 1u);
  EXPECT_FLOAT_EQ(list[0].distance, 0.25f);
  // Bands 13 and 7 lie on either side of the query's 10, giving +3 and -3; a subtraction the other
  // way round would flip both signs.
  EXPECT_FLOAT_EQ(list[0].frequency_shift, 3.0f);
  EXPECT_FLOAT_EQ(list[1].frequency_shift, -3.0f);
  // A query keypoint's own bound, tighter than 0.5, holds in the rescan too.
  groups = {group};
  // Row 3 at 0.1 stays within the bound of 0.2, while row 1 at 0.5, accepted a moment ago, falls
  // out. The group is copied afresh first, so the candidates of the earlier call are gone.
  groups[0].pair_bounds = {0.2f};
  rescore_audio_descriptor_batch(batch, groups, 8);
  ASSERT_EQ(groups[0].candidates[0].size(), 1u);
  EXPECT_EQ(groups[0].candidates[0][0].row_id, 3u);
  // Two files and two streams of one file in one batch: each group takes only its own rows, every
  // query keypoint of it keeps its own list.
  std::vector<AudioTargetGroup> several(3, group);
  // Group 1 differs from group 0 only in the file and group 2 only in the stored stream, so a row
  // has to agree on both to be taken. Rows 12 and 13 are moved to those keys below, which makes
  // row 11 + g the sole match of group g.
  several[1].key = {1, 43, 7, 0, 0};
  several[2].key = {1, 42, 7, 1, 0};
  for (AudioTargetGroup& g : several) {
    g.query_keypoints = {q, q};
    g.query_keypoints[1].keypoint.vector[0] = 0.3f;
    g.candidates.assign(2, {});
  }
  std::vector<StoredDescriptorRow> mixed = {row(11, 0.0f, 10), row(12, 0.3f, 10), row(13, 0.05f, 10)};
  mixed[1].row.object_key = 43;
  mixed[2].row.stream_index = 1;
  rescore_audio_descriptor_batch(mixed, several, 8);
  for (std::size_t g = 0; g < several.size(); ++g)
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_EQ(several[g].candidates[i].size(), 1u) << g << " " << i;
      EXPECT_EQ(several[g].candidates[i][0].row_id, 11u + g) << g << " " << i;
    }
  // Row 12 has 0.3 as its first component. The second query keypoint, also at 0.3, sees distance
  // 0; the first, at 0, sees 0.3 squared, 0.09. Lists swapped between the two keypoints would show
  // up here.
  EXPECT_FLOAT_EQ(several[1].candidates[1][0].distance, 0.0f);
  EXPECT_FLOAT_EQ(several[1].candidates[0][0].distance, 0.09f);
  // Four of the key's five fields enter the filter. The query stream stays out, because the filter
  // selects stored rows and these belong to no query track.
  EXPECT_EQ(audio_group_filter({1, 42, 7, 0, 0}),
            "(drive_index = 1 AND object_key = 42 AND generation = 7 AND stream_index = 0)");
}

// The bound is set by the fifth file among the neighbours, whatever order the store answers in:
// repeats of one file (a recording that repeats itself, or the right file's many keypoints) do
// not tighten it, and fewer than five files leave the plain bound.
TEST(AudioMatchTest, PairBoundFollowsTheFifthFile) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, float>> neighbours;  // object key, distance
    float bound;
  };
  // A file is represented by its nearest row, and the fifth-nearest file sets the bound. In the
  // case with repeats the fifth-nearest row is file 3 at 0.32, but the fifth file is 5 at 0.4, so
  // 0.4 is what kAudioDistanceRatio multiplies. The far background shows the cap: its fifth file
  // lies at 0.9, and the bound still stops at kMaxPairDistance.
  const Case cases[] = {
      {"five files",
       {{1, 0.05f}, {2, 0.3f}, {3, 0.32f}, {4, 0.35f}, {5, 0.4f}, {6, 0.45f}},
       kAudioDistanceRatio * 0.4f},
      {"repeats of one file do not count",
       {{1, 0.05f}, {1, 0.06f}, {1, 0.07f}, {2, 0.3f}, {3, 0.32f}, {4, 0.35f}, {1, 0.36f}, {5, 0.4f}},
       kAudioDistanceRatio * 0.4f},
      {"out of order",
       {{5, 0.4f}, {4, 0.35f}, {6, 0.45f}, {3, 0.32f}, {2, 0.3f}, {1, 0.05f}},
       kAudioDistanceRatio * 0.4f},
      {"a file's nearest row counts",
       {{5, 0.9f}, {1, 0.05f}, {2, 0.3f}, {3, 0.32f}, {4, 0.35f}, {5, 0.4f}},
       kAudioDistanceRatio * 0.4f},
      {"four files", {{1, 0.05f}, {2, 0.1f}, {3, 0.1f}, {4, 0.1f}, {4, 0.2f}}, kMaxPairDistance},
      {"far background", {{1, 0.05f}, {2, 0.7f}, {3, 0.7f}, {4, 0.8f}, {5, 0.9f}}, kMaxPairDistance},
      {"nothing", {}, kMaxPairDistance},
  };
  for (const Case& c : cases) {
    // Sized up front because the loop collects pointers into rows; growing the vector there would
    // invalidate them.
    std::vector<StoredDescriptorRow> rows(c.neighbours.size());
    std::vector<const StoredDescriptorRow*> pointers;
    std::vector<float> distances;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i].row.object_key = c.neighbours[i].first;
      pointers.push_back(&rows[i]);
      distances.push_back(c.neighbours[i].second);
    }
    EXPECT_FLOAT_EQ(audio_pair_bound(pointers, distances), c.bound) << c.what;
  }
}

// The background's panel: left out while the files with keypoints on the asked drives fit in it,
// the same files whatever order the ready map holds them in, and a new file changes at most one.
TEST(AudioMatchTest, BackgroundPanelIsAFixedFewOfTheFiles) {
  // Builds a ready map of files with 100 keypoints each plus silent files with none. The silent
  // ones get keys from 100,000 up so that they do not overwrite the others.
  const auto ready = [](std::uint64_t files, std::uint64_t silent, std::uint8_t drive,
                        std::uint64_t first = 0) {
    audio_store::ReadyMap map;
    for (std::uint64_t f = first; f < first + files; ++f) map[{drive, f}] = {"/a.ogg", 3, 0, 1, 100, true};
    for (std::uint64_t f = 0; f < silent; ++f) map[{drive, 100'000 + f}] = {"/silent.mkv", 1, 0, 1, 0, false};
    return map;
  };
  const std::uint8_t drive_one[] = {1};
  // An empty drives span restricts nothing: the second case gets a full panel from files on drive
  // 0. Silent files and files on other drives must not push the count over the threshold, so 500
  // of either still leave the panel empty.
  const struct {
    const char* what;
    audio_store::ReadyMap ready;
    std::span<const std::uint8_t> drives;
    std::size_t size;
  } cases[] = {
      {"as many files as the panel", ready(kAudioBackgroundPanel, 0, 0), {}, 0},
      {"one more", ready(kAudioBackgroundPanel + 1, 0, 0), {}, kAudioBackgroundPanel},
      {"files without keypoints do not count", ready(kAudioBackgroundPanel, 500, 0), {}, 0},
      {"other drives do not count", ready(500, 0, 0), drive_one, 0},
      {"on the asked drive", ready(500, 0, 1), drive_one, kAudioBackgroundPanel},
  };
  for (const auto& c : cases) {
    const auto panel = audio_background_panel(c.ready, c.drives);
    EXPECT_EQ(panel.size(), c.size) << c.what;
    // Generation 3 is what the ready map holds. The panel's keys have to carry it, since a key
    // with another generation would find no rows of the file.
    for (const AudioMatchKey& file : panel) EXPECT_EQ(file.generation, 3u) << c.what;
  }

  // The same 1,000 files are inserted backwards and the table is rehashed to disturb the iteration
  // order. A panel made of the first few files met in the map could then differ between the two.
  audio_store::ReadyMap many = ready(1000, 0, 0), reversed;
  for (std::uint64_t f = 1000; f-- > 0;) reversed[{0, f}] = many[{0, f}];
  reversed.rehash(4096);
  const auto panel = audio_background_panel(many, {});
  EXPECT_EQ(audio_background_panel(reversed, {}), panel);
  many[{0, 5000}] = many[{0, 1}];
  auto grown = audio_background_panel(many, {});
  std::size_t kept = 0;
  for (const AudioMatchKey& file : grown) kept += std::ranges::count(panel, file);
  // A newcomer may push out one member at most. A choice that depends on the number of files, such
  // as every n-th one, would reshuffle the panel and fail here.
  EXPECT_GE(kept, kAudioBackgroundPanel - 1);
}

// In the table, 0 and 2 usable checkpoints still demand 3, more than such a track can offer. 12
// demands 7 although half of it is 6; at 14 half is already 7, and in the larger rows the half
// alone decides.
TEST(AudioMatchTest, HelperRules) {
  // usable checkpoints -> minimum: 3 at least, half, and more where chance reaches half
  for (const auto& [usable, minimum] : {std::pair<std::uint32_t, std::uint32_t>{0, 3},
                                        {2, 3},
                                        {5, 4},
                                        {10, 6},
                                        {12, 7},
                                        {14, 7},
                                        {20, 10},
                                        {28, 14},
                                        {64, 32}})
    EXPECT_EQ(automatic_min_hit_checkpoints(usable), minimum) << usable;
  const std::uint8_t drives[] = {0, 3};
  EXPECT_EQ(audio_drive_filter(drives), "drive_index IN (0,3)");
  EXPECT_EQ(audio_drive_filter({}), "");

  AudioQueryFeatures features;
  // The numbers of a track are its stream index, planned count and usable count. Track 1 has 5
  // usable checkpoints and meets the minimum of 4, so its two keypoints survive; track 2 has 3 and
  // loses its only one, with a warning. The too_short track is passed over without a warning.
  features.tracks = {{"too_short", {}, 0, 0, 0}, {"ready", {}, 1, 10, 5}, {"ready", {}, 2, 10, 3}};
  features.keypoints.resize(3);
  features.keypoints[0].stream_index = 1;
  features.keypoints[1].stream_index = 2;
  features.keypoints[2].stream_index = 1;
  std::vector<std::string> warnings;
  EXPECT_EQ(eligible_keypoints(features, 4, warnings).size(), 2u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Audio track 2 has 3 usable checkpoints; minimum 4 cannot be met");
  warnings.clear();
  // A minimum of 0 excludes neither ready track, so all three keypoints come back. The warnings
  // were cleared first so that the check sees only what this call adds.
  EXPECT_EQ(eligible_keypoints(features, 0, warnings).size(), 3u);
  EXPECT_TRUE(warnings.empty());
}

// A real store with one stored stream whose keypoints the query repeats at an offset: the match
// finds it exactly and through the store's trained vector index alike, and rows of a stale
// generation give nothing.
class AudioMatchStoreTest : public ::testing::Test {
 protected:
  // The audio state is shared by the whole process, so entries left by an earlier test would pass
  // for ready files here. The table goes on being used after db has gone out of scope.
  void SetUp() override {
    audio_store::reset_audio_state_for_tests();
    auto db = vstore::Database::connect(dir_);
    ASSERT_TRUE(db);
    auto table = db->create_table(audio_store::kDescriptorTable, audio_store::audio_descriptor_schema());
    ASSERT_TRUE(table) << table.error().message;
    table_ = std::make_unique<vstore::Table>(std::move(*table));
  }
  // The table is released before the temporary directory goes away with the fixture's members.
  void TearDown() override {
    table_.reset();
    audio_store::reset_audio_state_for_tests();
  }

  // Normalised Gaussian samples give directions spread evenly over the sphere. In 128 dimensions
  // two of them are nearly perpendicular, about 1.41 apart and far beyond the pair limit of 0.5,
  // so unrelated rows do not pair by chance.
  static std::array<float, 128> random_unit(std::mt19937& rng) {
    std::normal_distribution<float> n;
    std::array<float, 128> v{};
    float sum = 0;
    for (float& x : v) {
      x = n(rng);
      sum += x * x;
    }
    for (float& x : v) x /= std::sqrt(sum);
    return v;
  }

  // Stored: 180 s, 8 keypoints per second of random descriptors; query: 60 s starting at 60 s.
  // With `filler`, 20,000 rows of other files come too, enough for the store to train its index.
  void build(std::uint64_t generation, std::uint64_t ready_generation, bool filler = false) {
    std::mt19937 rng(20261218);
    std::vector<audio_features::AudioDescriptorRow> rows;
    for (std::uint64_t i = 0; i < 180 * 8; ++i)
      rows.push_back({0, 77, generation, 0, i, i * 125, static_cast<float>(i % 100), 1, random_unit(rng)});
    ASSERT_TRUE(table_->append(audio_store::build_audio_descriptor_batch(rows)));
    if (filler) {
      std::vector<audio_features::AudioDescriptorRow> others;
      // i / 500 puts 500 rows into each of 40 files with keys 1000 to 1039, the same range that
      // the ready map gets below. Both places use generation 1; otherwise the filler would count
      // as stale.
      for (std::uint64_t i = 0; i < 20'000; ++i)
        others.push_back({0, 1000 + i / 500, 1, 0, i, (i % 500) * 125, 50, 1, random_unit(rng)});
      ASSERT_TRUE(table_->append(audio_store::build_audio_descriptor_batch(others)));
      for (std::uint64_t file = 1000; file < 1040; ++file)
        audio_store::audio_state().ready[{0, file}] = {"/music/other.ogg", 1, 0, 1, 500, true};
    }
    // The rows carry generation while the map says ready_generation, so two different arguments
    // make every stored row of this file stale.
    audio_store::audio_state().ready[{0, 77}] = {
        "/music/track.ogg", ready_generation, 0, 1234, rows.size(), true};
    stored_ = rows;

    plan_.stream = {0, 60'000, 0};
    plan_.effective_end_ms = 60'000;
    plan_.checkpoints = place_audio_checkpoints(0, 60'000, 28);
    state_ = {"ready", {}, 0, 28, 28};
    for (const AudioCheckpoint& c : plan_.checkpoints) {
      std::uint32_t n = 0;
      for (const auto& r : rows) {
        // The clip is the recording from 60 s on. Checkpoint 0 covers 571 to 1,571 ms and so takes
        // the stored rows from 60,571 up to, but not including, 61,571. These are eight rows,
        // 60,625 to 61,500, which become query times 625 to 1,500.
        if (r.time_ms < 60'000 + c.start_ms || r.time_ms >= 60'000 + c.end_ms) continue;
        AudioQueryKeypoint q;
        q.keypoint.vector = r.vector;
        // The nudge leaves each pair 0.01 apart: very near, yet not a bitwise copy.
        q.keypoint.vector[0] += 0.01f;
        q.keypoint.time_ms = r.time_ms - 60'000;
        q.keypoint.frequency_band = r.frequency_band;
        // The checkpoint's number fills the upper 32 bits and a running count the lower ones,
        // which keeps ids unique across the clip.
        q.keypoint.keypoint_id = (std::uint64_t{c.id} << 32) + n++;
        q.checkpoint_id = c.id;
        keypoints_.push_back(q);
      }
    }
  }

  AudioResult<std::vector<AudioHit>> match(bool exact) {
    AudioMatchOptions options;
    options.server_name = "here";
    options.exact = exact;
    return match_audio_descriptors(*table_, keypoints_, {&plan_, 1}, {&state_, 1}, options);
  }

  // Declaration order matters: dir_ is read from temp_, and temp_, being declared first, is
  // destroyed last.
  const vandrelle::base::testing::TempDir temp_{"audio_match_"};
  const fs::path dir_ = temp_.path();
  std::unique_ptr<vstore::Table> table_;
  AudioTrackPlan plan_;
  AudioTrackState state_;
  std::vector<AudioQueryKeypoint> keypoints_;
  std::vector<audio_features::AudioDescriptorRow> stored_;
};

TEST_F(AudioMatchStoreTest, ExactAndIndexedSearchFindTheExcerpt) {
  build(5, 5, /*filler=*/true);
  auto exact = match(true);
  ASSERT_TRUE(exact) << exact.error().text();
  ASSERT_FALSE(exact->empty());
  EXPECT_EQ((*exact)[0].full_path, "/music/track.ogg");
  EXPECT_EQ((*exact)[0].server_name, "here");
  // Query time 0 falls on 60 s of the recording and both run at the same speed, hence a start near
  // 60,000 and a scale near 1.
  EXPECT_NEAR(static_cast<double>((*exact)[0].target_start_ms), 60'000, 100);
  EXPECT_NEAR((*exact)[0].time_scale, 1.0, 0.01);

  ASSERT_TRUE(table_->create_ivf_pq_index("vector", {vstore::DistanceType::l2, 256, 50}));
  // match(false) also finds hits when no index was ever created, as the next test shows, so the
  // file on disk is the evidence that this search has a trained index to use.
  ASSERT_TRUE(fs::exists(dir_ / "audio_descriptors_v1.vector.ivfpq")) << "the index is trained and serves";
  auto indexed = match(false);
  ASSERT_TRUE(indexed) << indexed.error().text();
  ASSERT_FALSE(indexed->empty());
  EXPECT_EQ((*indexed)[0].full_path, (*exact)[0].full_path);
  EXPECT_EQ((*indexed)[0].target_start_ms, (*exact)[0].target_start_ms);
}

// A clip that shares the track's sounds but not their order is no occurrence of it: every query
// keypoint of a scrambled checkpoint has its exact look-alike in the track, taken from anywhere in
// its 180 s. The automatic minimum of 28 checkpoints decides how many in-order checkpoints make
// a hit.
TEST_F(AudioMatchStoreTest, LookAlikesOutOfOrderGiveNoHit) {
  build(5, 5);
  const std::vector<AudioQueryKeypoint> in_order = keypoints_;
  const std::uint32_t minimum = automatic_min_hit_checkpoints(28);
  const struct {
    const char* label;
    std::uint32_t in_order_checkpoints;  // n checkpoints spread over the clip keep their place
    bool hit;
  } cases[] = {{"all in order", 28, true},
               {"none in order", 0, false},
               {"the minimum in order", minimum, true},
               {"one fewer in order", minimum - 1, false}};
  for (const auto& c : cases) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> anywhere(0, stored_.size() - 1);
    // The loop below overwrites keypoints_ in place, so each case starts again from the untouched
    // excerpt.
    keypoints_ = in_order;
    for (AudioQueryKeypoint& q : keypoints_) {
      const std::uint32_t n = c.in_order_checkpoints, id = q.checkpoint_id;
      // Integer division steps up at exactly n of the 28 ids, evenly spread, and those checkpoints
      // are left alone. With n = 14, id 0 compares 14 / 28 = 0 with 0 and is scrambled, id 1
      // compares 28 / 28 = 1 with 0 and keeps its place, and so on in turn.
      if ((id + 1) * n / 28 != id * n / 28) continue;
      const auto& look_alike = stored_[anywhere(rng)];
      // Descriptor and band are replaced but the query time stays. The keypoint thus has a perfect
      // partner, at distance 0 and without band shift, at a random moment of the track, and only
      // the disagreement in time can rule it out.
      q.keypoint.vector = look_alike.vector;
      q.keypoint.frequency_band = look_alike.frequency_band;
    }
    for (bool exact : {true, false}) {
      auto hits = match(exact);
      ASSERT_TRUE(hits) << hits.error().text();
      EXPECT_EQ(!hits->empty(), c.hit) << c.label << ", exact " << exact;
      if (c.hit && !hits->empty()) {
        EXPECT_NEAR(static_cast<double>((*hits)[0].target_start_ms), 60'000, 100) << c.label;
        // The count must equal the checkpoints left in order, so no scrambled one may slip in as
        // evidence.
        EXPECT_EQ((*hits)[0].hit_count, c.in_order_checkpoints) << c.label;
      }
    }
  }
}

// A clip whose own keypoints lie a little nearer than most other files' look-alikes, as under
// other music: each query keypoint has one stored keypoint of its recording 0.2 away and one of
// every other file between 0.19 and 0.6 away. However many other files there are, the clip keeps
// its pairs and is found.
TEST_F(AudioMatchStoreTest, ClipIsFoundHoweverManyOtherFilesComeNear) {
  // Distances are drawn evenly from 0.19 to 0.6, so about 1 file in 41 comes nearer than the true
  // partner at 0.2. That is roughly one rival per keypoint among 40 files and ten among 400, and
  // being among the few nearest is no longer enough to tell the right file.
  for (const std::uint64_t others : {40u, 400u}) {
    audio_store::reset_audio_state_for_tests();
    table_.reset();
    auto db = vstore::Database::connect(dir_);
    ASSERT_TRUE(db);
    (void)db->drop_table(audio_store::kDescriptorTable);
    auto table = db->create_table(audio_store::kDescriptorTable, audio_store::audio_descriptor_schema());
    ASSERT_TRUE(table) << table.error().message;
    table_ = std::make_unique<vstore::Table>(std::move(*table));
    keypoints_.clear();

    std::mt19937 rng(20261230);
    std::uniform_real_distribution<float> apart(0.19f, 0.6f);
    std::uniform_int_distribution<std::uint64_t> anywhere(0, 30'000);
    // Moves q by the given distance along a random unit direction, so the result lies that far
    // away whatever the direction. It is not scaled back to unit length, as that would change the
    // distance.
    const auto near = [&](const std::array<float, 128>& q, float distance) {
      std::array<float, 128> v = random_unit(rng);
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = q[i] + distance * v[i];
      return v;
    };
    plan_ = {};
    plan_.stream = {0, 20'000, 0};
    plan_.effective_end_ms = 20'000;
    plan_.checkpoints = place_audio_checkpoints(0, 20'000, 10);
    state_ = {"ready", {}, 0, 10, 10};
    std::vector<audio_features::AudioDescriptorRow> rows;
    for (const AudioCheckpoint& c : plan_.checkpoints)
      for (std::uint32_t n = 0; n < 3; ++n) {
        AudioQueryKeypoint q;
        q.keypoint.vector = random_unit(rng);
        q.keypoint.time_ms = c.start_ms + n * 200;
        q.keypoint.frequency_band = static_cast<float>(10 + 20 * n);
        q.keypoint.keypoint_id = (std::uint64_t{c.id} << 32) + n;
        q.checkpoint_id = c.id;
        keypoints_.push_back(q);
        const std::uint64_t id = rows.size();
        // The true partner keeps the band and lies 5,000 ms later for all 30 keypoints, so these
        // pairs agree on one offset. The other files get random times within 30 s and share no
        // such offset. The id is taken before the pushes, so it repeats between files but not
        // within one.
        rows.push_back({0, 77, 1, 0, id, q.keypoint.time_ms + 5'000, q.keypoint.frequency_band, 1,
                        near(q.keypoint.vector, 0.2f)});
        for (std::uint64_t f = 0; f < others; ++f)
          rows.push_back({0, 1000 + f, 1, 0, id, anywhere(rng), 50, 1, near(q.keypoint.vector, apart(rng))});
      }
    ASSERT_TRUE(table_->append(audio_store::build_audio_descriptor_batch(rows)));
    audio_store::audio_state().ready[{0, 77}] = {"/music/track.ogg", 1, 0, 1234, 30, true};
    for (std::uint64_t f = 0; f < others; ++f)
      audio_store::audio_state().ready[{0, 1000 + f}] = {"/music/other.ogg", 1, 0, 1, 30, true};
    for (bool exact : {true, false}) {
      auto hits = match(exact);
      ASSERT_TRUE(hits) << hits.error().text();
      ASSERT_FALSE(hits->empty()) << others << " other files, exact " << exact;
      EXPECT_EQ((*hits)[0].full_path, "/music/track.ogg") << others << " other files, exact " << exact;
      EXPECT_NEAR(static_cast<double>((*hits)[0].target_start_ms), 5'000, 100) << others;
    }
  }
}

// Rows are written as generation 4 while the ready map names 5, so descriptors that would
// otherwise match give nothing. The call still succeeds: stale rows lead to an empty result, not
// to an error.
TEST_F(AudioMatchStoreTest, RowsOfAnOldGenerationGiveNoPair) {
  build(4, 5);
  auto hits = match(true);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
}

// The stored rows are the ones that give a hit when no drive is named. They lie on drive 0 and
// only drive 1 is asked for, so the drive alone has to keep them out, in both search modes.
TEST_F(AudioMatchStoreTest, DriveFilterLeavesOtherDrivesOut) {
  build(5, 5);
  AudioMatchOptions options;
  options.exact = true;
  options.drive_indices = {1};
  for (bool exact : {true, false}) {
    options.exact = exact;
    auto hits = match_audio_descriptors(*table_, keypoints_, {&plan_, 1}, {&state_, 1}, options);
    ASSERT_TRUE(hits) << hits.error().text();
    EXPECT_TRUE(hits->empty()) << "exact " << exact;
  }
}

}  // namespace
}  // namespace vandrelle::com::audio_query
