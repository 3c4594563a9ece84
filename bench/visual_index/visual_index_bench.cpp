// visual_index_bench [--skip=describe,upkeep,flann] [--resident-images=N]
//                    [images=2000] [store_rows=1000000] [videos=4] [video_seconds=300] [paths=1]
//
// 1. Draws `images` 1920x1080 pictures (OpenCV), then measures images per second through our index
//    path (decode, 800 px grey, SIFT, 128 spread descriptors, commits of 64 into the vision store)
//    on every core the process may use, and through a plain OpenCV loop (imread, resize to 800 px,
//    cv::SIFT) on the same files in the same run. `paths=0` only describes (the store's pool).
// 2. Fills a vector store with `store_rows` descriptors taken from those pictures (each reused with
//    a little noise), trains its index, and reports build time, recall@10 against faiss's exact
//    IndexFlatIP, and milliseconds per query of both, and OpenCV's FLANN kd-trees over the same rows.
//    With --resident-images, the rows then grow to that many images' worth (128 each) and a fresh
//    process reports the resident and on-disk bytes per image.
// 3. Encodes `videos` generated videos and measures video hours indexed per hour beside ffmpeg
//    decoding their key frames to null; then the peak resident memory of the run.
// The cores are chosen from outside (taskset): every part sizes its threads by the affinity mask.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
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

// Resident set of this process in KiB, from /proc.
std::uint64_t resident_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  std::uint64_t kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %" SCNu64, &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// Memory the system could still give, in KiB.
std::uint64_t available_kib() {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return 0;
  char line[256];
  std::uint64_t kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "MemAvailable: %" SCNu64, &kib) == 1) break;
  std::fclose(f);
  return kib;
}

using Pool = std::vector<std::array<float, 128>>;

// The store's rows: the pool's descriptors in turn, each with a little noise, unit length. Made from
// one seed, so the same rows can be made again (the exact index gets them after the build instead of
// holding a second copy of every vector while the store trains).
template <class Sink>
void make_rows(const Pool& pool, std::size_t first, std::size_t end, Sink&& sink) {
  std::mt19937_64 rng(5 + first);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> chunk;
  for (std::size_t at = first; at < end; at += 100000) {
    const std::size_t n = std::min(end, at + 100000) - at;
    chunk.clear();
    for (std::size_t i = at; i < at + n; ++i) {
      auto v = pool[i % pool.size()];
      double norm = 0;
      for (float& x : v) {
        x += noise(rng);
        norm += double(x) * x;
      }
      for (float& x : v) x = static_cast<float>(x / std::sqrt(std::max(norm, 1e-12)));
      chunk.insert(chunk.end(), v.begin(), v.end());
    }
    sink(at, n, chunk);
  }
}

vandrelle::vstore::Batch row_batch(std::size_t first, std::size_t n, const std::vector<float>& vectors) {
  vandrelle::vstore::Batch b;
  b.columns.resize(2);
  b.columns[0].column_def = {"k", vandrelle::vstore::ColumnType::u64};
  b.columns[1].column_def = {"vector", vandrelle::vstore::ColumnType::vector_f32, 128, true};
  b.columns[1].floats = vectors;
  for (std::size_t i = 0; i < n; ++i) b.columns[0].ints.push_back(first + i);
  b.rows = n;
  return b;
}

// Bytes of the store folder: the database, the index file, and the write-ahead log apart.
struct FolderBytes {
  std::uintmax_t database = 0, index = 0, log = 0;
};
FolderBytes folder_bytes(const fs::path& folder) {
  FolderBytes out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name.ends_with("-wal") || name.ends_with("-shm"))
      out.log += e.file_size();
    else if (name.ends_with(".ivfpq"))
      out.index += e.file_size();
    else
      out.database += e.file_size();
  }
  return out;
}

