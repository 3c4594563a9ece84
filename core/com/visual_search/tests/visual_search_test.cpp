// Visual indexing on real folders, a real name index and a real store: filter texts and index
// check counts, the rules file, the store's folders and layout, commits, file selection, the full
// pass, the change pass against a live name index (checked against the rules' selection), what a
// broken rules file or a failed rule search leaves indexed, stops, and a query's drive filter.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/visual_media/image_descriptors.hpp"
#include "core/com/visual_media/run_state.hpp"
#include "core/com/visual_media/video_frames.hpp"
#include "core/com/visual_search/index_run.hpp"
#include "core/com/visual_search/match_geometry.hpp"
#include "core/com/visual_search/selection.hpp"
#include "core/com/visual_search/vision_store.hpp"
#include "core/com/visual_search/visual_refinement.hpp"
#include "core/com/visual_search/visual_routes.hpp"
#include "core/com/visual_search/visual_rules.hpp"
#include "core/com/visual_search/whole_match.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/live/live_index.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::visual_search {
namespace {

namespace fs = std::filesystem;
namespace vm = visual_media;
using Clock = std::chrono::steady_clock;
using Version = std::tuple<std::uint8_t, std::uint64_t, std::uint64_t>;  // drive, inode, modified

void draw(const fs::path& path, int seed) {
  cv::Mat img(180, 240, CV_8UC3, cv::Scalar(20, 40 + seed % 100, 60));
  cv::RNG rng(static_cast<std::uint64_t>(seed) * 7919);
  for (int i = 0; i < 12; ++i) {
    const cv::Point a(rng.uniform(0, 240), rng.uniform(0, 180)), b(rng.uniform(0, 240), rng.uniform(0, 180));
    cv::rectangle(img, a, b, cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)),
                  i % 2 ? -1 : 3);
  }
  cv::putText(img, std::to_string(seed), {30, 100}, cv::FONT_HERSHEY_SIMPLEX, 1.2, {255, 255, 255}, 2);
  ASSERT_TRUE(cv::imwrite(path.string(), img)) << path;
}

std::string rule(const std::string& content, const std::string& extra = "") {
  return R"({"mode":"wildcard","search_content":")" + content +
         R"(","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0)" +
         extra + "}";
}

VisualRules parse_rules(const std::string& text) {
  auto parsed = json::parse<VisualRules>(text);
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed ? normalize_visual_rules(std::move(*parsed)) : VisualRules{};
}

// Ready rows of the store as (drive, inode, modified).
std::set<Version> ready_versions() {
  auto store = open_vision_store();
  EXPECT_TRUE(store) << store.error().message;
  std::set<Version> out;
  if (!store) return out;
  (void)store->ready.scan(
      {{"drive_index", "object_key", "modified"}, std::nullopt, false, 1024}, [&](const vstore::Batch& b) {
        for (std::size_t r = 0; r < b.rows; ++r)
          out.insert(
              {static_cast<std::uint8_t>(b.columns[0].ints[r]), b.columns[1].ints[r], b.columns[2].ints[r]});
        return true;
      });
  return out;
}

std::uint64_t descriptor_rows_of(std::uint8_t drive, std::uint64_t key) {
  auto store = open_vision_store();
  std::uint64_t n = 0;
  (void)store->descriptors.scan({{"object_key"}, visual_object_filter(drive, key), false, 1024},
                                [&](const vstore::Batch& b) {
                                  n += b.rows;
                                  return true;
                                });
  return n;
}

TEST(VisionStoreTest, FilterTextsAndIndexCheckCounts) {
  EXPECT_EQ(visual_keys_filter({}), std::nullopt);
  EXPECT_EQ(*visual_keys_filter({{2, 5}}), "(drive_index = 2 AND object_key = 5)");
  EXPECT_EQ(*visual_keys_filter({{2, 5}, {1, 9}, {2, 5}}),
            "(drive_index = 1 AND object_key = 9) OR (drive_index = 2 AND object_key = 5)");
  EXPECT_EQ(visual_other_versions_filter(3, 18446744073709551615ull, 7),
            "drive_index = 3 AND object_key = 18446744073709551615 AND modified != 7");
  struct Check {
    std::uint64_t rows;
    bool index;
    std::optional<std::uint64_t> unindexed;
    std::uint64_t next;
  };
  for (const Check& c : {Check{0, false, {}, 256}, Check{255, false, {}, 256}, Check{256, false, {}, 16640},
                         Check{40000, true, 100, 56284}, Check{40000, true, 16300, 40256},
                         Check{40000, true, 16128, 40256}, Check{40000, true, 20000, 56384},
                         Check{40000, true, {}, 56384}, Check{UINT64_MAX - 5, false, {}, UINT64_MAX}}) {
    EXPECT_EQ(next_vector_index_check(c.rows, c.index, c.unindexed), c.next) << c.rows;
  }
}

TEST(WholeMatchTest, ALookCountsWhenCloseAndClearlyCloserThanTheRest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> similarities;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {"no files", {}, {}},
      {"close and alone", {0.30f, 0.995f, 0.70f}, {1}},
      {"close, the next far", {0.985f, 0.90f}, {0}},
      {"not close enough", {0.975f, 0.20f}, {}},
      // Kin of one family: the best is no clearer than its sister.
      {"a sister nearly as close", {0.992f, 0.985f}, {}},
      {"twice as close as the sister", {0.996f, 0.991f}, {0}},
      // Copies of one picture share its look and count together, against the next other file.
      {"two copies", {0.999f, 0.70f, 0.9995f}, {2, 0}},
      {"two copies and a far sister", {0.999f, 0.9985f, 0.99f}, {0, 1}},
      {"two copies and a near sister", {0.995f, 0.9945f, 0.991f}, {}},
      {"not a number", {nan, 0.995f}, {1}},
      {"only not a number", {nan}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(matching_looks(c.similarities), c.want) << c.name;

  // A look joins its file's image match with its weight, or makes the match by itself.
  VisualMatchMap matches;
  VisualMatch& keypoints = matches[{0, 5, 9, false, 0, 0}];
  keypoints.match_count = 10;
  add_whole_picture_matches(matches, std::vector<WholeMatch>{{{0, 5}, 9, 0.99f}, {{1, 6}, 3, 0.995f}});
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ((matches[{0, 5, 9, false, 0, 0}].match_count), 10 + kWholePictureVotes);
  EXPECT_EQ((matches[{1, 6, 3, false, 0, 0}].match_count), kWholePictureVotes);
  EXPECT_EQ((matches[{1, 6, 3, false, 0, 0}].whole_similarity), 0.995f);
}

// Point pairs of a copy: a grid of query points carried by `carry`, every fifth pair replaced by
// a chance match (a point anywhere), as look-alike descriptors give.
std::vector<PointPair> carried_pairs(const std::function<cv::Point2d(cv::Point2d)>& carry,
                                     std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> anywhere(0, 800);
  std::vector<PointPair> pairs;
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      const cv::Point2d q(60 + 90.0 * x, 50 + 80.0 * y);
      const cv::Point2d t = pairs.size() % 5 == 4 ? cv::Point2d(anywhere(rng), anywhere(rng)) : carry(q);
      pairs.push_back({static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(t.x),
                       static_cast<float>(t.y), 0.9f});
    }
  return pairs;
}

