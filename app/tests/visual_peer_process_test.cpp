// Visual search across two real daemons: A logs in to B and mounts B's drive; a crop of one of B's
// pictures sent to A comes back as B's file under B's server name (A uploads the crop to B, B
// searches its own drive, A deletes the upload); with B stopped, the same search answers with one
// warning naming B.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kRules =
    R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"name",)"
    R"("sort_asc":true,"start":0,"end":0,"kind":0}],"ext_handler_map":[{"ext":"png","handler":"vision_handler"}]})";
const std::string kBoundary = "vq-peer-boundary-51";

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

long json_number(const std::string& body, const std::string& key) {
  const auto at = body.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::stol(body.substr(at + key.size() + 3));
}

struct Instance {
  std::unique_ptr<vandrelle::base::testing::TempDir> tmp;
  fs::path dir;
  std::uint16_t port = 0, tls_port = 0;
  Daemon daemon;
  std::string token;

  void create(const std::string& name, int pictures, int first_seed) {
    tmp = std::make_unique<vandrelle::base::testing::TempDir>("vandrelle-vpeer-" + name + "-");
    dir = tmp->path();
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "drive" / "pics");
    for (int i = 0; i < pictures; ++i)
      ASSERT_TRUE(cv::imwrite((dir / "drive" / "pics" / ("p" + std::to_string(i) + ".png")).string(),
                              drawing(first_seed + i)));
    vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
    port = free_port();
    tls_port = free_port();
    config.port_http = port;
    config.port_https = tls_port;
    config.server_name = name;
    config.open_link_after_boot = false;
    config.gpu_enabled = false;
    config.drive_list = std::vector<std::string>{(dir / "drive").string()};
    config.instance_policy.allow_multi_vandrelle = true;
    ASSERT_TRUE(vandrelle::settings::save_config_file(dir / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
  }
  void start(const std::string& tag) {
    daemon = start_daemon(dir, tag);
    ASSERT_TRUE(wait_answer(base() + "/api/ver", seconds(60))) << read_text(daemon.output);
    ASSERT_TRUE(wait_answer(tls_base() + "/api/ver", seconds(60))) << read_text(daemon.output);
    token = login_token(port);
    ASSERT_FALSE(token.empty());
  }
  void stop() {
    if (daemon.pid > 0 && wait_exit(daemon.pid, seconds(0)) == -1) {
      ::kill(daemon.pid, SIGKILL);
      ::waitpid(daemon.pid, nullptr, 0);
    }
    daemon.pid = -1;
  }
  HttpResponse call(const std::string& method, const std::string& route, const std::string& body = "",
                    const std::string& type = "application/json") {
    return fetch(base() + route, method, body, {"Authorization: " + token, "Content-Type: " + type}, 120);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string tls_base() const { return "https://127.0.0.1:" + std::to_string(tls_port); }
};

std::string form_with(const std::string& bytes, const std::string& top_k) {
  return "--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"crop.jpg\"\r\n\r\n" + bytes +
         "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"top_k\"\r\n\r\n" + top_k +
         "\r\n--" + kBoundary + "--\r\n";
}

TEST(VisualPeerProcessTest, APeersPictureIsFoundUnderItsNameAndADownPeerIsAWarning) {
  Instance a, b;
  a.create("alpha", 3, 500);
  b.create("beta", 40, 0);
  a.start("a");
  b.start("b");
  ASSERT_EQ(b.call("POST", "/api/visual_rules", kRules).status, 200);
  bool ready = false;
  for (const auto until = Clock::now() + seconds(180); Clock::now() < until && !ready;) {
    const std::string s = b.call("GET", "/api/visual_status").body;
    ready = s.find(R"("indexing":false)") != std::string::npos && json_number(s, "ready_files") == 40;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(ready) << read_text(b.daemon.output);

  const std::string login = a.call("POST", "/api/login_remote",
                                   R"({"remote_servers":[{"name":"beta","base_url":")" + b.tls_base() +
                                       R"(","protocol":2,"username":"root","password":"test-pass"}]})")
                                .body;
  ASSERT_NE(login.find("\"beta\":{"), std::string::npos) << login;
  const HttpResponse mounted =
      a.call("POST", "/api/mount",
             R"({"server_names":[{"name":"beta","monitor":false}],"call_back":{"protocol":1,"base_url":")" +
                 a.base() + R"("}})");
  ASSERT_NE(mounted.body.find(R"("name":"beta","status":"mounted","success":true)"), std::string::npos)
      << mounted.body;

  const cv::Mat source = drawing(7);
  std::vector<uchar> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", source(cv::Rect(96, 72, 288, 216)), jpeg));
  const std::string crop(jpeg.begin(), jpeg.end());
  const std::string type = "multipart/form-data; boundary=" + kBoundary;
  const HttpResponse found = a.call("POST", "/api/visual_search", form_with(crop, "1"), type);
  ASSERT_EQ(found.status, 200) << found.body << read_text(a.daemon.output);
  EXPECT_NE(found.body.find(R"({"server_name":"beta","full_path":")" +
                            (b.dir / "drive" / "pics" / "p7.png").string()),
            std::string::npos)
      << found.body.substr(0, 600);
  EXPECT_EQ(found.body.find("warnings"), std::string::npos) << found.body.substr(0, 600);
  // B kept nothing of the exchange.
  std::size_t left = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(b.dir / "visual_index" / "query_cache", ec)) {
    (void)e;
    ++left;
  }
  EXPECT_EQ(left, 0u);

  b.stop();
  const HttpResponse down = a.call("POST", "/api/visual_search", form_with(crop, "1"), type);
  ASSERT_EQ(down.status, 200) << down.body;
  const auto warnings = down.body.find(R"("warnings":["remote visual search failed on beta: )");
  EXPECT_NE(warnings, std::string::npos) << down.body.substr(0, 600);
  EXPECT_EQ(down.body.find("\",\"", warnings), std::string::npos) << "one warning: " << down.body;
  a.stop();
}

}  // namespace
