// visual_clip_bench BUILD_DIR [hours=20] [clips=20] [videos=40]
//
// Clip queries end to end: encodes `videos` generated videos of `hours` in all (a slideshow of drawn
// pictures, a new one every 2 s, 10 frames a second, a key frame at each picture), starts a real daemon
// (BUILD_DIR/vandrelle) with them as its drive and lets it index them, then cuts `clips` clips of 10 s at
// random times (re-encoded at 25 frames a second, a key frame every 2 s, as a camera or an editor writes
// them) and sends each to POST /api/visual_search. Reports the indexing rate, the latency p50/p95, how often
// the first hit is the clip's video, the passage error (the first hit's target_start_ms against the
// time the clip was cut at) and the daemon's peak resident memory per query. Prints one figure per
// line; not a test.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include "bench/visual_search/bench_daemon.hpp"

namespace fs = std::filesystem;
using namespace bench;

namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr int kSlideSeconds = 2;
constexpr int kFramesPerSecond = 10;
constexpr double kClipSeconds = 10;

// One video of `slides` drawn pictures, `kSlideSeconds` each, a key frame at each picture.
bool encode_slideshow(const fs::path& out, int first_seed, int slides) {
  const std::string cmd = fmt::format(
      "ffmpeg -v error -y -f rawvideo -pix_fmt bgr24 -s {}x{} -r 1/{} -i - -vf fps={} -c:v libx264 "
      "-preset veryfast -g {} -pix_fmt yuv420p {}",
      kWidth, kHeight, kSlideSeconds, kFramesPerSecond, kFramesPerSecond * kSlideSeconds, out.string());
  FILE* p = ::popen(cmd.c_str(), "w");
  if (!p) return false;
  bool written = true;
  for (int s = 0; s < slides && written; ++s) {
    const cv::Mat img = drawing(first_seed + s, kWidth, kHeight);
    written = std::fwrite(img.data, 1, img.total() * img.elemSize(), p) == img.total() * img.elemSize();
  }
  return ::pclose(p) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: visual_clip_bench BUILD_DIR [hours] [clips] [videos]\n");
    return 2;
  }
  const fs::path build = fs::absolute(argv[1]);
  const double hours = argc > 2 ? std::atof(argv[2]) : 20;
  const int clips = argc > 3 ? std::atoi(argv[3]) : 20;
  const int videos = argc > 4 ? std::atoi(argv[4]) : 40;
  const int slides = std::max(8, static_cast<int>(hours * 3600 / videos / kSlideSeconds));
  const double video_seconds = slides * kSlideSeconds;
  const fs::path dir = fs::temp_directory_path() / fmt::format("visual-clip-bench-{}", ::getpid());
  fs::create_directories(dir / "drive" / "videos");
  fs::create_directories(dir / "queries");
  const RemovedAtExit removed{dir};
  BenchDaemon daemon;
  auto t = Clock::now();
  std::vector<std::string> files(videos);
  std::vector<char> made(videos);
  tbb::parallel_for(0, videos, [&](int v) {
    files[v] = (dir / "drive" / "videos" / fmt::format("v{:03}.mp4", v)).string();
    made[v] = encode_slideshow(files[v], v * 1'000'000, slides);
  });
  if (std::count(made.begin(), made.end(), 0) > 0) {
    std::printf("ffmpeg could not make the videos\n");
    return 1;
  }
  const double total_hours = videos * video_seconds / 3600;
  std::printf("videos: %d of %.0f s (%.1f hours, %d key frames of %dx%d), made in %.1f s\n", videos,
              video_seconds, total_hours, videos * slides, kWidth, kHeight, seconds_since(t));

  if (!daemon.start(build, dir, dir / "drive")) return 1;
  const auto indexed_in = daemon.index({"mp4"}, videos, 4 * 3600);
  if (!indexed_in) {
    std::printf("indexing did not finish\n");
    return 1;
  }
  std::printf(
      "daemon indexed %.1f video hours in %.0f s (%.0f video hours an hour); resident %.0f MiB, peak "
      "%.0f MiB\n",
      total_hours, *indexed_in, total_hours / (*indexed_in / 3600),
      status_kb(daemon.pid(), "VmRSS:") / 1024.0, status_kb(daemon.pid(), "VmHWM:") / 1024.0);
  std::fflush(stdout);

  // Clips cut at random times, each from a random video.
  struct Clip {
    int video;
    double start_s;
    fs::path file;
  };
  std::mt19937 rng(5);
  std::vector<Clip> queries;
  for (int q = 0; q < clips; ++q) {
    const int v = static_cast<int>(rng() % static_cast<unsigned>(videos));
    const double start = std::uniform_real_distribution<double>(0, video_seconds - kClipSeconds - 1)(rng);
    Clip c{v, start, dir / "queries" / fmt::format("clip{:02}.mp4", q)};
    const std::string cut =
        run(fmt::format("ffmpeg -v error -y -ss {:.3f} -t {} -i {} -vf fps=25 -c:v libx264 -preset veryfast "
                        "-g 50 -pix_fmt yuv420p {} 2>&1",
                        start, kClipSeconds, files[v], c.file.string()));
    if (!fs::exists(c.file)) {
      std::printf("ffmpeg could not cut a clip: %s\n", cut.c_str());
      return 1;
    }
    queries.push_back(std::move(c));
  }

  // One query at a time, the daemon's peak resident memory reset before each.
  std::vector<double> ms, error_ms, peak_mib, query_frames;
  int right = 0;
  const std::string clear = fmt::format("/proc/{}/clear_refs", daemon.pid());
  for (const Clip& c : queries) {
    std::ofstream(clear) << "5";
    const std::string out = run(fmt::format(
        "curl -s -o {0}/reply.json -w '%{{http_code}} %{{time_total}}' {1} -F file=@{2} -F top_k=10 "
        "{3}/api/visual_search",
        dir.string(), daemon.auth(), c.file.string(), daemon.base()));
    int code = 0;
    double secs = 0;
    std::sscanf(out.c_str(), "%d %lf", &code, &secs);
    peak_mib.push_back(status_kb(daemon.pid(), "VmHWM:") / 1024.0);
    std::ifstream in(dir / "reply.json");
    const std::string body{std::istreambuf_iterator<char>(in), {}};
    const auto reply = nlohmann::json::parse(body, nullptr, false);
    if (code != 200 || reply.is_discarded()) {
      std::printf("query %s: %d %s\n", c.file.filename().c_str(), code, body.substr(0, 200).c_str());
      continue;
    }
    ms.push_back(secs * 1000);
    if (reply.contains("query_frames"))
      query_frames.push_back(static_cast<double>(reply["query_frames"].size()));
    if (!reply["data"].empty()) {
      const auto& first = reply["data"][0];
      std::printf("clip of v%03d cut at %.1f s: first hit %s from %.1f s, %.0f ms\n", c.video, c.start_s,
                  fs::path(first["full_path"].get<std::string>()).filename().c_str(),
                  first["target_start_ms"].get<double>() / 1000, secs * 1000);
    }
    if (!reply["data"].empty() && reply["data"][0]["full_path"] == files[c.video]) {
      ++right;
      const double target = reply["data"][0]["target_start_ms"].get<double>();
      error_ms.push_back(std::abs(target - c.start_s * 1000));
    }
  }
  std::printf("clips: %d of %.0f s; first hit is the clip's video: %.3f\n", clips, kClipSeconds,
              right / static_cast<double>(clips));
  std::printf("latency: p50 %.0f ms, p95 %.0f ms; query frames p50 %.0f\n", percentile(ms, 0.5),
              percentile(ms, 0.95), percentile(query_frames, 0.5));
  std::printf("passage error (first hit's start against the cut): p50 %.0f ms, p95 %.0f ms, max %.0f ms\n",
              percentile(error_ms, 0.5), percentile(error_ms, 0.95), percentile(error_ms, 1.0));
  std::printf("daemon peak resident per query: p50 %.0f MiB, max %.0f MiB\n", percentile(peak_mib, 0.5),
              percentile(peak_mib, 1.0));
  return 0;
}
