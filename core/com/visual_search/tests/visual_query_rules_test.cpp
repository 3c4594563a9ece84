// The pure rules of visual queries, as tables: the form's numbers, flags and drive lists, query
// ids and their registry, the order and cut of hits, votes and match scores, the scan of one
// video's rows and when the second pass stops, the choice of matches per query frame and the
// merge of video hits.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/visual_search/local_search.hpp"
#include "core/com/visual_search/query_prepare.hpp"
#include "core/com/visual_search/query_routes.hpp"
#include "core/com/visual_search/query_tasks.hpp"
#include "core/com/visual_search/vision_store.hpp"
#include "core/com/visual_search/visual_refinement.hpp"

namespace vandrelle::com::visual_search {
namespace {

using Drives = std::optional<std::vector<std::uint8_t>>;

TEST(VisualFormTest, NumbersFlagsAndCamelCaseTwins) {
  struct NumberCase {
    std::optional<std::string> text;
    std::uint64_t expect;
  };
  const NumberCase numbers[] = {
      {std::nullopt, 50},
      {"", 50},
      {" 7 ", 7},
      {"+9", 9},
      {"+", 50},
      {"-", 50},
      {"-3", 50},
      {"0", 50},
      {"1e2", 50},
      {"12a", 50},
      {"500", 100},
      {"100", 100},
      {"18446744073709551616", 50},  // overflows u64
  };
  for (const auto& c : numbers)
    EXPECT_EQ(parse_form_number(c.text, 50, 100), c.expect) << c.text.value_or("<absent>");

  for (const char* on : {"1", "on", " YES ", "True"}) EXPECT_TRUE(parse_form_flag(std::string(on))) << on;
  for (const char* off : {"0", "", "y", "truee"}) EXPECT_FALSE(parse_form_flag(std::string(off))) << off;
  EXPECT_FALSE(parse_form_flag(std::nullopt));

  // The camelCase field counts only when the snake_case one is absent; an empty snake_case field
  // stays empty (and so gives the default).
  const VisualSearchParams camel = visual_params_from_form(
      {{"topK", "7"}, {"searchDetail", "1"}, {"minMatchCount", "99"}, {"fastMode", "yes"}});
  EXPECT_EQ(camel.top_k, 7u);
  EXPECT_EQ(camel.search_detail, 1u);
  EXPECT_EQ(camel.min_match_count, 20u);
  EXPECT_TRUE(camel.fast_mode);
  const VisualSearchParams snake =
      visual_params_from_form({{"top_k", ""}, {"topK", "7"}, {"min_match_count", "4294967296"}});
  EXPECT_EQ(snake.top_k, 50u);
  EXPECT_EQ(snake.min_match_count, 2u);  // does not fit 32 bits
  EXPECT_EQ(snake.search_detail, 128u);
  EXPECT_FALSE(snake.fast_mode);
}

TEST(VisualFormTest, DriveIndices) {
  struct Case {
    std::optional<std::string> text;
    Drives expect;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  ", std::nullopt},
      {"[3, 1, 3]", std::vector<std::uint8_t>{3, 1, 3}},  // JSON keeps order and repeats
      {"[]", std::vector<std::uint8_t>{}},                // no drive at all
      {"[256]", std::nullopt},                            // not readable as drive numbers
      {"[1,", std::nullopt},
      {"3, +1,x, 3,300,,0", std::vector<std::uint8_t>{0, 1, 3}},
      {"x,y", std::vector<std::uint8_t>{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_drive_indices(c.text), c.expect) << c.text.value_or("<absent>");
}

http::HttpRequest request_with(std::optional<std::string> token, std::optional<std::string> id,
                               std::string target = "/api/visual_search") {
  http::HttpRequest r;
  r.target = std::move(target);
  if (token) r.headers.set("Authorization", *token);
  if (id) r.headers.set(std::string(kVisualQueryIdHeader), *id);
  return r;
}

TEST(VisualQueryTaskTest, IdsAndKeys) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {std::string(15, 'a'), false},
      {std::string(16, 'a'), true},
      {std::string(80, 'b'), true},
      {std::string(81, 'b'), false},
      {"abcdefghijklmnop.", false},
      {"", false},
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"vq_1700000000000_abc_DEF", true},
      {"abcdefghijklmnopé", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_visual_query_id(c.id), c.ok) << c.id;
  const auto key = visual_query_key(request_with("tok", std::nullopt), "test-query-0000001");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, sha256_hex("tok") + ":test-query-0000001");
  EXPECT_EQ(key->size(), 64u + 1 + 18);
  // Without the header the token comes from the query parameter; with neither it is empty.
  EXPECT_EQ(visual_caller_token(request_with(std::nullopt, std::nullopt, "/api/x?Authorization=q%20t")),
            "q t");
  EXPECT_EQ(visual_caller_token(request_with("h", std::nullopt, "/api/x?Authorization=q")), "h");
  EXPECT_EQ(visual_caller_token(request_with(std::nullopt, std::nullopt)), "");
  EXPECT_EQ(visual_stage_name(3), "searching");
  EXPECT_EQ(visual_stage_name(7), "preparing");
}

TEST(VisualQueryTaskTest, RegistrySeparatesTokensAndRemembersAnEarlyCancel) {
  const std::string id = "registry-test-0001";
  auto a = register_visual_query(request_with("A", id));
  ASSERT_TRUE(a);
  // Same id, other token: an independent query. Same token: refused while running.
  auto b = register_visual_query(request_with("B", id));
  ASSERT_TRUE(b);
  auto again = register_visual_query(request_with("A", id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            (VisualQueryError{VisualQueryErrorKind::invalid_request, std::string(kVisualQueryActive)}));
  release_visual_query(*a);
  release_visual_query(*b);
  EXPECT_TRUE(a->task->cancelled());  // a finished query's workers stop too
  // Released: the id can be used again at once.
  auto reuse = register_visual_query(request_with("A", id));
  ASSERT_TRUE(reuse);
  release_visual_query(*reuse);

  // A cancel before the search makes that search fail at registration.
  http::HttpRequest cancel_request = request_with("A", std::nullopt);
  http::HttpReply cancel_reply;
  http::RequestContext cancel{cancel_request, cancel_reply, {}, {}};
  cancel.params.push("query_id", "registry-test-0002");
  visual_query_task_cancel_handler()(cancel);
  EXPECT_EQ(cancel_reply.status, 200);
  auto late = register_visual_query(request_with("A", "registry-test-0002"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), (VisualQueryError{VisualQueryErrorKind::cancelled, std::string(kVisualCancelled)}));

  // Empty header: refused; missing header: a query without id.
  EXPECT_FALSE(register_visual_query(request_with("A", "")));
  auto anonymous = register_visual_query(request_with("A", std::nullopt));
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(anonymous->key);
  release_visual_query(*anonymous);
}

TEST(VisualQueryTaskTest, CheckOrderAndDeadline) {
  auto task = new_visual_query_task(std::chrono::milliseconds(0));
  auto late = check_visual_query(*task);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, VisualQueryErrorKind::timed_out);
  task->cancel();
  EXPECT_EQ(check_visual_query(*task).error().kind,
            VisualQueryErrorKind::cancelled);  // cancel is tested first
  http::HttpReply reply;
  visual_query_error_reply(reply, {VisualQueryErrorKind::timed_out, std::string(kVisualTimedOut)});
  EXPECT_EQ(reply.status, 504);
  http::HttpReply other;
  visual_query_error_reply(other, {VisualQueryErrorKind::cancelled, std::string(kVisualCancelled)});
  EXPECT_EQ(other.status, 408);
}

VisualSearchFileJson hit(std::string path, float score, std::uint32_t count, std::uint32_t frames = 0) {
  VisualSearchFileJson h;
  h.full_path = std::move(path);
  h.score = score;
  h.match_count = count;
  h.query_frame_count = frames;
  return h;
}

std::vector<std::string> paths(const std::vector<VisualSearchFileJson>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.full_path);
  return out;
}