TEST(MatchGeometryTest, CopiesAgreeOnOneViewAndChanceDoesNot) {
  const double turn = 25 * CV_PI / 180;
  // A view from the side: the far edge a quarter shorter, as a photograph of a screen gives.
  const cv::Point2f from[4] = {{0, 0}, {800, 0}, {800, 500}, {0, 500}};
  const cv::Point2f to[4] = {{0, 0}, {800, 60}, {800, 440}, {0, 500}};
  const cv::Mat slant = cv::getPerspectiveTransform(from, to);
  struct Case {
    const char* name;
    std::function<cv::Point2d(cv::Point2d)> carry;
    std::size_t least;  // agreeing pairs at least (of the 38 carried); 0: none may agree
  };
  const Case cases[] = {
      {"the same place", [](cv::Point2d q) { return q; }, 38},
      {"turned, a third of the size, moved",
       [&](cv::Point2d q) {
         return cv::Point2d(0.33 * (std::cos(turn) * q.x - std::sin(turn) * q.y) + 200,
                            0.33 * (std::sin(turn) * q.x + std::cos(turn) * q.y) + 40);
       },
       38},
      {"seen from the side",
       [&](cv::Point2d q) {
         std::vector<cv::Point2d> out;
         cv::perspectiveTransform(std::vector<cv::Point2d>{q}, out, slant);
         return out[0];
       },
       34},
      {"mirrored", [](cv::Point2d q) { return cv::Point2d(800 - q.x, q.y); }, 0},
      {"chance",
       [](cv::Point2d q) {
         return cv::Point2d(std::fmod(q.x * 7.31, 800), std::fmod(q.y * 3.77 + q.x, 600));
       },
       0},
  };
  for (const Case& c : cases) {
    const auto pairs = carried_pairs(c.carry, 7);
    const auto agree = consistent_pairs(pairs);
    if (c.least == 0) {
      EXPECT_TRUE(agree.empty()) << c.name << ": " << agree.size();
      continue;
    }
    EXPECT_GE(agree.size(), c.least) << c.name;
    for (const std::size_t i : agree) EXPECT_NE(i % 5, 4u) << c.name << ": a chance pair agreed";
  }
}

// A smooth picture or a flat icon leaves a cut or slanted copy of it only a few points, nearly all
// of which agree; chance agreement hides among many votes that do not.
TEST(MatchGeometryTest, AFewPointsCountWhenMostOfTheVotesAgree) {
  const double turn = 10 * CV_PI / 180;
  auto carry = [&](cv::Point2d q) {
    return cv::Point2d(0.8 * (std::cos(turn) * q.x - std::sin(turn) * q.y) + 120,
                       0.8 * (std::sin(turn) * q.x + std::cos(turn) * q.y) + 30);
  };
  const cv::Point2d spread[] = {{70, 60},   {610, 90},  {330, 420}, {120, 380},
                                {560, 470}, {400, 150}, {240, 250}};
  struct Case {
    const char* name;
    std::size_t carried;  // of the points above, carried onto the copy
    std::size_t repeats;  // pairs each carried point gives (a keypoint with several orientations)
    std::size_t chance;   // votes that land anywhere
    bool kept;
  };
  const Case cases[] = {
      {"seven points, all agree", 7, 1, 0, true},
      {"six of eight voters agree", 6, 1, 2, true},
      {"five of seven voters agree", 5, 1, 2, false},
      {"five points twice over, one chance voter", 5, 2, 1, true},
      {"four points: too few however alone", 4, 1, 0, false},
      {"six among thirty chance votes", 6, 1, 30, false},
      {"five points twice over among three chance voters", 5, 2, 3, false},
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> anywhere(0, 700);
  for (const Case& c : cases) {
    std::vector<PointPair> pairs;
    for (std::size_t i = 0; i < c.carried; ++i)
      for (std::size_t r = 0; r < c.repeats; ++r) {
        const cv::Point2d t = carry(spread[i]);
        pairs.push_back({static_cast<float>(spread[i].x), static_cast<float>(spread[i].y),
                         static_cast<float>(t.x), static_cast<float>(t.y), 0.9f - 0.01f * r});
      }
    for (std::size_t i = 0; i < c.chance; ++i)
      pairs.push_back({static_cast<float>(anywhere(rng)), static_cast<float>(anywhere(rng)),
                       static_cast<float>(anywhere(rng)), static_cast<float>(anywhere(rng)), 0.95f});
    const auto agree = consistent_pairs(pairs);
    if (!c.kept) {
      EXPECT_TRUE(agree.empty()) << c.name << ": " << agree.size();
      continue;
    }
    EXPECT_EQ(agree.size(), c.carried * c.repeats) << c.name;
    for (const std::size_t i : agree)
      EXPECT_LT(i, c.carried * c.repeats) << c.name << ": a chance vote agreed";
  }
}

TEST(VisualRulesTest, NormalizationOfMapsProfilesAndRules) {
  const VisualRules r = parse_rules(
      R"({"rules":[)" + rule("*", R"(,"handler_profile":" A ")") + "," +
      rule("*", R"(,"handler_profile":"Nope")") + "," + rule("*") +
      R"(],"ext_handler_map":[{"ext":"gif","handler":"vision_handler"}],"ext_handler_profiles":[)"
      R"({"name":"","ext_handler_map":[{"ext":" .JPG ","handler":"vision_handler"},{"ext":"..Png","handler":"version_handler"},)"
      R"({"ext":"jpg","handler":"vision_handler"},{"ext":"","handler":"vision_handler"},{"ext":"mp4","handler":"other"}]},)"
      R"({"name":"","ext_handler_map":[]},{"name":"A","ext_handler_map":[]},{"name":"A","ext_handler_map":[]}]})");
  ASSERT_EQ(r.ext_handler_profiles.size(), 4u);
  EXPECT_EQ(r.ext_handler_profiles[0].name, "Default");
  EXPECT_EQ(r.ext_handler_profiles[1].name, "Profile 2");
  EXPECT_EQ(r.ext_handler_profiles[2].name, "A");
  EXPECT_EQ(r.ext_handler_profiles[3].name, "A 2");
  const std::vector<ExtHandler> want{{"jpg", "vision_handler"}, {"png", "vision_handler"}};
  EXPECT_EQ(r.ext_handler_profiles[0].ext_handler_map, want);
  EXPECT_EQ(r.ext_handler_map, want);  // the first profile's, whatever the file said
  EXPECT_EQ(r.rules[0].request.handler_profile, "A");
  EXPECT_EQ(r.rules[1].request.handler_profile, "Default");
  EXPECT_EQ(r.rules[2].request.handler_profile, "Default");
  // Only a top-level map: it becomes the one "Default" profile.
  const VisualRules top = parse_rules(R"({"ext_handler_map":[{"ext":"WEBP","handler":"vision_handler"}]})");
  ASSERT_EQ(top.ext_handler_profiles.size(), 1u);
  EXPECT_EQ(top.ext_handler_profiles[0].ext_handler_map,
            (std::vector<ExtHandler>{{"webp", "vision_handler"}}));
}

TEST(VisualRulesTest, FileReadingKeepsTheLastGoodRulesOverABrokenFile) {
  base::testing::TempDir dir;
  set_visual_work_root(dir.path());
  auto loaded = read_visual_rules_checked();
  EXPECT_TRUE(loaded.trusted);
  EXPECT_EQ(loaded.rules, default_visual_rules());
  EXPECT_EQ(
      visual_rules_reply_text(loaded.rules),
      R"({"rules":[],"ext_handler_map":[{"ext":"png","handler":"vision_handler"},{"ext":"jpg","handler":"vision_handler"},)"
      R"({"ext":"jpeg","handler":"vision_handler"},{"ext":"mp4","handler":"vision_handler"}],"ext_handler_profiles":[)"
      R"({"name":"Default","ext_handler_map":[{"ext":"png","handler":"vision_handler"},{"ext":"jpg","handler":"vision_handler"},)"
      R"({"ext":"jpeg","handler":"vision_handler"},{"ext":"mp4","handler":"vision_handler"}]}]})");
  VisualRules mine = parse_rules(R"({"rules":[)" + rule("*.png") + "]}");
  ASSERT_TRUE(save_visual_rules(mine));
  EXPECT_EQ(read_visual_rules().rules.size(), 1u);
  const fs::path file = dir / "config" / "visual_rules.json";
  std::ifstream in(file);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, visual_rules_file_text(normalize_visual_rules(mine)));
  EXPECT_NE(saved.back(), '\n');
  // Trailing text: not trusted, and the last good rules stand in for it.
  std::ofstream(file, std::ios::app) << " trailing";
  loaded = read_visual_rules_checked();
  EXPECT_FALSE(loaded.trusted);
  EXPECT_EQ(loaded.rules.rules.size(), 1u);
  fs::remove(file);
  EXPECT_TRUE(read_visual_rules_checked().trusted);
  set_visual_work_root({});
}

