// Visual queries against a real daemon: drawn pictures indexed through the API, then searched
// with a crop sent as a form file and with a path on this machine, the form's refusals, the query
// task's stages and a cancel that answers 408, and the peers' upload and delete routes with their
// binding to the uploader's token and the body cap. A second fixture adds a slideshow video to
// the drive: a clip cut from it finds it. The daemon runs as root with the real user set to
// nobody, so a query path is opened with nobody's rights.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/com/visual_search/remote_search.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using Clock = std::chrono::steady_clock;

// Each test gets its own temporary folder, configuration, ports and daemon, and SetUp returns
// normally once the status route reports every expected file indexed, so a test body can search at
// once. drawing repeats the same picture for the same seed, so a test can recreate an indexed
// picture in memory and know which name must come back. A derived fixture adds files in add_media,
// before the daemon starts, and keeps rules_ and ready_files_ in step with them. Requests carry
// the login token from SetUp unless a test passes another, and cache_files is the common check
// that queries and uploads leave nothing behind.
const std::string kRules =
    R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"name",)"
    R"("sort_asc":true,"start":0,"end":0,"kind":0}],"ext_handler_map":[{"ext":"png","handler":"vision_handler"}]})";
constexpr int kPictures = 60;

// A text search rather than a parser: it takes the first place where the key occurs and gives -1
// if there is none. The 3 covers two quotes and the colon, so for "size":16 the number starts at +
// 4 + 3. std::stol stops at the first character that is no digit, so the rest of the body may
// follow.
long json_number(const std::string& body, const std::string& key) {
  const auto at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::stol(body.substr(at + key.size() + 3));
}

// The 4 covers the key's two quotes, the colon and the value's opening quote. The value ends at
// the next quote, so this suits values without escaped quotes. A missing key and an empty value
// both give "".
std::string json_text(const std::string& body, const std::string& key) {
  const auto at = body.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 4;
  return body.substr(start, body.find('"', start) - start);
}

