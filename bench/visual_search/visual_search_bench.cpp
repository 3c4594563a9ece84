// visual_search_bench BUILD_DIR [images=1000] [sources=20] [top_k=10] [format=png]
//
// Image queries end to end: draws `images` pictures (OpenCV), starts a real daemon (BUILD_DIR/vandrelle)
// with them as its drive, lets it index them, then sends `sources` pictures under each transform
// (scale 0.5 and 2, crop to 60%, rotate 90 and 15 degrees, JPEG quality 30, brighter) to
// POST /api/visual_search and reports precision@1, latency p50/p95 and the daemon's peak resident
// memory per query (its high-water mark reset before each query).
//
// In the same run, over the same descriptors (the index settings for the pictures, the query
// settings for the queries, computed here by the same code the daemon runs): OpenCV's brute-force
// matcher (the exact baseline), OpenCV's FLANN matcher and faiss's exact IndexFlatIP, each giving one
// vote per matched picture per query descriptor among its `top_k` nearest, ranked by votes then by
// summed similarity. Last, the nearest-neighbour stage alone: a vector store filled with the same
// rows and indexed as the daemon indexes them, its top 10 per query descriptor against faiss's exact
// top 10 (recall@10). Prints one figure per line; not a test.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <faiss/IndexFlat.h>
#include <fmt/format.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include "bench/visual_search/bench_daemon.hpp"
#include "core/com/visual_media/image_descriptors.hpp"
#include "core/com/visual_search/vision_store.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vandrelle::com;
using namespace bench;

