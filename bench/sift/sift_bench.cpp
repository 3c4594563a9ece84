// sift_bench [--quick] [--smooth]
// sift_bench --photos [PATH...]
//
// --quick leaves out the scalar build and 4000x3000. --smooth generates the images without sensor
// noise: their flat regions give millions of extremum candidates, as the smooth skies and walls of
// real photographs do, which makes the refinement's cost visible.
//
// For 640x480, 1920x1080 and 4000x3000 generated images: milliseconds per image of the scalar
// reference order, the AVX2 build, the AVX-512 build (when the processor has it) and OpenCV's
// SIFT, first on one thread, then over a batch spread on all cores with oneTBB (every extractor
// single-threaded inside). One figure per line:  <size> <mode> <extractor> <ms/image> [keypoints]
// (single: median over the images, the extractors taking turns; batch: wall time / images).
// The single figures include "ours-spread" and "opencv-spread": one picture on every core.
// The 4000x3000 batch runs at most 4 images at once: one image peaks at about 1.2 GB of planes in
// our pipeline and 2.8 GB in OpenCV's.
//
// The GPU path runs beside them as the extractor "gpu" on the first Vulkan device (software
// devices allowed, so Mesa's CPU device serves where there is no GPU; it runs on the same cores,
// so its figures show the path's overhead, not a GPU's speed). Extra lines:
//   gpu init <ms> <description>          context creation with the self-test
//   gpu slot-bytes <bytes> <WxH>         buffer bytes of one slot after images of that size
//   800x600 batch slots<N> gpu <ms/image>  a batch on all cores through a context of N slots
// A size beyond the device's limits prints "gpu n/a".
//
// --photos measures real pictures instead: the files named (a directory stands for every JPEG,
// PNG and WebP below it of at least 640 pixels' width, a folder of sizes of one wallpaper counting
// once; default: the wallpapers and backgrounds of /usr/share), at most 32 of them spread over the
// sorted list, decoded, made grey and resized to 640x480 and 1920x1080 (4000x3000 without --quick),
// and to 800 pixels on the long side, a picture query's size. The same single-thread lines (median
// over the pictures, keypoints: the median too), followed by "mean <ms> <keypoints>"; at 800 px
// also "query-ours" for the 1,500 strongest keypoints of a picture query (strongest_keypoints),
// "query-ours-spread" the same on every core the process may use, as a search runs it, and
// "query-opencv" (nfeatures = 1500, one thread). --only NAME runs that extractor alone (for a
// profiler), --sizes 640x480,800px the sizes named. SIFT_BENCH_LIST=1 names the pictures and
// prints each one's figures.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "sift_simd/backend/simd_level.hpp"
#include "sift_simd/gpu/vulkan_context.hpp"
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

std::shared_ptr<sift_simd::gpu::VulkanSiftContext> make_gpu(std::uint32_t slots) {
  const auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "VANDRELLE_SIFT_WGPU_ALLOW_CPU") return "1";
    return sift_simd::backend::process_environment()(name);
  };
  auto context = sift_simd::gpu::create_vulkan_sift_context(slots, env);
  if (!context) {
    fmt::print("gpu unavailable: {}\n", context.error().text);
    return nullptr;
  }
  return *context;
}

std::size_t run_gpu(sift_simd::gpu::VulkanSiftContext& gpu, const cv::Mat& img) {
  const auto r = gpu.run(sift_simd::testing::view_of(img));
  return r ? r->size() : 0;
}

// 800x600 batches through contexts of 2 and 8 slots.
void gpu_slot_batches(unsigned cores) {
  std::vector<cv::Mat> images;
  for (int i = 0; i < 32; ++i) images.push_back(sift_simd::testing::natural_image(800, 600, 2000 + i));
  for (std::uint32_t slots : {2u, 8u}) {
    const auto gpu = make_gpu(slots);
    if (gpu == nullptr) return;
    run_gpu(*gpu, images[0]);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, cores);
    const auto t0 = Clock::now();
    tbb::parallel_for(0, static_cast<int>(images.size()), [&](int i) { run_gpu(*gpu, images[i]); });
    fmt::print("800x600 batch slots{} gpu {:.1f}\n", slots, ms_since(t0) / images.size());
    fmt::print("gpu slot-bytes {} 800x600\n", gpu->idle_slot_bytes() / std::max(1u, gpu->slots_created()));
    std::fflush(stdout);
  }
}