TEST(VisualRecordsTest, TakeTopHitsOrdersAndCuts) {
  std::vector<VisualSearchFileJson> hits = {hit("/b", 0.5f, 3), hit("/a", 0.5f, 3), hit("/c", 0.5f, 9),
                                            hit("/ab", 0.9f, 1), hit("/v", 0.1f, 1, 4)};
  auto image = hits;
  take_top_hits(image, 50, false);
  // More agreeing votes first, then the higher score.
  EXPECT_EQ(paths(image), (std::vector<std::string>{"/c", "/a", "/b", "/ab", "/v"}));
  auto video = hits;
  take_top_hits(video, 2, true);
  EXPECT_EQ(paths(video), (std::vector<std::string>{"/v", "/c"}));  // more query frames first
  auto zero = hits;
  take_top_hits(zero, 0, false);
  EXPECT_EQ(zero.size(), 1u);
  std::vector<VisualSearchFileJson> many(150, hit("/x", 0.2f, 2));
  take_top_hits(many, 500, false);
  EXPECT_EQ(many.size(), 100u);

  // The reply leaves out an absent preview and a zero frame count, and the empty lists.
  const std::string json = visual_search_response_json({hit("/a", 0.5f, 2)}, {}, {});
  EXPECT_EQ(json.find("preview"), std::string::npos);
  EXPECT_EQ(json.find("query_frame_count"), std::string::npos);
  EXPECT_EQ(json.find("warnings"), std::string::npos);
  EXPECT_TRUE(json.starts_with(R"({"total":1,"data":[{"server_name":)")) << json;
}

