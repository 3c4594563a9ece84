// Audio search against a real daemon: three generated three-minute tracks (sox chirps over pink
// noise, encoded to MP3 by ffmpeg) are indexed, then excerpts cut and altered with ffmpeg and sox
// are searched through POST /api/audio_search, as an upload and by path.
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_fixture.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;

const char* const kRules =
    R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"name",)"
    R"("sort_asc":true,"start":0,"end":0,"kind":0}],)"
    R"("ext_handler_map":[{"ext":"mp3","handler":"audio_handler"}],)"
    R"("ext_handler_profiles":[{"name":"Default","ext_handler_map":[{"ext":"mp3","handler":"audio_handler"}]}]})";

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

double json_double(const std::string& body, const std::string& key) {
  const auto at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::stod(body.substr(at + key.size() + 3));
}

// The first hit's value of a text key.
std::string first_text(const std::string& body, const std::string& key) {
  const auto at = body.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 4;
  return body.substr(start, body.find('"', start) - start);
}

class AudioSearchProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v ffmpeg sox >/dev/null") != 0) return;
    dir_.emplace("vandrelle-audio-search-");
    root_ = dir_->path();
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "drive" / "music");
    fs::create_directories(root_ / "clips");
    // Each track: 36 segments of 5 s, each two chirps between frequencies drawn from a fixed seed,
    // over quiet pink noise; no two stretches alike, so an excerpt has one place to be found.
    std::mt19937 rng(52);
    std::uniform_int_distribution<int> freq(150, 6000);
    for (const char* name : {"alpha", "beta", "gamma"}) {
      const fs::path work = root_ / "clips" / name;
      fs::create_directories(work);
      std::string list;
      for (int s = 0; s < 36; ++s) {
        const std::string seg = (work / ("s" + std::to_string(100 + s) + ".wav")).string();
        system_ok("sox -n -r 22050 -c 1 '" + seg + "' synth 5 sine " + std::to_string(freq(rng)) + "-" +
                  std::to_string(freq(rng)) + " sine " + std::to_string(freq(rng)) + "-" +
                  std::to_string(freq(rng)) + " tremolo " + std::to_string(2 + s % 7) +
                  " 60 vol 0.4 2>/dev/null");
        list += " '" + seg + "'";
      }
      const std::string joined = (work / "joined.wav").string();
      const std::string noise = (work / "noise.wav").string();
      system_ok("sox" + list + " '" + joined + "' && sox -R -n -r 22050 -c 1 '" + noise +
                "' synth 180 pinknoise vol 0.05 2>/dev/null && sox -m '" + joined + "' '" + noise + "' '" +
                (work / "track.wav").string() + "' && ffmpeg -loglevel error -y -i '" +
                (work / "track.wav").string() + "' '" +
                (root_ / "drive" / "music" / (std::string(name) + ".mp3")).string() + "'");
    }
    const std::string beta = (root_ / "drive" / "music" / "beta.mp3").string();
    const std::string clips = (root_ / "clips").string();
    // A 15 s excerpt at 60 s; the same faster (atempo 1.25); 3 s; unrelated; noise for the excerpt.
    system_ok(
        "cd '" + clips + "' && ffmpeg -loglevel error -y -ss 60 -t 15 -i '" + beta +
        "' -ac 1 -ar 22050 excerpt.wav && ffmpeg -loglevel error -y -i excerpt.wav -filter:a atempo=1.25 "
        "tempo.wav && ffmpeg -loglevel error -y -ss 20 -t 3 -i '" +
        beta +
        "' short.wav && sox -n -r 22050 -c 1 unrelated.wav synth 15 sine 880 sine 1320 tremolo 5 80 vol 0.4 "
        "2>/dev/null");
    // The excerpt with white noise 10 dB below it (a tenth of its power), one clip per seed. The
    // noise is the test's own: sox's repeatable noise is the one under every track, and an excerpt
    // with it then matches each track where that noise starts. No dither, so a clip is the same
    // in every run.
    const auto rms = [](const std::string& file) {
      const std::string out = capture("sox '" + file + "' -n stat 2>&1");
      const auto at = out.find("RMS     amplitude:");
      return at == std::string::npos ? 0.0 : std::stod(out.substr(at + 18));
    };
    const double excerpt_rms = rms(clips + "/excerpt.wav");
    for (unsigned seed : kNoiseSeeds) {
      const std::string white = clips + "/white.wav";
      write_noise(white, seed);
      const double factor = excerpt_rms / std::max(rms(white), 1e-9) / std::sqrt(10.0);
      system_ok("cd '" + clips + "' && sox -D -m -v 1 excerpt.wav -v " + std::to_string(factor) +
                " white.wav noisy-" + std::to_string(seed) + ".wav 2>/dev/null");
    }
    ready_ = true;
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static constexpr std::array<unsigned, 5> kNoiseSeeds = {7, 8, 9, 10, 11};
  // 15 s of uniform white noise at full scale from `seed`.
  static void write_noise(const std::string& wav, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> samples(15 * 22050);
    for (float& v : samples) v = sample(rng);
    const std::string raw = wav + ".raw";
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
    system_ok("sox -t raw -e floating-point -b 32 -r 22050 -c 1 '" + raw + "' '" + wav + "' && rm '" + raw +
              "'");
  }
  static void system_ok(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "media tools missing";
    vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
    http_port_ = free_port();
    config.port_http = http_port_;
    config.port_https = free_port();
    config.drive_list = std::vector<std::string>{(root_ / "drive").string()};
    config.instance_policy.allow_multi_vandrelle = true;
    fs::remove_all(root_ / "audio_index");
    ASSERT_TRUE(vandrelle::settings::save_config_file(root_ / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    std::ofstream(root_ / "config" / "audio_rules.json") << kRules;
    daemon_ = start_daemon(root_, "search");
    ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(60))) << read_text(daemon_.output);
    token_ = login_token(http_port_);
    ASSERT_FALSE(token_.empty());
    ASSERT_TRUE(wait_indexed(3)) << status() << read_text(daemon_.output);
  }
  void TearDown() override {
    if (daemon_.pid > 0 && wait_exit(daemon_.pid, std::chrono::seconds(0)) == -1) {
      ::kill(daemon_.pid, SIGKILL);
      ::waitpid(daemon_.pid, nullptr, 0);
    }
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  std::string status() {
    return fetch(url("/api/audio_status"), "GET", "", {"Authorization: " + token_}).body;
  }
  ::testing::AssertionResult wait_indexed(long count) {
    return vandrelle::base::testing::eventually(
        "every track indexed", [&] { return audio_index_settled(status(), count); },
        std::chrono::seconds(240), std::chrono::milliseconds(200));
  }
  // POST /api/audio_search with an uploaded clip (or none) and text fields.
  HttpResponse search(const std::string& clip, std::vector<std::pair<std::string, std::string>> fields = {}) {
    std::string body;
    if (!clip.empty()) {
      std::ifstream in(root_ / "clips" / clip, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      body += "--QQ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + clip + "\"\r\n\r\n" +
              bytes + "\r\n";
    }
    for (const auto& [name, value] : fields)
      body += "--QQ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    body += "--QQ--\r\n";
    return fetch(url("/api/audio_search"), "POST", body,
                 {"Authorization: " + token_, "Content-Type: multipart/form-data; boundary=QQ"}, 300);
  }
  std::size_t staged_copies() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "audio_index" / "query_cache", ec))
      n += e.is_regular_file();
    return n;
  }

  static inline std::optional<vandrelle::base::testing::TempDir> dir_;
  static inline fs::path root_;
  static inline bool ready_ = false;
  std::uint16_t http_port_ = 0;
  Daemon daemon_;
  std::string token_;
};