struct Size {
  int w, h, single_reps, batch, concurrency;
};

bool is_picture_file(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  std::ranges::transform(ext, ext.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp";
}

// A folder whose files are all named "WxH" holds one picture at many sizes.
bool sizes_of_one_picture(const std::vector<std::filesystem::path>& files) {
  return std::ranges::all_of(files, [](const std::filesystem::path& f) {
    const std::string stem = f.stem().string();
    const std::size_t x = stem.find('x');
    return x != std::string::npos && x > 0 && x + 1 < stem.size() &&
           stem.find_first_not_of("0123456789x") == std::string::npos;
  });
}

// Grey pictures of at least 640 pixels' width: the files named, and below a directory named every
// picture file, a folder of sizes of one picture counting once (its first file wide enough); at
// most `limit`, spread evenly over the sorted list.
std::vector<cv::Mat> load_photos(std::vector<std::string> paths, std::size_t limit) {
  namespace fs = std::filesystem;
  if (paths.empty()) paths = {"/usr/share/wallpapers", "/usr/share/backgrounds"};
  std::vector<std::vector<fs::path>> groups;  // the files of one picture, sorted
  for (const std::string& path : paths) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
      groups.push_back({fs::path(path)});
      continue;
    }
    std::map<fs::path, std::vector<fs::path>> by_folder;
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec) && is_picture_file(it->path()))
        by_folder[it->path().parent_path()].push_back(it->path());
    for (auto& [folder, files] : by_folder) {
      std::ranges::sort(files);
      if (sizes_of_one_picture(files)) {
        groups.push_back(std::move(files));
      } else {
        for (fs::path& f : files) groups.push_back({std::move(f)});
      }
    }
  }
  const double step = std::max(1.0, static_cast<double>(groups.size()) / static_cast<double>(limit));
  std::vector<cv::Mat> out;
  for (double at = 0; at < static_cast<double>(groups.size()) && out.size() < limit; at += step) {
    for (const fs::path& file : groups[static_cast<std::size_t>(at)]) {
      cv::Mat grey = cv::imread(file.string(), cv::IMREAD_GRAYSCALE);
      if (grey.empty() || grey.cols < 640) continue;
      if (std::getenv("SIFT_BENCH_LIST") != nullptr) fmt::print("photo {}\n", file.string());
      out.push_back(std::move(grey));
      break;
    }
  }
  return out;
}

cv::Mat resized(const cv::Mat& grey, int w, int h) {
  cv::Mat out;
  cv::resize(grey, out, cv::Size(w, h), 0, 0, w < grey.cols ? cv::INTER_AREA : cv::INTER_LINEAR);
  return out;
}

cv::Mat long_side(const cv::Mat& grey, int side) {
  const double f = static_cast<double>(side) / std::max(grey.cols, grey.rows);
  return resized(grey, std::max(1, static_cast<int>(std::lround(grey.cols * f))),
                 std::max(1, static_cast<int>(std::lround(grey.rows * f))));
}

// One thread: the extractors take turns picture by picture (a burst of load hits all alike);
// prints the median time and the median keypoint count of each.
void time_pictures(const std::string& label, const std::vector<cv::Mat>& pictures,
                   const std::vector<std::pair<std::string, Extractor>>& extractors) {
  std::vector<std::vector<double>> times(extractors.size());
  std::vector<std::vector<std::size_t>> kps(extractors.size());
  for (std::size_t e = 0; e < extractors.size(); ++e) extractors[e].second(pictures[0]);  // warm-up
  for (const cv::Mat& m : pictures) {
    for (std::size_t e = 0; e < extractors.size(); ++e) {
      const auto t0 = Clock::now();
      kps[e].push_back(extractors[e].second(m));
      times[e].push_back(ms_since(t0));
      if (std::getenv("SIFT_BENCH_LIST") != nullptr)
        fmt::print("{} picture {} {} {:.1f} {}\n", label, &m - pictures.data(), extractors[e].first,
                   times[e].back(), kps[e].back());
    }
  }
  for (std::size_t e = 0; e < extractors.size(); ++e) {
    const double ms_sum = std::accumulate(times[e].begin(), times[e].end(), 0.0);
    const double kp_sum = std::accumulate(kps[e].begin(), kps[e].end(), 0.0);
    std::ranges::sort(times[e]);
    std::ranges::sort(kps[e]);
    fmt::print("{} single {} {:.1f} {} mean {:.1f} {:.0f}\n", label, extractors[e].first,
               times[e][times[e].size() / 2], kps[e][kps[e].size() / 2], ms_sum / times[e].size(),
               kp_sum / kps[e].size());
  }
  std::fflush(stdout);
}

