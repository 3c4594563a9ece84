// Visual queries end to end in one process: drawn pictures and a slideshow video on a real drive,
// indexed into a real store, then searched with transformed copies, a clip
// cut from the video and the same clip re-timed. Checks the first hit, the query frames of a clip
// and its video hit, and that a cancelled or late query stops with its own error.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/visual_media/ffmpeg.hpp"
#include "core/com/visual_search/index_run.hpp"
#include "core/com/visual_search/local_search.hpp"
#include "core/com/visual_search/query_prepare.hpp"
#include "core/com/visual_search/vision_store.hpp"
#include "core/com/visual_search/visual_rules.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::visual_search {
namespace {

namespace fs = std::filesystem;

// Smooth random texture under random shapes and numbers: every picture has many corners and
// blobs of its own, as photographs do, so descriptors tell pictures apart.
cv::Mat drawing(int seed, int w = 640, int h = 480) {
  cv::RNG rng(static_cast<std::uint64_t>(seed) * 104729 + 17);
  cv::Mat img(h, w, CV_8UC3, cv::Scalar(0, 0, 0));
  for (const int cell : {48, 16, 6}) {
    cv::Mat coarse(h / cell + 1, w / cell + 1, CV_8UC3);
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::resize(coarse, smooth, {w, h}, 0, 0, cv::INTER_CUBIC);
    cv::addWeighted(img, 1.0, smooth, 1.0 / 3, 0, img);
  }
  for (int i = 0; i < 40; ++i) {
    const cv::Scalar color(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
    const cv::Point a(rng.uniform(0, w), rng.uniform(0, h)), b(rng.uniform(0, w), rng.uniform(0, h));
    switch (i % 4) {
      case 0:
        cv::rectangle(img, a, b, color, i % 8 ? 4 : -1);
        break;
      case 1:
        cv::circle(img, a, rng.uniform(10, 80), color, i % 5 ? 3 : -1);
        break;
      case 2:
        cv::line(img, a, b, color, 5);
        break;
      default:
        cv::putText(img, std::to_string(seed * 31 + i), a, cv::FONT_HERSHEY_SIMPLEX, 1.5, color, 3);
    }
  }
  return img;
}

void write(const fs::path& path, const cv::Mat& img, std::vector<int> params = {}) {
  ASSERT_TRUE(cv::imwrite(path.string(), img, params)) << path;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Votes come from each query descriptor's nearest stored rows, and every row closer than the cutoff
// votes. In a store of a few thousand rows every file is near every descriptor, so the pictures
// are enough for the nearest row of a descriptor to mean something, and the image queries ask for
// one neighbour (top_k 1).
constexpr int kPictures = 80;

class VisualQuerySearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new base::testing::TempDir("vandrelle-vquery-");
    set_visual_work_root(tmp_->path() / "work");
    fs::create_directories(tmp_->path() / "work");
    const fs::path drive = tmp_->path() / "drive";
    fs::create_directories(drive / "pics");
    fs::create_directories(drive / "video");
    fs::create_directories(tmp_->path() / "queries");
    fs::create_directories(tmp_->path() / "slides");
    for (int i = 0; i < kPictures; ++i)
      write(drive / "pics" / ("p" + std::to_string(i) + ".png"), drawing(i));
    // A slideshow of 20 drawings, 2 s each, a key frame at every slide.
    for (int i = 0; i < 20; ++i)
      write(tmp_->path() / "slides" / fmt::format("s{:03}.png", i), drawing(100 + i));
    video_ = drive / "video" / "show.mp4";
    ASSERT_EQ(run(fmt::format("ffmpeg -v error -y -framerate 0.5 -i {}/s%03d.png -r 10 -g 20 -c:v libx264 "
                              "-pix_fmt yuv420p {}",
                              (tmp_->path() / "slides").string(), video_.string())),
              0);
    auto scan = ntfs_cache::scan_drive(drive.string(), [](std::string_view) {});
    ASSERT_TRUE(scan);
    data_ = new ntfs_cache::CoreData;
    lock_ = new std::shared_mutex;
    data_->add_drive(std::move(*scan), drive.string(), "box", true);
    data_->build_views();
    {
      std::unique_lock lock(vision_store_state().ready_mu);
      vision_store_state().ready_set.clear();
    }
    auto rules = json::parse<VisualRules>(
        R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name",)"
        R"("sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0}],"ext_handler_map":[)"
        R"({"ext":"png","handler":"vision_handler"},{"ext":"mp4","handler":"vision_handler"}]})");
    ASSERT_TRUE(rules);
    ASSERT_TRUE(save_visual_rules(normalize_visual_rules(std::move(*rules))));
    // ffmpeg's option probe has two seconds, which a loaded machine can miss; a probe that ran out of
    // time is asked again, so the video is not left out of the index for the whole suite.
    for (int i = 0; i < 5; ++i) {
      const auto sync = visual_media::ffmpeg_sync_option();
      if (sync || !sync.error().message.ends_with("timed out")) break;
    }
    ASSERT_TRUE(run_visual_startup_index({lock_, data_}));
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
  const cv::Mat source = drawing(7);
  struct Transform {
    const char* name;
    cv::Mat image;
    std::vector<int> params;
  };
  cv::Mat half, twice, crop, rot90, rot15, bright;
  cv::resize(source, half, {}, 0.5, 0.5, cv::INTER_AREA);
  cv::resize(source, twice, {}, 2.0, 2.0, cv::INTER_CUBIC);
  crop =
      source(cv::Rect(source.cols / 5, source.rows / 5, source.cols * 6 / 10, source.rows * 6 / 10)).clone();
  cv::rotate(source, rot90, cv::ROTATE_90_CLOCKWISE);
  const cv::Mat turn = cv::getRotationMatrix2D({source.cols / 2.0f, source.rows / 2.0f}, 15, 1.0);
  cv::warpAffine(source, rot15, turn, source.size());
  source.convertTo(bright, -1, 1.0, 40);
  const std::vector<Transform> transforms = {
      {"scale 0.5", half, {}},  {"scale 2", twice, {}},   {"crop 60%", crop, {}},
      {"rotate 90", rot90, {}}, {"rotate 15", rot15, {}}, {"jpeg 30", source, {cv::IMWRITE_JPEG_QUALITY, 30}},
      {"brighter", bright, {}},
  };
  for (const Transform& t : transforms) {
    const fs::path query =
        tmp_->path() / "queries" / (std::string(t.name) + (t.params.empty() ? ".png" : ".jpg"));
    write(query, t.image, t.params);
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

}  // namespace
}  // namespace vandrelle::com::visual_search