TEST_F(AudioSearchProcessTest, ExcerptsAreFoundWhereTheyStart) {
  const HttpResponse clean = search("excerpt.wav", {{"top_k", "5"}});
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_EQ(first_text(clean.body, "name"), "beta.mp3") << clean.body;
  EXPECT_NEAR(json_number(clean.body, "target_start_ms"), 60'000, 100) << clean.body;
  EXPECT_NEAR(json_double(clean.body, "time_scale"), 1.0, 0.02) << clean.body;
  EXPECT_NE(clean.body.find(R"("tracks":[{"stream_index":0,"state":"ready")"), std::string::npos)
      << clean.body;
  EXPECT_NE(clean.body.find(R"("plans":[{"stream":{"stream_index":0)"), std::string::npos);
  EXPECT_EQ(staged_copies(), 0u);

  // Played 1.25 times faster: the target runs 1.25 ms per query ms.
  const HttpResponse tempo = search("tempo.wav", {{"fast_mode", "false"}});
  ASSERT_EQ(tempo.status, 200) << tempo.body;
  EXPECT_EQ(first_text(tempo.body, "name"), "beta.mp3") << tempo.body;
  EXPECT_NEAR(json_double(tempo.body, "time_scale"), 1.25, 0.05) << tempo.body;
  EXPECT_NEAR(json_number(tempo.body, "target_start_ms"), 60'000, 300) << tempo.body;

  // White noise 10 dB below the excerpt: the track is found or nothing is, never another track.
  // (With 39 such noises and a minimum of 3, the first track had 5 to 9 of the 18 checkpoints, and
  // was another track for 16 of them: the automatic minimum of 11 is what keeps strangers out.)
  for (unsigned seed : kNoiseSeeds) {
    const HttpResponse noisy = search("noisy-" + std::to_string(seed) + ".wav");
    ASSERT_EQ(noisy.status, 200) << noisy.body;
    if (!noisy.body.starts_with(R"({"total":0,)")) {
      EXPECT_EQ(first_text(noisy.body, "name"), "beta.mp3") << "seed " << seed << ": " << noisy.body;
    }
  }

  // By path, read with the real user's rights and staged the same way.
  const HttpResponse by_path = search("", {{"query_path", (root_ / "clips" / "excerpt.wav").string()}});
  ASSERT_EQ(by_path.status, 200) << by_path.body;
  EXPECT_EQ(first_text(by_path.body, "name"), "beta.mp3") << by_path.body;
  EXPECT_EQ(staged_copies(), 0u);
}

TEST_F(AudioSearchProcessTest, UnrelatedAndShortClipsGiveNoHit) {
  const HttpResponse unrelated = search("unrelated.wav");
  ASSERT_EQ(unrelated.status, 200) << unrelated.body;
  EXPECT_EQ(unrelated.body.find(R"({"total":0,"data":[])"), 0u) << unrelated.body;

  const HttpResponse short_clip = search("short.wav");
  EXPECT_EQ(short_clip.status, 400);
  EXPECT_EQ(short_clip.body,
            R"({"error":"Every audio track is shorter than five seconds or outside the selected range"})");
  const HttpResponse bad = search("excerpt.wav", {{"drive_indices", "[]"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"No search drives are selected"})");
  EXPECT_EQ(staged_copies(), 0u);
}

}  // namespace