TEST(VisionStoreTest, OpenCreatesPrivateFoldersAndDiscardsAnOldLayout) {
  base::testing::TempDir dir;
  set_visual_work_root(dir.path());
  ASSERT_TRUE(open_vision_store());
  for (const char* sub : {"visual_index", "visual_index/vision_store", "visual_index/query_cache"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  // Tables of older layouts: descriptors without their times, ready rows without the pictures'
  // looks. Either sends both tables away, with the state that described them.
  struct OldLayout {
    const char* table;
    const char* missing;
  };
  for (const OldLayout old :
       {OldLayout{"vision_descriptors", "timestamp_ms"}, OldLayout{"vision_ready", "whole"}}) {
    SCOPED_TRACE(old.table);
    {
      auto db = vstore::Database::connect(dir / "visual_index/vision_store");
      EXPECT_EQ(*db->table_names(), (std::vector<std::string>{"vision_descriptors", "vision_ready"}));
      ASSERT_TRUE(db->drop_table(old.table));
      vstore::Layout layout =
          std::string_view(old.table) == "vision_ready" ? vision_ready_schema() : vision_descriptor_schema();
      std::erase_if(layout.columns, [&](const vstore::ColumnDef& c) { return c.name == old.missing; });
      ASSERT_TRUE(db->create_table(old.table, layout));
    }
    VisionStoreState& s = vision_store_state();
    {
      std::unique_lock lock(s.ready_mu);
      s.ready_set[{0, 1}] = 1;
      s.whole_set[{0, 1}] = {1, {}};
    }
    s.ready_files = 5;
    s.vector_index_check_at = 99999;
    auto store = open_vision_store();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->descriptors.layout().find("timestamp_ms"));
    EXPECT_TRUE(store->ready.layout().find("whole"));
    EXPECT_TRUE(s.ready_set.empty());
    EXPECT_TRUE(s.whole_set.empty());
    EXPECT_EQ(s.ready_files.load(), 0u);
    EXPECT_EQ(s.vector_index_check_at.load(), 256u);
  }

  // The remade descriptor table is keyed by file: deleting one file's rows, as every commit does,
  // looks them up instead of reading the whole table.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "visual_index/vision_store/store.sqlite3").c_str(), &raw), SQLITE_OK);
  const auto filter = vstore::parse_filter(
      "(drive_index = 0 AND object_key = 7 AND modified = 3) OR (drive_index = 0 AND object_key = 9 AND "
      "modified != 3)",
      vision_descriptor_schema());
  ASSERT_TRUE(filter);
  sqlite3_stmt* plan = nullptr;
  const std::string sql = "EXPLAIN QUERY PLAN DELETE FROM \"t_vision_descriptors\" WHERE " + filter->sql;
  ASSERT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &plan, nullptr), SQLITE_OK);
  std::string steps;
  while (sqlite3_step(plan) == SQLITE_ROW)
    steps += std::string(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3))) + "\n";
  sqlite3_finalize(plan);
  sqlite3_close(raw);
  EXPECT_EQ(steps.find("SCAN"), std::string::npos) << steps;
  EXPECT_NE(steps.find("USING INDEX"), std::string::npos) << steps;
  set_visual_work_root({});
}

PreparedVisualFile prepared(std::uint8_t drive, std::uint64_t key, std::uint64_t modified, std::size_t rows) {
  PreparedVisualFile f;
  f.drive_index = drive;
  f.object_key = key;
  f.modified = modified;
  for (std::size_t i = 0; i < rows; ++i) {
    VisionDescriptorRow r{drive, key, modified, kMediaImage, 0, 0, {}};
    r.vector[i % 128] = 1.0f;
    f.rows.push_back(r);
  }
  f.descriptor_count = static_cast<std::uint32_t>(rows);
  return f;
}