// Smooth random texture under shapes: pictures whose descriptors tell them apart.
cv::Mat drawing(int seed) {
  const int w = 480, h = 360;
  // The cast comes before the multiplication so that the product is formed in 64 bits, and the 17
  // gives seed 0 a state other than zero.
  cv::RNG rng(static_cast<std::uint64_t>(seed) * 104729 + 17);
  cv::Mat img(h, w, CV_8UC3, cv::Scalar(0, 0, 0));
  // Coarse, middle and fine grids each add a third of their value, so the sum stays about within 0
  // to 255 and the picture has detail at several scales.
  for (const int cell : {48, 16, 6}) {
    cv::Mat coarse(h / cell + 1, w / cell + 1, CV_8UC3);
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::resize(coarse, smooth, {w, h}, 0, 0, cv::INTER_CUBIC);
    cv::addWeighted(img, 1.0, smooth, 1.0 / 3, 0, img);
  }
  // Every call on rng moves its state on, so adding or reordering one changes all that is drawn
  // after it. Indexed pictures and query crops both come from this function and therefore change
  // together.
  for (int i = 0; i < 30; ++i) {
    const cv::Scalar color(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
    const cv::Point a(rng.uniform(0, w), rng.uniform(0, h)), b(rng.uniform(0, w), rng.uniform(0, h));
    if (i % 3 == 0) cv::rectangle(img, a, b, color, 3);
    if (i % 3 == 1) cv::circle(img, a, rng.uniform(10, 60), color, 3);
    // i stays below 31, so no two seeds write the same number: seed 7 at i = 2 writes 7 * 31 + 2 =
    // 219.
    if (i % 3 == 2)
      cv::putText(img, std::to_string(seed * 31 + i), a, cv::FONT_HERSHEY_SIMPLEX, 1.2, color, 3);
  }
  return img;
}

// Binary mode and stream-buffer iterators keep every byte, including zeros and line ends. A file
// that can't be opened gives an empty string.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Computes the digest on the test's side, so the daemon's "sha256" is compared with an independent
// result. The 32 bytes become 64 lower-case hex digits.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    // Two digits and the terminating zero.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// The default for filename lets a text field be written with two values, as in {"topK", "1"}.
struct Part {
  std::string name;
  std::string value;
  std::string filename = {};  // empty: a text field
};
// Used both in the body and in the Content-Type header. It must not occur inside a part's bytes,
// since multipart copies them without a check.
const std::string kBoundary = "vq-test-boundary-7d93";
// Names and values go in unescaped, so callers must keep quotes and line breaks out of names.
// Values may hold any bytes except the delimiter. The last delimiter ends in two more dashes,
// which closes the form.
std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // Without a filename the attribute is left out altogether, which is also how a test sends a
    // file part that has no client file name.
    if (!p.filename.empty())
      body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// The status line of a raw request (for a body length the test client would not send).
std::string raw_status(std::uint16_t port, const std::string& head) {
  // Sends the head as it stands and waits for an answer without sending the body it announces.
  // Every failure ends in an empty string, which then fails the caller's search for the status
  // code.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string reply(4096, '\0');
  // Without this limit, a server waiting for the announced body would hold the test for good.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // One read is enough, as the status line stands at the start of the reply.
  const ssize_t n = ::read(fd, reply.data(), reply.size());
  ::close(fd);
  // An error (-1) and a closed connection (0) both leave an empty reply. If no line end arrived,
  // find gives npos and substr returns all that was read.
  reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return reply.substr(0, reply.find("\r\n"));
}

// Starts and indexes a fresh daemon for each test, so tests share no cache, token or query id.
// That costs a full index pass per test, which is why related checks are gathered into a few long
// tests.
class VisualQueryProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("vandrelle-vquery-daemon-");
    dir_ = temp_->path();
    fs::create_directories(dir_ / "config");
    pics_ = dir_ / "drive" / "pics";
    fs::create_directories(pics_);
    // Query files lie beside the drive, not on it, so they are not indexed themselves. This folder
    // and its parent get mode 0755 because the real user, nobody, must be able to walk down to
    // them.
    fs::create_directories(dir_ / "queries");
    ::chmod(dir_.c_str(), 0755);
    ::chmod((dir_ / "queries").c_str(), 0755);
    for (int i = 0; i < kPictures; ++i)
      ASSERT_TRUE(cv::imwrite((pics_ / ("p" + std::to_string(i) + ".png")).string(), drawing(i)));
    add_media();
    // A failed ASSERT inside add_media returns from add_media alone, so SetUp has to look for it
    // here before it starts a daemon.
    if (HasFatalFailure()) return;
    vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
    port_ = free_port();
    config.port_http = port_;
    config.port_https = free_port();
    // The drive folder is the one root served; config, queries and slides lie outside it.
    config.drive_list = std::vector<std::string>{(dir_ / "drive").string()};
    config.instance_policy.allow_multi_vandrelle = true;
    config.gpu_enabled = false;
    // The name that hits from this daemon carry in "server_name".
    config.server_name = "vq-box";
    ASSERT_TRUE(vandrelle::settings::save_config_file(dir_ / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    // The person at the desktop: nobody. The daemon itself runs as root.
    ::setenv("VANDRELLE_REAL_UID", "65534", 1);
    ::setenv("VANDRELLE_REAL_GID", "65534", 1);
    ::setenv("VANDRELLE_REAL_USER", "nobody", 1);
    // The daemon keeps to the four processors the test declares. With a thread for every core its
    // index pass, beside a second build, left its ffmpeg probe too little time and the video out.
    daemon_ = start_daemon(dir_, "vquery", 0, {{"VANDRELLE_VISUAL_THREADS", "4"}});
    ::unsetenv("VANDRELLE_REAL_UID");
    ::unsetenv("VANDRELLE_REAL_GID");
    ::unsetenv("VANDRELLE_REAL_USER");
    // The login below needs a daemon that answers, so this wait must come first.
    ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(60))) << read_text(daemon_.output);
    token_ = login_token(port_);
    ASSERT_FALSE(token_.empty());
    // Sends the member and not kRules, so that a derived fixture's rules take effect.
    ASSERT_EQ(post_json("/api/visual_rules", rules_).status, 200);
    // "indexing" may also read false before the run has begun, so the number of ready files must
    // match too. The count is compared for equality: a surplus file fails the wait just as a
    // missing one does.
    ASSERT_TRUE(eventually(
        "every file in the visual index",
        [&] {
          const std::string body =
              fetch(url("/api/visual_status"), "GET", "", {"Authorization: " + token_}).body;
          return body.find(R"("indexing":false)") != std::string::npos &&
                 json_number(body, "ready_files") == ready_files_;
        },
        std::chrono::seconds(180)))
        << read_text(daemon_.output);
  }
  // More files on the drive before the daemon starts; with rules_ and ready_files_ to match.
  virtual void add_media() {}
  // SetUp can fail before a daemon exists, and kill with pid 0 would signal the test's own process
  // group, hence the check. waitpid lets the process end before its folder is deleted.
  void TearDown() override {
    if (daemon_.pid > 0) {
      ::kill(daemon_.pid, SIGKILL);
      ::waitpid(daemon_.pid, nullptr, 0);
    }
    temp_.reset();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  HttpResponse post_json(const std::string& path, const std::string& body) {
    return fetch(url(path), "POST", body, {"Authorization: " + token_, "Content-Type: application/json"});
  }
  // An empty id sends no query id header, and an empty token stands for the fixture's own login.
  HttpResponse search(const std::vector<Part>& parts, const std::string& id = "",
                      const std::string& token = "") {
    std::vector<std::string> headers = {"Authorization: " + (token.empty() ? token_ : token),
                                        "Content-Type: multipart/form-data; boundary=" + kBoundary};
    if (!id.empty()) headers.push_back("X-Visual-Query-Id: " + id);
    return fetch(url("/api/visual_search"), "POST", multipart(parts), headers, 120);
  }
  // Counts entries of any kind. A cache folder that does not exist yet counts as empty, because
  // the error code keeps the iterator from throwing.
  std::size_t cache_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_ / "visual_index" / "query_cache", ec)) {
      (void)entry;
      ++n;
    }
    return n;
  }

  std::optional<vandrelle::base::testing::TempDir> temp_;
  fs::path dir_;
  fs::path pics_;
  // The rules choose which extensions are indexed and SetUp waits for exactly ready_files_ files,
  // so a fixture that changes one must change the other or the wait runs out.
  std::string rules_ = kRules;
  long ready_files_ = kPictures;
  std::uint16_t port_ = 0;
  Daemon daemon_;
  std::string token_;
};

