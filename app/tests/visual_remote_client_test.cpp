// The visual search client of a peer against a stand-in peer on loopback: the order of upload,
// search and delete, what each carries, and which failures still delete the upload.
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/visual_search/remote_search.hpp"
#include "core/peer/registry.hpp"
#include "core/server/http_server.hpp"

namespace vandrelle::com::visual_search {
namespace {

namespace fs = std::filesystem;

struct Call {
  std::string method, path, authorization, server_name, body;
};

// Runs a real HTTP server with three routes. Every handler first records its request and then
// answers with the status its route is set to, so a test steers the next exchange by changing a
// status and afterwards reads what arrived.
class StandInPeer {
 public:
  StandInPeer() {
    auto root = std::make_shared<http::Route>(http::Route::at(""));
    add(*root, http::Method::post, "api/visual_query_upload_internal", upload_status,
        R"({"upload_id":"vq_1_crop.jpg","sha256":"00","size":3,"file_name":"crop.jpg","mime":"image/jpeg","expires_at":1})");
    // The empty fixed text makes this route answer with search_reply as it stands at the time of
    // the request, so a test can replace it after construction.
    add(*root, http::Method::post, "api/visual_search_internal", search_status, "");
    add(*root, http::Method::del, "api/visual_query_upload_internal/{upload_id}", delete_status,
        R"({"status":"success"})");
    server_ = std::make_unique<server::HttpServer>(root, server::ServerLimits{});
    // Port 0 lets the system pick a free port; the chosen one goes into base().
    port_ = *server_->listen("127.0.0.1", 0);
    server_->start();
  }
  ~StandInPeer() { server_->stop(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so a later request does not change a list already
  // fetched. The list is never cleared: indices and counts run over all searches of one test.
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::atomic<int> upload_status{200}, search_status{200}, delete_status{200};
  // The search call (counted from 1) that answers 400 whatever search_status says; 0: none.
  std::atomic<int> fail_search_call{0}, search_calls{0};
  // The handler reads this without holding mu_, unlike calls_, so it may only change while no
  // request is running.
  std::string search_reply;  // set before requests

 private:
  // The handler keeps a reference to the status and a copy of the fixed text. The status must
  // therefore outlive the server, which holds because both belong to this object.
  void add(http::Route& root, http::Method method, const std::string& path, std::atomic<int>& status,
           std::string fixed) {
    http::Route route = http::Route::at(path);
    route.child(http::Route::method_filter(method, [this, &status, fixed](http::RequestContext& c) {
      {
        std::lock_guard lock(mu_);
        // The body may be partly or wholly in the request already; what the source still delivers
        // is appended to it. An empty result or a zero count ends the reading.
        std::string body = c.request.body;
        if (c.request.body_source) {
          char buffer[4096];
          while (auto n = c.request.body_source(buffer, sizeof buffer)) {
            if (*n == 0) break;
            body.append(buffer, *n);
          }
        }
        // Recorded before the status is chosen, so refused requests are counted too.
        calls_.push_back({c.request.method_text, std::string(c.request.path()),
                          std::string(c.request.headers.get("Authorization").value_or("")),
                          std::string(c.request.headers.get("server_name").value_or("")), body});
      }
      c.reply.status = static_cast<std::uint16_t>(status.load());
      // The address comparison tells the search route from the others, and because it stands
      // first, uploads and deletes do not advance the counter. With fail_search_call at 2, the
      // second search gets 400 and the third is answered normally; 0 never matches, since the
      // count is raised before it is compared.
      if (&status == &search_status && ++search_calls == fail_search_call) c.reply.status = 400;
      if (c.reply.status != 200) {
        c.reply.write(R"({"error":"Missing uploaded query media"})");
        return;
      }
      c.reply.write(fixed.empty() ? search_reply : fixed);
    }));
    root.child(std::move(route));
  }

  std::mutex mu_;
  std::vector<Call> calls_;
  std::unique_ptr<server::HttpServer> server_;
  std::uint16_t port_ = 0;
};

class VisualRemoteClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<peer::RemoteRegistry>(
        std::make_shared<settings_records::RemoteServersState>(
            [] { return settings_records::RemoteServerTable{}; }),
        std::make_shared<settings_records::RemoteTokensState>(), tmp_.path());
    registry_->put_token("beta", settings_records::RemoteServerToken{peer_.base(), 1, "tok-of-beta",
                                                                     settings_records::Platform::kLinux});
    file_ = tmp_.path() / "crop.jpg";
    // The stream is a temporary, so the file is closed and its bytes written out at the end of
    // this statement, before a search reads it.
    std::ofstream(file_, std::ios::binary) << "JPG";
    VisualSearchFileJson hit;
    hit.server_name = "beta";
    hit.full_path = "/pics/p7.png";
    hit.name = "p7.png";
    hit.media_kind = "image";
    hit.score = 0.7f;
    hit.match_count = 12;
    peer_.search_reply = *write_visual_search_reply({hit});
  }
  // The display name differs from the name on disk, and the drive indices are out of order, so a
  // mix-up of names or a sorted list would show in the recorded requests.
  auto search() {
    VisualSearchParams params;
    params.top_k = 3;
    return search_remote_visual(*registry_, "beta", file_.string(), "crop name.jpg", {2, 0}, params);
  }

