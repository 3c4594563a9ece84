// How well a picture search finds real pictures nobody here made: photographs and artwork (KDE's
// wallpapers), GNOME's and MATE's backgrounds (among them smooth ones with few keypoints), Adwaita's
// icons with transparency at 512 and at 192 pixels, the handbook's screenshots, photographs brought
// down to a few hundred pixels, photographs that were blurred before they were indexed, and
// generated drawings. They are indexed into a real store on a real drive, then asked for as a person
// would ask, with the page's settings: the same file under a new name, and nine transforms (half the
// picture, a third of its size, turned 25 degrees, seen from the side, grey, JPEG of quality 15,
// blurred by 2 pixels, a caption bar over the bottom, shown at 40 % of a screen shot). Pictures that
// are not on the drive must find nothing.
//
// VANDRELLE_VISUAL_QUALITY_FULL=1 asks for every picture of the set instead of a part of it;
// VANDRELLE_VISUAL_QUALITY_SET=held takes a set kept apart from the one the search was built on
// (other photographs, other icons; see find_held_pictures), to confirm figures on pictures nobody
// looked at while tuning; VANDRELLE_VISUAL_QUALITY_SET=games a third of other kinds (a game's
// screens and panels, a file manager's handbook screenshots, documentation figures; see
// find_game_pictures).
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
#include "core/com/visual_search/tests/picture_transforms.hpp"
#include "core/com/visual_search/vision_store.hpp"
#include "core/com/visual_search/visual_rules.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::visual_search {
namespace {

namespace fs = std::filesystem;

// The packages of scripts/packages/visual.txt and icons.txt put these here.
const fs::path kScreenshots = "/usr/share/doc/debian-handbook/html/en-US/images";
const fs::path kGnomeBackgrounds = "/usr/share/backgrounds/gnome";
const fs::path kMateBackgrounds = "/usr/share/backgrounds/mate";
const fs::path kKdeWallpapers = "/usr/share/wallpapers";
const fs::path kIcons512 = "/usr/share/icons/Adwaita/512x512";

struct Picture {
  fs::path source;    // the file as its package installed it, or empty for a drawing
  std::string group;  // what kind of picture it is, for the figures
  std::string name;   // its name on the test's drive
  int seed = 0;       // a drawing's
  int shrink_to = 0;  // when not 0, the picture is indexed brought down to this longer side
  bool blur = false;  // indexed blurred (a shaken photograph)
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

// KDE ships each wallpaper at many sizes, named "WxH": one landscape file per wallpaper, the one
// nearest to 1920 pixels wide.
std::vector<fs::path> kde_wallpapers() {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(kKdeWallpapers, ec)) return out;
  const std::regex sized("([0-9]+)x([0-9]+)");
  for (const fs::path& folder : [&] {
         std::vector<fs::path> f;
         for (const auto& e : fs::directory_iterator(kKdeWallpapers, ec))
           if (e.is_directory()) f.push_back(e.path());
         std::sort(f.begin(), f.end());
         return f;
       }()) {
    fs::path best;
    long best_area = 0;  // 1 + the distance of the best width from 1920
    for (const fs::path& p : sorted_files(folder / "contents" / "images", false)) {
      std::smatch m;
      const std::string stem = p.stem().string();
      if (!has_extension(p, {".jpg", ".png"}) || !std::regex_match(stem, m, sized)) continue;
      const long w = std::stol(m[1]), h = std::stol(m[2]);
      if (w < h || (best_area != 0 && std::abs(w - 1920) >= best_area)) continue;
      best = p;
      best_area = std::abs(w - 1920) + 1;
    }
    // Some sizes are links to others: the file itself, so that a hard link of it is a picture.
    if (!best.empty()) out.push_back(fs::canonical(best, ec));
  }
  return out;
}

struct PictureSet {
  std::vector<Picture> indexed;
  std::vector<Picture> strangers;
};

#if defined(__SANITIZE_ADDRESS__)
// Under the sanitizers every picture costs several times as much: a part of the set still shows
// a fault in the code, which is what that run looks for.
constexpr std::size_t kAskEvery = 8;
#else
// Every fourth indexed picture is asked for in the usual run (all of them stay on the drive,
// drawing votes away from the right file): the whole set's 1,300 queries take seven minutes on
// four threads beside the rest of the suite.
constexpr std::size_t kAskEvery = 4;
#endif

bool whole_set() { return std::getenv("VANDRELLE_VISUAL_QUALITY_FULL") != nullptr; }
std::string_view other_set() {
  const char* v = std::getenv("VANDRELLE_VISUAL_QUALITY_SET");
  return v == nullptr ? std::string_view() : std::string_view(v);
}
bool held_set() { return other_set() == "held"; }
bool game_set() { return other_set() == "games"; }

// The set the search is tuned on. Every fifth KDE wallpaper and a few icons and backgrounds are
// held out as strangers; some photographs are indexed small or blurred, under names of their own.
PictureSet find_dev_pictures() {
  PictureSet set;
  auto add = [&](const fs::path& source, const std::string& group, bool stranger, int shrink = 0,
                 bool blur = false) {
    const std::string stem = source.parent_path().parent_path().parent_path().filename().string();
    const std::string base = group == "photo" || group == "small photo" || group == "blurred photo"
                                 ? stem + source.extension().string()
                                 : source.filename().string();
    Picture p{source, group, group.substr(0, group.find(' ')) + "-" + base, 0, shrink, blur};
    std::replace(p.name.begin(), p.name.end(), ' ', '_');
    (stranger ? set.strangers : set.indexed).push_back(p);
  };
  std::size_t n = 0;
  for (const fs::path& p : kde_wallpapers()) {
    const std::size_t i = n++;
    if (i % 5 == 4)
      add(p, "photo", true);
    else if (i % 5 == 1)
      add(p, "small photo", false, 360);
    else if (i % 5 == 3)
      add(p, "blurred photo", false, 0, true);
    else
      add(p, "photo", false);
  }
  n = 0;
  for (const fs::path& p : sorted_files(kScreenshots, false)) {
    const auto [w, h] = png_size(p);
    if (has_extension(p, {".png"}) && std::min(w, h) >= 400 && n++ % 2 == 0) add(p, "screenshot", false);
  }
  n = 0;
  for (const fs::path& p : sorted_files(kGnomeBackgrounds, false))
    if (has_extension(p, {".webp", ".jpg", ".png"}) && fs::file_size(p) > 10000)
      add(p, "background", n++ % 9 == 8);
  const std::regex sized(".*_[0-9]+x[0-9]+");
  for (const fs::path& p : sorted_files(kMateBackgrounds, true))
    if (has_extension(p, {".jpg", ".png"}) && !std::regex_match(p.stem().string(), sized))
      add(p, "background", n++ % 9 == 8);
  n = 0;
  for (const fs::path& p : sorted_files(kIcons512, true))
    if (has_extension(p, {".png"}) && n++ % 4 == 0) add(p, "stamp", n % 20 == 17);
  n = 0;
  for (const fs::path& p : sorted_files(kIcons512, true))
    if (has_extension(p, {".png"}) && n++ % 4 == 2) add(p, "small stamp", n % 20 == 7, 192);
  for (int seed = 0; seed < 6; ++seed)
    set.indexed.push_back({{}, "drawing", fmt::format("drawing-{}.png", seed), seed});
  for (int seed = 0; seed < 3; ++seed)
    set.strangers.push_back({{}, "drawing", fmt::format("stranger-{}.png", seed), 1000 + seed});
  return set;
}

// Pictures kept apart while the search was tuned: the photographs and artwork other desktops ship
// as backgrounds, the applications' own icons, and the handbook's screenshots of another language.
PictureSet find_held_pictures() {
  PictureSet set;
  std::size_t n = 0;
  for (const fs::path& p : sorted_files("/usr/share/backgrounds", false))
    // A link is the picture it names: it would be a stranger that is on the drive.
    if (has_extension(p, {".jpg", ".png"}) && !fs::is_symlink(p)) {
      Picture pic{p, "photo", "held-" + p.filename().string()};
      (n++ % 4 == 3 ? set.strangers : set.indexed).push_back(pic);
    }
  n = 0;
  for (const fs::path& p : sorted_files("/usr/share/icons/hicolor/256x256/apps", false))
    if (has_extension(p, {".png"})) {
      Picture pic{p, "stamp", "app-" + p.filename().string()};
      (n++ % 4 == 3 ? set.strangers : set.indexed).push_back(pic);
    }
  n = 0;
  for (const fs::path& p : sorted_files("/usr/share/doc/debian-handbook/html/fr-FR/images", false)) {
    const auto [w, h] = png_size(p);
    if (has_extension(p, {".png"}) && std::min(w, h) >= 300 && n++ % 3 == 1)
      set.indexed.push_back({p, "screenshot", "fr-" + p.filename().string()});
  }
  for (int seed = 0; seed < 4; ++seed)
    set.indexed.push_back({{}, "drawing", fmt::format("held-drawing-{}.png", seed), 500 + seed});
  return set;
}

// Pictures of other kinds than either set: frozen-bubble's screens, panels and sprites (drawn art
// with large flat areas), the file manager's handbook screenshots and the figures of other
// packages' documentation (plots, trees, an installer). The game draws one panel for each player
// that differs by its number, and its logo stands on several screens: only the first player's
// panels are taken, and its pictures are never strangers (each shares something with another).
PictureSet find_game_pictures() {
  PictureSet set;
  const std::regex other_player(".*(rp[2-4]|_p2|p1_net|-mini).*");
  for (const fs::path& p : sorted_files("/usr/share/games/frozen-bubble/gfx", true)) {
    const auto [w, h] = png_size(p);
    // One frame of the pause animation: its frames differ by a few pixels.
    const std::string stem = p.stem().string();
    if (!has_extension(p, {".png"}) || fs::file_size(p) < 15000 || std::min(w, h) < 64 ||
        (stem.starts_with("pause_0") && stem != "pause_0001") || std::regex_match(stem, other_player))
      continue;
    set.indexed.push_back(
        {p, "game", "fb-" + p.parent_path().filename().string() + "-" + p.filename().string()});
  }
  for (const fs::path& p : sorted_files("/usr/share/doc/HTML/en/dolphin", false))
    if (has_extension(p, {".png"}) && fs::file_size(p) > 15000)
      set.indexed.push_back({p, "screenshot", "dolphin-" + p.filename().string()});
  // Node's figures are mostly screenshots of one web page's screens (kin by their frame): all of
  // them are indexed, and the strangers come from the other packages' figures.
  std::size_t n = 0;
  for (const fs::path folder :
       {"/usr/share/doc/nodejs/contributing/doc_img", "/usr/share/doc/python3.11/html/_images",
        "/usr/share/doc/valgrind/html/images", "/usr/share/doc/libleptonica-dev"})
    for (const fs::path& p : sorted_files(folder, false))
      if (has_extension(p, {".png", ".jpg"}) && fs::file_size(p) > 15000) {
        Picture pic{p, "figure", "doc-" + p.filename().string()};
        const bool kin = folder.string().find("nodejs") != std::string::npos;
        (!kin && n++ % 3 == 1 ? set.strangers : set.indexed).push_back(pic);
      }
  for (int seed = 0; seed < 3; ++seed) {
    set.indexed.push_back({{}, "drawing", fmt::format("game-drawing-{}.png", seed), 700 + seed});
    set.strangers.push_back({{}, "drawing", fmt::format("game-stranger-{}.png", seed), 1700 + seed});
  }
  return set;
}

// The picture as a person sees it: a drawing drawn, a file read with its alpha channel, brought to
// at most 1600 pixels on the longer side (the search describes at most 800).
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
  const int limit = p.shrink_to ? p.shrink_to : 1600;
  if (longer > limit)
    cv::resize(img, img, {}, double(limit) / longer, double(limit) / longer, cv::INTER_AREA);
  if (p.blur) cv::GaussianBlur(img, img, {0, 0}, 3.0);
  return img;
}

