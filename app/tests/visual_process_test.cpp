// Visual indexing against a real daemon: a folder of drawn pictures and a generated video, the
// rules saved through the API, the status route until every selected file is indexed, removals
// followed from the disk, a restart that describes nothing again, and a stop in the middle of a run.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_fixture.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using Clock = std::chrono::steady_clock;

const std::string kRules =
    R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"name",)"
    R"("sort_asc":true,"start":0,"end":0,"kind":0}],)"
    R"("ext_handler_map":[{"ext":"png","handler":"vision_handler"},{"ext":"JPG","handler":"version_handler"},)"
    R"({"ext":"mp4","handler":"vision_handler"}]})";

void draw(const fs::path& path, int seed) {
  cv::Mat img(200, 260, CV_8UC3, cv::Scalar(10, 50 + seed % 150, 90));
  cv::RNG rng(static_cast<std::uint64_t>(seed) * 104729);
  for (int i = 0; i < 14; ++i) {
    const cv::Point a(rng.uniform(0, 260), rng.uniform(0, 200)), b(rng.uniform(0, 260), rng.uniform(0, 200));
    cv::rectangle(img, a, b, cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)),
                  i % 2 ? -1 : 2);
  }
  cv::putText(img, std::to_string(seed), {40, 110}, cv::FONT_HERSHEY_SIMPLEX, 1.3, {255, 255, 255}, 2);
  ASSERT_TRUE(cv::imwrite(path.string(), img));
}

class VisualProcessTest : public LoggedInDaemonTest {
 protected:
  void SetUp() override {
    make_folder("visual");
    pics_ = dir_ / "drive" / "pics";
    fs::create_directories(pics_);
    for (int i = 0; i < 10; ++i) draw(pics_ / ("pic" + std::to_string(i) + ".png"), i);
    draw(pics_ / "camera.jpg", 42);
    std::ofstream(pics_ / "notes.txt") << "not a picture";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=240x180:rate=10 -t 3 -c:v libx264 "
                           "-pix_fmt yuv420p -force_key_frames 0 " +
                           (pics_ / "clip.mp4").string())
                              .c_str()),
              0);
    write_config([](vandrelle::settings::Config& config) { config.gpu_enabled = false; });
  }
  std::string status() { return get("/api/visual_status").body; }
  bool wait_ready(long count, std::chrono::seconds limit = std::chrono::seconds(120)) {
    for (const auto until = Clock::now() + limit; Clock::now() < until;) {
      const std::string body = status();
      if (body.find(R"("indexing":false)") != std::string::npos && json_number(body, "ready_files") == count)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  fs::path pics_;
};

TEST_F(VisualProcessTest, IndexesFollowsTheDiskAndSkipsOnRestart) {
  start("first");
  // Nothing selected yet; the routes answer with the token only.
  EXPECT_EQ(fetch(url("/api/visual_status")).status, 401);
  EXPECT_TRUE(wait_ready(0)) << status();
  EXPECT_NE(status().find(R"("ffmpeg_available":true)"), std::string::npos);
  // A refused body changes nothing.
  const HttpResponse refused = post("/api/visual_rules", kRules, "text/plain");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find(R"({"error":"Invalid visual rules: )"), std::string::npos) << refused.body;
  EXPECT_EQ(post("/api/visual_rules", "{\"rules\":[").status, 400);
  EXPECT_FALSE(fs::exists(dir_ / "config" / "visual_rules.json"));

  const auto before = Clock::now();
  const HttpResponse saved = post("/api/visual_rules", kRules);
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"status":"success"})");
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(20));  // the pass runs after the reply
  const std::string rules = fetch(url("/api/visual_rules"), "GET", "", {"Authorization: " + token_}).body;
  EXPECT_NE(rules.find(R"({"ext":"jpg","handler":"vision_handler"})"), std::string::npos) << rules;

  // Ten pictures, the camera picture and the video.
  ASSERT_TRUE(wait_ready(12)) << status() << read_text(daemon_.output);
  const long rows = json_number(status(), "descriptor_rows");
  EXPECT_GT(rows, 100);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "visual_index").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A removed picture leaves the index; a new one enters it.
  fs::remove(pics_ / "pic3.png");
  EXPECT_TRUE(wait_ready(11, std::chrono::seconds(20))) << status();
  draw(pics_ / "fresh.png", 99);
  EXPECT_TRUE(wait_ready(12, std::chrono::seconds(30))) << status();
  const long rows_after = json_number(status(), "descriptor_rows");

  // A restart finds every file current: nothing is described again.
  stop();
  start("second");
  EXPECT_TRUE(wait_ready(12)) << status();
  const std::string again = status();
  EXPECT_EQ(json_number(again, "descriptor_rows"), rows_after) << again;
  EXPECT_EQ(json_number(again, "total_file_count"), 0) << again;
  const std::string log = read_text(daemon_.output);
  EXPECT_EQ(log.find("visual index error"), std::string::npos) << log;
}

TEST_F(VisualProcessTest, StopEndsARunAndKeepsItsCount) {
  for (int i = 0; i < 150; ++i) draw(pics_ / ("many" + std::to_string(i) + ".png"), 1000 + i);
  start("stop");
  // The daemon's start-up pass (no rules yet, nothing to describe) ends first; a stop after it has
  // nothing to end.
  for (const auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    if (status().find(R"("indexing":false)") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(post("/api/visual_index_stop").body, R"({"status":"idle"})");
  ASSERT_EQ(post("/api/visual_rules", kRules).status, 200);
  bool stopping = false;
  for (const auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until && !stopping;) {
    const std::string body = status();
    if (body.find(R"("indexing":true)") != std::string::npos && json_number(body, "current_file_count") > 0)
      stopping = post("/api/visual_index_stop").body == R"({"status":"stopping"})";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(stopping) << status();
  std::string body;
  for (const auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    body = status();
    if (body.find(R"("indexing":false)") != std::string::npos) break;
    EXPECT_NE(body.find(R"("message":"Visual indexing is stopping.")"), std::string::npos) << body;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(body.find(R"("indexing":false)"), std::string::npos) << body;
  EXPECT_LT(json_number(body, "current_file_count"), json_number(body, "total_file_count")) << body;
  EXPECT_NE(body.find(R"("cancel_requested":false)"), std::string::npos) << body;
  // Saving the rules again starts a new run, which is not affected by the earlier stop.
  ASSERT_EQ(post("/api/visual_rules", kRules).status, 200);
  EXPECT_TRUE(wait_ready(162, std::chrono::seconds(180))) << status();
}

}  // namespace