VisualQueryDescriptor descriptor(std::uint8_t cell, std::uint64_t frame = 0, std::uint64_t time = 0) {
  VisualQueryDescriptor d;
  d.vector[0] = 1;
  d.cell = cell;
  d.frame_index = frame;
  d.timestamp_ms = time;
  return d;
}

VisualHit vhit(std::uint64_t key, float distance, std::uint64_t time = 0, bool video = false,
               std::uint64_t frame = 0) {
  return VisualHit{key, 1, frame, time, distance, 0, video};
}

TEST(VisualVotesTest, OneVotePerKeyAndScores) {
  VisualMatchMap m;
  // Same video, same stretch: one vote (the closer one); 4999 and 5000 fall into two stretches.
  accumulate_visual_hits(m, descriptor(3),
                         {vhit(7, 0.3f, 1000, true, 1), vhit(7, 0.1f, 2000, true, 2),
                          vhit(7, 0.2f, 4999, true, 3), vhit(7, 0.2f, 5000, true, 4), vhit(9, 1.3f)},
                         false);
  ASSERT_EQ(m.size(), 3u);
  const VisualMatch& first = m.at({0, 7, 1, true, 0, 0});
  EXPECT_EQ(first.match_count, 1u);
  EXPECT_EQ(first.best_frame_id, 2u);
  EXPECT_FLOAT_EQ(first.similarity_sum, 0.9f);
  EXPECT_EQ(m.at({0, 7, 1, true, 0, 1}).best_target_ms, 5000u);
  // A hit farther than 1 adds similarity 0; an image target never splits by time.
  const VisualMatch& image = m.at({0, 9, 1, false, 0, 0});
  EXPECT_EQ(image.similarity_sum, 0.0f);
  EXPECT_EQ(image.target_end_ms, 0u);
  // One vote: 0.15 * sqrt(1/64) + 0.2 * similarity.
  EXPECT_NEAR(visual_match_score(first), 0.01875f + 0.2f * 0.9f, 1e-6);

  // A second vote from the same cell repeats it; a cell of 64 or more votes without a mask bit.
  accumulate_visual_hits(m, descriptor(3), {vhit(9, 0.0f)}, false);
  accumulate_visual_hits(m, descriptor(70), {vhit(9, 0.0f)}, false);
  EXPECT_EQ(m.at({0, 9, 1, false, 0, 0}).match_count, 3u);
  EXPECT_EQ(m.at({0, 9, 1, false, 0, 0}).cell_mask, std::uint64_t{1} << 3);
  EXPECT_EQ(m.at({0, 9, 1, false, 0, 0}).repeat_cell_mask, std::uint64_t{1} << 3);

  struct ScoreCase {
    const char* name;
    std::uint64_t repeat;
    float expect_g;
  };
  const ScoreCase cases[] = {{"diagonal neighbours", (1ull << 0) | (1ull << 9), 2.0f / 64 * 0.5f},
                             {"two apart", (1ull << 0) | (1ull << 2), 0.0f},
                             {"single", 1ull << 5, 0.0f}};
  for (const auto& c : cases) {
    VisualMatch v;
    v.repeat_cell_mask = c.repeat;
    v.match_count = 1;
    v.similarity_sum = 0;
    const float r = static_cast<float>(std::popcount(c.repeat));
    EXPECT_NEAR(visual_match_score(v), 0.15f * std::sqrt(1.0f / 64) + 0.15f * r / 64 + c.expect_g, 1e-6)
        << c.name;
  }
  VisualMatch full;
  full.repeat_cell_mask = ~0ull;
  full.match_count = 64;
  full.similarity_sum = 64;
  EXPECT_EQ(visual_match_score(full), 1.0f);
}

