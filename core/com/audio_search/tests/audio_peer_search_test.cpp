// A remote audio search target against the peer's own routes called in this process: the
// exchange's order (upload, search, delete), the peer's checks and coded errors, and how each
// failure reads on the calling side.
#include "core/com/audio_search/audio_peer_search.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/audio_query/plan.hpp"
#include "core/com/audio_search/audio_routes.hpp"
#include "core/com/audio_search/tests/wave_file.hpp"
#include "core/com/audio_store/state.hpp"
#include "core/com/audio_store/store.hpp"
#include "core/http/state_key.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/settings/config.hpp"

namespace vandrelle::com::audio_search {
namespace {

namespace fs = std::filesystem;

void write_tone(const fs::path& path, double seconds) {
  testing::write_mono_wave(path, static_cast<std::uint32_t>(seconds * 22050), 22050, [](std::uint32_t i) {
    return static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 22050.0));
  });
}

class AudioPeerSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
    audio_store::reset_audio_state_for_tests();
    ASSERT_TRUE(audio_store::open_audio_store(/*may_reset=*/true));
    clip_ = dir_.path() / "clip.wav";
    write_tone(clip_, 8);
    auto plan = audio_query::plan_audio_query(clip_.string(), std::nullopt);
    ASSERT_TRUE(plan);
    shared_.query_path = clip_.string();
    shared_.file_name = "clip.wav";
    shared_.request.top_k = 20;
    shared_.request.tracks = plan->tracks;
    shared_.request.request_tag = "aq_local";
  }
  void TearDown() override {
    audio_store::reset_audio_state_for_tests();
    fs::current_path(old_);
  }

  // The peer: its routes, called with the request the client built; every call is logged.
  AudioPeerSend peer(int upload_status = 0) {
    return [this, upload_status](
               const std::string& server,
               const AudioPeerCall& call) -> std::optional<std::expected<AudioPeerAnswer, AudioSearchError>> {
      calls_.push_back(call.method + " " + call.path);
      if (server == "nobody") return std::nullopt;
      if (upload_status != 0 && call.path == kAudioQueryUploadPath)
        return AudioPeerAnswer{upload_status, "{}"};
      http::HttpRequest request;
      request.method = call.method == "DELETE" ? http::Method::del : http::Method::post;
      request.headers.set("Authorization", "token-a");
      for (const auto& [k, v] : call.headers) request.headers.set(k, v);
      request.body = call.body;
      http::HttpReply reply;
      http::RequestContext context{request, reply, {}, {}};
      context.states.put(http::kSettingsState, std::make_shared<const settings::Config>());
      if (call.method == "DELETE") {
        context.params.push("upload_id", call.path.substr(call.path.rfind('/') + 1));
        audio_query_delete_internal_handler()(context);
      } else if (call.path == kAudioQueryUploadPath) {
        audio_query_upload_internal_handler()(context);
      } else {
        if (tamper_) tamper_(request.body);
        audio_search_internal_handler()(context);
      }
      return AudioPeerAnswer{reply.status == 0 ? 200 : reply.status, std::string(reply.body())};
    };
  }
  std::size_t cached() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(audio_store::kQueryCacheDir, ec)) n += e.is_regular_file();
    return n;
  }

  base::testing::TempDir dir_{"vandrelle-audio-peer-"};
  fs::path old_, clip_;
  AudioSearchShared shared_;
  std::vector<std::string> calls_;
  std::function<void(std::string&)> tamper_;
};

TEST_F(AudioPeerSearchTest, ExchangeAnswersWithThePeersStatesAndRemovesTheUpload) {
  const AudioTargetOutcome outcome = search_remote_audio(shared_, {"peer-b", {0}, false}, peer());
  ASSERT_TRUE(std::holds_alternative<audio_query::AudioLocalReply>(outcome))
      << std::get<std::string>(outcome);
  const auto& reply = std::get<audio_query::AudioLocalReply>(outcome);
  ASSERT_EQ(reply.tracks.size(), 1u);
  EXPECT_EQ(reply.tracks[0].planned_count, shared_.request.tracks[0].checkpoints.size());
  EXPECT_EQ(calls_, (std::vector<std::string>{"POST /api/audio_query_upload_internal",
                                              "POST /api/audio_search_internal",
                                              "DELETE /api/audio_query_upload_internal/" +
                                                  calls_.back().substr(calls_.back().rfind('/') + 1)}));
  EXPECT_EQ(cached(), 0u);
}