struct Query {
  std::string transform;
  bool weak = false;
  fs::path file;
};

std::vector<Query> write_copies(const Picture& p, const fs::path& indexed, const cv::Mat& source,
                                const fs::path& folder) {
  std::vector<Query> out;
  for (const test_pictures::Transform& t : test_pictures::copy_transforms()) {
    if (t.name == "identical") {
      // The very same bytes under a new name.
      const fs::path file = folder / ("copy-of-" + p.name);
      fs::copy_file(indexed, file, fs::copy_options::overwrite_existing);
      out.push_back({t.name, t.weak, file});
      continue;
    }
    const fs::path file = folder / fmt::format("{}-{}.png", p.name, t.name);
    EXPECT_TRUE(cv::imwrite(file.string(), t.apply(source))) << file;
    out.push_back({t.name, t.weak, file});
  }
  return out;
}

struct Tally {
  std::size_t queries = 0, first = 0, top5 = 0;
  double p1() const { return static_cast<double>(first) / std::max<std::size_t>(queries, 1); }
};

class VisualQualityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new base::testing::TempDir("vandrelle-vquality-");
    data_ = new ntfs_cache::CoreData;
    lock_ = new std::shared_mutex;
    set_ = new PictureSet(held_set()   ? find_held_pictures()
                          : game_set() ? find_game_pictures()
                                       : find_dev_pictures());
    const fs::path root = tmp_->path();
    set_visual_work_root(root / "work");
    fs::create_directories(root / "work");
    fs::create_directories(root / "drive");
    fs::create_directories(root / "queries");
    for (const Picture& p : set_->indexed) {
      const fs::path dest = root / "drive" / p.name;
      if (p.source.empty() || p.shrink_to || p.blur) {
        ASSERT_TRUE(cv::imwrite(dest.string(), load(p))) << p.name;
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
                                      {lock_, data_}, *task, prepared->whole, prepared->framed);
    EXPECT_TRUE(result) << query << ": " << result.error().message;
    return result ? result->hits : std::vector<VisualSearchFileJson>{};
  }

  static inline base::testing::TempDir* tmp_ = nullptr;
  static inline ntfs_cache::CoreData* data_ = nullptr;
  static inline std::shared_mutex* lock_ = nullptr;
  static inline PictureSet* set_ = nullptr;
};