// What a fresh process (a daemon after a restart) holds resident once it has answered one query on
// the store in `folder`: the loaded index, measured as the growth of its resident set.
int resident_report(const fs::path& folder) {
  auto db = vandrelle::vstore::Database::connect(folder);
  if (!db) return 1;
  auto table = db->open_table("rows");
  if (!table) return 1;
  const std::uint64_t rows = table->count_rows().value_or(0);
  std::vector<float> v(128, 0.0f);
  v[0] = 1;
  const std::uint64_t before = resident_kib();
  const auto t = Clock::now();
  auto got = table->nearest({v, 10, vandrelle::vstore::DistanceType::cosine, 2, {"k"}, {}});
  const double first_ms = seconds_since(t) * 1000;
  const std::uint64_t after = resident_kib();
  const FolderBytes bytes = folder_bytes(folder);
  const double images = rows / 128.0;
  std::printf(
      "at %llu rows (%.0f images of 128): resident after one query +%.0f MiB (%.2f KiB per image; index file "
      "%.2f KiB per image), first query %.0f ms%s\n",
      static_cast<unsigned long long>(rows), images, (after - before) / 1024.0, (after - before) / images,
      bytes.index / 1024.0 / images, first_ms, got ? "" : " (query failed)");
  std::printf("at %llu rows: on disk %.1f KiB per image (+%.1f KiB write-ahead log)\n",
              static_cast<unsigned long long>(rows), (bytes.database + bytes.index) / 1024.0 / images,
              bytes.log / 1024.0 / images);
  return got ? 0 : 1;
}