vstore::Batch answer(std::vector<float> distances, bool with_kind = true) {
  using vstore::ColumnType;
  vstore::Batch b;
  b.rows = distances.size();
  auto ints = [&](const char* name, ColumnType type, std::uint64_t v) {
    vstore::Column c{{name, type}, std::vector<std::uint64_t>(b.rows, v), {}};
    b.columns.push_back(c);
  };
  ints("drive_index", ColumnType::u8, 0);
  ints("object_key", ColumnType::u64, 42);
  ints("modified", ColumnType::u64, 5);
  if (with_kind) ints("media_kind", ColumnType::u8, 0);
  ints("frame_id", ColumnType::u64, 0);
  ints("timestamp_ms", ColumnType::u64, 0);
  b.columns.push_back(vstore::Column{{"keypoint_x", ColumnType::f32}, {}, std::vector<float>(b.rows, 1.0f)});
  b.columns.push_back(vstore::Column{{"keypoint_y", ColumnType::f32}, {}, std::vector<float>(b.rows, 2.0f)});
  b.columns.push_back(vstore::Column{{"_distance", ColumnType::f32}, {}, std::move(distances)});
  return b;
}

TEST(VisualVotesTest, DistanceBoundReadyCheckAndNaN) {
  {
    std::unique_lock lock(vision_store_state().ready_mu);
    vision_store_state().ready_set = {{{0, 42}, 5}};
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto hits = visual_hits_from_batch(answer({0.34f, 0.3400001f, nan, 0.1f}));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);  // 0.34 counts, just above does not, and NaN never votes
  EXPECT_EQ((*hits)[1].distance, 0.1f);
  auto missing = visual_hits_from_batch(answer({0.1f}, false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing media_kind");
  {
    std::unique_lock lock(vision_store_state().ready_mu);
    vision_store_state().ready_set = {{{0, 42}, 6}};  // re-indexed since
  }
  EXPECT_TRUE(visual_hits_from_batch(answer({0.1f}))->empty());
  {
    std::unique_lock lock(vision_store_state().ready_mu);
    vision_store_state().ready_set.clear();
  }

  std::array<float, 128> zero{};
  EXPECT_FALSE(usable_query_vector(zero));
  std::array<float, 128> bad{};
  bad[0] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(usable_query_vector(bad));
  EXPECT_EQ(visual_drive_filter({}), std::nullopt);
  EXPECT_EQ(visual_drive_filter({5}), "drive_index = 5");
  EXPECT_EQ(visual_drive_filter({0, 12}), "drive_index IN (0,12)");
}

vstore::Batch video_rows(const std::vector<std::pair<std::uint64_t, std::vector<float>>>& rows,
                         std::uint64_t key = 42, std::size_t dim = 128) {
  using vstore::ColumnType;
  vstore::Batch b;
  b.rows = rows.size();
  auto ints = [&](const char* name, ColumnType type, std::uint64_t v) {
    b.columns.push_back(vstore::Column{{name, type}, std::vector<std::uint64_t>(b.rows, v), {}});
  };
  ints("drive_index", ColumnType::u8, 0);
  ints("object_key", ColumnType::u64, key);
  ints("modified", ColumnType::u64, 5);
  ints("media_kind", ColumnType::u8, 1);
  ints("frame_id", ColumnType::u64, 0);
  ints("timestamp_ms", ColumnType::u64, 0);
  b.columns.push_back(vstore::Column{{"keypoint_x", ColumnType::f32}, {}, std::vector<float>(b.rows, 1.0f)});
  b.columns.push_back(vstore::Column{{"keypoint_y", ColumnType::f32}, {}, std::vector<float>(b.rows, 2.0f)});
  vstore::Column vec{{"vector", ColumnType::vector_f32, static_cast<std::uint32_t>(dim), true}, {}, {}};
  vstore::Column ids{{"_rowid", ColumnType::u64}, {}, {}};
  for (const auto& [id, v] : rows) {
    ids.ints.push_back(id);
    vec.floats.insert(vec.floats.end(), v.begin(), v.end());
  }
  b.columns.push_back(vec);
  b.columns.push_back(ids);
  return b;
}

// A unit vector at cosine distance `d` from the first axis.
std::vector<float> at_distance(float d) {
  std::vector<float> v(128, 0.0f);
  v[0] = 1.0f - d;
  v[1] = std::sqrt(1.0f - v[0] * v[0]);
  return v;
}

TEST(VisualSecondPassTest, ScanKeepsTheNearestRowsWithTiesByRowId) {
  auto task = new_visual_query_task();
  const VideoFileKey video{42, 0, 5};
  std::vector<VisualQueryDescriptor> ds = {descriptor(0), VisualQueryDescriptor{}};  // the second is all zero
  auto states = next_scan_state(ds);
  ASSERT_EQ(states.size(), 1u);  // an all-zero descriptor takes no part
  ASSERT_TRUE(scan_visual_batch(states,
                                video_rows({{7, at_distance(0.1f)},
                                            {3, at_distance(0.1f)},
                                            {9, at_distance(0.05f)},
                                            {11, at_distance(0.3400001f)}}),
                                video, 2, *task));
  std::sort_heap(states[0].heap.begin(), states[0].heap.end(), [](const ScanEntry& a, const ScanEntry& b) {
    return a.hit.distance < b.hit.distance || (a.hit.distance == b.hit.distance && a.rowid < b.rowid);
  });
  ASSERT_EQ(states[0].heap.size(), 2u);
  EXPECT_EQ(states[0].heap[0].rowid, 9u);
  EXPECT_EQ(states[0].heap[1].rowid, 3u);

  // Rows of another file are skipped before their vectors are looked at; the video's own must
  // have 128 values.
  auto again = next_scan_state(ds);
  EXPECT_TRUE(
      scan_visual_batch(again, video_rows({{1, std::vector<float>(127, 0.1f)}}, 43, 127), video, 2, *task));
  auto short_vec =
      scan_visual_batch(again, video_rows({{1, std::vector<float>(127, 0.1f)}}, 42, 127), video, 2, *task);
  ASSERT_FALSE(short_vec);
  EXPECT_EQ(short_vec.error().message, "invalid visual vector length");
  task->cancel();
  EXPECT_EQ(scan_visual_batch(again, video_rows({{1, at_distance(0)}}), video, 2, *task).error().message,
            kVisualCancelled);
}

// A match of video `key` for query frame `frame` at query time q and target time t.
std::pair<VisualMatchKey, VisualMatch> vmatch(std::uint64_t key, std::uint64_t frame, std::uint64_t q,
                                              std::uint64_t t, std::uint32_t count = 3, float sim = 2.0f) {
  VisualMatch m;
  m.query_start_ms = m.query_end_ms = q;
  m.target_start_ms = m.target_end_ms = m.best_target_ms = t;
  m.match_count = count;
  m.similarity_sum = sim;
  m.cell_mask = 1;
  return {VisualMatchKey{0, key, 5, true, frame, t / 5000}, m};
}

TEST(VisualSecondPassTest, VideosToRefine) {
  VisualMatchMap m;
  // Video 1 lines up frames 0..2; video 2 frames 0..1; video 3 only one frame.
  for (std::uint64_t f = 0; f < 3; ++f) m.insert(vmatch(1, f, f * 1000, 30000 + f * 1000));
  for (std::uint64_t f = 0; f < 2; ++f) m.insert(vmatch(2, f, f * 1000, 1000 + f * 1000));
  m.insert(vmatch(3, 0, 0, 0, 9, 9.0f));
  EXPECT_EQ(aligned_query_frames(m, {1, 0, 5}, 2).size(), 3u);
  const auto two = select_refinement_videos(m, 2, 50);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].object_key, 1u);
  EXPECT_EQ(two[1].object_key, 2u);
  EXPECT_EQ(select_refinement_videos(m, 2, 1).size(), 1u);  // at most top_k of them
  // When the best video aligns at most one frame, only that one is refined.
  VisualMatchMap single;
  single.insert(vmatch(3, 0, 0, 0, 9, 9.0f));
  single.insert(vmatch(4, 0, 0, 0, 2, 0.5f));
  const auto only = select_refinement_videos(single, 2, 50);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].object_key, 3u);
  EXPECT_TRUE(select_refinement_videos({}, 2, 50).empty());
}