TEST(VisualCommitTest, BatchesReplaceVersionsAndKeepTheOldOneWhenAnAppendFails) {
  base::testing::TempDir dir;
  set_visual_work_root(dir.path());
  VisionStoreState& s = vision_store_state();
  ASSERT_TRUE(commit_visual_batch({}, false));
  EXPECT_FALSE(fs::exists(dir / "visual_index"));  // an empty commit opens nothing

  std::vector<PreparedVisualFile> files;
  for (std::uint64_t k = 0; k < 130; ++k) files.push_back(prepared(0, k, 10, k % 3));
  files.push_back(prepared(0, 7, 11, 5));  // the same file twice: the later one stands
  ASSERT_TRUE(commit_visual_batch(files, false));
  std::set<Version> want;
  for (std::uint64_t k = 0; k < 130; ++k) want.insert({0, k, k == 7 ? 11 : 10});
  EXPECT_EQ(ready_versions(), want);
  EXPECT_EQ(descriptor_rows_of(0, 7), 5u);
  EXPECT_EQ(descriptor_rows_of(0, 0), 0u);  // no descriptors, still indexed
  EXPECT_EQ(s.ready_modified({0, 0}), 10u);
  EXPECT_EQ(s.ready_files.load(), 130u);

  // A new version whose append fails leaves the old version indexed and current.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "visual_index/vision_store/store.sqlite3").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(raw,
                   "CREATE TRIGGER refuse BEFORE INSERT ON \"t_vision_ready\" WHEN NEW.\"c_modified\" = 12 "
                   "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  auto failed = commit_visual_batch({prepared(0, 7, 12, 4)}, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, VisualQueryErrorKind::store);
  EXPECT_NE(failed.error().message.find("disk full"), std::string::npos);
  EXPECT_EQ(s.ready_modified({0, 7}), 11u);
  EXPECT_TRUE(ready_versions().contains({0, 7, 11}));
  ASSERT_EQ(sqlite3_exec(raw, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  ASSERT_TRUE(commit_visual_batch({prepared(0, 7, 12, 4)}, false));
  EXPECT_EQ(descriptor_rows_of(0, 7), 4u);
  EXPECT_EQ(s.ready_modified({0, 7}), 12u);

  // 129 keys go in two chunks; every one is gone afterwards.
  std::vector<VisualKey> keys;
  for (std::uint64_t k = 0; k < 129; ++k) keys.push_back({0, k});
  ASSERT_TRUE(delete_visual_keys(keys));
  EXPECT_EQ(ready_versions(), (std::set<Version>{{0, 129, 10}}));
  EXPECT_EQ(s.ready_files.load(), 1u);
  set_visual_work_root({});
}

// A video whose frames fill more than one batch: the index pass extracts the next batch while it
// describes the current one, and stores what the batches give one after the other.
TEST(VisualVideoIndexTest, AVideoOfSeveralBatchesIsStoredAsItsBatchesGiveIt) {
  base::testing::TempDir tmp("vandrelle-visual-");
  set_visual_work_root(tmp.path() / "work");
  fs::create_directories(tmp.path() / "work");
  // One key frame at the start of 230 s: about one frame every 2 s, 116 frames in two batches.
  const std::string video = (tmp.path() / "long.mp4").string();
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=5 -t 230 -c:v libx264 "
                         "-preset ultrafast -pix_fmt yuv420p -g 100000 -sc_threshold 0 " +
                         video)
                            .c_str()),
            0);
  using Row = std::tuple<std::uint64_t, std::uint64_t, float>;  // frame id, time, first value
  const std::uint64_t g = vm::begin_visual_run();
  auto probe = vm::probe_video_iframes(video, true, g);
  ASSERT_TRUE(probe) << probe.error().message;
  std::vector<Row> expected;
  std::size_t batches = 0;
  std::uint64_t frames = 0;
  for (std::uint64_t from = 0, id = 0;; ++batches) {
    auto batch = vm::index_video_frame_batch(video, *probe, batches == 0, from, id, g);
    ASSERT_TRUE(batch) << batch.error().message;
    for (const auto& r : batch->rows) expected.emplace_back(r.frame_id, r.timestamp_ms, r.vector[0]);
    frames += batch->frame_count;
    if (batch->done || batch->frame_count == 0) break;
    from = batch->last_timestamp_ms + 1;
    id += batch->frame_count;
  }
  ASSERT_EQ(batches, 1u);  // two batches, counted from 0
  ASSERT_GT(frames, 100u);

  EXPECT_EQ(run_visual_preparation_tasks({{video, 7, 1, 0, kMediaVideo, 0}}, g, false, false),
            expected.size());
  std::vector<Row> stored;
  auto store = open_vision_store();
  ASSERT_TRUE(store);
  (void)store->descriptors.scan(
      {{"frame_id", "timestamp_ms", "vector"}, visual_object_filter(0, 7), false, 1024},
      [&](const vstore::Batch& b) {
        for (std::size_t i = 0; i < b.rows; ++i)
          stored.emplace_back(b.columns[0].ints[i], b.columns[1].ints[i], b.columns[2].floats[i * 128]);
        return true;
      });
  EXPECT_EQ(stored, expected);
  set_visual_work_root({});
}

// A walked tree as drive 0, with a live index following it on request.
class VisualTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_visual_work_root(tmp_.path() / "work");
    fs::create_directories(tmp_.path() / "work");
    root_ = tmp_.path() / "drive";
    fs::create_directories(root_ / "pics" / "album.png");
    for (int i = 0; i < 6; ++i) draw(root_ / "pics" / ("p" + std::to_string(i) + ".png"), i);
    draw(root_ / "pics" / "photo.JPG", 50);
    std::ofstream(root_ / "pics" / "photo.jpg.txt") << "not a picture";
    draw(root_ / "pics" / ".png", 51);
    std::ofstream(root_ / "pics" / "still.heic") << "x";
    const std::string video = (root_ / "pics" / "clip.mp4").string();
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=240x180:rate=10 -t 3 -c:v libx264 "
                           "-pix_fmt yuv420p -force_key_frames 0 " +
                           video)
                              .c_str()),
              0);
    auto scan = ntfs_cache::scan_drive(root_.string(), [](std::string_view) {});
    ASSERT_TRUE(scan);
    data_.add_drive(std::move(*scan), root_.string(), "box", true);
    data_.build_views();
    {
      std::unique_lock lock(vision_store_state().ready_mu);
      vision_store_state().ready_set.clear();
    }
  }
  void TearDown() override { set_visual_work_root({}); }
  CoreRef core() { return {&lock_, &data_}; }
  std::uint64_t inode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }
  std::set<Version> selected(const VisualRules& rules) {
    std::set<Version> out;
    for (const auto& c : select_visual_index_files(core(), rules).candidates)
      out.insert({c.drive_index, c.object_key, c.modified});
    return out;
  }

  base::testing::TempDir tmp_{"vandrelle-visual-"};
  fs::path root_;
  std::shared_mutex lock_;
  ntfs_cache::CoreData data_;
};

TEST_F(VisualTreeTest, SelectionNeedsAMatchingRuleThatMapsTheExtension) {
  const std::string profiles =
      R"(],"ext_handler_profiles":[{"name":"Img","ext_handler_map":[{"ext":"png","handler":"vision_handler"},)"
      R"({"ext":"jpg","handler":"vision_handler"},{"ext":"heic","handler":"vision_handler"},{"ext":"mp4","handler":"vision_handler"}]},)"
      R"({"name":"None","ext_handler_map":[{"ext":"txt","handler":"vision_handler"}]}]})";
  // Two rules match the pictures; one maps nothing they have.
  const VisualRules rules =
      parse_rules(R"({"rules":[)" + rule("p*", R"(,"handler_profile":"None")") + "," +
                  rule("*", R"(,"handler_profile":"Img")") + "," + rule("p*") + profiles);
  const VisualSelection sel = select_visual_index_files(core(), rules);
  EXPECT_TRUE(sel.complete);
  std::set<std::string> names;
  for (const auto& c : sel.candidates) {
    EXPECT_TRUE(names.insert(fs::path(c.full_path).filename().string()).second)
        << "listed twice: " << c.full_path;
    EXPECT_EQ(c.media_kind, c.full_path.ends_with(".mp4") ? kMediaVideo : kMediaImage);
    EXPECT_EQ(c.object_key, inode(c.full_path));
  }
  EXPECT_EQ(names, (std::set<std::string>{"p0.png", "p1.png", "p2.png", "p3.png", "p4.png", "p5.png",
                                          "photo.JPG", "clip.mp4"}));
  // The single-entry check agrees, and a rule matching only through a profile that lacks the
  // extension admits nothing.
  const VisualRules txt_only =
      parse_rules(R"({"rules":[)" + rule("p*", R"(,"handler_profile":"None")") + profiles);
  const auto slot = ntfs_cache::inode_to_slot(data_, 0, inode(root_ / "pics" / "p1.png"));
  ASSERT_TRUE(slot);
  EXPECT_EQ(collect_visual_candidates(core(), 0, *slot, rules).candidates.size(), 1u);
  EXPECT_TRUE(collect_visual_candidates(core(), 0, *slot, txt_only).candidates.empty());
  EXPECT_TRUE(select_visual_index_files(core(), txt_only).candidates.empty());
  EXPECT_TRUE(select_visual_index_files(core(), parse_rules("{}")).candidates.empty());
  struct Ext {
    const char* path;
    std::uint8_t kind;
    const char* ext;
  };
  for (const Ext& e : {Ext{"/a/photo.JPG", kMediaImage, "jpg"}, Ext{"/a/photo.jpg.txt", kMediaNone, "txt"},
                       Ext{"/a/.png", kMediaNone, ""}, Ext{"/a/x.M2TS", kMediaVideo, "m2ts"},
                       Ext{"/a.png/readme", kMediaNone, ""}, Ext{"/a/..", kMediaNone, ""}}) {
    EXPECT_EQ(media_kind_for_path(e.path), e.kind) << e.path;
    EXPECT_EQ(normalized_extension(e.path), e.ext) << e.path;
  }
}