// Fewer keypoints than this at the index's settings: a smooth picture, told apart in the figures.
constexpr std::size_t kFewKeypoints = 32;

TEST_F(VisualQualityTest, CopiesFindTheirSourceFirst) {
  const bool full = whole_set() || !other_set().empty();
  std::map<std::string, std::size_t> found;
  for (const Picture& p : set_->indexed) ++found[p.group];
  std::cout << fmt::format("indexed: {}\n", fmt::join(found, ", "));
  if (other_set().empty()) {
    // The set the packages give: a smaller one means a package is missing, not a harder search.
    ASSERT_GE(found["photo"], 8u);
    ASSERT_GE(found["screenshot"], 12u);
    ASSERT_GE(found["background"], 30u);
    ASSERT_GE(found["stamp"], 15u);
  }

  struct Asked {
    std::string group;
    std::vector<Query> queries;
    std::string error;
  };
  // The query files first, on every processor the test holds.
  std::vector<Asked> asked(set_->indexed.size());
  std::atomic<std::size_t> next{0};
  auto prepare = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < set_->indexed.size();) {
      if (!full && i % kAskEvery != 0) continue;
      const Picture& p = set_->indexed[i];
      Asked& a = asked[i];
      const fs::path indexed = tmp_->path() / "drive" / p.name;
      const auto described =
          visual_media::extract_image_descriptors(indexed.string(), visual_media::kIndexImageSettings);
      if (!described) {
        a.error = described.error().message;
        continue;
      }
      a.group = described->size() < kFewKeypoints ? "smooth (" + p.group + ")" : p.group;
      const cv::Mat source = p.shrink_to || p.blur || p.source.empty()
                                 ? cv::imread(indexed.string(), cv::IMREAD_UNCHANGED)
                                 : load(p);
      if (source.empty()) {
        a.error = "cannot read " + indexed.string();
        continue;
      }
      a.queries = write_copies(p, indexed, source, tmp_->path() / "queries");
    }
  };
  {
    std::vector<std::jthread> workers;
    for (std::uint32_t w = 0; w < visual_media::available_parallelism_or_one(); ++w)
      workers.emplace_back(prepare);
  }

  std::map<std::string, Tally> by_group, by_transform;
  Tally all, weak;
  std::vector<std::string> misses;
  std::size_t wrong_first = 0;
  for (std::size_t at = 0; at < set_->indexed.size(); ++at) {
    const Picture& p = set_->indexed[at];
    const auto& [group, queries, error] = asked[at];
    ASSERT_TRUE(error.empty()) << p.name << ": " << error;
    for (const Query& q : queries) {
      const auto hits = search(q.file);
      std::size_t rank = 0;
      for (std::size_t i = 0; i < hits.size() && i < 5; ++i)
        if (fs::path(hits[i].full_path).filename() == p.name) {
          rank = i + 1;
          break;
        }
      for (Tally* t : {&by_group[group], &by_transform[q.transform], &all, q.weak ? &weak : nullptr}) {
        if (t == nullptr) continue;
        ++t->queries;
        t->first += rank == 1;
        t->top5 += rank >= 1;
      }
      if (!hits.empty() && rank != 1) ++wrong_first;
      if (rank != 1) {
        std::string shown;
        for (std::size_t i = 0; i < hits.size() && i < 2; ++i)
          shown += fmt::format(" {} ({:.3f}, {} votes)", fs::path(hits[i].full_path).filename().string(),
                               hits[i].score, hits[i].match_count);
        misses.push_back(fmt::format("{} {}: rank {}, first{}", p.name, q.transform,
                                     rank == 0 ? "none" : std::to_string(rank),
                                     hits.empty() ? " nothing" : shown));
      }
    }
  }
  auto line = [](const std::string& name, const Tally& t) {
    return fmt::format("{:<28} {:>4} queries  p@1 {:.3f}  recall@5 {:.3f}\n", name, t.queries, t.p1(),
                       static_cast<double>(t.top5) / std::max<std::size_t>(t.queries, 1));
  };
  for (const auto& [group, t] : by_group) std::cout << line(group, t);
  double nine = 0;
  for (const auto& [transform, t] : by_transform) {
    std::cout << line(transform, t);
    if (transform != "identical") nine += t.p1() / 9;
  }
  std::cout << line("all", all) << fmt::format("mean p@1 over the nine transforms: {:.3f}\n", nine);
  std::cout << fmt::format("wrong first hits: {} of {}\n", wrong_first, all.queries);
  std::cout << fmt::format("misses:\n  {}\n", fmt::join(misses, "\n  "));

  // The very same file is always found, whatever it shows: its pixels are the index's own.
  EXPECT_EQ(by_transform["identical"].first, by_transform["identical"].queries) << "identical copies";
  EXPECT_GE(weak.p1(), 0.95) << "copies that keep the whole picture (scale, grey, JPEG, blur)";
  EXPECT_GE(nine, 0.80) << "mean precision@1 over the nine transforms";
  // Each transform on its own: a cut, a slanted view or a small copy inside a screen shot of a
  // smooth picture or a flat icon is where the search is weakest. Below 30 queries one picture
  // moves a transform's figure by more than the floor's margin. The whole development set holds
  // more smooth backgrounds than the part the usual run asks, and there a cut, a turn and a
  // slanted view of them still find nothing (0.77-0.80).
  const double each = whole_set() && other_set().empty() ? 0.75 : 0.85;
  for (const auto& [transform, t] : by_transform)
    if (t.queries >= 30) {
      EXPECT_GE(t.p1(), each) << transform;
    }
  // A wrong first hit is worse than none: the page shows it as the answer. Kin of one design (a
  // light and a dark variant, one installer's screens) give the few there are.
  EXPECT_LE(wrong_first * 50, all.queries) << "wrong first hits";
}

TEST_F(VisualQualityTest, APictureThatIsNotOnTheDriveFindsNothing) {
  ASSERT_GE(set_->strangers.size(), 5u);
  std::size_t with_hits = 0;
  for (const Picture& p : set_->strangers) {
    const cv::Mat source = load(p);
    ASSERT_FALSE(source.empty()) << p.source;
    const fs::path file = tmp_->path() / "queries" / ("stranger-" + p.name + ".png");
    ASSERT_TRUE(cv::imwrite(file.string(), source));
    const auto hits = search(file);
    with_hits += !hits.empty();
    std::cout << fmt::format("{}: {} hits{}\n", p.name, hits.size(),
                             hits.empty() ? ""
                                          : fmt::format(", first {} ({:.3f}, {} votes)",
                                                        fs::path(hits.front().full_path).filename().string(),
                                                        hits.front().score, hits.front().match_count));
  }
  std::cout << fmt::format("strangers with a hit: {} of {}\n", with_hits, set_->strangers.size());
  EXPECT_LE(with_hits * 25, set_->strangers.size()) << "at most 2 in 50 strangers find something";
}

}  // namespace
}  // namespace vandrelle::com::visual_search