// The store at `store_rows` rows: append, build, recall@10 and latency beside faiss's exact search and
// OpenCV's FLANN, a top-up; then, with `resident_images`, the rows grown to that many images' worth and
// the resident and on-disk bytes per image read by a fresh process.
void store_figures(const fs::path& folder, const Pool& pool, std::size_t store_rows, const std::string& skip,
                   std::size_t resident_images) {
  auto db = vandrelle::vstore::Database::connect(folder);
  auto table = db->create_table("rows", {{{"k", vandrelle::vstore::ColumnType::u64},
                                          {"vector", vandrelle::vstore::ColumnType::vector_f32, 128, true}}});
  auto t = Clock::now();
  make_rows(pool, 0, store_rows, [&](std::size_t first, std::size_t n, const std::vector<float>& v) {
    if (auto r = table->append(row_batch(first, n, v)); !r)
      std::printf("append error: %s\n", r.error().message.c_str());
  });
  std::printf("store rows: %zu appended in %.1f s\n", store_rows, seconds_since(t));
  t = Clock::now();
  if (auto built = table->create_ivf_pq_index("vector", {}); !built)
    std::printf("build error: %s\n", built.error().message.c_str());
  std::printf("index build: %.1f s\n", seconds_since(t));

  // The exact index over the same rows, made again from the seed.
  faiss::IndexFlatIP flat(128);
  flat.codes.reserve(store_rows * 128 * sizeof(float));
  make_rows(pool, 0, store_rows, [&](std::size_t, std::size_t n, const std::vector<float>& v) {
    flat.add(static_cast<faiss::Index::idx_t>(n), v.data());
  });
  const float* all = flat.get_xb();
  const int queries = 200;
  auto query_row = [&](int q) { return all + (static_cast<std::size_t>(q) * 7919 % store_rows) * 128; };
  // The first query loads the index file; it is not what a query costs.
  (void)table->nearest(
      {std::vector<float>(all, all + 128), 10, vandrelle::vstore::DistanceType::cosine, 2, {"k"}, {}});
  // The exact answers in one batch; the flat latency from single queries (at 10M rows each one reads
  // 5 GB, so 20 of them).
  std::vector<float> qs;
  for (int q = 0; q < queries; ++q) qs.insert(qs.end(), query_row(q), query_row(q) + 128);
  std::vector<faiss::Index::idx_t> truth_ids(queries * 10);
  {
    std::vector<float> d(queries * 10);
    t = Clock::now();
    flat.search(queries, qs.data(), 10, d.data(), truth_ids.data());
    std::printf("flat exact answers for %d queries: %.1f s\n", queries, seconds_since(t));
  }
  const int timed = store_rows > 2000000 ? 20 : queries;
  double flat_ms = 0;
  for (int q = 0; q < timed; ++q) {
    std::vector<float> d(10);
    std::vector<faiss::Index::idx_t> ids(10);
    const auto t0 = Clock::now();
    flat.search(1, query_row(q), 10, d.data(), ids.data());
    flat_ms += seconds_since(t0) * 1000;
  }
  flat_ms /= timed;
  for (std::uint32_t refine : {2u, 8u, 32u}) {
    std::size_t agree = 0;
    double ours_ms = 0;
    for (int q = 0; q < queries; ++q) {
      const std::vector<float> v(query_row(q), query_row(q) + 128);
      const auto t0 = Clock::now();
      auto got = table->nearest({v, 10, vandrelle::vstore::DistanceType::cosine, refine, {"k"}, {}});
      ours_ms += seconds_since(t0) * 1000;
      if (!got) continue;
      const auto& keys = got->columns[0].ints;
      for (int j = 0; j < 10; ++j)
        agree += std::find(keys.begin(), keys.end(), static_cast<std::uint64_t>(truth_ids[q * 10 + j])) !=
                 keys.end();
    }
    ours_ms /= queries;
    std::printf("refine %u: recall@10 %.3f, ms per query: store %.2f, flat %.2f (store/flat %.3f)\n", refine,
                agree / (queries * 10.0), ours_ms, flat_ms, ours_ms / flat_ms);
  }

  // OpenCV's FLANN (randomized kd-trees) over the same rows: its recall and time at a few search
  // widths, for comparison at equal recall.
  // The kd-trees take about 2 GB at 10M rows beside the 5 GB of exact rows; on a machine short of
  // memory they are left out rather than pushing other work out.
  const bool flann_fits = available_kib() > 2 * store_rows * sizeof(float) * 128 / 1024 / 5 + (1u << 20);
  if (skip.find("flann") == std::string::npos && !flann_fits)
    std::printf("flann: skipped, %.1f GiB available\n", available_kib() / 1048576.0);
  if (skip.find("flann") == std::string::npos && flann_fits) {
    cv::Mat data(static_cast<int>(store_rows), 128, CV_32F, const_cast<float*>(all));
    t = Clock::now();
    cv::flann::Index flann(data, cv::flann::KDTreeIndexParams(4), cvflann::FLANN_DIST_L2);
    std::printf("flann build: %.1f s\n", seconds_since(t));
    for (int checks : {64, 256, 1024, 4096}) {
      std::size_t hit = 0;
      double ms = 0;
      for (int q = 0; q < queries; ++q) {
        cv::Mat query(1, 128, CV_32F, const_cast<float*>(query_row(q)));
        cv::Mat idx, dist;
        const auto t0 = Clock::now();
        flann.knnSearch(query, idx, dist, 10, cv::flann::SearchParams(checks));
        ms += seconds_since(t0) * 1000;
        for (int j = 0; j < 10; ++j)
          for (int c = 0; c < idx.cols; ++c) hit += idx.at<int>(0, c) == truth_ids[q * 10 + j];
      }
      std::printf("flann checks %d: recall@10 %.3f, %.2f ms per query (flann/flat %.4f)\n", checks,
                  hit / (queries * 10.0), ms / queries, ms / queries / flat_ms);
    }
  }
  flat.reset();
  flat.codes.shrink_to_fit();

  // A top-up: one commit step's worth of rows merged into the trained index.

  make_rows(pool, store_rows, store_rows + 16384,
            [&](std::size_t first, std::size_t n, const std::vector<float>& v) {
              (void)table->append(row_batch(first, n, v));
            });
  t = Clock::now();
  (void)table->optimize_indexes();
  std::printf("index top-up of 16384 rows: %.2f s\n", seconds_since(t));

  if (resident_images > 0) {
    const std::size_t target = resident_images * 128, have = store_rows + 16384;
    if (target > have) {
      make_rows(pool, have, target, [&](std::size_t first, std::size_t n, const std::vector<float>& v) {
        (void)table->append(row_batch(first, n, v));
      });
      t = Clock::now();
      (void)table->optimize_indexes();
      std::printf("index upkeep to %zu rows (%zu added; a retrain when past 4x the trained rows): %.1f s\n",
                  target, target - have, seconds_since(t));
    }
    // A fresh process reads the store as a daemon after a restart does.
    const std::string cmd = fmt::format("/proc/{}/exe --resident {}", ::getpid(), folder.string());
    if (std::system(cmd.c_str()) != 0) std::printf("resident report failed\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line, so a run cut short or read through a pipe keeps its figures in order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && std::string_view(argv[1]) == "--resident") return resident_report(argv[2]);
  // Options first, then the positional figures.
  std::string skip;
  std::size_t resident_images = 0;
  std::vector<const char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a.starts_with("--skip="))
      skip = a.substr(7);
    else if (a.starts_with("--resident-images="))
      resident_images = std::strtoull(argv[i] + 18, nullptr, 10);
    else
      args.push_back(argv[i]);
  }
  argc = static_cast<int>(args.size());
  argv = const_cast<char**>(args.data());
  const int images = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::size_t store_rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const int videos = argc > 3 ? std::atoi(argv[3]) : 4;
  const int video_seconds = argc > 4 ? std::atoi(argv[4]) : 300;
  const bool paths = argc > 5 ? std::atoi(argv[5]) != 0 : true;  // 0: describe only, no index paths
  const bool describe_figure = skip.find("describe") == std::string::npos;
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
  Pool pool;
  auto t = Clock::now();
  double describe_rate = 0;
  if (describe_figure || store_rows > 0) {
    std::vector<std::vector<std::array<float, 128>>> described(images);
    tbb::parallel_for(0, images, [&](int i) {
      auto d = visual_media::extract_image_descriptors(files[i], visual_media::kIndexImageSettings);
      if (d)
        for (const auto& x : *d) described[i].push_back(x.vector);
    });
    const double took = seconds_since(t);
    for (const auto& d : described) pool.insert(pool.end(), d.begin(), d.end());
    describe_rate = images / took;
    std::printf("describe only: %.1f images/s (%zu descriptors)\n", describe_rate, pool.size());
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
    // A line on stderr each minute: a long run that is cut short still tells its rate.
    auto& progress = visual_media::visual_run_state().progress_current;
    progress = 0;
    std::atomic<bool> done{false};
    std::thread reporter([&] {
      for (int waited = 0; !done; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waited % 600 == 599)
          std::fprintf(stderr, "  %llu images in %.0f s\n", static_cast<unsigned long long>(progress.load()),
                       seconds_since(start));
      }
    });
    visual_search::run_visual_preparation_tasks(std::move(candidates), visual_media::begin_visual_run(),
                                                upkeep_during_commits, true);
    done = true;
    reporter.join();
    const double committed = seconds_since(start);
    if (auto store = visual_search::open_vision_store())
      visual_search::vision_store_state().vector_index_check_at =
          visual_search::create_vector_index(store->descriptors);
    const double took = seconds_since(start);
    // Where the pass's time went: preparing and committing the files, then the index over them.
    std::printf("  prepared and committed in %.1f s, index built in %.1f s\n", committed, took - committed);
    return images / took;
  };
  if (paths) {
    // The loop runs before and after our passes; its mean is the peer, its spread shows how much the
    // machine's load moved during the run.
    auto opencv_loop = [&] {
      const auto start = Clock::now();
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
      return images / seconds_since(start);
    };
    const double peer_before = opencv_loop();
    std::printf("opencv loop before our passes: %.1f images/s\n", peer_before);
    std::fflush(stdout);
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
    const bool upkeep = skip.find("upkeep") == std::string::npos;
    const double ours_upkeep = upkeep ? index_path(dir / "work2", true) : 0;
    if (upkeep)
      std::printf("index path (index upkeep at each commit, as the change pass): %.1f images/s\n",
                  ours_upkeep);

    const double peer_after = opencv_loop();
    const double peer = (peer_before + peer_after) / 2;

    std::printf(
        "opencv loop: %.1f images/s (before our passes %.1f, after %.1f)\nratio full pass / loop: %.2fx\n",
        peer, peer_before, peer_after, ours / peer);
    if (upkeep) std::printf("ratio upkeep / loop: %.2fx\n", ours_upkeep / peer);
    if (describe_rate > 0) std::printf("ratio describe only / loop: %.2fx\n", describe_rate / peer);
  }

  // The store at `store_rows` rows.
  if (store_rows > 0 && !pool.empty()) store_figures(dir / "store", pool, store_rows, skip, resident_images);

  // Video: hours of generated video indexed per hour through our path, beside ffmpeg decoding the
  // same key frames to null. Even videos have a key frame every 10 s, so frames between key frames
  // are picked too, which needs every frame decoded; odd ones every 4 s. One video is a long one.
  if (videos > 0) {
    fs::create_directories(dir / "videos");
    std::vector<std::string> video_files;
    for (int v = 0; v < videos; ++v) {
      video_files.push_back((dir / "videos" / fmt::format("v{}.mp4", v)).string());
      const std::string cmd = fmt::format(
          "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t {} -vf hue=h={} -c:v libx264 "
          "-preset ultrafast -force_key_frames 'expr:gte(t,n_forced*{})' {}",
          video_seconds, v * 37, v % 2 == 0 ? 10 : 4, video_files.back());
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
    auto decode_all = [&](const char* frames) {
      const auto start = Clock::now();
      tbb::parallel_for(0, videos, [&](int v) {
        const std::string cmd =
            fmt::format("ffmpeg -v error {} -i {} -map 0:v:0 -f null - </dev/null", frames, video_files[v]);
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