TEST_F(VisualQueryProcessTest, SearchesByUploadAndByPathAndRefusesBadForms) {
  const cv::Mat source = drawing(7);
  // For 480 x 360 this is a 288 x 216 cut at (96, 72), well inside the picture, so the match must
  // work from part of the picture at another position.
  const cv::Mat crop =
      source(cv::Rect(source.cols / 5, source.rows / 5, source.cols * 6 / 10, source.rows * 6 / 10));
  std::vector<uchar> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", crop, jpeg));
  const std::string crop_bytes(jpeg.begin(), jpeg.end());

  // The page's form: a file part, camelCase settings, a fresh query id.
  const HttpResponse found = search({{"file", crop_bytes, "crop.jpg"}, {"topK", "1"}}, "test-query-0000001");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_TRUE(found.body.starts_with(R"({"total":1,"data":[{"server_name":"vq-box","full_path":")"))
      << found.body;
  // json_text searches for the key with its opening quote, so the earlier "server_name" is not
  // taken for "name".
  EXPECT_EQ(json_text(found.body, "name"), "p7.png") << found.body;
  EXPECT_NE(found.body.find(R"("preview":{"mime":"image/jpeg","data_base64":")"), std::string::npos);
  // Read straight after the reply without a wait, so the daemon has to remove its copy before it
  // answers.
  EXPECT_EQ(cache_files(), 0u) << "the cached copy goes when the search ends";
  // The id is free again once the search answered.
  EXPECT_EQ(
      fetch(url("/api/visual_query_task/test-query-0000001"), "GET", "", {"Authorization: " + token_}).status,
      404);

  // A path on this machine, opened with the real user's rights.
  const fs::path shared = dir_ / "queries" / "shared.png";
  // Both files hold the same picture and differ in their mode alone, so the mode accounts for the
  // different answers.
  const fs::path secret = dir_ / "queries" / "secret.png";
  ASSERT_TRUE(cv::imwrite(shared.string(), source));
  ASSERT_TRUE(cv::imwrite(secret.string(), source));
  ::chmod(shared.c_str(), 0644);
  ::chmod(secret.c_str(), 0600);
  // The blanks around the path must be trimmed for this to succeed. The setting is spelled top_k
  // here and topK above, and both are accepted.
  const HttpResponse by_path = search({{"query_path", "  " + shared.string() + " "}, {"top_k", "1"}});
  ASSERT_EQ(by_path.status, 200) << by_path.body;
  EXPECT_EQ(json_text(by_path.body, "name"), "p7.png");
  // Root could read this 0600 file, so a 200 would show that the path was opened with the daemon's
  // own rights.
  const HttpResponse refused = search({{"query_path", secret.string()}});
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.find("Permission denied"), std::string::npos) << refused.body;

  struct Refusal {
    const char* label;
    std::vector<Part> parts;
    std::string id;
    long status;
    std::string body;
  };
  // Each case breaks one thing and keeps the rest plausible: the short id, for instance, comes
  // with a good crop, so the 15-character id is what gets refused. The folder is an absolute path
  // that exists, yet it is no file.
  const std::vector<Refusal> refusals = {
      {"no file", {{"top_k", "3"}}, "", 400, R"({"error":"Missing query file"})"},
      {"relative path", {{"query_path", "queries/shared.png"}}, "", 400, R"({"error":"Invalid query path"})"},
      {"folder", {{"query_path", dir_.string()}}, "", 400, R"({"error":"Invalid query path"})"},
      {"not media", {{"file", "hello", "notes.txt"}}, "", 400, R"({"error":"Unsupported query media"})"},
      {"file under another name",
       {{"upload", crop_bytes, "crop.jpg"}},
       "",
       400,
       R"({"error":"Missing query file"})"},
      {"short id",
       {{"file", crop_bytes, "crop.jpg"}},
       "only-15-chars-x",
       400,
       R"({"error":"Invalid visual query id"})"},
  };
  for (const Refusal& r : refusals) {
    const HttpResponse reply = search(r.parts, r.id);
    EXPECT_EQ(reply.status, r.status) << r.label;
    EXPECT_EQ(reply.body, r.body) << r.label;
  }
  // The body is valid JSON, but this route takes a multipart form.
  const HttpResponse not_form = post_json("/api/visual_search", "{}");
  EXPECT_EQ(not_form.status, 400);
  EXPECT_EQ(not_form.body, R"({"error":"Invalid multipart form"})");
  EXPECT_EQ(cache_files(), 0u) << "a refused form leaves nothing in the cache";

  // A body over the cap is refused before it is read.
  const std::string status =
      raw_status(port_, "POST /api/visual_search HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token_ +
                            "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                            "\r\nContent-Length: 600000000\r\n\r\n--" + kBoundary + "\r\n");
  // About 600 MB is announced and almost nothing sent. A daemon that read the body first would not
  // answer in time, and the status would come back empty. The spaces around 413 pin the match to
  // the code field.
  EXPECT_NE(status.find(" 413 "), std::string::npos) << status;
  EXPECT_EQ(cache_files(), 0u);
}

TEST_F(VisualQueryProcessTest, StagesAndCancelOfARunningQuery) {
  // A clip: ten key-frame extractions keep the query busy long enough to watch and cancel it.
  const fs::path clip = dir_ / "queries" / "clip.mp4";
  // At 10 frames a second, -g 10 allows at most ten frames from one key frame to the next, so 20 s
  // hold at least 20 of them.
  ASSERT_EQ(
      std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=10 -t 20 -c:v libx264 -g 10 "
                   "-pix_fmt yuv420p " +
                   clip.string())
                      .c_str()),
      0);
  const std::string id = "cancel-query-000000001";
  // The search blocks until it is answered, so it runs on its own thread while this one polls. The
  // lambda uses clip and id by reference; both are declared before the future, whose destructor
  // waits for the thread, so they outlive it.
  auto running = std::async(std::launch::async, [&] {
    return search({{"file", file_bytes(clip), "clip.mp4"}}, id);
  });
  std::vector<std::string> stages;
  for (const auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    const HttpResponse s =
        fetch(url("/api/visual_query_task/" + id), "GET", "", {"Authorization: " + token_});
    // Polling may begin before the daemon knows the id. Other replies are skipped and not counted
    // as a stage.
    if (s.status == 200) {
      const std::string stage = json_text(s.body, "stage");
      if (stages.empty() || stages.back() != stage) stages.push_back(stage);
      // Waiting for one finished frame puts the cancel in the middle of the extraction, not before
      // its start.
      if (stage == "extracting" && json_number(s.body, "completed_frames") >= 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.back(), "extracting");
  // Another token sees nothing of this query and cannot cancel it.
  const std::string other = login_token(port_);
  // Skipped if the second login gives no token or the same one, since there is then no other user
  // to compare.
  if (!other.empty() && other != token_) {
    EXPECT_EQ(fetch(url("/api/visual_query_task/" + id), "GET", "", {"Authorization: " + other}).status, 404);
  }
  const HttpResponse cancel =
      fetch(url("/api/visual_query_task/" + id), "DELETE", "", {"Authorization: " + token_});
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, R"({"cancelled":true})");
  // get waits for the search's own reply: the DELETE answers 200, while the cancelled request ends
  // with 408.
  const HttpResponse ended = running.get();
  EXPECT_EQ(ended.status, 408);
  EXPECT_EQ(ended.body, R"({"error":"visual search cancelled"})");
  // The same request sent again (as a browser does after a 408) does not run the search again.
  const HttpResponse resent = search({{"file", file_bytes(clip), "clip.mp4"}}, id);
  // The cancelled id is still remembered. The text is the same but the status is now 400, which
  // does not invite another resend as a 408 does.
  EXPECT_EQ(resent.status, 400);
  EXPECT_EQ(resent.body, R"({"error":"visual search cancelled"})");
  EXPECT_EQ(fetch(url("/api/visual_query_task/bad.id"), "GET", "", {"Authorization: " + token_}).body,
            R"({"error":"Invalid visual query id"})");

  // A cancel while the descriptors are searched ends the query as well. Ten large key frames, one a
  // second, give a search that lasts long enough to be seen; the fastest encoding keeps their
  // detail and costs a tenth of the default one.
  const fs::path big = dir_ / "queries" / "big.mp4";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=10 -t 11 -c:v libx264 "
                         "-preset ultrafast -threads 4 -g 10 -pix_fmt yuv420p " +
                         big.string())
                            .c_str()),
            0);
  // A new id is needed, because the cancelled one is refused from now on.
  const std::string id2 = "cancel-query-000000002";
  auto searching = std::async(std::launch::async, [&] {
    return search({{"file", file_bytes(big), "big.mp4"}}, id2);
  });
  bool seen = false;
  // The limit is longer than for the first clip, since the whole extraction has to finish before
  // "searching" can appear.
  for (const auto until = Clock::now() + std::chrono::seconds(120); Clock::now() < until && !seen;) {
    const HttpResponse s =
        fetch(url("/api/visual_query_task/" + id2), "GET", "", {"Authorization: " + token_});
    seen = s.status == 200 && json_text(s.body, "stage") == "searching";
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(seen);
  // Taken before the DELETE is sent, so the 10 s limit below covers the cancel request as well as
  // the end of the search.
  const auto asked = Clock::now();
  EXPECT_EQ(fetch(url("/api/visual_query_task/" + id2), "DELETE", "", {"Authorization: " + token_}).status,
            200);
  const HttpResponse stopped = searching.get();
  EXPECT_EQ(stopped.status, 408) << stopped.body;
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(10));

  // Left to run, the same clip is answered with its query frames: ffmpeg, running as the real
  // user, reads the clip the daemon cached for itself.
  const HttpResponse done = search({{"file", file_bytes(clip), "clip.mp4"}, {"top_k", "2"}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find(R"("query_frames":[{"index":0,"timestamp_ms":)"), std::string::npos) << done.body;
  EXPECT_EQ(cache_files(), 0u);
}

