// Visual queries end to end in one process: drawn pictures and a slideshow video on a real drive,
// indexed into a real store, then searched with transformed copies, an unrelated picture, a clip
// cut from the video and the same clip re-timed. Checks the first hit, the query frames of a clip
// and its video hit, and that a cancelled or late query stops with its own error. A second store,
// large enough for its nearest-neighbour index to serve, gives the same first hits as an exact
// search of its rows.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/visual_media/ffmpeg.hpp"
#include "core/com/visual_search/index_run.hpp"
#include "core/com/visual_search/local_search.hpp"
#include "core/com/visual_search/query_prepare.hpp"
#include "core/com/visual_search/tests/drawn_pictures.hpp"
#include "core/com/visual_search/vision_store.hpp"
#include "core/com/visual_search/visual_rules.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::visual_search {
namespace {

namespace fs = std::filesystem;

using test_pictures::drawing;
using test_pictures::unrelated_drawing;

void write(const fs::path& path, const cv::Mat& img, std::vector<int> params = {}) {
  ASSERT_TRUE(cv::imwrite(path.string(), img, params)) << path;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Votes come from each query descriptor's nearest stored rows, and every row closer than the cutoff
// votes. In a store of a few thousand rows every file is near every descriptor, so the pictures
// are enough for the nearest row of a descriptor to mean something, and the image queries ask for
// one neighbour (top_k 1).
constexpr int kPictures = 80;

// The transforms a picture query must survive, applied to `source`; a JPEG one carries its
// writer's settings.
struct Transform {
  const char* name;
  cv::Mat image;
  std::vector<int> params;
};

std::vector<Transform> transforms_of(const cv::Mat& source) {
  cv::Mat half, twice, rot90, rot15, bright;
  cv::resize(source, half, {}, 0.5, 0.5, cv::INTER_AREA);
  cv::resize(source, twice, {}, 2.0, 2.0, cv::INTER_CUBIC);
  const cv::Mat crop =
      source(cv::Rect(source.cols / 5, source.rows / 5, source.cols * 6 / 10, source.rows * 6 / 10)).clone();
  cv::rotate(source, rot90, cv::ROTATE_90_CLOCKWISE);
  const cv::Mat turn = cv::getRotationMatrix2D({source.cols / 2.0f, source.rows / 2.0f}, 15, 1.0);
  cv::warpAffine(source, rot15, turn, source.size());
  source.convertTo(bright, -1, 1.0, 40);
  return {
      {"scale 0.5", half, {}},  {"scale 2", twice, {}},   {"crop 60%", crop, {}},
      {"rotate 90", rot90, {}}, {"rotate 15", rot15, {}}, {"jpeg 30", source, {cv::IMWRITE_JPEG_QUALITY, 30}},
      {"brighter", bright, {}},
  };
}

fs::path write_query(const fs::path& folder, const std::string& stem, const Transform& t) {
  const fs::path query = folder / (stem + (t.params.empty() ? ".png" : ".jpg"));
  write(query, t.image, t.params);
  return query;
}

// A drive "box" of drawn pictures p0.png.. (and, when `video` is set, that file in video/) indexed
// into a store under `root`, with the drive's names in `data`.
void index_drive(const fs::path& root, int pictures, const std::function<void(const fs::path&)>& video,
                 ntfs_cache::CoreData& data, std::shared_mutex& lock) {
  set_visual_work_root(root / "work");
  fs::create_directories(root / "work");
  const fs::path drive = root / "drive";
  fs::create_directories(drive / "pics");
  fs::create_directories(drive / "video");
  fs::create_directories(root / "queries");
  for (int i = 0; i < pictures; ++i) write(drive / "pics" / ("p" + std::to_string(i) + ".png"), drawing(i));
  if (video) video(drive / "video");
  auto scan = ntfs_cache::scan_drive(drive.string(), [](std::string_view) {});
  ASSERT_TRUE(scan);
  data.add_drive(std::move(*scan), drive.string(), "box", true);
  data.build_views();
  {
    std::unique_lock ready(vision_store_state().ready_mu);
    vision_store_state().ready_set.clear();
  }
  auto rules = json::parse<VisualRules>(
      R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name",)"
      R"("sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0}],"ext_handler_map":[)"
      R"({"ext":"png","handler":"vision_handler"},{"ext":"mp4","handler":"vision_handler"}]})");
  ASSERT_TRUE(rules);
  ASSERT_TRUE(save_visual_rules(normalize_visual_rules(std::move(*rules))));
  ASSERT_TRUE(run_visual_startup_index({&lock, &data}));
}

class VisualQuerySearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new base::testing::TempDir("vandrelle-vquery-");
    data_ = new ntfs_cache::CoreData;
    lock_ = new std::shared_mutex;
    // ffmpeg's option probe has two seconds, which a loaded machine can miss; a probe that ran out of
    // time is asked again, so the video is not left out of the index for the whole suite.
    for (int i = 0; i < 5; ++i) {
      const auto sync = visual_media::ffmpeg_sync_option();
      if (sync || !sync.error().message.ends_with("timed out")) break;
    }
    const auto slideshow = [](const fs::path& folder) {
      // A slideshow of 20 drawings, 2 s each, a key frame at every slide.
      const fs::path slides = tmp_->path() / "slides";
      fs::create_directories(slides);
      for (int i = 0; i < 20; ++i) write(slides / fmt::format("s{:03}.png", i), drawing(100 + i));
      video_ = folder / "show.mp4";
      ASSERT_EQ(run(fmt::format("ffmpeg -v error -y -framerate 0.5 -i {}/s%03d.png -r 10 -g 20 -c:v libx264 "
                                "-pix_fmt yuv420p {}",
                                slides.string(), video_.string())),
                0);
    };
    index_drive(tmp_->path(), kPictures, slideshow, *data_, *lock_);
  }
  static void TearDownTestSuite() {
    set_visual_work_root({});
    delete data_;
    delete lock_;
    delete tmp_;
  }

  std::expected<LocalSearchResult, VisualQueryError> search(const fs::path& query, bool is_video,
                                                            VisualSearchParams params = {},
                                                            VisualTaskPtr task = new_visual_query_task()) {
    auto prepared = prepare_query_media(query, is_video, *task);
    if (!prepared) return std::unexpected(prepared.error());
    auto result = search_local_visual(prepared->descriptors, prepared->frames, is_video, {}, "box", params,
                                      {lock_, data_}, *task);
    if (result && is_video) result->hits = aggregate_video_hits(std::move(result->hits));
    return result;
  }

  static inline base::testing::TempDir* tmp_ = nullptr;
  static inline ntfs_cache::CoreData* data_ = nullptr;
  static inline std::shared_mutex* lock_ = nullptr;
  static inline fs::path video_;
};

TEST_F(VisualQuerySearchTest, EveryTransformFindsItsSourceFirst) {
  const std::vector<Transform> transforms = transforms_of(drawing(7));
  float weakest_source = 1;
  for (const Transform& t : transforms) {
    const fs::path query = write_query(tmp_->path() / "queries", t.name, t);
    VisualSearchParams params;
    params.top_k = 1;
    auto result = search(query, false, params);
    ASSERT_TRUE(result) << t.name << ": " << result.error().message;
    ASSERT_FALSE(result->hits.empty()) << t.name;
    const VisualSearchFileJson& first = result->hits.front();
    EXPECT_EQ(fs::path(first.full_path).filename(), "p7.png") << t.name;
    EXPECT_EQ(first.server_name, "box");
    EXPECT_EQ(first.media_kind, "image");
    EXPECT_EQ(first.query_end_ms, 1u);
    EXPECT_EQ(first.target_end_ms, 1u);
    EXPECT_GE(first.match_count, 2u);
    EXPECT_TRUE(first.preview && first.preview->mime == "image/jpeg") << t.name;
    weakest_source = std::min(weakest_source, first.score);
  }
  // A picture of nothing that was indexed finds no picture. The video's frames, softened by their
  // encoding, are near enough to any texture to collect a few dozen votes on a stretch; such a
  // stretch still scores below every transformed source (0.29 against 0.36 for the crop).
  const fs::path unrelated = tmp_->path() / "queries" / "unrelated.png";
  write(unrelated, unrelated_drawing());
  VisualSearchParams params;
  params.top_k = 1;
  auto result = search(unrelated, false, params);
  ASSERT_TRUE(result) << result.error().message;
  for (const VisualSearchFileJson& hit : result->hits) {
    EXPECT_EQ(hit.media_kind, "video") << hit.full_path;
    EXPECT_LT(hit.score, weakest_source) << hit.full_path;
  }
}

