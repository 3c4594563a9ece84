// Visual search across two real daemons: A logs in to B and mounts B's drive; a crop of one of B's
// pictures sent to A comes back as B's file under B's server name (A uploads the crop to B, B
// searches its own drive, A deletes the upload); with B stopped, the same search answers with one
// warning naming B.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_fixture.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The test builds both daemons through create, which puts the pictures on each drive before either
// daemon starts, then lets B finish indexing before A logs in, mounts and searches. drawing gives
// the same picture for the same seed, so the test redraws one of B's pictures in memory and crops
// it without reading B's drive. kBoundary ties form_with to the Content-Type header sent with it:
// both must carry the same string or the form can't be split.
const std::string kRules =
    R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"name",)"
    R"("sort_asc":true,"start":0,"end":0,"kind":0}],"ext_handler_map":[{"ext":"png","handler":"vision_handler"}]})";
const std::string kBoundary = "vq-peer-boundary-51";

// Three grids of random colours are enlarged to the full size and added at a third each, so
// together they fill the 8-bit range. A cell of 48 gives 360 / 48 + 1 = 8 rows and 480 / 48 + 1 =
// 11 columns.
cv::Mat drawing(int seed) {
  const int w = 480, h = 360;
  cv::RNG rng(static_cast<std::uint64_t>(seed) * 104729 + 17);
  cv::Mat img(h, w, CV_8UC3, cv::Scalar(0, 0, 0));
  for (const int cell : {48, 16, 6}) {
    cv::Mat coarse(h / cell + 1, w / cell + 1, CV_8UC3);
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::resize(coarse, smooth, {w, h}, 0, 0, cv::INTER_CUBIC);
    cv::addWeighted(img, 1.0, smooth, 1.0 / 3, 0, img);
  }
  for (int i = 0; i < 30; ++i) {
    const cv::Scalar color(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
    const cv::Point a(rng.uniform(0, w), rng.uniform(0, h)), b(rng.uniform(0, w), rng.uniform(0, h));
    if (i % 2 == 0) cv::rectangle(img, a, b, color, 3);
    if (i % 2 == 1) cv::circle(img, a, rng.uniform(10, 60), color, 3);
  }
  return img;
}

// A daemon (GPU off) whose drive holds `pictures` drawings, pics/p<i>.png drawn from seed
// first_seed + i; its searches may take long.
void create(PeerDaemon& peer, const std::string& name, int pictures, int first_seed) {
  peer.create("vpeer", name, [](vandrelle::settings::Config& config) { config.gpu_enabled = false; });
  peer.call_timeout_seconds = 120;
  fs::create_directories(peer.dir / "drive" / "pics");
  // A failed ASSERT_TRUE returns from this function, which is why it has to be void.
  for (int i = 0; i < pictures; ++i)
    ASSERT_TRUE(cv::imwrite((peer.dir / "drive" / "pics" / ("p" + std::to_string(i) + ".png")).string(),
                            drawing(first_seed + i)));
}

std::string form_with(const std::string& bytes, const std::string& top_k) {
  return "--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"crop.jpg\"\r\n\r\n" + bytes +
         "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"top_k\"\r\n\r\n" + top_k +
         "\r\n--" + kBoundary + "--\r\n";
}

TEST(VisualPeerProcessTest, APeersPictureIsFoundUnderItsNameAndADownPeerIsAWarning) {
  PeerDaemon a, b;
  // The seeds keep the drives apart: A holds 500 to 502 and B holds 0 to 39, so the drawing of
  // seed 7 exists on B alone, as p7.png.
  create(a, "alpha", 3, 500);
  create(b, "beta", 40, 0);
  a.start("a");
  b.start("b");
  ASSERT_EQ(b.call("POST", "/api/visual_rules", kRules).status, 200);
  bool ready = false;
  // Both conditions are needed, because "indexing" can also read false before the run has begun.
  for (const auto until = Clock::now() + seconds(180); Clock::now() < until && !ready;) {
    const std::string s = b.call("GET", "/api/visual_status").body;
    ready = s.find(R"("indexing":false)") != std::string::npos && json_number(s, "ready_files") == 40;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(ready) << read_text(b.daemon.output);

  const std::string login = a.log_in_to(b, 2).body;
  ASSERT_NE(login.find("\"beta\":{"), std::string::npos) << login;
  const HttpResponse mounted = a.mount_from(b, /*monitor=*/false, /*auto_mount=*/std::nullopt);
  ASSERT_NE(mounted.body.find(R"("name":"beta","status":"mounted","success":true)"), std::string::npos)
      << mounted.body;

  const cv::Mat source = drawing(7);
  std::vector<uchar> jpeg;
  // The crop is the middle 60% of the picture, and JPEG changes its pixels a little, so the match
  // can't rest on equal bytes.
  ASSERT_TRUE(cv::imencode(".jpg", source(cv::Rect(96, 72, 288, 216)), jpeg));
  const std::string crop(jpeg.begin(), jpeg.end());
  const std::vector<std::string> type = {"Content-Type: multipart/form-data; boundary=" + kBoundary};
  const HttpResponse found = a.call("POST", "/api/visual_search", form_with(crop, "1"), type);
  ASSERT_EQ(found.status, 200) << found.body << read_text(a.daemon.output);
  // The path expected is the one on B's own disk.
  EXPECT_NE(found.body.find(R"({"server_name":"beta","full_path":")" +
                            (b.dir / "drive" / "pics" / "p7.png").string()),
            std::string::npos)
      << found.body.substr(0, 600);
  EXPECT_EQ(found.body.find("warnings"), std::string::npos) << found.body.substr(0, 600);
  // B kept nothing of the exchange.
  std::size_t left = 0;
  // With an error code, a missing folder gives an empty range instead of an exception, and the
  // count stays 0.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(b.work / "visual_index" / "query_cache", ec)) {
    (void)e;
    ++left;
  }
  EXPECT_EQ(left, 0u);

  b.stop();
  const HttpResponse down = a.call("POST", "/api/visual_search", form_with(crop, "1"), type);
  ASSERT_EQ(down.status, 200) << down.body;
  const auto warnings = down.body.find(R"("warnings":["remote visual search failed on beta: )");
  EXPECT_NE(warnings, std::string::npos) << down.body.substr(0, 600);
  // A second entry in the list would follow a quote, a comma and a quote, so their absence after
  // the first warning shows it stands alone.
  EXPECT_EQ(down.body.find("\",\"", warnings), std::string::npos) << "one warning: " << down.body;
  a.stop();
}

}  // namespace