namespace {

struct Transform {
  const char* name;
  cv::Mat (*apply)(const cv::Mat&);
  bool jpeg_low = false;
};

cv::Mat rotated(const cv::Mat& m, double degrees) {
  const cv::Point2f c(m.cols / 2.0f, m.rows / 2.0f);
  cv::Mat r = cv::getRotationMatrix2D(c, degrees, 1.0);
  const cv::Rect2f box =
      cv::RotatedRect(cv::Point2f(), m.size(), static_cast<float>(degrees)).boundingRect2f();
  r.at<double>(0, 2) += box.width / 2.0 - c.x;
  r.at<double>(1, 2) += box.height / 2.0 - c.y;
  cv::Mat out;
  cv::warpAffine(m, out, r, box.size());
  return out;
}

const std::vector<Transform> kTransforms = {
    {"scale 0.5",
     [](const cv::Mat& m) {
       cv::Mat o;
       cv::resize(m, o, {}, 0.5, 0.5, cv::INTER_AREA);
       return o;
     }},
    {"scale 2",
     [](const cv::Mat& m) {
       cv::Mat o;
       cv::resize(m, o, {}, 2, 2, cv::INTER_CUBIC);
       return o;
     }},
    {"crop 60%",
     [](const cv::Mat& m) {
       return m(cv::Rect(m.cols / 5, m.rows / 5, m.cols * 6 / 10, m.rows * 6 / 10)).clone();
     }},
    {"rotate 90",
     [](const cv::Mat& m) {
       cv::Mat o;
       cv::rotate(m, o, cv::ROTATE_90_CLOCKWISE);
       return o;
     }},
    {"rotate 15", [](const cv::Mat& m) { return rotated(m, 15); }},
    {"jpeg q30", [](const cv::Mat& m) { return m.clone(); }, true},
    {"brightness +40",
     [](const cv::Mat& m) {
       cv::Mat o;
       m.convertTo(o, -1, 1.0, 40);
       return o;
     }},
};

std::string first_hit_name(const std::string& body) {
  const auto at = body.find("\"name\":\"");
  if (at == std::string::npos) return "";
  return body.substr(at + 8, body.find('"', at + 8) - at - 8);
}

constexpr int kTrainRowsPerMat = 1 << 17;
constexpr int kBruteForceRows = 300000;

// The picture voted first: one vote per picture per query descriptor among its nearest rows,
// ties by summed similarity. `neighbours` holds (row, similarity) per descriptor.
int top_picture(const std::vector<std::vector<std::pair<int, float>>>& neighbours,
                const std::vector<int>& owner) {
  std::map<int, std::pair<int, float>> votes;
  for (const auto& list : neighbours) {
    std::map<int, float> best;
    for (const auto& [row, sim] : list) {
      if (row < 0) continue;
      auto [it, inserted] = best.try_emplace(owner[row], sim);
      if (!inserted) it->second = std::max(it->second, sim);
    }
    for (const auto& [pic, sim] : best) {
      votes[pic].first += 1;
      votes[pic].second += sim;
    }
  }
  int top = -1;
  std::pair<int, float> top_v{0, 0};
  for (const auto& [pic, v] : votes)
    if (v > top_v) top = pic, top_v = v;
  return top;
}

struct Method {
  std::string name;
  int right = 0;
  std::vector<double> ms = {};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: visual_search_bench BUILD_DIR [images] [sources] [top_k] [png|jpg]\n");
    return 2;
  }
  const fs::path build = fs::absolute(argv[1]);
  const int images = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int sources = argc > 3 ? std::atoi(argv[3]) : 20;
  const int top_k = argc > 4 ? std::atoi(argv[4]) : 10;
  // 100,000 drawn pictures take 49 GB as PNG and about a quarter of that as JPEG of quality 95.
  const std::string format = argc > 5 ? argv[5] : "png";
  // With VISUAL_SEARCH_BENCH_DIR the run's folder is kept, and a later run with the same folder
  // reuses its pictures and the daemon's index of them (indexing 10,000 pictures takes minutes).
  const char* kept = std::getenv("VISUAL_SEARCH_BENCH_DIR");
  const fs::path dir = kept && *kept
                           ? fs::absolute(kept)
                           : fs::temp_directory_path() / fmt::format("visual-search-bench-{}", ::getpid());
  fs::create_directories(dir / "drive" / "pics");
  fs::create_directories(dir / "queries");
  const RemovedAtExit removed{kept && *kept ? fs::path() : dir};
  std::vector<std::string> files(images);
  tbb::parallel_for(0, images, [&](int i) {
    files[i] = (dir / "drive" / "pics" / fmt::format("p{:05}.{}", i, format)).string();
    if (!fs::exists(files[i])) cv::imwrite(files[i], drawing(i), {cv::IMWRITE_JPEG_QUALITY, 95});
  });
  std::printf("pictures: %d of 640x480 (%s), queries: %d sources x %zu transforms, top_k %d\n", images,
              format.c_str(), sources, kTransforms.size(), top_k);

  BenchDaemon daemon_process;
  if (!daemon_process.start(build, dir, dir / "drive")) return 1;
  const pid_t daemon = daemon_process.pid();
  const std::string& base = daemon_process.base();
  const std::string& auth = daemon_process.auth();
  const auto indexed_in = daemon_process.index({format}, images, 3 * 3600);
  if (!indexed_in) {
    std::printf("indexing did not finish\n");
    return 1;
  }
  std::printf("daemon indexed %d pictures in %.1f s (%.1f images/s); resident %.0f MiB, peak %.0f MiB\n",
              images, *indexed_in, images / *indexed_in, status_kb(daemon, "VmRSS:") / 1024.0,
              status_kb(daemon, "VmHWM:") / 1024.0);

