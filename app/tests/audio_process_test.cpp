// The audio index against a real daemon over a folder of generated media: sox makes tones, chirps
// and noise, espeak-ng speech, and ffmpeg encodes them as MP3 and as MP4 with an AAC stream (and
// one MP4 without sound). The test saves the audio rules, follows the status route, changes the
// folder, and compares the daemon's ready rows (read from its store) with what the rules select.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_fixture.hpp"
#include "base/testing/wait.hpp"
#include "core/com/audio_store/store.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using Clock = std::chrono::steady_clock;
using vandrelle::com::audio_store::AudioTables;

const char* const kRules =
    R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"name",)"
    R"("sort_asc":true,"start":0,"end":0,"kind":0}],)"
    R"("ext_handler_map":[{"ext":"mp3","handler":"audio_handler"},{"ext":"mp4","handler":"audio_handler"}],)"
    R"("ext_handler_profiles":[{"name":"Default","ext_handler_map":[{"ext":"mp3","handler":"audio_handler"},)"
    R"({"ext":"mp4","handler":"audio_handler"}]}]})";

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// (inode, path) of the files with sound that the rules select on disk: every regular .mp3 and
// .mp4 file except the silent video.
std::set<std::pair<std::uint64_t, std::string>> selected_on_disk(const fs::path& root) {
  std::set<std::pair<std::uint64_t, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string ext = e.path().extension().string();
    if ((ext != ".mp3" && ext != ".mp4") || e.path().filename() == "silent.mp4") continue;
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.insert({st.st_ino, e.path().string()});
  }
  return out;
}

class AudioProcessTest : public LoggedInDaemonTest {
 protected:
  void SetUp() override {
    if (std::system("command -v ffmpeg sox espeak-ng >/dev/null") != 0) GTEST_SKIP() << "media tools missing";
    make_folder("audio");
    music_ = dir_ / "drive" / "music";
    fs::create_directories(music_);
    const std::string m = music_.string();
    sh("cd '" + m +
       "' && sox -n -r 22050 -c 1 tone.wav synth 8 sine 440 vol 0.6 2>/dev/null && "
       "sox -n -r 22050 -c 1 chirp.wav synth 8 sine 200-5000 vol 0.6 2>/dev/null && "
       "sox -n -r 22050 -c 1 noise.wav synth 8 pinknoise vol 0.3 2>/dev/null && "
       "espeak-ng -w speech.wav 'searching for sound inside files on this desktop' && "
       "sox -m -v 0.5 chirp.wav -v 0.5 noise.wav mixed.wav 2>/dev/null && "
       "ffmpeg -loglevel error -y -i tone.wav tone.mp3 && ffmpeg -loglevel error -y -i speech.wav speech.mp3 "
       "&& "
       "ffmpeg -loglevel error -y -i mixed.wav mixed.mp3 && "
       "ffmpeg -loglevel error -y -f lavfi -i color=c=green:s=64x64:d=8 -i chirp.wav -c:v mpeg4 -c:a aac "
       "-shortest clip.mp4 && "
       "ffmpeg -loglevel error -y -f lavfi -i color=c=blue:s=64x64:d=2 -c:v mpeg4 silent.mp4 && "
       "rm tone.wav chirp.wav noise.wav speech.wav && echo notes > readme.txt");
    write_config();
  }
  std::string status() { return get("/api/audio_status").body; }
  // Waits (bounded) until nothing is pending or running and `ready_files` is `count`.
  ::testing::AssertionResult wait_ready(long count, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return eventually(
        "the audio index to settle with " + std::to_string(count) + " ready files",
        [&] { return audio_index_settled(status(), count); }, limit);
  }
  // The daemon's ready rows with sound, as (inode, path).
  std::set<std::pair<std::uint64_t, std::string>> ready_in_store() {
    std::set<std::pair<std::uint64_t, std::string>> out;
    auto db = AudioTables::open(dir_ / "audio_index" / "vector_store");
    if (!db) return out;
    auto rows = (*db)->scan_ready();
    if (!rows) return out;
    for (const auto& row : *rows)
      if (row.entry.has_audio) out.insert({row.object_key, row.entry.full_path});
    return out;
  }
  ::testing::AssertionResult wait_store_matches_disk(std::chrono::seconds limit) {
    return eventually(
        "the store's ready rows to match the selected files on disk",
        [&] { return ready_in_store() == selected_on_disk(dir_ / "drive"); }, limit,
        std::chrono::milliseconds(200));
  }

  fs::path music_;
};

