// Audio search across two real daemons on loopback: B indexes two generated tracks (sox chirps
// from a fixed seed, MP3 by ffmpeg), A logs in to B and mounts its drive, and A's audio search of
// an excerpt finds B's track under B's name, the clip having travelled to B's query cache and
// back out. With B stopped, A's search still answers, with one warning for B.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/tests/daemon_fixture.hpp"
#include "base/testing/wait.hpp"
#include "core/server/testing/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using std::chrono::seconds;

const char* const kRules =
    R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"name",)"
    R"("sort_asc":true,"start":0,"end":0,"kind":0}],)"
    R"("ext_handler_map":[{"ext":"mp3","handler":"audio_handler"}],)"
    R"("ext_handler_profiles":[{"name":"Default","ext_handler_map":[{"ext":"mp3","handler":"audio_handler"}]}]})";

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// A daemon with audio rules and a music folder on its drive; its searches may take long.
struct AudioPeer : PeerDaemon {
  void create(const std::string& server_name) {
    PeerDaemon::create("audio-peer", server_name);
    fs::create_directories(dir / "drive" / "music");
    std::ofstream(work / "config" / "audio_rules.json") << kRules;
    call_timeout_seconds = 300;
  }
  ::testing::AssertionResult wait_indexed(long count) const {
    return eventually(
        "the audio index to settle with " + std::to_string(count) + " ready files",
        [&] { return audio_index_settled(call("GET", "/api/audio_status").body, count); }, seconds(180),
        std::chrono::milliseconds(200));
  }
  std::size_t cached() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work / "audio_index" / "query_cache", ec))
      n += e.is_regular_file();
    return n;
  }
};

class AudioPeerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v ffmpeg sox >/dev/null") != 0) GTEST_SKIP() << "media tools missing";
    a_.create("alpha");
    b_.create("beta");
    // B's two minute-long tracks, 12 segments of two chirps each; the clip is 15 s of the second
    // from 20 s on.
    std::mt19937 rng(52);
    std::uniform_int_distribution<int> freq(150, 6000);
    const fs::path work = b_.dir / "work";
    fs::create_directories(work);
    for (const std::string name : {"first", "second"}) {
      std::string list;
      for (int s = 0; s < 12; ++s) {
        const std::string seg = (work / (name + std::to_string(100 + s) + ".wav")).string();
        ASSERT_TRUE(sh("sox -n -r 22050 -c 1 '" + seg + "' synth 5 sine " + std::to_string(freq(rng)) + "-" +
                       std::to_string(freq(rng)) + " sine " + std::to_string(freq(rng)) + "-" +
                       std::to_string(freq(rng)) + " tremolo " + std::to_string(2 + s % 7) +
                       " 60 vol 0.4 2>/dev/null"));
        list += " '" + seg + "'";
      }
      ASSERT_TRUE(sh("sox" + list + " '" + (work / (name + ".wav")).string() +
                     "' && ffmpeg -loglevel error -y -i '" + (work / (name + ".wav")).string() + "' '" +
                     (b_.dir / "drive" / "music" / (name + ".mp3")).string() + "'"));
    }
    clip_ = (a_.dir / "clip.wav").string();
    ASSERT_TRUE(sh("ffmpeg -loglevel error -y -ss 20 -t 15 -i '" +
                   (b_.dir / "drive" / "music" / "second.mp3").string() + "' -ac 1 -ar 22050 '" + clip_ +
                   "'"));
    // The stopped peer must still be mounted when A searches again: the mount check would drop its
    // drives, and a server with no drives in the index is no target and gives no warning.
    a_.environment = {{"VANDRELLE_MOUNT_CHECK_SECS", "3600"}};
    a_.start("a");
    b_.start("b");
    ASSERT_TRUE(b_.wait_indexed(2)) << b_.call("GET", "/api/audio_status").body;
    const std::string login = a_.log_in_to(b_, 3).body;
    ASSERT_NE(login.find("\"beta\":{"), std::string::npos) << login;
    const std::string mount = a_.mount_from(b_, /*monitor=*/false, /*auto_mount=*/false).body;
    ASSERT_NE(mount.find(R"("status":"mounted")"), std::string::npos) << mount;
  }
  void TearDown() override {
    a_.stop();
    b_.stop();
  }
  HttpResponse search_on_a() {
    std::ifstream in(clip_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string body =
        "--QQ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.wav\"\r\n\r\n" + bytes +
        "\r\n--QQ--\r\n";
    return a_.call("POST", "/api/audio_search", body, {"Content-Type: multipart/form-data; boundary=QQ"});
  }

  AudioPeer a_, b_;
  std::string clip_;
};

TEST_F(AudioPeerProcessTest, APeersTrackIsFoundUnderItsNameAndAStoppedPeerIsAWarning) {
  const HttpResponse found = search_on_a();
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.body.find(R"({"total":1,"data":[{"server_name":"beta","full_path":")"), 0u) << found.body;
  EXPECT_NE(found.body.find("second.mp3"), std::string::npos) << found.body;
  EXPECT_NEAR(json_number(found.body, "target_start_ms"), 20'000, 100) << found.body;
  EXPECT_NE(found.body.find(R"("warnings":[])"), std::string::npos) << found.body;
  EXPECT_EQ(b_.cached(), 0u);  // the upload was removed after the search
  EXPECT_EQ(a_.cached(), 0u);

  b_.stop();
  const HttpResponse alone = search_on_a();
  ASSERT_EQ(alone.status, 200) << alone.body;
  EXPECT_EQ(alone.body.find(R"({"total":0,"data":[])"), 0u) << alone.body;
  const auto warnings = alone.body.substr(alone.body.find(R"("warnings":[)"));
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '"'), 4) << warnings;  // the key and one text
}

}  // namespace