TEST_F(VisualTreeTest, FullPassThenLiveChangesMatchTheSelection) {
  const VisualRules rules = parse_rules(
      R"({"rules":[)" + rule("*") +
      R"(],"ext_handler_profiles":[{"name":"All","ext_handler_map":[{"ext":"png","handler":"vision_handler"},)"
      R"({"ext":"jpg","handler":"vision_handler"},{"ext":"mp4","handler":"vision_handler"}]}]})");
  ASSERT_TRUE(save_visual_rules(rules));
  ASSERT_TRUE(run_visual_startup_index(core()));
  EXPECT_FALSE(vm::visual_run_state().indexing.load());
  EXPECT_EQ(ready_versions(), selected(rules));
  EXPECT_EQ(ready_versions().size(), 8u);
  const std::uint64_t video = inode(root_ / "pics" / "clip.mp4");
  const std::uint64_t video_rows = descriptor_rows_of(0, video);
  EXPECT_GT(video_rows, 0u);
  // A second pass finds everything current and describes nothing again.
  const std::uint64_t rows_before = vision_store_state().descriptor_rows.load();
  ASSERT_TRUE(run_visual_startup_index(core()));
  EXPECT_EQ(vm::visual_run_state().progress_total.load(), 0u);
  EXPECT_EQ(vision_store_state().descriptor_rows.load(), rows_before);

  // Live: the name index follows the disk and publishes its batches; the change feed follows them.
  VisualChangeFeed feed(core());
  ntfs_cache::ChangeBus bus;
  auto follower = follow_visual_changes(bus, feed);
  ntfs_cache::live::LiveHooks hooks;
  hooks.changes = &bus;
  hooks.log = [](std::string_view) {};
  auto live = std::make_unique<ntfs_cache::live::LiveIndex>(lock_, data_, std::move(hooks));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fs::remove(root_ / "pics" / "p0.png");
  fs::rename(root_ / "pics" / "p1.png", root_ / "pics" / "renamed.png");
  fs::rename(root_ / "pics" / "p2.png", root_ / "pics" / "p2.txt");  // leaves the selection
  draw(root_ / "pics" / "new.png", 77);
  draw(root_ / "pics" / "p3.png", 78);  // rewritten in place
  fs::create_directories(root_ / "more");
  draw(root_ / "more" / "deep.jpg", 79);
  bool agreed = false;
  for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    feed.wait_idle();
    std::set<Version> want;
    { want = selected(rules); }
    if (ready_versions() == want && want.size() == 8) {
      agreed = true;
      break;
    }
  }
  EXPECT_TRUE(agreed) << "ready rows never matched the selection";
  EXPECT_EQ(vision_store_state().ready_files.load(), 8u);
  live.reset();
  follower.end();
}

TEST_F(VisualTreeTest, ChangedFilesAreCommittedThenTheIndexIsExaminedOnce) {
  const VisualRules rules = parse_rules(R"({"rules":[)" + rule("*") +
                                        R"(],"ext_handler_map":[{"ext":"png","handler":"vision_handler"}]})");
  ASSERT_TRUE(save_visual_rules(rules));
  VisionStoreState& s = vision_store_state();
  s.vector_index_check_at = kFirstVectorIndexCheck;
  std::vector<VisualChange> changes;
  for (int i = 0; i < 6; ++i)
    changes.push_back(
        {inode(root_ / "pics" / ("p" + std::to_string(i) + ".png")), ntfs_cache::IndexOpKind::kCreate});
  {
    VisualChangeFeed feed(core());
    feed.push(0, changes);
    feed.wait_idle();
  }
  EXPECT_EQ(ready_versions(), selected(rules));
  const std::uint64_t rows = s.descriptor_rows.load();
  ASSERT_GE(rows, kFirstVectorIndexCheck) << "the fixture's pictures give too few rows to reach the check";
  // The run's commits left the index to its end, which built it over every committed row.
  EXPECT_EQ(s.vector_index_check_at.load(), rows + 16384);
  auto store = open_vision_store();
  ASSERT_TRUE(store);
  const auto indexes = store->descriptors.list_indexes();
  ASSERT_TRUE(indexes);
  EXPECT_TRUE(std::any_of(indexes->begin(), indexes->end(), [](const vstore::IndexInfo& i) {
    return i.columns == std::vector<std::string>{"vector"};
  }));
  const auto stats = store->descriptors.index_stats("vector_idx");
  ASSERT_TRUE(stats && *stats);
  EXPECT_EQ((*stats)->indexed_rows, rows);
  EXPECT_EQ((*stats)->unindexed_rows, 0u);
}

// Pictures whose changes the feed is told about, and what the name index says about them then.
struct FeedCase {
  const char* name;
  std::uint8_t kind;
  enum { unchanged, newer, deleted } index = unchanged;
  bool kept = true;
};

// Applies each case's change to the name index, hands the changes to a feed and waits for it.
void feed_changes(CoreRef core, std::shared_mutex& lock, ntfs_cache::CoreData& data, const fs::path& dir,
                  const std::vector<FeedCase>& cases) {
  std::vector<VisualChange> changes;
  for (const FeedCase& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / c.name).c_str(), &st), 0) << c.name;
    const auto slot = ntfs_cache::inode_to_slot(data, 0, st.st_ino);
    ASSERT_TRUE(slot) << c.name;
    {
      std::unique_lock w(lock);
      const ntfs_cache::FileInfo fi = data.slots[0][*slot];
      if (c.index == FeedCase::newer) ntfs_cache::apply_modify(data, 0, *slot, fi.size, fi.modified + 1, 0);
      if (c.index == FeedCase::deleted) ntfs_cache::apply_delete(data, 0, *slot);
    }
    changes.push_back({st.st_ino, static_cast<ntfs_cache::IndexOpKind>(c.kind)});
  }
  VisualChangeFeed feed(core);
  feed.push(0, changes);
  feed.wait_idle();
}

// What stays of `before` when the cases marked as not kept are gone.
std::set<Version> kept_of(const std::set<Version>& before, const fs::path& dir,
                          const std::vector<FeedCase>& cases) {
  std::set<Version> out = before;
  for (const FeedCase& c : cases) {
    if (c.kept) continue;
    struct stat st {};
    EXPECT_EQ(::stat((dir / c.name).c_str(), &st), 0) << c.name;
    std::erase_if(out, [&](const Version& v) { return std::get<1>(v) == st.st_ino; });
  }
  return out;
}