  // The rows the daemon stored, computed by the same code, and each query's descriptors. The
  // pictures are described a block at a time, so that at 100,000 pictures (6.5 GB of rows) the
  // rows are held once, beside the daemon's own memory.
  std::vector<float> rows;
  std::vector<int> owner;
  const std::size_t most_rows =
      static_cast<std::size_t>(images) * *visual_media::kIndexImageSettings.max_descriptors;
  rows.reserve(most_rows * 128);
  owner.reserve(most_rows);
  constexpr int kDescribeBlock = 1024;
  for (int first = 0; first < images; first += kDescribeBlock) {
    const int last = std::min(images, first + kDescribeBlock);
    std::vector<std::vector<std::array<float, 128>>> described(last - first);
    tbb::parallel_for(first, last, [&](int i) {
      if (auto d = visual_media::extract_image_descriptors(files[i], visual_media::kIndexImageSettings))
        for (const auto& x : *d) described[i - first].push_back(x.vector);
    });
    for (int i = first; i < last; ++i)
      for (const auto& v : described[i - first]) {
        rows.insert(rows.end(), v.begin(), v.end());
        owner.push_back(i);
      }
  }
  const int n_rows = static_cast<int>(owner.size());
  std::printf("stored rows: %d\n", n_rows);

  struct Query {
    int source;
    std::size_t transform;
    fs::path file;
    cv::Mat descriptors;  // rows of 128 floats
  };
  std::vector<Query> queries;
  for (int s = 0; s < sources; ++s)
    for (std::size_t k = 0; k < kTransforms.size(); ++k) {
      const int source = static_cast<int>((static_cast<long>(s) * 7919) % images);
      Query q{source,
              k,
              dir / "queries" / fmt::format("q{}-{}.{}", s, k, kTransforms[k].jpeg_low ? "jpg" : "png"),
              {}};
      const cv::Mat img = kTransforms[k].apply(cv::imread(files[source]));
      if (kTransforms[k].jpeg_low)
        cv::imwrite(q.file.string(), img, {cv::IMWRITE_JPEG_QUALITY, 30});
      else
        cv::imwrite(q.file.string(), img);
      queries.push_back(std::move(q));
    }
  // One query at a time, described as the daemon describes a query picture (resizing and SIFT's
  // keypoints on every core): this part of the daemon's latency is not in the peers' figures,
  // which start from its output.
  std::vector<double> describe_ms, descriptor_counts;
  for (Query& q : queries) {
    const auto t0 = Clock::now();
    auto d = visual_media::extract_image_descriptors(q.file.string(), visual_media::kQueryPictureSettings);
    describe_ms.push_back(seconds_since(t0) * 1000);
    if (!d) continue;
    descriptor_counts.push_back(static_cast<double>(d->size()));
    cv::Mat m(static_cast<int>(d->size()), 128, CV_32F);
    for (std::size_t r = 0; r < d->size(); ++r)
      std::copy((*d)[r].vector.begin(), (*d)[r].vector.end(), m.ptr<float>(static_cast<int>(r)));
    q.descriptors = m;
  }
  std::printf("query pictures described: p50 %.1f ms, p95 %.1f ms; descriptors p50 %.0f, max %.0f\n",
              percentile(describe_ms, 0.5), percentile(describe_ms, 0.95), percentile(descriptor_counts, 0.5),
              percentile(descriptor_counts, 1.0));

  // Ours: the route, one query at a time, the daemon's peak resident memory reset before each.
  Method ours{"daemon POST /api/visual_search"};
  std::vector<double> peak_mib;
  std::vector<int> right_by_transform(kTransforms.size());
  const std::string clear = fmt::format("/proc/{}/clear_refs", daemon);
  for (const Query& q : queries) {
    std::ofstream(clear) << "5";
    const std::string out = run(fmt::format(
        "curl -s -o {0}/reply.json -w '%{{http_code}} %{{time_total}}' {1} -F file=@{2} -F top_k={3} "
        "{4}/api/visual_search",
        dir.string(), auth, q.file.string(), top_k, base));
    int code = 0;
    double secs = 0;
    std::sscanf(out.c_str(), "%d %lf", &code, &secs);
    peak_mib.push_back(status_kb(daemon, "VmHWM:") / 1024.0);
    std::ifstream in(dir / "reply.json");
    const std::string body{std::istreambuf_iterator<char>(in), {}};
    if (code != 200)
      std::printf("query %s: %d %s\n", q.file.filename().c_str(), code, body.substr(0, 200).c_str());
    ours.ms.push_back(secs * 1000);
    if (first_hit_name(body) == fs::path(files[q.source]).filename().string()) {
      ++ours.right;
      ++right_by_transform[q.transform];
    }
  }