struct PhotoOptions {
  std::vector<std::string> paths;
  std::string only;   // one extractor's name, or all
  std::string sizes;  // "640x480,1920x1080,4000x3000,800px" or a part of it; empty: all
};

// Ours in each SIMD build the processor runs, then OpenCV's.
void add_simd_and_opencv(std::vector<std::pair<std::string, Extractor>>& extractors, bool avx2, bool avx512) {
  if (avx2)
    extractors.emplace_back(
        "avx2", [](const cv::Mat& m) { return run_ours(sift_simd::pipeline::avx2_kernels(), m); });
  if (avx512)
    extractors.emplace_back(
        "avx512", [](const cv::Mat& m) { return run_ours(sift_simd::pipeline::avx512_kernels(), m); });
  extractors.emplace_back("opencv", run_opencv);
}

int photo_mode(PhotoOptions options, bool quick, bool avx2, bool avx512) {
  const auto wanted = [&](const std::string& size) {
    return options.sizes.empty() || ("," + options.sizes + ",").find("," + size + ",") != std::string::npos;
  };
  const auto keep_only = [&](std::vector<std::pair<std::string, Extractor>>& list) {
    if (!options.only.empty()) std::erase_if(list, [&](const auto& e) { return e.first != options.only; });
  };
  std::vector<std::string> paths = std::move(options.paths);
  const std::vector<cv::Mat> photos = load_photos(std::move(paths), 32);
  if (photos.empty()) {
    fmt::print(stderr, "sift_bench: no pictures of 640 pixels' width or more\n");
    return 1;
  }
  fmt::print("photos {}\n", photos.size());
  std::vector<std::pair<std::string, Extractor>> extractors;
  add_simd_and_opencv(extractors, avx2, avx512);
  std::vector<std::pair<int, int>> sizes = {{640, 480}, {1920, 1080}, {4000, 3000}};
  if (quick) sizes.pop_back();
  std::vector<std::pair<std::string, Extractor>> per_size = extractors;
  keep_only(per_size);
  for (const auto& [w, h] : sizes) {
    if (!wanted(fmt::format("{}x{}", w, h)) || per_size.empty()) continue;
    std::vector<cv::Mat> pictures;
    for (const cv::Mat& p : photos) pictures.push_back(resized(p, w, h));
    time_pictures(fmt::format("{}x{}", w, h), pictures, per_size);
  }
  const sift_simd::pipeline::PipelineKernels& best =
      avx512 ? sift_simd::pipeline::avx512_kernels()
             : (avx2 ? sift_simd::pipeline::avx2_kernels() : sift_simd::pipeline::scalar_kernels());
  const sift_simd::KeypointChoice strongest = sift_simd::strongest_keypoints(1500);
  extractors.emplace_back("query-ours", [&](const cv::Mat& m) {
    return sift_simd::pipeline::run_pipeline(best, sift_simd::testing::view_of(m),
                                             sift_simd::SiftThreads::Caller, &strongest)
        .size();
  });
  // A picture query as the search runs it: on every core the process may use.
  extractors.emplace_back("query-ours-spread", [&](const cv::Mat& m) {
    return sift_simd::pipeline::run_pipeline(best, sift_simd::testing::view_of(m),
                                             sift_simd::SiftThreads::AllCores, &strongest)
        .size();
  });
  extractors.emplace_back("query-opencv", [](const cv::Mat& m) {
    std::vector<cv::KeyPoint> kps;
    cv::Mat desc;
    cv::SIFT::create(1500)->detectAndCompute(m, cv::noArray(), kps, desc);
    return kps.size();
  });
  keep_only(extractors);
  if (!wanted("800px") || extractors.empty()) return 0;
  std::vector<cv::Mat> queries;
  for (const cv::Mat& p : photos) queries.push_back(long_side(p, 800));
  time_pictures("800px", queries, extractors);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, smooth = false, photos = false;
  PhotoOptions photo_options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--smooth") == 0) {
      smooth = true;
    } else if (std::strcmp(argv[i], "--photos") == 0) {
      photos = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      photo_options.only = argv[++i];
    } else if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
      photo_options.sizes = argv[++i];
    } else if (photos) {
      photo_options.paths.emplace_back(argv[i]);
    }
  }
  const double noise_sigma = smooth ? 0.0 : 3.0;
  cv::setNumThreads(0);  // OpenCV sequential inside each call, like ours
  const bool avx512 = sift_simd::backend::has_avx512_level(sift_simd::backend::detect_cpu_features());
  const bool avx2 = sift_simd::backend::has_avx2_level(sift_simd::backend::detect_cpu_features());
  if (photos) return photo_mode(std::move(photo_options), quick, avx2, avx512);
  std::vector<std::pair<std::string, Extractor>> extractors;
  if (!quick)
    extractors.emplace_back(
        "scalar", [](const cv::Mat& m) { return run_ours(sift_simd::pipeline::scalar_kernels(), m); });
  add_simd_and_opencv(extractors, avx2, avx512);
  // One picture that someone waits for, on every core: ours spreads each octave's keypoints over
  // oneTBB's workers, OpenCV its own parallel loops (left out of the batches, which already fill
  // the cores).
  const sift_simd::pipeline::PipelineKernels& best =
      avx512 ? sift_simd::pipeline::avx512_kernels()
             : (avx2 ? sift_simd::pipeline::avx2_kernels() : sift_simd::pipeline::scalar_kernels());
  extractors.emplace_back("ours-spread", [&best](const cv::Mat& m) {
    return sift_simd::pipeline::run_pipeline(best, sift_simd::testing::view_of(m),
                                             sift_simd::SiftThreads::AllCores)
        .size();
  });
  extractors.emplace_back("opencv-spread", [](const cv::Mat& m) {
    cv::setNumThreads(-1);
    const std::size_t n = run_opencv(m);
    cv::setNumThreads(0);
    return n;
  });
  const auto init_t0 = Clock::now();
  const std::shared_ptr<sift_simd::gpu::VulkanSiftContext> gpu = make_gpu(2);
  if (gpu != nullptr) {
    fmt::print("gpu init {:.1f} {}\n", ms_since(init_t0), gpu->description());
    extractors.emplace_back("gpu", [gpu](const cv::Mat& m) { return run_gpu(*gpu, m); });
  }

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Size> sizes = {{640, 480, 9, 64, 0}, {1920, 1080, 5, 32, 0}, {4000, 3000, 3, 8, 4}};
  if (quick) sizes.pop_back();
  fmt::print("cores {}\n", cores);
  for (const Size& s : sizes) {
    if (gpu != nullptr && !gpu->plan_fits(s.w, s.h)) fmt::print("{}x{} gpu n/a\n", s.w, s.h);
    std::vector<cv::Mat> images;
    for (int i = 0; i < s.batch; ++i)
      images.push_back(sift_simd::testing::natural_image(s.w, s.h, 1000 + i, noise_sigma));
    // Single-threaded: the extractors take turns image by image, and the median is reported, so
    // a burst of load from other processes hits all of them alike.
    std::vector<std::vector<double>> times(extractors.size());
    std::vector<std::size_t> kps(extractors.size());
    for (int r = -1; r < s.single_reps; ++r) {  // round -1 warms up
      for (std::size_t e = 0; e < extractors.size(); ++e) {
        if (extractors[e].first == "scalar" && s.w > 2000) continue;  // minutes; adds nothing
        if (extractors[e].first == "gpu" && !gpu->plan_fits(s.w, s.h)) continue;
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
      if (name == "scalar" || name.ends_with("-spread") || (name == "gpu" && !gpu->plan_fits(s.w, s.h)))
        continue;
      const unsigned threads = s.concurrency ? std::min<unsigned>(cores, s.concurrency) : cores;
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      const auto t0 = Clock::now();
      tbb::parallel_for(0, static_cast<int>(images.size()), [&](int i) { run(images[i]); });
      fmt::print("{}x{} batch{} {} {:.1f}\n", s.w, s.h, threads, name, ms_since(t0) / images.size());
      std::fflush(stdout);
    }
    if (gpu != nullptr && gpu->plan_fits(s.w, s.h))
      fmt::print("gpu slot-bytes {} {}x{}\n", gpu->idle_slot_bytes() / std::max(1u, gpu->slots_created()),
                 s.w, s.h);
  }
  gpu_slot_batches(cores);
  return 0;
}