TEST_F(VisualQuerySearchTest, AClipIsPreparedIntoFramesAndFindsTheVideo) {
  const fs::path clip = tmp_->path() / "queries" / "clip.mp4";
  const fs::path fast = tmp_->path() / "queries" / "fast.mp4";
  ASSERT_EQ(run(fmt::format("ffmpeg -v error -y -ss 30 -t 6 -i {} -c:v libx264 -g 10 {}", video_.string(),
                            clip.string())),
            0);
  ASSERT_EQ(run(fmt::format("ffmpeg -v error -y -i {} -vf setpts=0.5*PTS -c:v libx264 -g 10 {}",
                            clip.string(), fast.string())),
            0);
  for (const fs::path& q : {clip, fast}) {
    auto task = new_visual_query_task();
    auto prepared = prepare_query_media(q, true, *task);
    ASSERT_TRUE(prepared) << q << ": " << prepared.error().message;
    // Ten targets; targets that land on the same key frame keep it once, in time order, each with a
    // preview and descriptors tagged with its index and time.
    EXPECT_EQ(task->completed_frames.load(), 10u);
    ASSERT_GE(prepared->frames.size(), 2u);
    ASSERT_EQ(prepared->frames.size(), prepared->frame_images.size());
    for (std::size_t i = 0; i < prepared->frames.size(); ++i) {
      EXPECT_EQ(prepared->frames[i].index, i);
      EXPECT_EQ(prepared->frames[i].query_end_ms, prepared->frames[i].query_start_ms + 1);
      EXPECT_TRUE(prepared->frames[i].preview);
      EXPECT_TRUE(fs::exists(prepared->frame_images[i].path));
      if (i > 0) {
        EXPECT_LT(prepared->frames[i - 1].timestamp_ms, prepared->frames[i].timestamp_ms);
      }
    }
    for (const auto& d : prepared->descriptors) {
      ASSERT_TRUE(d.is_video_frame);
      EXPECT_EQ(d.timestamp_ms, prepared->frames.at(d.frame_index).timestamp_ms);
    }
    const fs::path frame_dir = prepared->frame_dir->path();
    auto result = search_local_visual(prepared->descriptors, prepared->frames, true, {}, "box", {},
                                      {lock_, data_}, *task);
    ASSERT_TRUE(result) << q << ": " << result.error().message;
    EXPECT_EQ(result->query_frames.size(), prepared->frames.size());
    const auto merged = aggregate_video_hits(result->hits);
    // The clip's own video comes first, with the passage where the clip was cut, also at double
    // speed, though the pictures, drawn alike, collect votes from every query frame too.
    ASSERT_FALSE(merged.empty()) << q;
    const auto& video = merged.front();
    EXPECT_EQ(video.full_path, video_.string()) << q;
    EXPECT_EQ(video.media_kind, "video");
    EXPECT_GE(video.query_frame_count, 2u);
    EXPECT_LE(video.target_start_ms, 35000u) << q;
    EXPECT_GE(video.target_start_ms, 25000u) << q;
    EXPECT_GT(video.target_end_ms, video.target_start_ms);
    *prepared = PreparedVisualQuery{};
    EXPECT_FALSE(fs::exists(frame_dir)) << "the frame folder goes with the prepared query";
  }
}

TEST_F(VisualQuerySearchTest, CancelAndDeadlineStopTheSearch) {
  const fs::path query = tmp_->path() / "queries" / "again.png";
  write(query, drawing(3));
  auto cancelled = new_visual_query_task();
  cancelled->cancel();
  auto a = search(query, false, {}, cancelled);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, VisualQueryErrorKind::cancelled);
  auto b = search(query, false, {}, new_visual_query_task(std::chrono::milliseconds(0)));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, kVisualTimedOut);
  // A query without descriptors returns at once, with its stage set.
  auto task = new_visual_query_task();
  auto empty = search_local_visual({}, {}, false, {}, "box", {}, {lock_, data_}, *task);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->hits.empty());
  EXPECT_EQ(task->stage.load(), 3u);
}

// More rows than are searched exactly, so the store trains its nearest-neighbour index; the same
// queries against a copy of the store without the index file are answered exactly.
constexpr int kIndexedPictures = 170;

class VisualQueryIndexedStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new base::testing::TempDir("vandrelle-vquery-indexed-");
    data_ = new ntfs_cache::CoreData;
    lock_ = new std::shared_mutex;
    index_drive(tmp_->path(), kIndexedPictures, {}, *data_, *lock_);
  }
  static void TearDownTestSuite() {
    set_visual_work_root({});
    delete data_;
    delete lock_;
    delete tmp_;
  }

  static inline base::testing::TempDir* tmp_ = nullptr;
  static inline ntfs_cache::CoreData* data_ = nullptr;
  static inline std::shared_mutex* lock_ = nullptr;
};

TEST_F(VisualQueryIndexedStoreTest, FirstHitsAgreeWithAnExactSearchOfTheSameRows) {
  {
    // The start-up pass leaves the index to the daemon's later upkeep; here it is built at once.
    auto store = open_vision_store();
    ASSERT_TRUE(store) << store.error().message;
    (void)create_vector_index(store->descriptors);
    ASSERT_TRUE(store->descriptors.optimize_indexes());
    const auto indexes = store->descriptors.list_indexes();
    ASSERT_TRUE(indexes);
    const auto vector_index = std::find_if(indexes->begin(), indexes->end(), [](const vstore::IndexInfo& i) {
      return std::find(i.columns.begin(), i.columns.end(), "vector") != i.columns.end();
    });
    ASSERT_NE(vector_index, indexes->end());
    const auto stats = store->descriptors.index_stats(vector_index->name);
    ASSERT_TRUE(stats && *stats);
    ASSERT_GE((*stats)->indexed_rows, 20000u) << "the index must serve, not the exact scan";
  }
  const fs::path indexed_root = tmp_->path() / "work";
  const fs::path exact_root = tmp_->path() / "exact";
  fs::copy(indexed_root, exact_root, fs::copy_options::recursive);
  std::size_t dropped = 0;
  for (const auto& e : fs::recursive_directory_iterator(exact_root))
    if (e.path().extension() == ".ivfpq") dropped += fs::remove(e.path());
  ASSERT_EQ(dropped, 1u);

  auto first_hit = [&](const PreparedVisualQuery& q, const fs::path& root) -> std::string {
    set_visual_work_root(root);
    auto task = new_visual_query_task();
    // Fast mode asks 256 of a picture's two thousand descriptors: the exact search of every row
    // stays affordable, and fewer votes let a wrong neighbour weigh more.
    VisualSearchParams params;
    params.top_k = 1;
    params.fast_mode = true;
    params.search_detail = 256;
    auto result =
        search_local_visual(q.descriptors, q.frames, false, {}, "box", params, {lock_, data_}, *task);
    if (!result) return "error: " + result.error().message;
    return result->hits.empty() ? "none" : fs::path(result->hits.front().full_path).filename().string();
  };
  // 16 sources under the 7 transforms: at most one query in a hundred may differ.
  std::vector<std::string> differences;
  std::size_t queries = 0, right = 0;
  for (int source = 0; source < kIndexedPictures; source += 11) {
    for (const Transform& t : transforms_of(drawing(source))) {
      const fs::path file = write_query(tmp_->path() / "queries", fmt::format("q{}", source), t);
      auto task = new_visual_query_task();
      auto prepared = prepare_query_media(file, false, *task);
      ASSERT_TRUE(prepared) << prepared.error().message;
      const std::string indexed = first_hit(*prepared, indexed_root);
      const std::string exact = first_hit(*prepared, exact_root);
      ++queries;
      right += exact == fmt::format("p{}.png", source);
      if (indexed != exact)
        differences.push_back(fmt::format("p{} {}: {} / exact {}", source, t.name, indexed, exact));
    }
  }
  set_visual_work_root(indexed_root);
  std::cout << fmt::format("{} queries: {} first hits differ, the exact search finds {} sources\n", queries,
                           differences.size(), right);
  EXPECT_GE(queries, 100u);
  EXPECT_LE(differences.size() * 100, queries) << fmt::format("{}", fmt::join(differences, "\n"));
  EXPECT_GE(right * 10, queries * 9) << "the exact search itself finds the sources";
}

}  // namespace
}  // namespace vandrelle::com::visual_search
