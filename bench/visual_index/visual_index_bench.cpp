// visual_index_bench [images=2000] [store_rows=1000000] [videos=4] [video_seconds=300]
//
// 1. Draws `images` 1920x1080 pictures (OpenCV), then measures images per second through our index
//    path (decode, 800 px grey, SIFT, 128 spread descriptors, commits of 64 into the vision store)
//    on all cores, and through a plain OpenCV loop (imread, resize to 800 px, cv::SIFT) on the same
//    files in the same run.
// 2. Fills a vector store with `store_rows` descriptors taken from those pictures (each reused with
//    a little noise), trains its index, and reports build time, recall@10 against faiss's exact
//    IndexFlatIP, and milliseconds per query of both, and OpenCV's FLANN kd-trees over the same rows.
// 3. Encodes `videos` generated videos and measures video hours indexed per hour beside ffmpeg
//    decoding their key frames to null; then the peak resident memory of the run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <faiss/IndexFlat.h>
#include <fmt/format.h>
#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/resource.h>
#include <tbb/parallel_for.h>

#include "core/com/visual_media/image_descriptors.hpp"
#include "core/com/visual_media/run_state.hpp"
#include "core/com/visual_search/index_run.hpp"
#include "core/com/visual_search/vision_store.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vandrelle::com;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void draw(const fs::path& path, int seed) {
  cv::Mat img(1080, 1920, CV_8UC3, cv::Scalar(20, 40 + seed % 100, 60));
  cv::RNG rng(static_cast<std::uint64_t>(seed) * 7919 + 1);
  for (int i = 0; i < 60; ++i) {
    const cv::Point a(rng.uniform(0, 1920), rng.uniform(0, 1080)),
        b(rng.uniform(0, 1920), rng.uniform(0, 1080));
    const cv::Scalar c(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
    if (i % 3 == 0) cv::rectangle(img, a, b, c, -1);
    if (i % 3 == 1) cv::circle(img, a, rng.uniform(10, 200), c, 6);
    if (i % 3 == 2) cv::line(img, a, b, c, 8);
  }
  cv::putText(img, fmt::format("picture {}", seed), {100, 540}, cv::FONT_HERSHEY_SIMPLEX, 4, {255, 255, 255},
              8);
  cv::imwrite(path.string(), img);
}

}  // namespace