// After a restart with a rules file that does not parse, no rules stand in (the defaults select
// nothing), so a change can no longer tell whether its file is wanted: the file stays unless the
// name index no longer holds the indexed version, which is what the full pass does then too.
// The pictures' looks live in the store's ready rows: after a restart the full pass brings them
// back with the ready set, without describing anything again, and a picture's very own pixels
// find it among them; the video has none.
TEST_F(VisualTreeTest, LooksOfIndexedPicturesComeBackAfterARestart) {
  const VisualRules rules = parse_rules(
      R"({"rules":[)" + rule("*") +
      R"(],"ext_handler_map":[{"ext":"png","handler":"vision_handler"},{"ext":"mp4","handler":"vision_handler"}]})");
  ASSERT_TRUE(save_visual_rules(rules));
  ASSERT_TRUE(run_visual_startup_index(core()));
  VisionStoreState& s = vision_store_state();
  std::map<VisualKey, WholeEntry> looks;
  {
    std::unique_lock lock(s.ready_mu);
    looks = s.whole_set;
    s.ready_set.clear();
    s.whole_set.clear();
  }
  EXPECT_EQ(looks.size(), 6u);  // the six pictures, not the video
  EXPECT_FALSE(looks.contains({0, inode(root_ / "pics" / "clip.mp4")}));
  const std::uint64_t rows_before = s.descriptor_rows.load();
  ASSERT_TRUE(run_visual_startup_index(core()));
  EXPECT_EQ(vm::visual_run_state().progress_total.load(), 0u);
  EXPECT_EQ(s.descriptor_rows.load(), rows_before);
  {
    std::shared_lock lock(s.ready_mu);
    ASSERT_EQ(s.whole_set.size(), looks.size());
    for (const auto& [key, entry] : looks) {
      ASSERT_TRUE(s.whole_set.contains(key));
      EXPECT_EQ(s.whole_set.at(key).modified, entry.modified);
      EXPECT_EQ(s.whole_set.at(key).whole, entry.whole);
    }
  }
  const fs::path picture = root_ / "pics" / "p3.png";
  const fs::path copy = tmp_.path() / "copy of p3.png";
  fs::copy_file(picture, copy);
  auto described = vm::extract_image_description(copy.string(), vm::kQueryImageSettings);
  ASSERT_TRUE(described);
  const auto found = whole_picture_matches(described->whole, {});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].key, (VisualKey{0, inode(picture)}));
  EXPECT_EQ(found[0].similarity, 1.0f);
  EXPECT_TRUE(whole_picture_matches(described->whole, {3}).empty());  // another drive only
}

TEST_F(VisualTreeTest, ABrokenRulesFileAfterARestartRemovesOnlyStaleFiles) {
  const VisualRules rules = parse_rules(R"({"rules":[)" + rule("*") +
                                        R"(],"ext_handler_map":[{"ext":"png","handler":"vision_handler"}]})");
  // Indexed by an earlier run of the daemon: this process never read the rules file well.
  run_visual_preparation_tasks(select_visual_index_files(core(), rules).candidates, vm::begin_visual_run(),
                               false, false);
  const std::set<Version> before = ready_versions();
  ASSERT_EQ(before, selected(rules));
  ASSERT_EQ(before.size(), 6u);
  fs::create_directories(tmp_.path() / "work" / "config");
  std::ofstream(tmp_.path() / "work" / "config" / "visual_rules.json") << R"({"rules":[)";
  const LoadedVisualRules loaded = read_visual_rules_checked();
  ASSERT_FALSE(loaded.trusted);
  ASSERT_TRUE(loaded.rules.rules.empty());

  const std::vector<FeedCase> cases = {
      {"p0.png", 1},                            // created (an event replayed)
      {"p1.png", 3},                            // modified, same version in the name index
      {"p2.png", 5},                            // renamed
      {"p3.png", 3, FeedCase::newer, false},    // rewritten: the indexed version is stale
      {"p4.png", 2, FeedCase::deleted, false},  // gone
  };
  feed_changes(core(), lock_, data_, root_ / "pics", cases);
  EXPECT_EQ(ready_versions(), kept_of(before, root_ / "pics", cases));
  EXPECT_EQ(vision_store_state().ready_files.load(), 4u);
}

// A rule whose name search fails (here a regular expression that does not compile) leaves the
// selection incomplete: neither the full pass nor a change removes a file on the strength of it.
TEST_F(VisualTreeTest, ARuleWhoseSearchFailsKeepsTheIndexedFiles) {
  const std::string png = R"(],"ext_handler_map":[{"ext":"png","handler":"vision_handler"}]})";
  ASSERT_TRUE(save_visual_rules(parse_rules(R"({"rules":[)" + rule("*") + png)));
  ASSERT_TRUE(run_visual_startup_index(core()));
  const std::set<Version> before = ready_versions();
  ASSERT_EQ(before.size(), 6u);

  std::string broken = rule("(");
  broken.replace(broken.find("wildcard"), 8, "regex");
  const VisualRules failing = parse_rules(R"({"rules":[)" + broken + "," + rule("p0*") + png);
  ASSERT_FALSE(select_visual_index_files(core(), failing).complete);
  ASSERT_TRUE(save_visual_rules(failing));
  ASSERT_TRUE(run_visual_startup_index(core()));
  EXPECT_EQ(ready_versions(), before);

  const std::vector<FeedCase> cases = {
      {"p1.png", 3},                          // same version: kept
      {"p2.png", 3, FeedCase::newer, false},  // stale: goes
  };
  feed_changes(core(), lock_, data_, root_ / "pics", cases);
  const std::set<Version> after_feed = kept_of(before, root_ / "pics", cases);
  EXPECT_EQ(ready_versions(), after_feed);

  // The same rules without the failing one are complete, and the pass then prunes to them.
  ASSERT_TRUE(save_visual_rules(parse_rules(R"({"rules":[)" + rule("p0*") + png)));
  ASSERT_TRUE(run_visual_startup_index(core()));
  EXPECT_EQ(ready_versions(), selected(parse_rules(R"({"rules":[)" + rule("p0*") + png)));
  EXPECT_EQ(ready_versions().size(), 1u);
}

TEST_F(VisualTreeTest, AnInterruptedVideoIsIndexedOnceAndAStopKeepsTheCount) {
  const VisualRules rules = parse_rules(R"({"rules":[)" + rule("*") +
                                        R"(],"ext_handler_map":[{"ext":"png","handler":"vision_handler"},)"
                                        R"({"ext":"mp4","handler":"vision_handler"}]})");
  ASSERT_TRUE(save_visual_rules(rules));
  // Rows of the video's current version left without a ready row, as a killed daemon leaves them.
  const std::uint64_t video = inode(root_ / "pics" / "clip.mp4");
  std::uint64_t modified = 0;
  {
    const auto slot = ntfs_cache::inode_to_slot(data_, 0, video);
    modified = data_.slots[0][*slot].modified;
  }
  {
    auto store = open_vision_store();
    ASSERT_TRUE(store);
    std::vector<VisionDescriptorRow> left(40, VisionDescriptorRow{0, video, modified, kMediaVideo, 0, 0, {}});
    ASSERT_TRUE(store->descriptors.append(build_descriptor_batch(left)));
  }
  ASSERT_TRUE(run_visual_startup_index(core()));
  std::uint32_t count = 0;
  {
    auto store = open_vision_store();
    (void)store->ready.scan({{"descriptor_count"}, visual_object_filter(0, video), false, 16},
                            [&](const vstore::Batch& b) {
                              count = static_cast<std::uint32_t>(b.columns[0].ints.at(0));
                              return true;
                            });
  }
  EXPECT_GT(count, 0u);
  EXPECT_EQ(descriptor_rows_of(0, video), count);

  // A stop during a run: the pass ends, the progress keeps its count below the total.
  {
    std::unique_lock lock(vision_store_state().ready_mu);
    vision_store_state().ready_set.clear();
  }
  for (int i = 0; i < 40; ++i) draw(root_ / "pics" / ("more" + std::to_string(i) + ".png"), 100 + i);
  auto scan = ntfs_cache::scan_drive(root_.string(), [](std::string_view) {});
  ntfs_cache::CoreData fresh;
  fresh.add_drive(std::move(*scan), root_.string(), "box", true);
  fresh.build_views();
  std::shared_mutex fresh_lock;
  // Forget what is indexed so the pass has work to stop.
  ASSERT_TRUE(delete_visual_keys([&] {
    std::vector<VisualKey> all;
    for (const auto& [d, k, m] : ready_versions()) all.push_back({d, k});
    return all;
  }()));
  std::thread pass([&] { EXPECT_TRUE(run_visual_startup_index({&fresh_lock, &fresh})); });
  bool stopped = false;
  for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until && !stopped;) {
    if (vm::visual_run_state().progress_total.load() > 0 &&
        vm::visual_run_state().progress_current.load() > 0)
      stopped = vm::request_visual_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pass.join();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(vm::visual_run_state().indexing.load());
  EXPECT_LT(vm::visual_run_state().progress_current.load(), vm::visual_run_state().progress_total.load());
  EXPECT_FALSE(vm::request_visual_stop());  // idle
  // The next pass is not superseded and finishes the work.
  ASSERT_TRUE(run_visual_startup_index({&fresh_lock, &fresh}));
  EXPECT_EQ(vm::visual_run_state().progress_current.load(), vm::visual_run_state().progress_total.load());
  EXPECT_EQ(ready_versions().size(), 47u);  // six pictures, the video and the forty new ones
}