TEST_F(AudioPeerSearchTest, FailuresReadAsTheirTexts) {
  // No login: nothing is sent beyond the first attempt.
  EXPECT_EQ(std::get<std::string>(search_remote_audio(shared_, {"nobody", {0}, false}, peer())),
            "nobody: remote login token is missing");
  // An upload refused with 404 fails the target, and no DELETE follows.
  calls_.clear();
  EXPECT_EQ(std::get<std::string>(search_remote_audio(shared_, {"peer-b", {0}, false}, peer(404))),
            "remote audio upload failed: 404 Not Found");
  EXPECT_EQ(calls_.size(), 1u);
  // A plan the peer does not reproduce: a coded error, and the DELETE is still sent.
  calls_.clear();
  shared_.request.tracks[0].stream.duration_ms += 1;
  EXPECT_EQ(std::get<std::string>(search_remote_audio(shared_, {"peer-b", {0}, false}, peer())),
            "invalidPlan: Invalid audio sampling plan");
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_TRUE(calls_[2].starts_with("DELETE "));
  EXPECT_EQ(cached(), 0u);
  // An empty plan passes the message checks but never matches a computed one.
  shared_.request.tracks.clear();
  EXPECT_EQ(std::get<std::string>(search_remote_audio(shared_, {"peer-b", {0}, false}, peer())),
            "invalidPlan: Invalid audio sampling plan");
  // An upload id that names nothing.
  auto plan = audio_query::plan_audio_query(clip_.string(), std::nullopt);
  shared_.request.tracks = plan->tracks;
  tamper_ = [](std::string& body) {
    auto request = validate_audio_plan(body);
    request->upload_id = std::string(161, 'a');
    body = *encode_audio_peer_request(*request);
  };
  EXPECT_EQ(std::get<std::string>(search_remote_audio(shared_, {"peer-b", {0}, false}, peer())),
            "missingUpload: Missing uploaded audio query");
  EXPECT_EQ(cached(), 0u);
}

TEST_F(AudioPeerSearchTest, HandlerRefusesBodiesThatAreNoPlan) {
  http::HttpRequest request;
  request.method = http::Method::post;
  request.body = "plainly not a message";
  http::HttpReply reply;
  http::RequestContext context{request, reply, {}, {}};
  audio_search_internal_handler()(context);
  EXPECT_EQ(reply.status, 400);

  AudioPeerRequest bad;
  bad.min_hit_checkpoint_count = 2;
  request.body = *encode_audio_peer_request(bad);
  http::HttpReply coded;
  http::RequestContext context2{request, coded, {}, {}};
  audio_search_internal_handler()(context2);
  auto decoded = decode_audio_peer_reply(coded.body());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->error_code, "invalidPlan");
  EXPECT_EQ(decoded->error_message, "invalidPlan: minimum hit count below three");
  EXPECT_EQ(decoded->request_tag, "");
}

}  // namespace
}  // namespace vandrelle::com::audio_search

namespace vandrelle::com::audio_search {
namespace {

// ffmpeg decodes a query with the real user's rights: a staged copy must be readable to that user
// (and still to nobody else) when the daemon runs as root for them.
TEST(AudioQueryCacheOwnerTest, TheRealUserCanReadAStagedCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::optional<platform::FileIdentity> user = platform::FileIdentity{4242, 4242, {}};
  base::testing::TempDir dir{"vandrelle-audio-owner-"};
  // The work folder lets others pass through, as the daemon's own must for its ffmpeg runs.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto entry = new_audio_query_cache_entry("clip.wav");
  ASSERT_TRUE(entry);
  hand_query_cache_to_user(user);
  const auto stage = [&](const char* name, bool hand) {
    const std::string path = std::string(audio_store::kQueryCacheDir) + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    if (hand) hand_query_file_to_user(fd, user);
    ::close(fd);
    return path;
  };
  const std::string handed = stage("handed", true);
  const std::string kept = stage("kept", false);
  struct stat st {};
  ASSERT_EQ(::stat(handed.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(audio_store::kQueryCacheDir.data(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  {
    platform::ReadAsUser as_user(user);
    const int readable = ::open(handed.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(readable, 0);
    if (readable >= 0) ::close(readable);
    EXPECT_LT(::open(kept.c_str(), O_RDONLY | O_CLOEXEC), 0);  // a root-owned copy is not
  }
  // Without a real user nothing changes hands.
  const std::string plain = std::string(audio_store::kQueryCacheDir) + "/plain";
  const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  hand_query_file_to_user(fd, std::nullopt);
  ::close(fd);
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  fs::current_path(old);
}

}  // namespace
}  // namespace vandrelle::com::audio_search
