// How well a picture search finds real pictures nobody here made: Debian's screenshots (the
// handbook's), wallpapers and backgrounds (GNOME's and MATE's), large icons (Adwaita's) and
// generated drawings, indexed into a real store on a real drive, then asked for with copies cut to
// 70 %, halved, turned 10 degrees, saved as JPEG of quality 30 and brightened by 30 %, and with
// pictures that are not on the drive. The right file must come first, and a picture that is not
// on the drive must find nothing.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/testing/temp_dir.hpp"
#include "core/com/visual_media/image_descriptors.hpp"
#include "core/com/visual_media/run_state.hpp"
#include "core/com/visual_search/index_run.hpp"
#include "core/com/visual_search/local_search.hpp"
#include "core/com/visual_search/query_prepare.hpp"
#include "core/com/visual_search/tests/drawn_pictures.hpp"
#include "core/com/visual_search/vision_store.hpp"
#include "core/com/visual_search/visual_rules.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::visual_search {
namespace {

namespace fs = std::filesystem;

// The packages of scripts/packages/visual.txt put these here.
const fs::path kScreenshots = "/usr/share/doc/debian-handbook/html/en-US/images";
const fs::path kGnomeBackgrounds = "/usr/share/backgrounds/gnome";
const fs::path kMateBackgrounds = "/usr/share/backgrounds/mate";
const fs::path kIcons = "/usr/share/icons/Adwaita/512x512";

struct Picture {
  fs::path source;    // the file as its package installed it, or empty for a drawing
  std::string group;  // "screenshot", "wallpaper", "icon" or "drawing"
  std::string name;   // its name on the test's drive
  int seed = 0;       // a drawing's
};

bool has_extension(const fs::path& p, std::initializer_list<const char*> extensions) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(extensions.begin(), extensions.end(), [&](const char* e) { return ext == e; });
}

std::vector<fs::path> sorted_files(const fs::path& folder, bool recursive) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  if (recursive) {
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
      if (e.is_regular_file()) out.push_back(e.path());
  } else {
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Width and height from a PNG's header (0, 0 for anything else).
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  unsigned char head[24] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head) || head[1] != 'P' || head[2] != 'N') return {0, 0};
  auto be = [&](int at) {
    return std::uint32_t{head[at]} << 24 | std::uint32_t{head[at + 1]} << 16 |
           std::uint32_t{head[at + 2]} << 8 | head[at + 3];
  };
  return {be(16), be(20)};
}

// What the set holds on this machine. Screenshots and diagrams of the handbook at least 400
// pixels on each side; the GNOME and MATE backgrounds, one file per picture (MATE ships some at
// several sizes, named with the size) and not the near-empty ones; large Adwaita icons. Each kind
// is thinned by `kThin` (screenshots twice as much, icons six times); with
// VANDRELLE_VISUAL_QUALITY_FULL set, all screenshots and backgrounds and every third icon.
// The held-out pictures are left off the drive and asked for as pictures that are not on it.
struct PictureSet {
  std::vector<Picture> indexed;
  std::vector<Picture> strangers;
};

#if defined(__SANITIZE_ADDRESS__)
// Under the sanitizers every picture costs several times as much: a sixth of the set still shows
// a fault in the code, which is what that run looks for.
constexpr std::size_t kThin = 6;
#else
// Half the pictures: the whole set (VANDRELLE_VISUAL_QUALITY_FULL=1) takes ten minutes of CPU,
// which beside the rest of the suite ran past its time limit. Fewer would leave the recall floor
// no room: the two crops that find nothing are already two of the 160 counted queries.
constexpr std::size_t kThin = 2;
#endif

bool whole_set() { return std::getenv("VANDRELLE_VISUAL_QUALITY_FULL") != nullptr; }