// The votes of a query as sorted text, for equality with a readable difference.
std::vector<std::string> votes_text(const VisualMatchMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) {
    std::ostringstream line;
    line << int(k.drive_index) << "/" << k.object_key << "/" << k.modified << " frame " << k.query_frame
         << " votes " << v.match_count << " cells " << v.cell_mask << " sum " << v.similarity_sum;
    out.push_back(line.str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The vector scaled to length 1, as the store keeps descriptors.
std::array<float, 128> unit_length(std::array<float, 128> v) {
  float n = 0;
  for (float x : v) n += x * x;
  for (float& x : v) x /= std::sqrt(n);
  return v;
}

// The usual drive list holds every drive the store has rows of; the query then drops its filter
// (building it reads every row for each descriptor) and must find exactly what the filter finds.
// Past the exact threshold, so that the filter goes through the trained index's selector.
TEST(VisualQueryFilterTest, AListCoveringEveryDriveFindsWhatTheFilterFinds) {
  base::testing::TempDir dir;
  set_visual_work_root(dir.path());
  VisionStoreState& s = vision_store_state();
  std::mt19937_64 rng(4242);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<std::array<float, 128>> centres(200);
  for (auto& c : centres) {
    for (float& x : c) x = noise(rng);
    c = unit_length(c);
  }
  // 188 pictures of 128 rows, alternately on drives 0 and 1: 24,064 rows around shared centres.
  {
    auto store = open_vision_store();
    ASSERT_TRUE(store) << store.error().message;
    std::vector<VisionDescriptorRow> rows;
    std::unique_lock w(s.ready_mu);
    s.ready_set.clear();
    for (std::uint64_t file = 0; file < 188; ++file) {
      const auto drive = static_cast<std::uint8_t>(file % 2);
      s.ready_set[{drive, file}] = 1;
      for (std::uint64_t r = 0; r < 128; ++r) {
        std::array<float, 128> v = centres[(file * 7 + r) % centres.size()];
        for (float& x : v) x += 0.04f * noise(rng);
        rows.push_back({drive, file, 1, kMediaImage, 0, 0, unit_length(v)});
      }
    }
    ASSERT_TRUE(store->descriptors.append(build_descriptor_batch(rows)));
    create_vector_index(store->descriptors);
    const auto stats = store->descriptors.index_stats("vector_idx");
    ASSERT_TRUE(stats && *stats);
    ASSERT_EQ((*stats)->indexed_rows, rows.size());
  }
  std::vector<VisualQueryDescriptor> query;
  for (std::size_t i = 0; i < 24; ++i) {
    VisualQueryDescriptor d;
    d.vector = centres[i * 3];
    for (float& x : d.vector) x += 0.02f * noise(rng);
    d.vector = unit_length(d.vector);
    d.cell = static_cast<std::uint8_t>(i);
    query.push_back(d);
  }
  VisualSearchParams params;
  params.top_k = 10;
  // What the query finds with the given filter forced on every descriptor.
  auto filtered_votes = [&](const std::optional<std::string>& filter) {
    auto store = open_vision_store();
    VisualMatchMap m;
    auto hits = nearest_visual_hits(store->descriptors, query, params.top_k, filter);
    EXPECT_TRUE(hits);
    if (hits)
      for (std::size_t i = 0; i < query.size(); ++i)
        accumulate_visual_hits(m, query[i], std::move((*hits)[i]), false);
    return votes_text(m);
  };
  auto refined = [&](const std::vector<std::uint8_t>& drives) {
    auto got = first_pass_visual_hits(query, params.top_k, drives, *new_visual_query_task());
    EXPECT_TRUE(got);
    VisualMatchMap m;
    if (got)
      for (std::size_t i = 0; i < query.size(); ++i)
        accumulate_visual_hits(m, query[i], std::move((*got)[i]), false);
    return votes_text(m);
  };
  auto needed = [&](const std::vector<std::uint8_t>& drives) {
    auto store = open_vision_store();
    return visual_query_drive_filter(store->descriptors, drives);
  };

  EXPECT_EQ(needed({0, 1}), std::nullopt);
  EXPECT_EQ(needed({1, 0, 1}), std::nullopt);
  EXPECT_EQ(needed({}), std::nullopt);
  EXPECT_EQ(needed({0}), "drive_index = 0");
  // Hit for hit, the trained index answers the same with the covering filter and without one.
  {
    auto store = open_vision_store();
    auto with_all =
        nearest_visual_hits(store->descriptors, query, params.top_k, std::string("drive_index IN (0,1)"));
    auto without_all = nearest_visual_hits(store->descriptors, query, params.top_k, std::nullopt);
    ASSERT_TRUE(with_all && without_all);
    ASSERT_EQ(with_all->size(), query.size());
    ASSERT_EQ(without_all->size(), query.size());
    for (std::size_t q = 0; q < query.size(); ++q) {
      const auto& with = (*with_all)[q];
      const auto& without = (*without_all)[q];
      ASSERT_EQ(with.size(), without.size());
      for (std::size_t i = 0; i < with.size(); ++i) {
        EXPECT_EQ(with[i].object_key, without[i].object_key);
        EXPECT_EQ(with[i].drive_index, without[i].drive_index);
        EXPECT_EQ(with[i].distance, without[i].distance);
      }
    }
  }
  const auto both = filtered_votes(std::string("drive_index IN (0,1)"));
  ASSERT_FALSE(both.empty());
  EXPECT_EQ(refined({0, 1}), both);
  EXPECT_EQ(refined({0}), filtered_votes(std::string("drive_index = 0")));
  EXPECT_NE(refined({0}), both);

  // A picture on drive 2 made of the query's own descriptors: it is nearest to every one of them,
  // so a list without drive 2 keeps its filter and still finds what that filter finds.
  {
    auto store = open_vision_store();
    std::vector<VisionDescriptorRow> rows;
    for (std::size_t r = 0; r < 128; ++r)
      rows.push_back({2, 5000, 1, kMediaImage, 0, 0, query[r % query.size()].vector});
    ASSERT_TRUE(store->descriptors.append(build_descriptor_batch(rows)));
    std::unique_lock w(s.ready_mu);
    s.ready_set[{2, 5000}] = 1;
  }
  EXPECT_EQ(needed({0, 1}), "drive_index IN (0,1)");
  EXPECT_EQ(needed({0, 1, 2}), std::nullopt);
  EXPECT_EQ(refined({0, 1}), both);
  EXPECT_NE(filtered_votes(std::nullopt), both);
  // The answers are kept between queries until the rows change: without drive 2 again, the list
  // of drives 0 and 1 needs no filter.
  EXPECT_EQ(needed({0, 1}), "drive_index IN (0,1)");
  {
    auto store = open_vision_store();
    ASSERT_TRUE(store->descriptors.delete_rows("drive_index = 2"));
  }
  EXPECT_EQ(needed({0, 1}), std::nullopt);
  {
    std::unique_lock w(s.ready_mu);
    s.ready_set.clear();
  }
  set_visual_work_root({});
}

// The first pass looks for a descriptor's votes among its nearest few rows first and asks for all
// k only when those leave the answer open; its hits must be those all k give: descriptors among
// many files with a copy of the query's picture among them, one whose nearest rows are all of one
// picture (fewer files than the background needs), one whose fifth file lies past its first rows
// though they reach past the widest bound, one with exact copies in more files than the first
// rows hold (a bound of 0 that a farther row could still meet), and the same behind drive lists.
TEST(VisualQueryFirstPassTest, VotesFromTheNearestFewAreThoseOfAllK) {
  base::testing::TempDir dir;
  set_visual_work_root(dir.path());
  VisionStoreState& s = vision_store_state();
  std::mt19937_64 rng(99);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  auto near = [&](const std::array<float, 128>& c, float spread) {
    std::array<float, 128> v = c;
    for (float& x : v) x += spread * noise(rng);
    return unit_length(v);
  };
  std::vector<std::array<float, 128>> centres(200);
  for (auto& c : centres) c = near({}, 1.0f);
  std::vector<VisualQueryDescriptor> query;
  for (std::size_t i = 0; i < 12; ++i) {
    VisualQueryDescriptor d;
    d.vector = near(centres[i * 5], 0.02f);
    d.cell = static_cast<std::uint8_t>(i);
    d.x = static_cast<float>(i * 10);
    d.y = static_cast<float>(i * 7);
    query.push_back(d);
  }
  // Query 3 points away from every centre; `at(d)` is a row at cosine distance d from it.
  query[3].vector = near({}, 1.0f);
  std::array<float, 128> aside = near({}, 1.0f);
  float along = 0;
  for (std::size_t j = 0; j < 128; ++j) along += aside[j] * query[3].vector[j];
  for (std::size_t j = 0; j < 128; ++j) aside[j] -= along * query[3].vector[j];
  aside = unit_length(aside);
  const auto at = [&](float d) {
    std::array<float, 128> v;
    const float c = 1.0f - d, sine = std::sqrt(1.0f - c * c);
    for (std::size_t j = 0; j < 128; ++j) v[j] = c * query[3].vector[j] + sine * aside[j];
    return v;
  };
  {
    auto store = open_vision_store();
    ASSERT_TRUE(store) << store.error().message;
    std::vector<VisionDescriptorRow> rows;
    std::unique_lock w(s.ready_mu);
    s.ready_set.clear();
    const auto add = [&](std::uint8_t drive, std::uint64_t file, const std::array<float, 128>& v, float x) {
      s.ready_set[{drive, file}] = 1;
      rows.push_back({drive, file, 1, kMediaImage, 0, 0, v, x, x / 2});
    };
    // 170 pictures of 128 rows on drives 0 and 1, around shared centres, past the exact threshold.
    for (std::uint64_t file = 0; file < 170; ++file)
      for (std::uint64_t r = 0; r < 128; ++r)
        add(static_cast<std::uint8_t>(file % 2), file, near(centres[(file * 7 + r) % centres.size()], 0.04f),
            static_cast<float>(r));
    // A copy of the query's picture (but for query 3); query 1's nearest rows all in one picture on drive 2;
    // query 2 copied exactly into 24 pictures.
    for (std::size_t i = 0; i < query.size(); ++i)
      if (i != 3) add(0, 7000, near(query[i].vector, 0.005f), query[i].x);
    for (std::uint64_t r = 0; r < 40; ++r) add(2, 5000, near(query[1].vector, 0.01f), static_cast<float>(r));
    for (std::uint64_t file = 6000; file < 6024; ++file)
      add(static_cast<std::uint8_t>(file % 2), file, query[2].vector, static_cast<float>(file - 6000));
    // Query 3's nearest 16 rows in four pictures, the last at 0.25, past the bound that fewer than
    // five files give (0.72 of 0.34); the fifth file only at 0.30, which narrows the bound.
    for (std::uint64_t file = 8000; file < 8004; ++file)
      for (const float d : {0.20f, 0.22f, 0.23f, 0.25f, 0.26f}) add(0, file, at(d), d * 100);
    add(0, 8004, at(0.30f), 30);
    ASSERT_TRUE(store->descriptors.append(build_descriptor_batch(rows)));
    create_vector_index(store->descriptors);
    const auto stats = store->descriptors.index_stats("vector_idx");
    ASSERT_TRUE(stats && *stats);
  }
  const auto text = [](const std::vector<VisualHit>& hits) {
    std::ostringstream out;
    for (const VisualHit& h : hits)
      out << int(h.drive_index) << "/" << h.object_key << " " << h.distance << " at " << h.x << "; ";
    return out.str();
  };
  for (const std::vector<std::uint8_t>& drives :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0, 1}, std::vector<std::uint8_t>{0, 1, 2}}) {
    SCOPED_TRACE(::testing::PrintToString(drives));
    auto all = first_pass_visual_hits(query, 50, drives, *new_visual_query_task(), 1);
    auto got = distinctive_first_pass_hits(query, 50, drives, *new_visual_query_task(), 1);
    ASSERT_TRUE(all && got);
    ASSERT_EQ(got->size(), query.size());
    std::size_t voting = 0;
    for (std::size_t i = 0; i < query.size(); ++i) {
      const std::vector<VisualHit> want = distinctive_visual_hits((*all)[i]);
      EXPECT_EQ(text((*got)[i]), text(want)) << "descriptor " << i;
      voting += !want.empty();
    }
    EXPECT_GE(voting, 3u);
  }
  {
    std::unique_lock w(s.ready_mu);
    s.ready_set.clear();
  }
  set_visual_work_root({});
}