int main(int argc, char** argv) {
  const int images = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::size_t store_rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const int videos = argc > 3 ? std::atoi(argv[3]) : 4;
  const int video_seconds = argc > 4 ? std::atoi(argv[4]) : 300;
  const bool paths = argc > 5 ? std::atoi(argv[5]) != 0 : true;  // 0: describe only, no index paths
  const fs::path dir = fs::temp_directory_path() / fmt::format("visual-bench-{}", ::getpid());
  fs::create_directories(dir / "pics");
  fs::create_directories(dir / "work");
  std::vector<std::string> files(images);
  tbb::parallel_for(0, images, [&](int i) {
    files[i] = (dir / "pics" / fmt::format("p{:05}.jpg", i)).string();
    draw(files[i], i);
  });
  std::printf("pictures: %d of 1920x1080\n", images);

  // Describing alone (decode, 800 px grey, SIFT, 128 spread descriptors) on all cores: the part of
  // the path that the store work adds to.
  std::vector<std::array<float, 128>> pool;
  auto t = Clock::now();
  {
    std::vector<std::vector<std::array<float, 128>>> described(images);
    tbb::parallel_for(0, images, [&](int i) {
      auto d = visual_media::extract_image_descriptors(files[i], visual_media::kIndexImageSettings);
      if (d)
        for (const auto& x : *d) described[i].push_back(x.vector);
    });
    const double took = seconds_since(t);
    for (const auto& d : described) pool.insert(pool.end(), d.begin(), d.end());
    std::printf("describe only: %.1f images/s (%zu descriptors)\n", images / took, pool.size());
  }

  // The whole index path as a full pass runs it: files prepared in parallel, committed 64 at a time,
  // the nearest-neighbour index built once at the end.
  auto index_path = [&](const fs::path& work, bool upkeep_during_commits) {
    visual_search::set_visual_work_root(work);
    // Each run starts as a daemon on an empty store does.
    auto& state = visual_search::vision_store_state();
    {
      std::unique_lock lock(state.ready_mu);
      state.ready_set.clear();
    }
    state.ready_files = 0;
    state.descriptor_rows = 0;
    state.vector_index_check_at = visual_search::kFirstVectorIndexCheck;
    std::vector<visual_search::VisualIndexCandidate> candidates(images);
    for (int i = 0; i < images; ++i)
      candidates[i] = {files[i], static_cast<std::uint64_t>(i) + 1, 1, 0, visual_search::kMediaImage, 0};
    const auto start = Clock::now();
    visual_search::run_visual_preparation_tasks(std::move(candidates), visual_media::begin_visual_run(),
                                                upkeep_during_commits, false);
    if (auto store = visual_search::open_vision_store())
      visual_search::vision_store_state().vector_index_check_at =
          visual_search::create_vector_index(store->descriptors);
    return images / seconds_since(start);
  };
  if (paths) {
    const double ours = index_path(dir / "work", false);
    std::printf("index path (full pass): %.1f images/s\n", ours);
    {
      // On disk: the whole store folder. Resident: what the daemon keeps per indexed file between
      // searches, the loaded nearest-neighbour index (its file is its memory image) and one ready-set
      // entry (a map node of key and modified time, about 80 bytes with the allocator's header).
      // The write-ahead log is counted apart: it is folded into the database and reused.
      std::uintmax_t disk = 0, index_bytes = 0, log_bytes = 0;
      for (const auto& e : fs::recursive_directory_iterator(dir / "work" / "visual_index" / "vision_store")) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        if (name.ends_with("-wal") || name.ends_with("-shm")) {
          log_bytes += e.file_size();
          continue;
        }
        disk += e.file_size();
        if (e.path().extension() == ".ivfpq") index_bytes += e.file_size();
      }
      std::printf(
          "per image: %.1f KiB on disk (+%.1f KiB write-ahead log), %.1f KiB resident (index %.1f KiB + "
          "ready entry)\n",
          disk / 1024.0 / images, log_bytes / 1024.0 / images,
          (index_bytes + 80.0 * images) / 1024.0 / images, index_bytes / 1024.0 / images);
    }
    const double ours_upkeep = index_path(dir / "work2", true);
    std::printf("index path (index upkeep at each commit, as the change pass): %.1f images/s\n", ours_upkeep);

    t = Clock::now();
    tbb::parallel_for(0, images, [&](int i) {
      thread_local cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
      cv::Mat img = cv::imread(files[i], cv::IMREAD_GRAYSCALE);
      const double s = 800.0 / std::max(img.cols, img.rows);
      cv::Mat small;
      cv::resize(img, small, {}, s, s, cv::INTER_AREA);
      std::vector<cv::KeyPoint> kp;
      cv::Mat desc;
      sift->detectAndCompute(small, cv::noArray(), kp, desc);
    });
    const double peer = images / seconds_since(t);
    std::printf("opencv loop: %.1f images/s\nratio full pass / loop: %.2fx\nratio upkeep / loop: %.2fx\n",
                peer, ours / peer, ours_upkeep / peer);
  }

  // The store at `store_rows` rows.
  if (store_rows > 0 && !pool.empty()) {
    auto db = vandrelle::vstore::Database::connect(dir / "store");
    auto table =
        db->create_table("rows", {{{"k", vandrelle::vstore::ColumnType::u64},
                                   {"vector", vandrelle::vstore::ColumnType::vector_f32, 128, true}}});
    std::mt19937_64 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> all;
    all.reserve(store_rows * 128);
    t = Clock::now();
    for (std::size_t at = 0; at < store_rows; at += 100000) {
      vandrelle::vstore::Batch b;
      b.columns = {{{"k", vandrelle::vstore::ColumnType::u64}, {}, {}},
                   {{"vector", vandrelle::vstore::ColumnType::vector_f32, 128, true}, {}, {}}};
      for (std::size_t i = at; i < std::min(store_rows, at + 100000); ++i) {
        b.columns[0].ints.push_back(i);
        auto v = pool[i % pool.size()];
        double n = 0;
        for (float& x : v) {
          x += noise(rng);
          n += double(x) * x;
        }
        for (float& x : v) x = static_cast<float>(x / std::sqrt(std::max(n, 1e-12)));
        b.columns[1].floats.insert(b.columns[1].floats.end(), v.begin(), v.end());
        all.insert(all.end(), v.begin(), v.end());
        ++b.rows;
      }
      (void)table->append(b);
    }
    std::printf("store rows: %zu appended in %.1f s\n", store_rows, seconds_since(t));
    t = Clock::now();
    if (auto built = table->create_ivf_pq_index("vector", {}); !built)
      std::printf("build error: %s\n", built.error().message.c_str());
    std::printf("index build: %.1f s\n", seconds_since(t));
    faiss::IndexFlatIP flat(128);
    flat.add(static_cast<faiss::Index::idx_t>(store_rows), all.data());
    const int queries = 200;
    // The first query loads the index file; it is not what a query costs.
    (void)table->nearest({std::vector<float>(all.begin(), all.begin() + 128),
                          10,
                          vandrelle::vstore::DistanceType::cosine,
                          2,
                          {"k"},
                          {}});
    // The exact answers first, then the store at its default refine factor (2) and two wider ones.
    std::vector<std::vector<faiss::Index::idx_t>> truth(queries);
    double flat_ms = 0;
    for (int q = 0; q < queries; ++q) {
      std::vector<float> d(10);
      truth[q].resize(10);
      const auto t0 = Clock::now();
      flat.search(1, all.data() + (q * 7919 % store_rows) * 128, 10, d.data(), truth[q].data());
      flat_ms += seconds_since(t0) * 1000;
    }
    for (std::uint32_t refine : {2u, 8u, 32u}) {
      std::size_t agree = 0;
      double ours_ms = 0;
      for (int q = 0; q < queries; ++q) {
        const std::vector<float> v(all.begin() + (q * 7919 % store_rows) * 128,
                                   all.begin() + (q * 7919 % store_rows + 1) * 128);
        const auto t0 = Clock::now();
        auto got = table->nearest({v, 10, vandrelle::vstore::DistanceType::cosine, refine, {"k"}, {}});
        ours_ms += seconds_since(t0) * 1000;
        if (!got) continue;
        const auto& keys = got->columns[0].ints;
        for (auto id : truth[q])
          agree += std::find(keys.begin(), keys.end(), static_cast<std::uint64_t>(id)) != keys.end();
      }
      std::printf("refine %u: recall@10 %.3f, ms per query: store %.2f, flat %.2f (store/flat %.3f)\n",
                  refine, agree / (queries * 10.0), ours_ms / queries, flat_ms / queries, ours_ms / flat_ms);
    }

    // OpenCV's FLANN (randomized kd-trees) over the same rows: its recall and time at a few search
    // widths, for comparison at equal recall.
    {
      cv::Mat data(static_cast<int>(store_rows), 128, CV_32F, all.data());
      t = Clock::now();
      cv::flann::Index flann(data, cv::flann::KDTreeIndexParams(4), cvflann::FLANN_DIST_L2);
      std::printf("flann build: %.1f s\n", seconds_since(t));
      for (int checks : {64, 256, 1024, 4096}) {
        std::size_t hit = 0;
        double ms = 0;
        for (int q = 0; q < queries; ++q) {
          const std::size_t row = q * 7919 % store_rows;
          cv::Mat query(1, 128, CV_32F, all.data() + row * 128);
          cv::Mat idx, dist;
          const auto& ids = truth[q];
          const auto t0 = Clock::now();
          flann.knnSearch(query, idx, dist, 10, cv::flann::SearchParams(checks));
          ms += seconds_since(t0) * 1000;
          for (auto id : ids)
            for (int j = 0; j < idx.cols; ++j) hit += idx.at<int>(0, j) == id;
        }
        std::printf("flann checks %d: recall@10 %.3f, %.2f ms per query\n", checks, hit / (queries * 10.0),
                    ms / queries);
      }
    }
    // Last, as it adds rows the exact search above does not hold: a top-up, one commit step's worth of rows
    // merged into the trained index.
    {
      vandrelle::vstore::Batch b;
      b.columns = {{{"k", vandrelle::vstore::ColumnType::u64}, {}, {}},
                   {{"vector", vandrelle::vstore::ColumnType::vector_f32, 128, true}, {}, {}}};
      for (std::size_t i = 0; i < 16384; ++i) {
        b.columns[0].ints.push_back(store_rows + i);
        b.columns[1].floats.insert(b.columns[1].floats.end(), pool[i % pool.size()].begin(),
                                   pool[i % pool.size()].end());
        ++b.rows;
      }
      (void)table->append(b);
      t = Clock::now();
      (void)table->optimize_indexes();
      std::printf("index top-up of 16384 rows: %.2f s\n", seconds_since(t));
    }
  }

  // Video: hours of generated video indexed per hour through our path, beside ffmpeg decoding the
  // same key frames to null. Even videos have a key frame every 4 s, odd ones every 10 s (frames
  // between those are picked too, which needs every frame decoded).
  if (videos > 0) {
    fs::create_directories(dir / "videos");
    std::vector<std::string> video_files;
    for (int v = 0; v < videos; ++v) {
      video_files.push_back((dir / "videos" / fmt::format("v{}.mp4", v)).string());
      const std::string cmd = fmt::format(
          "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t {} -vf hue=h={} -c:v libx264 "
          "-preset ultrafast -force_key_frames 'expr:gte(t,n_forced*{})' {}",
          video_seconds, v * 37, v % 2 == 0 ? 4 : 10, video_files.back());
      if (std::system(cmd.c_str()) != 0)
        std::printf("ffmpeg could not make %s\n", video_files.back().c_str());
    }
    visual_search::set_visual_work_root(dir / "work3");
    std::vector<visual_search::VisualIndexCandidate> candidates;
    for (int v = 0; v < videos; ++v)
      candidates.push_back(
          {video_files[v], static_cast<std::uint64_t>(v) + 1, 1, 0, visual_search::kMediaVideo, 0});
    t = Clock::now();
    const std::uint64_t rows = visual_search::run_visual_preparation_tasks(
        std::move(candidates), visual_media::begin_visual_run(), false, false);
    const double ours_s = seconds_since(t);
    // Two floors: ffmpeg decoding only the key frames (what the probe reads), and decoding every
    // frame (the frames chosen between distant key frames need the frames before them).
    auto decode_all = [&](const char* skip) {
      const auto start = Clock::now();
      tbb::parallel_for(0, videos, [&](int v) {
        const std::string cmd =
            fmt::format("ffmpeg -v error {} -i {} -map 0:v:0 -f null - </dev/null", skip, video_files[v]);
        (void)std::system(cmd.c_str());
      });
      return seconds_since(start);
    };
    const double key_s = decode_all("-skip_frame nointra");
    const double full_s = decode_all("");
    const double hours = videos * video_seconds / 3600.0;
    std::printf(
        "video: %d x %d s, %llu rows; video hours per hour: ours %.0f, ffmpeg key-frame decode %.0f "
        "(ours/floor %.2fx), ffmpeg full decode %.0f (ours/floor %.2fx)\n",
        videos, video_seconds, static_cast<unsigned long long>(rows), hours / (ours_s / 3600.0),
        hours / (key_s / 3600.0), key_s / ours_s, hours / (full_s / 3600.0), full_s / ours_s);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident: %.0f MiB\n", usage.ru_maxrss / 1024.0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