TEST_F(VisualQueryProcessTest, UploadsAreBoundToTheirUploader) {
  const std::string bytes = "some query bytes";
  const HttpResponse up =
      fetch(url("/api/visual_query_upload_internal"), "POST",
            multipart({{"files", bytes, " holiday clip 2024.MOV "}}),
            {"Authorization: " + token_, "Content-Type: multipart/form-data; boundary=" + kBoundary});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id = json_text(up.body, "upload_id");
  // The outer blanks are gone, inner blanks became underscores and the letter case is kept. What
  // lies between the prefix and the name is left open.
  EXPECT_TRUE(id.starts_with("vq_") && id.ends_with("_holiday_clip_2024.MOV")) << id;
  EXPECT_EQ(json_text(up.body, "sha256"), sha256_hex(bytes));
  EXPECT_EQ(json_number(up.body, "size"), static_cast<long>(bytes.size()));
  // The bytes are plain text, so the type follows from the file name's extension, and upper case
  // makes no difference.
  EXPECT_EQ(json_text(up.body, "mime"), "video/quicktime");
  // The upload id is also the file's name in the cache folder.
  const fs::path cached = dir_ / "visual_index" / "query_cache" / id;
  ASSERT_TRUE(fs::exists(cached));
  struct stat st {};
  ASSERT_EQ(::stat(cached.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. Only the daemon's own user may
  // read a cached upload or list the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cached.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another login's token: answered as for an unknown id, and the upload stays.
  const std::string other = login_token(port_);
  ASSERT_FALSE(other.empty());
  if (other != token_) {
    const HttpResponse foreign =
        fetch(url("/api/visual_query_upload_internal/" + id), "DELETE", "", {"Authorization: " + other});
    // The reply is the same as for a successful delete, so the caller learns nothing about the id.
    // Whether the file still exists is the real check.
    EXPECT_EQ(foreign.status, 200);
    EXPECT_EQ(foreign.body, R"({"status":"success"})");
    EXPECT_TRUE(fs::exists(cached));
  }
  const HttpResponse own =
      fetch(url("/api/visual_query_upload_internal/" + id), "DELETE", "", {"Authorization: " + token_});
  EXPECT_EQ(own.body, R"({"status":"success"})");
  EXPECT_FALSE(fs::exists(cached));
  // A file part without a client file name is stored as "query.bin".
  const HttpResponse nameless =
      fetch(url("/api/visual_query_upload_internal"), "POST", multipart({{"file", ""}}),
            {"Authorization: " + token_, "Content-Type: multipart/form-data; boundary=" + kBoundary});
  // A part with no content is accepted as well: an empty file is stored, named and hashed like any
  // other.
  ASSERT_EQ(nameless.status, 200) << nameless.body;
  EXPECT_TRUE(json_text(nameless.body, "upload_id").ends_with("_query.bin")) << nameless.body;
  EXPECT_EQ(json_text(nameless.body, "mime"), "application/octet-stream");
  EXPECT_EQ(json_text(nameless.body, "sha256"), sha256_hex(""));
  // Deleted so that the count at the end of the test can be 0.
  EXPECT_EQ(fetch(url("/api/visual_query_upload_internal/" + json_text(nameless.body, "upload_id")), "DELETE",
                  "", {"Authorization: " + token_})
                .status,
            200);
  // %2F is an encoded slash: an id that would name a path is refused with its own message.
  EXPECT_EQ(
      fetch(url("/api/visual_query_upload_internal/a%2Fb"), "DELETE", "", {"Authorization: " + token_}).body,
      R"({"error":"Invalid upload id"})");
  // Both "files" and "file" were accepted above as field names; "other" is not, even with a file
  // name.
  EXPECT_EQ(fetch(url("/api/visual_query_upload_internal"), "POST", multipart({{"other", "x", "x.png"}}),
                  {"Authorization: " + token_, "Content-Type: multipart/form-data; boundary=" + kBoundary})
                .body,
            R"({"error":"Missing query file"})");
  EXPECT_EQ(fetch(url("/api/visual_query_upload_internal"), "POST", "x", {"Authorization: " + token_}).status,
            400);
  const std::string status = raw_status(
      port_, "POST /api/visual_query_upload_internal HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                 token_ + "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                 "\r\nContent-Length: 600000000\r\n\r\n");
  EXPECT_NE(status.find(" 413 "), std::string::npos) << status;
  EXPECT_EQ(cache_files(), 0u);
}

TEST_F(VisualQueryProcessTest, PeerRouteSearchesAnUploadAndAnswersInCapnProto) {
  namespace vs = vandrelle::com::visual_search;
  const cv::Mat source = drawing(11);
  std::vector<uchar> png;
  // PNG is lossless, so the query shows exactly the pixels of p11.png.
  ASSERT_TRUE(cv::imencode(".png", source, png));
  const std::string multipart_type = "Content-Type: multipart/form-data; boundary=" + kBoundary;
  const HttpResponse up =
      fetch(url("/api/visual_query_upload_internal"), "POST",
            multipart({{"file", std::string(png.begin(), png.end()), "copy.png"}, {"file_name", "copy.png"}}),
            {"Authorization: " + token_, multipart_type});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id = json_text(up.body, "upload_id");
  vs::VisualSearchParams params;
  params.top_k = 1;
  const auto request = vs::build_visual_search_request(id, {}, params);
  // Checked before *request is read below, as the builder can fail.
  ASSERT_TRUE(request);
  const HttpResponse found = fetch(url("/api/visual_search_internal"), "POST", *request,
                                   {"Authorization: " + token_, "server_name: peer-view"});
  ASSERT_EQ(found.status, 200) << found.body;
  const auto hits = vs::read_visual_search_reply(found.body);
  ASSERT_TRUE(hits) << hits.error().message;
  // front() on an empty list is undefined, so the size must stop the test and not merely be noted.
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().name, "p11.png");
  EXPECT_EQ(hits->front().server_name, "peer-view");  // the caller's name for this server
  EXPECT_TRUE(hits->front().preview);

  struct Refusal {
    const char* label;
    std::string body;
    std::string error;
  };
  // The last two are well-formed messages whose id names no upload. A path gets the same answer as
  // an unknown id, so the reply doesn't tell them apart.
  const std::vector<Refusal> refusals = {
      {"not a message", "abc", R"({"error":"Invalid Cap'n Proto request"})"},
      {"no such upload", *vs::build_visual_search_request("vq_0_none.png", {}, params),
       R"({"error":"Missing uploaded query media"})"},
      {"a path", *vs::build_visual_search_request("../config/config.json", {}, params),
       R"({"error":"Missing uploaded query media"})"},
  };
  for (const Refusal& r : refusals) {
    const HttpResponse reply =
        fetch(url("/api/visual_search_internal"), "POST", r.body, {"Authorization: " + token_});
    EXPECT_EQ(reply.status, 400) << r.label;
    EXPECT_EQ(reply.body, r.error) << r.label;
  }
  // Unlike a search with a form, the peer route leaves the upload in place, and its uploader has
  // to delete it.
  EXPECT_EQ(fetch(url("/api/visual_query_upload_internal/" + id), "DELETE", "", {"Authorization: " + token_})
                .status,
            200);
  EXPECT_EQ(cache_files(), 0u);
}

// The same drive with a 40 s slideshow of drawings that are not among the pictures, a key frame at
// every 2 s slide.
class VisualQueryVideoProcessTest : public VisualQueryProcessTest {
 protected:
  // Drawings 100 to 119 are no seeds of the indexed pictures (0 to 59), so a clip of the video has
  // no still picture as its true match. The slides lie outside the drive, which adds one file to
  // the index and not twenty-one.
  void add_media() override {
    const fs::path slides = dir_ / "slides";
    fs::create_directories(slides);
    fs::create_directories(dir_ / "drive" / "video");
    for (int i = 0; i < 20; ++i) {
      char name[16];
      // The names start at s000.png and follow the pattern given to ffmpeg below.
      std::snprintf(name, sizeof name, "s%03d.png", i);
      ASSERT_TRUE(cv::imwrite((slides / name).string(), drawing(100 + i)));
    }
    video_ = dir_ / "drive" / "video" / "show.mp4";
    // Half a frame a second shows each slide for 2 s, so 20 slides make 40 s. At 10 frames a
    // second a slide lasts 20 frames, which -g 20 matches.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -framerate 0.5 -i " + (slides / "s%03d.png").string() +
                           " -r 10 -g 20 -c:v libx264 -pix_fmt yuv420p " + video_.string())
                              .c_str()),
              0);
    rules_ = R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name",)"
             R"("sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0}],"ext_handler_map":[)"
             R"({"ext":"png","handler":"vision_handler"},{"ext":"mp4","handler":"vision_handler"}]})";
    // The video counts as one ready file however many key frames it has: 60 + 1 = 61.
    ready_files_ = kPictures + 1;
  }

  fs::path video_;
};