// The second pass over a real store: ten query frames, frame f eight unit vectors on axes 8f..8f+7
// at f s, at eight places of the picture. Video 101 lines up the first `aligned` frames at 30 s on
// and has a stray match of frame 8 at 2 s; its stored rows match frames 6..9 at 36..39 s, point for
// point at the same places. Video 202 lines up frames 0 and 1 and has a stray
// match of frame 7; it has no rows left. A refined video loses its matches of the frames it did
// not line up and gains what its rows give them, so the map shows which videos were refined.
TEST(VisualSecondPassTest, StopsOnceHalfTheFramesAreAligned) {
  const base::testing::TempDir tmp("vandrelle-vsecond-");
  set_visual_work_root(tmp.path());
  auto store = open_vision_store();
  ASSERT_TRUE(store) << store.error().message;
  constexpr std::uint64_t kPoints = 8;
  auto place = [](std::uint64_t j) {
    return std::pair<float, float>(40.0f + 60.0f * j, 30.0f + 45.0f * (j % 3));
  };
  std::vector<VisionDescriptorRow> rows;
  for (std::uint64_t f = 6; f < 10; ++f)
    for (std::uint64_t j = 0; j < kPoints; ++j) {
      VisionDescriptorRow r{0, 101, 5, kMediaVideo, f, 30000 + f * 1000, {}, place(j).first, place(j).second};
      r.vector[f * kPoints + j] = 1;
      rows.push_back(r);
    }
  ASSERT_TRUE(store->descriptors.append(build_descriptor_batch(rows)));
  {
    std::unique_lock lock(vision_store_state().ready_mu);
    vision_store_state().ready_set = {{{0, 101}, 5}, {{0, 202}, 5}};
  }
  std::vector<VisualQueryDescriptor> ds;
  for (std::uint64_t f = 0; f < 10; ++f)
    for (std::uint64_t j = 0; j < kPoints; ++j) {
      VisualQueryDescriptor d = descriptor(static_cast<std::uint8_t>(f * kPoints + j), f, f * 1000);
      d.vector = {};
      d.vector[f * kPoints + j] = 1;
      std::tie(d.x, d.y) = place(j);
      ds.push_back(d);
    }
  const VisualMatchKey stray101{0, 101, 5, true, 8, 0}, stray202{0, 202, 5, true, 7, 0};

  struct Case {
    std::size_t aligned;
    bool refines_101, refines_202;
  };
  const Case cases[] = {
      {10, false, false},  // every frame lines up: nothing to refine
      {6, true, false},    // 2 x 6 >= 10: the first video is enough
      {5, true, false},    // the bound itself
      {4, true, true},     // 2 x 4 < 10: on to the next video
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aligned);
    VisualMatchMap m;
    for (std::uint64_t f = 0; f < c.aligned; ++f) m.insert(vmatch(101, f, f * 1000, 30000 + f * 1000));
    m.insert(vmatch(101, 8, 8000, 2000));
    for (std::uint64_t f = 0; f < 2; ++f) m.insert(vmatch(202, f, f * 1000, 1000 + f * 1000));
    m.insert(vmatch(202, 7, 7000, 500));
    const VisualMatchMap before = m;
    auto task = new_visual_query_task();
    ASSERT_TRUE(refine_video_matches(m, ds, VisualSearchParams{}, store->descriptors, *task));
    if (!c.refines_101 && !c.refines_202) {
      EXPECT_EQ(m.size(), before.size());
      EXPECT_TRUE(m.contains(stray101) && m.contains(stray202));
      continue;
    }
    EXPECT_FALSE(m.contains(stray101)) << "the stray frame of the refined video goes";
    for (std::uint64_t f = 6; f < 10; ++f) {
      const auto found = m.find({0, 101, 5, true, f, 7});
      ASSERT_NE(found, m.end()) << "frame " << f << " refined against the video's rows";
      EXPECT_EQ(found->second.target_start_ms, 30000 + f * 1000);
      EXPECT_EQ(found->second.match_count, kPoints);
    }
    for (std::uint64_t f = 0; f < c.aligned; ++f)
      EXPECT_TRUE(m.contains({0, 101, 5, true, f, (30000 + f * 1000) / 5000}));
    EXPECT_EQ(m.contains(stray202), !c.refines_202);
    EXPECT_TRUE(m.contains({0, 202, 5, true, 1, 0})) << "aligned frames keep their matches";
  }
  {
    std::unique_lock lock(vision_store_state().ready_mu);
    vision_store_state().ready_set.clear();
  }
  set_visual_work_root({});
}