  // Each method's line as soon as it is measured (a stopped run keeps what it printed). The daemon
  // stops first, so its threads and memory stay out of the peers' figures.
  daemon_process.stop();
  if (!kept || !*kept) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  const double nq = static_cast<double>(queries.size());
  std::printf("%-34s %8s %9s %9s %12s %12s\n", "method", "p@1", "p50 ms", "p95 ms", "ours/it p50",
              "p@1 - ours");
  auto report = [&](const Method& m) {
    const double p50 = percentile(m.ms, 0.5);
    std::printf("%-34s %8.3f %9.1f %9.1f %12.3f %12.3f\n", m.name.c_str(), m.right / nq, p50,
                percentile(m.ms, 0.95), percentile(ours.ms, 0.5) / p50, (m.right - ours.right) / nq);
    std::fflush(stdout);
  };
  report(ours);
  for (std::size_t k = 0; k < kTransforms.size(); ++k)
    std::printf("ours p@1 %-16s %.3f\n", kTransforms[k].name,
                right_by_transform[k] / static_cast<double>(sources));
  std::printf("daemon peak resident per query: p50 %.0f MiB, max %.0f MiB\n", percentile(peak_mib, 0.5),
              percentile(peak_mib, 1.0));
  std::fflush(stdout);

  // The peers over the same rows, each query's descriptors searched as one batch.
  const cv::Mat train(n_rows, 128, CV_32F, rows.data());
  Method bf{"opencv BFMatcher (exact)"}, flann{"opencv FlannBasedMatcher"}, flat{"faiss IndexFlatIP"};
  auto knn_votes = [&](cv::DescriptorMatcher& matcher, Method& m) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
      std::vector<std::vector<cv::DMatch>> found;
      const auto t0 = Clock::now();
      if (!queries[i].descriptors.empty()) matcher.knnMatch(queries[i].descriptors, found, top_k);
      std::vector<std::vector<std::pair<int, float>>> nb(found.size());
      for (std::size_t d = 0; d < found.size(); ++d)
        for (const auto& x : found[d])
          nb[d].push_back({x.imgIdx * kTrainRowsPerMat + x.trainIdx, 1.0f - x.distance * x.distance / 2});
      const int top = top_picture(nb, owner);
      m.ms.push_back(seconds_since(t0) * 1000);
      m.right += top == queries[i].source;
    }
    report(m);
  };
  {
    cv::FlannBasedMatcher matcher;
    matcher.add(std::vector<cv::Mat>{train});
    const auto t = Clock::now();
    matcher.train();
    std::printf("flann build: %.2f s\n", seconds_since(t));
    knn_votes(matcher, flann);
  }
  // faiss's exact search also gives each query descriptor's exact top 10 for the recall below.
  // Its copy of the rows goes before the brute force runs.
  std::vector<std::vector<faiss::Index::idx_t>> exact10(queries.size());
  const int wide = std::max(top_k, 10);
  {
    faiss::IndexFlatIP index(128);
    index.add(n_rows, rows.data());
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const cv::Mat& d = queries[i].descriptors;
      const auto t0 = Clock::now();
      std::vector<float> dist(static_cast<std::size_t>(d.rows) * wide);
      std::vector<faiss::Index::idx_t> ids(dist.size());
      if (d.rows > 0) index.search(d.rows, d.ptr<float>(), wide, dist.data(), ids.data());
      std::vector<std::vector<std::pair<int, float>>> nb(d.rows);
      for (int r = 0; r < d.rows; ++r)
        for (int j = 0; j < top_k; ++j)
          nb[r].push_back({static_cast<int>(ids[r * wide + j]), dist[r * wide + j]});
      const int top = top_picture(nb, owner);
      flat.ms.push_back(seconds_since(t0) * 1000);
      flat.right += top == queries[i].source;
      for (int r = 0; r < d.rows; ++r)
        exact10[i].insert(exact10[i].end(), ids.begin() + r * wide, ids.begin() + r * wide + 10);
    }
  }
  report(flat);
  if (n_rows > kBruteForceRows) {
    // Past this many rows OpenCV's brute force takes minutes a query; faiss's exact search above
    // is the exact figure.
    std::printf("opencv BFMatcher (exact): skipped above %d rows\n", kBruteForceRows);
  } else {
    // OpenCV's matchers take fewer than 2^18 rows per train matrix; the rows go in as several
    // and the votes map each match back to its row.
    cv::BFMatcher matcher(cv::NORM_L2);
    std::vector<cv::Mat> parts;
    for (int at = 0; at < n_rows; at += kTrainRowsPerMat)
      parts.push_back(train.rowRange(at, std::min(n_rows, at + kTrainRowsPerMat)));
    matcher.add(parts);
    matcher.train();
    knn_votes(matcher, bf);
  }
  std::printf(
      "aims: p@1 within 0.01 of exact; ours p50 <= 1/10 of flann (%.1f ms) and <= 1/50 of brute force "
      "(%.1f ms) at 100,000 pictures\n",
      percentile(flann.ms, 0.5) / 10, bf.ms.empty() ? 0.0 : percentile(bf.ms, 0.5) / 50);
  std::fflush(stdout);
  fs::create_directories(dir);

  // The nearest-neighbour stage alone: the same rows in a store indexed as the daemon indexes them.
  {
    namespace vs = vandrelle::vstore;
    fs::remove_all(dir / "store");
    auto db = vs::Database::connect(dir / "store");
    auto table = db->create_table(
        "rows", {{{"k", vs::ColumnType::u64}, {"vector", vs::ColumnType::vector_f32, 128, true}}});
    vs::Batch b;
    b.columns = {{{"k", vs::ColumnType::u64}, {}, {}},
                 {{"vector", vs::ColumnType::vector_f32, 128, true}, {}, {}}};
    // The rows move into the batch and go once they are stored: the store's index build reads
    // them all back.
    for (int r = 0; r < n_rows; ++r) b.columns[0].ints.push_back(static_cast<std::uint64_t>(r));
    b.columns[1].floats = std::move(rows);
    b.rows = static_cast<std::size_t>(n_rows);
    (void)table->append(b);
    b = {};
    (void)visual_search::create_vector_index(*table);
    std::size_t agree = 0, asked = 0;
    std::vector<double> ms;
    // About 2,000 query descriptors spread over all queries: the stage's recall, not its load.
    std::size_t all_descriptors = 0;
    for (const Query& q : queries) all_descriptors += static_cast<std::size_t>(q.descriptors.rows);
    const int stride = static_cast<int>(std::max<std::size_t>(1, all_descriptors / 2000));
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const cv::Mat& d = queries[i].descriptors;
      for (int r = 0; r < d.rows; r += stride) {
        const std::vector<float> v(d.ptr<float>(r), d.ptr<float>(r) + 128);
        const auto t0 = Clock::now();
        auto got = table->nearest({v, 10, vs::DistanceType::cosine, 2, {"k"}, {}});
        ms.push_back(seconds_since(t0) * 1000);
        if (!got) continue;
        const auto& keys = got->columns[0].ints;
        for (int j = 0; j < 10; ++j)
          agree += std::find(keys.begin(), keys.end(), static_cast<std::uint64_t>(exact10[i][r * 10 + j])) !=
                   keys.end();
        asked += 10;
      }
    }
    std::printf(
        "nn stage recall@10 vs exact: %.3f over %zu descriptors (aim >= 0.95); store %.3f ms p50 per "
        "descriptor\n",
        asked ? agree / static_cast<double>(asked) : 0.0, asked / 10, percentile(ms, 0.5));
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("bench process peak resident (peers and store together): %.0f MiB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