TEST_F(AudioProcessTest, IndexesTheRuleSelectionAndFollowsTheDisk) {
  start("first");
  // No rules saved yet: the defaults select nothing.
  ASSERT_TRUE(wait_ready(0)) << status();
  EXPECT_NE(status().find(R"("ffmpeg_available":true,"index_selection_version":2)"), std::string::npos)
      << status();

  const HttpResponse saved = post("/api/audio_rules", kRules);
  EXPECT_EQ(saved.body, R"({"status":"success"})");
  ASSERT_TRUE(wait_ready(4)) << status() << read_text(daemon_.output);
  EXPECT_EQ(ready_in_store(), selected_on_disk(dir_ / "drive"));
  EXPECT_GT(json_number(status(), "descriptor_rows"), 0) << status();
  EXPECT_EQ(json_number(status(), "rules"), 1);

  // A removed file leaves the index promptly.
  const auto removed_at = Clock::now();
  fs::remove(music_ / "tone.mp3");
  ASSERT_TRUE(wait_ready(3, std::chrono::seconds(30))) << status();
  EXPECT_LT(Clock::now() - removed_at, std::chrono::seconds(30));

  // A burst of changes: new files, a copy over an indexed one, a rename out of the rules, a folder
  // of new files, a move into that folder.
  fs::copy_file(music_ / "speech.mp3", music_ / "speech2.mp3");
  fs::copy_file(music_ / "clip.mp4", music_ / "mixed.mp3", fs::copy_options::overwrite_existing);
  fs::rename(music_ / "speech.mp3", music_ / "speech.txt");
  fs::create_directories(music_ / "more");
  fs::copy_file(music_ / "speech2.mp3", music_ / "more" / "again.mp3");
  fs::rename(music_ / "clip.mp4", music_ / "more" / "clip.mp4");
  ASSERT_TRUE(wait_store_matches_disk(std::chrono::seconds(120))) << status() << "\n"
                                                                  << read_text(daemon_.output);
  EXPECT_TRUE(wait_ready(static_cast<long>(selected_on_disk(dir_ / "drive").size())));
}

TEST_F(AudioProcessTest, KilledDecodeIsCleanedUpAndAStopHoldsAllButRemovals) {
  // A long file, so the daemon is still decoding it when it is killed.
  sh("cd '" + music_.string() +
     "' && sox -n -r 22050 -c 1 long.wav synth 300 sine 100-3000 vol 0.5 2>/dev/null && "
     "ffmpeg -loglevel error -y -i long.wav long.mp3 && rm long.wav");
  fs::create_directories(dir_ / "config");
  std::ofstream(dir_ / "config" / "audio_rules.json") << kRules;
  start("first");
  EXPECT_EQ(post("/api/audio_rules", "").status, 400);
  EXPECT_TRUE(post("/api/audio_rules", "", "application/json")
                  .body.starts_with(R"({"error":"Invalid audio rules: )"));
  // Kill the daemon while the long file is in the middle of its decode (its generation is listed,
  // its ready row not yet written).
  const bool mid_decode = eventually(
      [&] {
        auto db = AudioTables::open(dir_ / "audio_index" / "vector_store");
        if (!db) return false;
        auto gens = (*db)->scan_generations();
        auto ready = (*db)->scan_ready();
        return gens && ready && gens->size() > ready->size();
      },
      std::chrono::seconds(120), std::chrono::milliseconds(20));
  ::kill(daemon_.pid, SIGKILL);
  ::waitpid(daemon_.pid, nullptr, 0);
  daemon_.pid = -1;
  EXPECT_TRUE(mid_decode) << "the kill came after every file was done";

  // The restarted daemon cleans up the killed decode's rows and indexes every file once.
  start("second");
  ASSERT_TRUE(wait_ready(5, std::chrono::seconds(240))) << status() << read_text(daemon_.output);
  const auto check_rows = [&](std::size_t with_sound) {
    auto db = AudioTables::open(dir_ / "audio_index" / "vector_store");
    ASSERT_TRUE(db);
    const auto ready = (*db)->scan_ready();
    const auto gens = (*db)->scan_generations();
    ASSERT_TRUE(ready && gens);
    EXPECT_EQ(ready->size(), with_sound + 1);  // and the silent video
    // One generation per file with sound, whose descriptor rows are exactly its ready row's count.
    EXPECT_EQ(gens->size(), with_sound);
    for (const auto& row : *ready) {
      if (!row.entry.has_audio) continue;
      const auto rows = (*db)->scan_descriptors(
          vandrelle::com::audio_store::audio_file_filter(row.drive_index, row.object_key, std::nullopt));
      ASSERT_TRUE(rows);
      EXPECT_EQ(rows->size(), row.entry.descriptor_count) << row.entry.full_path;
    }
  };
  check_rows(5);

  // A stop while a new long file is indexed holds that work back, but a file removed meanwhile
  // still leaves the index; the next rules save resumes indexing.
  fs::copy_file(music_ / "long.mp3", music_ / "long2.mp3");
  ASSERT_TRUE(eventually(
      "indexing of the new long file to start",
      [&] { return status().find(R"("indexing":true)") != std::string::npos; }, std::chrono::seconds(60),
      std::chrono::milliseconds(5)))
      << status();
  EXPECT_EQ(post("/api/audio_index_stop").body, R"({"status":"stopping"})");
  const std::string tone = (music_ / "tone.mp3").string();
  fs::remove(tone);
  const auto has_tone = [&] {
    for (const auto& [inode, path] : ready_in_store())
      if (path == tone) return true;
    return false;
  };
  EXPECT_TRUE(eventually(
      "the stop to settle with the removed file gone",
      [&] { return !has_tone() && status().find(R"("indexing":false)") != std::string::npos; },
      std::chrono::seconds(60), std::chrono::milliseconds(50)));
  EXPECT_FALSE(has_tone());
  const std::string stopped = status();
  EXPECT_NE(stopped.find(R"("cancel_requested":true)"), std::string::npos) << stopped;
  EXPECT_EQ(json_number(stopped, "pending_files"), 1) << stopped;
  EXPECT_EQ(post("/api/audio_index_stop").body, R"({"status":"idle"})");

  EXPECT_EQ(post("/api/audio_rules", kRules).body, R"({"status":"success"})");
  ASSERT_TRUE(wait_ready(5, std::chrono::seconds(240))) << status() << read_text(daemon_.output);
  EXPECT_NE(status().find(R"("cancel_requested":false)"), std::string::npos);
  check_rows(5);
}

}  // namespace