TEST(VisualStatusTest, MessagesAndKeyOrder) {
  VisualStatusInputs in;
  EXPECT_EQ(visual_status_message(in),
            "Visual image search is available. Video visual search requires ffmpeg; install ffmpeg and make "
            "sure it is "
            "available in PATH.");
  EXPECT_EQ(visual_status_message(in).size(), 124u);
  in.ffmpeg_available = true;
  EXPECT_EQ(visual_status_message(in),
            "Visual search backend is available. Video frame extraction uses ffmpeg when video files are "
            "indexed or "
            "queried.");
  in.indexing = true;
  EXPECT_EQ(visual_status_message(in), "Visual indexing is preparing candidate files.");
  in.current = 3;
  in.total = 40;
  EXPECT_EQ(visual_status_message(in), "Visual indexing: 3/40");
  in.cancel_requested = true;
  EXPECT_EQ(visual_status_message(in), "Visual indexing is stopping.");
  EXPECT_EQ(
      visual_status_json(in),
      R"({"enabled":true,"indexing":true,"rules":0,"query_cache_files":0,"ready_files":0,"descriptor_rows":0,)"
      R"("current_file_count":3,"total_file_count":40,"start_time":0,"message":"Visual indexing is stopping.",)"
      R"("cancel_requested":true,"ffmpeg_available":true})");
}

}  // namespace
}  // namespace vandrelle::com::visual_search
