// What the audio quality checks share: WAVE files in and out, a folder indexed through the index
// worker's own change path, Debian's system sounds as neighbours, and a clip asked for through the
// search route with the page's settings (20 files, fast mode), in process.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/com/audio_search/audio_search_request.hpp"
#include "core/com/audio_search/tests/wave_file.hpp"
#include "core/com/audio_store/indexer.hpp"
#include "core/com/audio_store/state.hpp"
#include "core/com/audio_store/store.hpp"
#include "core/http/state_key.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/settings/config.hpp"

namespace vandrelle::com::audio_search::testing {

namespace fs = std::filesystem;

inline void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

inline void write_wav(const fs::path& path, const std::vector<float>& samples, int rate) {
  write_mono_wave(
      path, static_cast<std::uint32_t>(samples.size()), static_cast<std::uint32_t>(rate),
      [&](std::uint32_t i) {
        return static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32000));
      });
}

// The 16-bit mono samples of a WAVE file sox wrote.
inline std::vector<float> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      for (std::size_t i = at + 8; i + 1 < bytes.size() && i < at + 8 + size; i += 2) {
        std::int16_t v = 0;
        std::memcpy(&v, bytes.data() + i, 2);
        out.push_back(static_cast<float>(v) / 32768.0f);
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

inline double rms(const std::vector<float>& samples) {
  double power = 0;
  for (const float s : samples) power += double(s) * s;
  return std::sqrt(power / static_cast<double>(std::max<std::size_t>(samples.size(), 1)));
}

// Debian's system sounds, copied into `drive` (links as links, as the name index sees them); how many.
inline std::size_t copy_system_sounds(const fs::path& drive) {
  std::size_t sounds = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/share/sounds/freedesktop/stereo", ec)) {
    if (e.path().extension() != ".oga") continue;
    const fs::path dest = drive / ("system-" + e.path().filename().string());
    if (e.is_symlink()) {
      const fs::path target = fs::read_symlink(e.path());
      fs::create_symlink(target.is_absolute() ? target : fs::path("system-" + target.string()), dest);
    } else {
      fs::copy_file(e.path(), dest);
    }
    ++sounds;
  }
  return sounds;
}

// The suite's work folder as the current one, an empty audio store in it, and its folders: "drive"
// (indexed), "apart" (never indexed) and "queries".
inline void enter_quality_folder(const fs::path& folder) {
  fs::current_path(folder);
  audio_store::reset_audio_state_for_tests();
  ASSERT_TRUE(audio_store::open_audio_store(/*may_reset=*/true));
  for (const char* name : {"drive", "apart", "queries"}) fs::create_directories(folder / name);
}

// Every file of the folder through the worker's own change path, four at a time, then the
// worker's upkeep of the nearest-neighbour index.
inline void index_folder(const fs::path& folder) {
  std::vector<audio_store::AudioChange> changes;
  for (const auto& e : fs::directory_iterator(folder)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    changes.push_back({e.path().string(), st.st_ino, static_cast<std::uint64_t>(st.st_mtime),
                       static_cast<std::uint64_t>(st.st_size), 0, "upsert", 0});
    std::unique_lock lock(audio_store::audio_state().pending_lock);
    audio_store::audio_state().pending.insert_or_assign(changes.back().key(), changes.back());
  }
  std::vector<std::string> errors(changes.size());
  std::vector<std::thread> workers;
  for (std::size_t lane = 0; lane < 4; ++lane)
    workers.emplace_back([&, lane] {
      for (std::size_t i = lane; i < changes.size(); i += 4) {
        const auto done = audio_store::apply_audio_change(changes[i]);
        if (!done) errors[i] = changes[i].full_path + ": " + done.error().text();
        audio_store::finish_audio_change(changes[i], changes[i].op, 0, done.has_value(), false);
      }
    });
  for (std::thread& t : workers) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  // The worker's upkeep after its changes: the nearest-neighbour index, once there are rows enough.
  const auto upkept = audio_store::audio_vector_index_upkeep();
  EXPECT_TRUE(upkept) << upkept.error().text();
}

// One drive, local, as the search route reads the drive table.
inline std::shared_ptr<ntfs_cache::SharedCore> one_local_drive() {
  auto core = std::make_shared<ntfs_cache::SharedCore>();
  core->data = std::make_unique<ntfs_cache::CoreData>();
  core->data->slots.resize(1);
  core->data->local_flags = {1};
  core->data->server_names = {""};
  return core;
}

// What the search answered for one clip.
struct QualityHit {
  std::string full_path;
  std::string summary;  // what carried it past the vote
};

struct QualityAnswer {
  std::vector<QualityHit> hits;  // best first
  double seconds = 0;            // the request's wall time
};

// The hits, best first, with the page's settings (20 files, fast mode).
inline QualityAnswer search_clip(const std::shared_ptr<ntfs_cache::SharedCore>& core, const fs::path& clip) {
  http::HttpRequest request;
  request.method = http::Method::post;
  request.headers.set("content-type", "multipart/form-data; boundary=B0");
  std::ifstream in(clip, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  request.body = "--B0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                 clip.filename().string() + "\"\r\n\r\n" + bytes +
                 "\r\n--B0\r\nContent-Disposition: form-data; name=\"top_k\"\r\n\r\n20\r\n--B0--\r\n";
  http::HttpReply reply;
  http::RequestContext context{request, reply, {}, {}};
  context.states.put(http::kCoreDataState, core);
  context.states.put(http::kSettingsState, std::make_shared<const settings::Config>());
  const auto started = std::chrono::steady_clock::now();
  audio_search_handler()(context);
  QualityAnswer answer;
  answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string body(reply.body());
  EXPECT_TRUE(reply.status == 0 || reply.status == 200) << clip << ": " << body;
  // The reply's numbers, read after the hit's "full_path" (they follow it in each hit).
  const auto field = [&](std::size_t from, const char* key) {
    const std::size_t at = body.find(fmt::format("\"{}\":", key), from);
    if (at == std::string::npos) return std::string("?");
    const std::size_t begin = at + std::strlen(key) + 3;
    return body.substr(begin, body.find_first_of(",}", begin) - begin);
  };
  const std::regex path("\"full_path\":\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), path); it != std::sregex_iterator(); ++it) {
    const auto from = static_cast<std::size_t>(it->position());
    answer.hits.push_back(
        {(*it)[1], fmt::format("{}/{} checkpoints, mean distance {}, scale {}, shift {}, error {} ms",
                               field(from, "hit_count"), field(from, "usable_count"),
                               field(from, "mean_distance"), field(from, "time_scale"),
                               field(from, "frequency_shift_bins"), field(from, "median_time_error_ms"))});
  }
  return answer;
}

}  // namespace vandrelle::com::audio_search::testing
