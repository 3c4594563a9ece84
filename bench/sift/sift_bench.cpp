// sift_bench [--quick]
//
// For 640x480, 1920x1080 and 4000x3000 generated images: milliseconds per image of the scalar
// reference order, the AVX2 build, the AVX-512 build (when the processor has it) and OpenCV's
// SIFT, first on one thread, then over a batch spread on all cores with oneTBB (every extractor
// single-threaded inside). One figure per line:  <size> <mode> <extractor> <ms/image> [keypoints]
// (single: median over the images, the extractors taking turns; batch: wall time / images).
// The 4000x3000 batch runs at most 4 images at once: one image peaks at about 1.2 GB of planes in
// our pipeline and 2.8 GB in OpenCV's.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "sift_simd/backend/simd_level.hpp"
#include "sift_simd/pipeline/cpu_pipeline.hpp"
#include "sift_simd/pipeline/kernels.hpp"
#include "sift_simd/tests/test_images.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Extractor = std::function<std::size_t(const cv::Mat&)>;

std::size_t run_ours(const sift_simd::pipeline::PipelineKernels& k, const cv::Mat& img) {
  return sift_simd::pipeline::run_pipeline(k, sift_simd::testing::view_of(img)).size();
}

std::size_t run_opencv(const cv::Mat& img) {
  std::vector<cv::KeyPoint> kps;
  cv::Mat desc;
  cv::SIFT::create(0)->detectAndCompute(img, cv::noArray(), kps, desc);
  return kps.size();
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Size {
  int w, h, single_reps, batch, concurrency;
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  cv::setNumThreads(0);  // OpenCV sequential inside each call, like ours
  const bool avx512 = sift_simd::backend::has_avx512_level(sift_simd::backend::detect_cpu_features());
  const bool avx2 = sift_simd::backend::has_avx2_level(sift_simd::backend::detect_cpu_features());
  std::vector<std::pair<std::string, Extractor>> extractors;
  if (!quick)
    extractors.emplace_back(
        "scalar", [](const cv::Mat& m) { return run_ours(sift_simd::pipeline::scalar_kernels(), m); });
  if (avx2)
    extractors.emplace_back(
        "avx2", [](const cv::Mat& m) { return run_ours(sift_simd::pipeline::avx2_kernels(), m); });
  if (avx512)
    extractors.emplace_back(
        "avx512", [](const cv::Mat& m) { return run_ours(sift_simd::pipeline::avx512_kernels(), m); });
  extractors.emplace_back("opencv", run_opencv);

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Size> sizes = {{640, 480, 9, 64, 0}, {1920, 1080, 5, 32, 0}, {4000, 3000, 3, 8, 4}};
  if (quick) sizes.pop_back();
  fmt::print("cores {}\n", cores);
  for (const Size& s : sizes) {
    std::vector<cv::Mat> images;
    for (int i = 0; i < s.batch; ++i) images.push_back(sift_simd::testing::natural_image(s.w, s.h, 1000 + i));
    // Single-threaded: the extractors take turns image by image, and the median is reported, so
    // a burst of load from other processes hits all of them alike.
    std::vector<std::vector<double>> times(extractors.size());
    std::vector<std::size_t> kps(extractors.size());
    for (int r = -1; r < s.single_reps; ++r) {  // round -1 warms up
      for (std::size_t e = 0; e < extractors.size(); ++e) {
        if (extractors[e].first == "scalar" && s.w > 2000) continue;  // minutes; adds nothing
        const auto t0 = Clock::now();
        kps[e] = extractors[e].second(images[std::max(r, 0) % images.size()]);
        if (r >= 0) times[e].push_back(ms_since(t0));
      }
    }
    for (std::size_t e = 0; e < extractors.size(); ++e) {
      if (times[e].empty()) continue;
      std::sort(times[e].begin(), times[e].end());
      fmt::print("{}x{} single {} {:.1f} {}\n", s.w, s.h, extractors[e].first, times[e][times[e].size() / 2],
                 kps[e]);
    }
    std::fflush(stdout);
    for (const auto& [name, run] : extractors) {
      if (name == "scalar") continue;
      const unsigned threads = s.concurrency ? std::min<unsigned>(cores, s.concurrency) : cores;
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      const auto t0 = Clock::now();
      tbb::parallel_for(0, static_cast<int>(images.size()), [&](int i) { run(images[i]); });
      fmt::print("{}x{} batch{} {} {:.1f}\n", s.w, s.h, threads, name, ms_since(t0) / images.size());
      std::fflush(stdout);
    }
  }
  return 0;
}