PictureSet find_pictures() {
  const bool full = whole_set();
  const std::size_t thin = full ? 1 : kThin;
  PictureSet set;
  const std::set<std::string> held_out = {"LadyBird.jpg", "wood-l.webp", "wood-d.webp", "scanner.png"};
  auto add = [&](const fs::path& source, const std::string& group) {
    Picture p{source, group, group + "-" + source.filename().string(), 0};
    (held_out.contains(source.filename().string()) ? set.strangers : set.indexed).push_back(p);
  };
  std::size_t n = 0;
  for (const fs::path& p : sorted_files(kScreenshots, false)) {
    const auto [w, h] = png_size(p);
    if (has_extension(p, {".png"}) && std::min(w, h) >= 400 && (full || n++ % (2 * thin) == 0))
      add(p, "screenshot");
  }
  for (const fs::path& p : sorted_files(kGnomeBackgrounds, false))
    if (has_extension(p, {".webp", ".jpg", ".png"}) && fs::file_size(p) > 10000 &&
        (n++ % thin == 0 || held_out.contains(p.filename().string())))
      add(p, "wallpaper");
  const std::regex sized(".*_[0-9]+x[0-9]+");
  for (const fs::path& p : sorted_files(kMateBackgrounds, true))
    if (has_extension(p, {".jpg", ".png"}) && !std::regex_match(p.stem().string(), sized) &&
        (n++ % thin == 0 || held_out.contains(p.filename().string())))
      add(p, "wallpaper");
  n = 0;
  for (const fs::path& p : sorted_files(kIcons, true))
    if (has_extension(p, {".png"}) &&
        (n++ % (full ? 3 : 6 * thin) == 0 || held_out.contains(p.filename().string())))
      add(p, "icon");
  for (int seed = 0; seed < static_cast<int>(8 / thin); ++seed)
    set.indexed.push_back({{}, "drawing", fmt::format("drawing-{}.png", seed), seed});
  for (int seed = 0; seed < 3; ++seed)
    set.strangers.push_back({{}, "drawing", fmt::format("stranger-{}.png", seed), 1000 + seed});
  return set;
}

// The picture as a person sees it: a drawing drawn, a file read with its alpha channel, both
// brought to at most 1600 pixels on the longer side (the search describes at most 800).
cv::Mat load(const Picture& p) {
  cv::Mat img;
  if (p.source.empty()) {
    img = p.seed >= 1000 ? test_pictures::unrelated_drawing(640, 480, static_cast<std::uint64_t>(p.seed))
                         : test_pictures::drawing(p.seed);
  } else {
    img = cv::imread(p.source.string(), cv::IMREAD_UNCHANGED);
  }
  if (img.empty()) return img;
  if (img.depth() != CV_8U) img.convertTo(img, CV_8U, 1.0 / 256);
  if (img.channels() == 1) cv::cvtColor(img, img, cv::COLOR_GRAY2BGR);
  const int longer = std::max(img.cols, img.rows);
  if (longer > 1600) cv::resize(img, img, {}, 1600.0 / longer, 1600.0 / longer, cv::INTER_AREA);
  return img;
}

// A picture with transparency laid on the neutral grey the search composes it on, for a JPEG.
cv::Mat opaque(const cv::Mat& img) {
  if (img.channels() != 4) return img;
  cv::Mat out(img.size(), CV_8UC3);
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x) {
      const cv::Vec4b p = img.at<cv::Vec4b>(y, x);
      for (int c = 0; c < 3; ++c)
        out.at<cv::Vec3b>(y, x)[c] = static_cast<uchar>((p[c] * p[3] + 128 * (255 - p[3]) + 127) / 255);
    }
  return out;
}

struct Query {
  std::string transform;
  fs::path file;
};