TEST(VisualMatchChoiceTest, AlignedStretchWinsForItsFrame) {
  // Frame 2 matches the video in stretch 0 (strongly) and stretch 3; frames 0 and 1 line up with
  // stretch 3, so frame 2 takes the stretch-3 match.
  std::vector<MatchEntry> list = {vmatch(1, 0, 0, 15000), vmatch(1, 1, 1000, 16000),
                                  vmatch(1, 2, 2000, 17000), vmatch(1, 2, 2000, 100, 20, 19.0f)};
  const auto chosen = select_video_query_matches(list, 10);
  ASSERT_EQ(chosen.size(), 3u);
  EXPECT_EQ(chosen[2].first.query_frame, 2u);
  EXPECT_EQ(chosen[2].first.time_bucket, 3u);
  // Three frames, four files each matching every frame: min(k, 4) per frame, frames in order.
  std::vector<MatchEntry> grid;
  for (std::uint64_t file = 1; file <= 4; ++file)
    for (std::uint64_t f = 0; f < 3; ++f)
      grid.push_back(vmatch(file, f, f * 1000, f * 1000 + 100 * file, static_cast<std::uint32_t>(2 + file),
                            0.9f * static_cast<float>(2 + file)));
  const auto two_each = select_video_query_matches(grid, 2);
  ASSERT_EQ(two_each.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(two_each[i].first.query_frame, i / 2);
  EXPECT_EQ(two_each[0].first.object_key, 4u);  // the best score first (most votes at equal closeness)
}

TEST(VisualMergeTest, AggregateVideoHits) {
  auto h = [](std::string server, std::string path, std::string kind, std::uint64_t q, float score,
              std::uint32_t count, std::uint64_t t = 0) {
    VisualSearchFileJson x = hit(std::move(path), score, count);
    x.server_name = std::move(server);
    x.media_kind = std::move(kind);
    x.query_start_ms = q;
    x.query_end_ms = q + 1;
    x.target_start_ms = t;
    x.target_end_ms = t + 1;
    return x;
  };
  const auto merged = aggregate_video_hits({
      h("s", "/v.mp4", "video", 0, 0.4f, 2, 1000),
      h("s", "/v.mp4", "video", 0, 0.6f, 2, 9000),  // same query segment: the higher score stays
      h("s", "/i.png", "image", 0, 0.2f, 2), h("s", "/i.png", "image", 1000, 0.4f, 4),
      h("peer", "/i.png", "image", 0, 0.9f, 1),  // another server's file stays apart
  });
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].full_path, "/i.png");
  EXPECT_EQ(merged[0].server_name, "s");
  EXPECT_EQ(merged[0].query_frame_count, 2u);
  EXPECT_FLOAT_EQ(merged[0].score, 0.3f);
  EXPECT_EQ(merged[0].match_count, 6u);
  EXPECT_EQ(merged[0].query_end_ms, 1001u);
  const auto video =
      std::find_if(merged.begin(), merged.end(), [](const auto& x) { return x.full_path == "/v.mp4"; });
  ASSERT_NE(video, merged.end());
  EXPECT_FLOAT_EQ(video->score, 0.6f);
  EXPECT_EQ(video->target_start_ms, 9000u);

  // Frames take the hits of their own query range; hits of no frame become frames of their own.
  VisualQueryFrameJson f0{0, 0, 0, 1, std::nullopt, 0, {}};
  VisualQueryFrameJson f1{1, 5000, 5000, 5001, std::nullopt, 0, {}};
  const auto frames =
      group_hits_by_query_frame({f0, f1},
                                {h("s", "/a", "image", 0, 0.2f, 2), h("s", "/b", "image", 0, 0.5f, 2),
                                 h("s", "/c", "image", 7000, 0.5f, 2)},
                                1);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(paths(frames[0].data), (std::vector<std::string>{"/b"}));
  EXPECT_EQ(frames[1].total, 0u);
  EXPECT_EQ(frames[2].index, 2u);
  EXPECT_EQ(frames[2].timestamp_ms, 7000u);
}

TEST(VisualQueryMediaTest, FrameTargetsAreInsideTheClip) {
  EXPECT_EQ(query_frame_targets(11000),
            (std::vector<std::uint64_t>{1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}));
  EXPECT_EQ(query_frame_targets(0), std::vector<std::uint64_t>(10, 0));
  EXPECT_EQ(query_frame_targets(std::numeric_limits<std::uint64_t>::max()).back(),
            static_cast<std::uint64_t>((static_cast<unsigned __int128>(UINT64_MAX) * 10 + 5) / 11));
}

}  // namespace
}  // namespace vandrelle::com::visual_search