TEST_F(VisualQueryVideoProcessTest, AClipCutFromAnIndexedVideoFindsTheVideo) {
  const fs::path clip = dir_ / "queries" / "clip.mp4";
  // The clip covers 30 s to 36 s, which at 2 s a slide is slides 15 to 17, drawn from seeds 115 to
  // 117. It is encoded anew, so its frames are not byte copies of the indexed ones.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -ss 30 -t 6 -i " + video_.string() + " -c:v libx264 -g 10 " +
                         clip.string())
                            .c_str()),
            0);
  const HttpResponse found = search({{"file", file_bytes(clip), "clip.mp4"}, {"top_k", "5"}});
  ASSERT_EQ(found.status, 200) << found.body.substr(0, 600);
  // The video indexed by the daemon's own pass is the first hit, answered as a video with the
  // passage where the clip was cut, and the clip's query frames come along.
  const auto at = found.body.find(R"("full_path":")" + video_.string() + R"(","name":"show.mp4")");
  ASSERT_NE(at, std::string::npos) << found.body.substr(0, 600);
  // The first "full_path" in the body is this one, so no hit stands before the video.
  EXPECT_EQ(found.body.find(R"("full_path":")"), at) << found.body.substr(0, 600);
  // Cut here so that the readers below, which take the first match, start at this hit's own
  // fields.
  const std::string hit = found.body.substr(at);
  EXPECT_EQ(json_text(hit, "media_kind"), "video");
  // The start may lie between 25000 and 35000 ms, which leaves room for the spacing of the key
  // frames.
  EXPECT_NEAR(json_number(hit, "target_start_ms"), 30000, 5000);
  EXPECT_GT(json_number(hit, "target_end_ms"), json_number(hit, "target_start_ms"));
  EXPECT_NE(found.body.find(R"("query_frames":[{"index":0,)"), std::string::npos);
  EXPECT_EQ(found.body.find("warnings"), std::string::npos) << found.body.substr(0, 600);
  EXPECT_EQ(cache_files(), 0u);
}

}  // namespace