std::vector<Query> write_transforms(const cv::Mat& source, const fs::path& folder, const std::string& stem) {
  std::vector<Query> out;
  auto put = [&](const std::string& name, const cv::Mat& img, bool jpeg) {
    const fs::path file = folder / fmt::format("{}-{}.{}", stem, name, jpeg ? "jpg" : "png");
    std::vector<int> params;
    if (jpeg) params = {cv::IMWRITE_JPEG_QUALITY, 30};
    EXPECT_TRUE(cv::imwrite(file.string(), jpeg ? opaque(img) : img, params)) << file;
    out.push_back({name, file});
  };
  const int w = source.cols, h = source.rows;
  put("crop70", source(cv::Rect(w * 15 / 100, h * 15 / 100, w * 70 / 100, h * 70 / 100)).clone(), false);
  cv::Mat half;
  cv::resize(source, half, {}, 0.5, 0.5, cv::INTER_AREA);
  put("scale0.5", half, false);
  cv::Mat turned;
  cv::warpAffine(source, turned, cv::getRotationMatrix2D({w / 2.0f, h / 2.0f}, 10, 1.0), source.size(),
                 cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
  put("rotate10", turned, false);
  put("jpeg30", source, true);
  cv::Mat bright;
  source.convertTo(bright, -1, 1.3, 0);
  if (source.channels() == 4) {  // brighter colours, the same transparency
    std::vector<cv::Mat> planes;
    cv::split(source, planes);
    std::vector<cv::Mat> lit;
    cv::split(bright, lit);
    lit[3] = planes[3];
    cv::merge(lit, bright);
  }
  put("bright130", bright, false);
  return out;
}

constexpr std::size_t kFewKeypoints = 32;

struct Tally {
  std::size_t queries = 0, first = 0, top5 = 0;
};

class VisualQualityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new base::testing::TempDir("vandrelle-vquality-");
    data_ = new ntfs_cache::CoreData;
    lock_ = new std::shared_mutex;
    set_ = new PictureSet(find_pictures());
    const fs::path root = tmp_->path();
    set_visual_work_root(root / "work");
    fs::create_directories(root / "work");
    fs::create_directories(root / "drive");
    fs::create_directories(root / "queries");
    for (const Picture& p : set_->indexed) {
      const fs::path dest = root / "drive" / p.name;
      if (p.source.empty()) {
        ASSERT_TRUE(cv::imwrite(dest.string(), load(p)));
        continue;
      }
      std::error_code ec;
      fs::create_hard_link(p.source, dest, ec);
      if (ec) fs::copy_file(p.source, dest);
    }
    auto scan = ntfs_cache::scan_drive((root / "drive").string(), [](std::string_view) {});
    ASSERT_TRUE(scan);
    data_->add_drive(std::move(*scan), (root / "drive").string(), "box", true);
    data_->build_views();
    {
      std::unique_lock ready(vision_store_state().ready_mu);
      vision_store_state().ready_set.clear();
    }
    auto rules = json::parse<VisualRules>(
        R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name",)"
        R"("sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0}],"ext_handler_map":[)"
        R"({"ext":"png","handler":"vision_handler"},{"ext":"jpg","handler":"vision_handler"},)"
        R"({"ext":"webp","handler":"vision_handler"}]})");
    ASSERT_TRUE(rules);
    ASSERT_TRUE(save_visual_rules(normalize_visual_rules(std::move(*rules))));
    ASSERT_TRUE(run_visual_startup_index({lock_, data_}));
  }
  static void TearDownTestSuite() {
    set_visual_work_root({});
    delete set_;
    delete data_;
    delete lock_;
    delete tmp_;
  }

  // The page's own settings: 50 hits at most, at least two votes.
  static std::vector<VisualSearchFileJson> search(const fs::path& query) {
    auto task = new_visual_query_task();
    auto prepared = prepare_query_media(query, false, *task);
    EXPECT_TRUE(prepared) << query << ": " << prepared.error().message;
    if (!prepared) return {};
    auto result = search_local_visual(prepared->descriptors, prepared->frames, false, {}, "box", {},
                                      {lock_, data_}, *task);
    EXPECT_TRUE(result) << query << ": " << result.error().message;
    return result ? result->hits : std::vector<VisualSearchFileJson>{};
  }

  static inline base::testing::TempDir* tmp_ = nullptr;
  static inline ntfs_cache::CoreData* data_ = nullptr;
  static inline std::shared_mutex* lock_ = nullptr;
  static inline PictureSet* set_ = nullptr;
};