  // Members are destroyed in reverse order: the registry goes before the peer, and the folder goes
  // last.
  base::testing::TempDir tmp_{"vandrelle-vremote-"};
  StandInPeer peer_;
  std::shared_ptr<peer::RemoteRegistry> registry_;
  fs::path file_;
};

TEST_F(VisualRemoteClientTest, UploadSearchAndDeleteCarryTheTokenAndTheRequest) {
  const auto hits = search();
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().full_path, "/pics/p7.png");
  const auto calls = peer_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].path, "/api/visual_query_upload_internal");
  // The file part is named after the path on disk, while the display name travels in a form field
  // of its own, checked below.
  EXPECT_NE(calls[0].body.find(R"(name="file"; filename="crop.jpg")"), std::string::npos) << calls[0].body;
  EXPECT_NE(calls[0].body.find("\r\n\r\nJPG\r\n"), std::string::npos);
  EXPECT_NE(calls[0].body.find("name=\"file_name\"\r\n\r\ncrop name.jpg\r\n"), std::string::npos);
  EXPECT_EQ(calls[1].path, "/api/visual_search_internal");
  EXPECT_EQ(calls[1].server_name, "beta");
  const auto sent = read_visual_search_request(calls[1].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->upload_id, "vq_1_crop.jpg");
  EXPECT_EQ(sent->drive_indices, (std::vector<std::uint8_t>{2, 0}));
  EXPECT_EQ(calls[2].method, "DELETE");
  // The id comes from the upload's reply, not from any local file name.
  EXPECT_EQ(calls[2].path, "/api/visual_query_upload_internal/vq_1_crop.jpg");
  for (const Call& c : calls) EXPECT_EQ(c.authorization, "tok-of-beta") << c.path;  // as issued, no prefix
}

TEST_F(VisualRemoteClientTest, WhichFailuresStillDeleteTheUpload) {
  peer_.upload_status = 404;
  const auto refused = search();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (VisualQueryError{VisualQueryErrorKind::peer, "remote visual upload failed: 404 Not Found"}));
  EXPECT_EQ(peer_.calls().size(), 1u) << "no search and no delete after a failed upload";

  peer_.upload_status = 200;
  peer_.search_status = 400;
  const auto failed = search();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            R"(remote visual query returned 400 Bad Request: {"error":"Missing uploaded query media"})");
  EXPECT_EQ(failed.error().kind, VisualQueryErrorKind::peer);
  const auto calls = peer_.calls();
  // One upload from the refused search plus upload, search and delete from this one.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].method, "DELETE") << "the upload is deleted after a failed search";

  peer_.search_status = 200;
  // The status is 200 here, so the error comes from reading the reply and has a different kind
  // from a refusal by the peer.
  peer_.search_reply = "not a message";
  const auto unreadable = search();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, VisualQueryErrorKind::bad_message);
  EXPECT_EQ(peer_.calls().back().method, "DELETE");

  EXPECT_EQ(search_remote_visual(*registry_, "gamma", file_.string(), "x.jpg", {}, {}).error(),
            (VisualQueryError{VisualQueryErrorKind::peer, "remote login token is missing"}));
}

TEST_F(VisualRemoteClientTest, AVideoQueryAsksFrameByFrameAndAFailingFrameIsAWarning) {
  PreparedVisualQuery query;
  query.is_video = true;
  for (std::uint64_t i = 0; i < 4; ++i) {
    const fs::path frame = tmp_.path() / ("frame_" + std::to_string(i) + ".jpg");
    std::ofstream(frame, std::ios::binary) << "JPG" << i;
    // Each frame gets its own range, so a hit can be traced to its frame: frame 2 covers 4000 to
    // 4001.
    query.frame_images.push_back({frame.string(), frame.filename().string(), i, 2000 * i, 2000 * i + 1});
  }
  const VisualSearchTarget target{"beta", {0}, false};
  // Calls count from 1 and frames from 0, so this is the frame that the warning calls "frame 1".
  peer_.fail_search_call = 2;  // the second frame
  const VisualSearchGroupResult result =
      search_remote_visual_group(*registry_, target, query, "/not/used.mp4", "clip.mp4", {});
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_EQ(result.warnings[0],
            "remote visual search failed on beta: frame 1: remote visual query returned 400 Bad Request: "
            R"({"error":"Missing uploaded query media"})");
  EXPECT_TRUE(result.query_frames.empty());
  // The peer's hit once per answered frame, in frame order, labelled with that frame's range.
  ASSERT_EQ(result.hits.size(), 3u);
  const std::uint64_t answered[] = {0, 2, 3};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result.hits[i].full_path, "/pics/p7.png");
    EXPECT_EQ(result.hits[i].query_start_ms, 2000 * answered[i]) << i;
    EXPECT_EQ(result.hits[i].query_end_ms, 2000 * answered[i] + 1) << i;
    EXPECT_EQ(result.hits[i].query_frame_count, 0u);
  }
  // Every frame was uploaded under its own name and deleted again, the failing one included.
  const auto calls = peer_.calls();
  // Four frames with three calls each, one frame after the other. For frame 1 the upload is call
  // 3, the refused search call 4 and the delete call 5.
  ASSERT_EQ(calls.size(), 12u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(calls[3 * i].body.find("filename=\"frame_" + std::to_string(i) + ".jpg\""), std::string::npos);
    EXPECT_EQ(calls[3 * i + 2].method, "DELETE") << i;
  }

  // An image query is one exchange with the query file; its failure names no frame.
  peer_.upload_status = 404;
  const VisualSearchGroupResult image =
      search_remote_visual_group(*registry_, target, PreparedVisualQuery{}, file_.string(), "crop.jpg", {});
  EXPECT_TRUE(image.hits.empty());
  EXPECT_EQ(image.warnings,
            std::vector<std::string>{
                "remote visual search failed on beta: remote visual upload failed: 404 Not Found"});
}

}  // namespace
}  // namespace vandrelle::com::visual_search