TEST_F(VisualQualityTest, TransformedCopiesFindTheirSourceFirst) {
  const bool full = whole_set();
  std::map<std::string, std::size_t> found;
  for (const Picture& p : set_->indexed) ++found[p.group];
  std::cout << fmt::format("indexed: {}\n", fmt::join(found, ", "));
  // The set the packages give: a smaller one means a package is missing, not a harder search.
  ASSERT_GE(found["screenshot"], 25u / kThin);
  ASSERT_GE(found["wallpaper"], 30u / kThin);
  ASSERT_GE(found["icon"], 10u / kThin);

  std::map<std::string, Tally> by_group, by_transform;
  std::vector<std::string> misses;
  std::vector<float> right_scores;
  float wrong_first_max = 0;
  // The query files first, on every processor the test holds: reading a picture and writing its
  // five copies runs on one thread, which between the searches left the other three idle.
  struct Asked {
    std::string group;
    bool counted = false;
    std::vector<Query> queries;
    std::string error;
  };
  std::vector<Asked> asked(set_->indexed.size());
  std::atomic<std::size_t> next{0};
  auto prepare = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < set_->indexed.size();) {
      const Picture& p = set_->indexed[i];
      Asked& a = asked[i];
      // Smooth pictures (gradients, soft shapes) give SIFT next to no keypoints at 800 pixels:
      // nothing a search by keypoints can find. They are counted apart.
      const auto described = visual_media::extract_image_descriptors(
          (tmp_->path() / "drive" / p.name).string(), visual_media::kIndexImageSettings);
      if (!described) {
        a.error = described.error().message;
        continue;
      }
      a.group = described->size() < kFewKeypoints ? "smooth (" + p.group + ")" : p.group;
      a.counted = a.group == "screenshot" || a.group == "wallpaper" || a.group == "drawing";
      // The pictures counted apart stay on the drive, where they draw votes away from the right
      // file; asking for them too only prints their figures, which the whole set shows.
      if (!a.counted && !full) continue;
      const cv::Mat source = load(p);
      if (source.empty()) {
        a.error = "cannot read " + p.source.string();
        continue;
      }
      a.queries = write_transforms(source, tmp_->path() / "queries", p.name);
    }
  };
  {
    std::vector<std::jthread> workers;
    for (std::uint32_t w = 0; w < visual_media::available_parallelism_or_one(); ++w)
      workers.emplace_back(prepare);
  }
  for (std::size_t at = 0; at < set_->indexed.size(); ++at) {
    const Picture& p = set_->indexed[at];
    const auto& [group, counted, queries, error] = asked[at];
    ASSERT_TRUE(error.empty()) << p.name << ": " << error;
    for (const Query& q : queries) {
      const auto hits = search(q.file);
      std::size_t rank = 0;
      for (std::size_t i = 0; i < hits.size() && i < 5; ++i)
        if (fs::path(hits[i].full_path).filename() == p.name) {
          rank = i + 1;
          break;
        }
      for (Tally* t : {&by_group[group], &by_transform[counted ? q.transform : "(apart) " + q.transform]}) {
        ++t->queries;
        t->first += rank == 1;
        t->top5 += rank >= 1;
      }
      if (rank == 1) right_scores.push_back(hits.front().score);
      if (!hits.empty() && rank != 1) wrong_first_max = std::max(wrong_first_max, hits.front().score);
      if (rank != 1 && counted) {
        std::string shown;
        for (std::size_t i = 0; i < hits.size() && i < 3; ++i)
          shown += fmt::format(" {} ({:.3f}, {} votes)", fs::path(hits[i].full_path).filename().string(),
                               hits[i].score, hits[i].match_count);
        misses.push_back(fmt::format("{} {}: rank {}, first{}", p.name, q.transform,
                                     rank == 0 ? "none" : std::to_string(rank),
                                     hits.empty() ? " nothing" : shown));
      }
    }
  }
  auto line = [](const std::string& name, const Tally& t) {
    return fmt::format("{:<20} {:>4} queries  p@1 {:.3f}  recall@5 {:.3f}\n", name, t.queries,
                       static_cast<double>(t.first) / std::max<std::size_t>(t.queries, 1),
                       static_cast<double>(t.top5) / std::max<std::size_t>(t.queries, 1));
  };
  Tally main;
  for (const auto& [group, t] : by_group) {
    std::cout << line(group, t);
    if (group == "screenshot" || group == "wallpaper" || group == "drawing") {
      main.queries += t.queries;
      main.first += t.first;
      main.top5 += t.top5;
    }
  }
  for (const auto& [transform, t] : by_transform) std::cout << line(transform, t);
  std::cout << line("counted", main);
  std::sort(right_scores.begin(), right_scores.end());
  if (!right_scores.empty())
    std::cout << fmt::format(
        "right first hits: score min {:.3f}, median {:.3f}; wrong first hits: max {:.3f}\n",
        right_scores.front(), right_scores[right_scores.size() / 2], wrong_first_max);
  std::cout << fmt::format("misses:\n  {}\n", fmt::join(misses, "\n  "));
  EXPECT_GE(main.first * 100, main.queries * 95) << "precision@1 over screenshots, wallpapers and drawings";
  EXPECT_GE(main.top5 * 100, main.queries * 98) << "recall@5 over screenshots, wallpapers and drawings";
}

TEST_F(VisualQualityTest, APictureThatIsNotOnTheDriveFindsNothing) {
  ASSERT_GE(set_->strangers.size(), 5u);
  for (const Picture& p : set_->strangers) {
    const cv::Mat source = load(p);
    ASSERT_FALSE(source.empty()) << p.source;
    const fs::path file = tmp_->path() / "queries" / p.name;
    ASSERT_TRUE(cv::imwrite(file.string(), source));
    const auto hits = search(file);
    std::cout << fmt::format("{}: {} hits{}\n", p.name, hits.size(),
                             hits.empty() ? ""
                                          : fmt::format(", first {} ({:.3f}, {} votes)",
                                                        fs::path(hits.front().full_path).filename().string(),
                                                        hits.front().score, hits.front().match_count));
    EXPECT_TRUE(hits.empty()) << p.name;
  }
}

}  // namespace
}  // namespace vandrelle::com::visual_search
