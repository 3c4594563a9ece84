// Visual indexing on real folders, a real name index and a real store: filter texts and index
// check counts, the rules file, the store's folders and layout, commits, file selection, the full
// pass, the change pass against a live name index (checked against the rules' selection), and stops.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/visual_media/run_state.hpp"
#include "core/com/visual_search/index_run.hpp"
#include "core/com/visual_search/selection.hpp"
#include "core/com/visual_search/vision_store.hpp"
#include "core/com/visual_search/visual_routes.hpp"
#include "core/com/visual_search/visual_rules.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/live/live_index.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::visual_search {
namespace {

namespace fs = std::filesystem;
namespace vm = visual_media;
using Clock = std::chrono::steady_clock;
using Version = std::tuple<std::uint8_t, std::uint64_t, std::uint64_t>;  // drive, inode, modified

void draw(const fs::path& path, int seed) {
  cv::Mat img(180, 240, CV_8UC3, cv::Scalar(20, 40 + seed % 100, 60));
  cv::RNG rng(static_cast<std::uint64_t>(seed) * 7919);
  for (int i = 0; i < 12; ++i) {
    const cv::Point a(rng.uniform(0, 240), rng.uniform(0, 180)), b(rng.uniform(0, 240), rng.uniform(0, 180));
    cv::rectangle(img, a, b, cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)),
                  i % 2 ? -1 : 3);
  }
  cv::putText(img, std::to_string(seed), {30, 100}, cv::FONT_HERSHEY_SIMPLEX, 1.2, {255, 255, 255}, 2);
  ASSERT_TRUE(cv::imwrite(path.string(), img)) << path;
}

std::string rule(const std::string& content, const std::string& extra = "") {
  return R"({"mode":"wildcard","search_content":")" + content +
         R"(","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0)" +
         extra + "}";
}

VisualRules parse_rules(const std::string& text) {
  auto parsed = json::parse<VisualRules>(text);
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed ? normalize_visual_rules(std::move(*parsed)) : VisualRules{};
}

// Ready rows of the store as (drive, inode, modified).
std::set<Version> ready_versions() {
  auto store = open_vision_store();
  EXPECT_TRUE(store) << store.error();
  std::set<Version> out;
  if (!store) return out;
  (void)store->ready.scan(
      {{"drive_index", "object_key", "modified"}, std::nullopt, false, 1024}, [&](const vstore::Batch& b) {
        for (std::size_t r = 0; r < b.rows; ++r)
          out.insert(
              {static_cast<std::uint8_t>(b.columns[0].ints[r]), b.columns[1].ints[r], b.columns[2].ints[r]});
        return true;
      });
  return out;
}

std::uint64_t descriptor_rows_of(std::uint8_t drive, std::uint64_t key) {
  auto store = open_vision_store();
  std::uint64_t n = 0;
  (void)store->descriptors.scan({{"object_key"}, visual_object_filter(drive, key), false, 1024},
                                [&](const vstore::Batch& b) {
                                  n += b.rows;
                                  return true;
                                });
  return n;
}

TEST(VisionStoreTest, FilterTextsAndIndexCheckCounts) {
  EXPECT_EQ(visual_keys_filter({}), std::nullopt);
  EXPECT_EQ(*visual_keys_filter({{2, 5}}), "(drive_index = 2 AND object_key = 5)");
  EXPECT_EQ(*visual_keys_filter({{2, 5}, {1, 9}, {2, 5}}),
            "(drive_index = 1 AND object_key = 9) OR (drive_index = 2 AND object_key = 5)");
  EXPECT_EQ(visual_other_versions_filter(3, 18446744073709551615ull, 7),
            "drive_index = 3 AND object_key = 18446744073709551615 AND modified != 7");
  struct Check {
    std::uint64_t rows;
    bool index;
    std::optional<std::uint64_t> unindexed;
    std::uint64_t next;
  };
  for (const Check& c : {Check{0, false, {}, 256}, Check{255, false, {}, 256}, Check{256, false, {}, 16640},
                         Check{40000, true, 100, 56284}, Check{40000, true, 16300, 40256},
                         Check{40000, true, 16128, 40256}, Check{40000, true, 20000, 56384},
                         Check{40000, true, {}, 56384}, Check{UINT64_MAX - 5, false, {}, UINT64_MAX}}) {
    EXPECT_EQ(next_vector_index_check(c.rows, c.index, c.unindexed), c.next) << c.rows;
  }
}

TEST(VisualRulesTest, NormalizationOfMapsProfilesAndRules) {
  const VisualRules r = parse_rules(
      R"({"rules":[)" + rule("*", R"(,"handler_profile":" A ")") + "," +
      rule("*", R"(,"handler_profile":"Nope")") + "," + rule("*") +
      R"(],"ext_handler_map":[{"ext":"gif","handler":"vision_handler"}],"ext_handler_profiles":[)"
      R"({"name":"","ext_handler_map":[{"ext":" .JPG ","handler":"vision_handler"},{"ext":"..Png","handler":"version_handler"},)"
      R"({"ext":"jpg","handler":"vision_handler"},{"ext":"","handler":"vision_handler"},{"ext":"mp4","handler":"other"}]},)"
      R"({"name":"","ext_handler_map":[]},{"name":"A","ext_handler_map":[]},{"name":"A","ext_handler_map":[]}]})");
  ASSERT_EQ(r.ext_handler_profiles.size(), 4u);
  EXPECT_EQ(r.ext_handler_profiles[0].name, "Default");
  EXPECT_EQ(r.ext_handler_profiles[1].name, "Profile 2");
  EXPECT_EQ(r.ext_handler_profiles[2].name, "A");
  EXPECT_EQ(r.ext_handler_profiles[3].name, "A 2");
  const std::vector<ExtHandler> want{{"jpg", "vision_handler"}, {"png", "vision_handler"}};
  EXPECT_EQ(r.ext_handler_profiles[0].ext_handler_map, want);
  EXPECT_EQ(r.ext_handler_map, want);  // the first profile's, whatever the file said
  EXPECT_EQ(r.rules[0].request.handler_profile, "A");
  EXPECT_EQ(r.rules[1].request.handler_profile, "Default");
  EXPECT_EQ(r.rules[2].request.handler_profile, "Default");
  // Only a top-level map: it becomes the one "Default" profile.
  const VisualRules top = parse_rules(R"({"ext_handler_map":[{"ext":"WEBP","handler":"vision_handler"}]})");
  ASSERT_EQ(top.ext_handler_profiles.size(), 1u);
  EXPECT_EQ(top.ext_handler_profiles[0].ext_handler_map,
            (std::vector<ExtHandler>{{"webp", "vision_handler"}}));
}

TEST(VisualRulesTest, FileReadingKeepsTheLastGoodRulesOverABrokenFile) {
  base::testing::TempDir dir;
  set_visual_work_root(dir.path());
  auto loaded = read_visual_rules_checked();
  EXPECT_TRUE(loaded.trusted);
  EXPECT_EQ(loaded.rules, default_visual_rules());
  EXPECT_EQ(
      visual_rules_reply_text(loaded.rules),
      R"({"rules":[],"ext_handler_map":[{"ext":"png","handler":"vision_handler"},{"ext":"jpg","handler":"vision_handler"},)"
      R"({"ext":"jpeg","handler":"vision_handler"},{"ext":"mp4","handler":"vision_handler"}],"ext_handler_profiles":[)"
      R"({"name":"Default","ext_handler_map":[{"ext":"png","handler":"vision_handler"},{"ext":"jpg","handler":"vision_handler"},)"
      R"({"ext":"jpeg","handler":"vision_handler"},{"ext":"mp4","handler":"vision_handler"}]}]})");
  VisualRules mine = parse_rules(R"({"rules":[)" + rule("*.png") + "]}");
  ASSERT_TRUE(save_visual_rules(mine));
  EXPECT_EQ(read_visual_rules().rules.size(), 1u);
  const fs::path file = dir / "config" / "visual_rules.json";
  std::ifstream in(file);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, visual_rules_file_text(normalize_visual_rules(mine)));
  EXPECT_NE(saved.back(), '\n');
  // Trailing text: not trusted, and the last good rules stand in for it.
  std::ofstream(file, std::ios::app) << " trailing";
  loaded = read_visual_rules_checked();
  EXPECT_FALSE(loaded.trusted);
  EXPECT_EQ(loaded.rules.rules.size(), 1u);
  fs::remove(file);
  EXPECT_TRUE(read_visual_rules_checked().trusted);
  set_visual_work_root({});
}

TEST(VisionStoreTest, OpenCreatesPrivateFoldersAndDiscardsAnOldLayout) {
  base::testing::TempDir dir;
  set_visual_work_root(dir.path());
  ASSERT_TRUE(open_vision_store());
  for (const char* sub : {"visual_index", "visual_index/vision_store", "visual_index/query_cache"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  {
    auto db = vstore::Database::connect(dir / "visual_index/vision_store");
    EXPECT_EQ(*db->table_names(), (std::vector<std::string>{"vision_descriptors", "vision_ready"}));
    // Replace the descriptors with a layout that has no timestamp_ms.
    ASSERT_TRUE(db->drop_table("vision_descriptors"));
    vstore::Layout old = vision_descriptor_schema();
    old.columns.erase(old.columns.begin() + 5);
    ASSERT_TRUE(db->create_table("vision_descriptors", old));
  }
  VisionStoreState& s = vision_store_state();
  {
    std::unique_lock lock(s.ready_mu);
    s.ready_set[{0, 1}] = 1;
  }
  s.ready_files = 5;
  s.vector_index_check_at = 99999;
  auto store = open_vision_store();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->descriptors.layout().find("timestamp_ms"));
  EXPECT_TRUE(s.ready_set.empty());
  EXPECT_EQ(s.ready_files.load(), 0u);
  EXPECT_EQ(s.vector_index_check_at.load(), 256u);

  // The remade descriptor table is keyed by file: deleting one file's rows, as every commit does,
  // looks them up instead of reading the whole table.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "visual_index/vision_store/store.sqlite3").c_str(), &raw), SQLITE_OK);
  const auto filter = vstore::parse_filter(
      "(drive_index = 0 AND object_key = 7 AND modified = 3) OR (drive_index = 0 AND object_key = 9 AND "
      "modified != 3)",
      vision_descriptor_schema());
  ASSERT_TRUE(filter);
  sqlite3_stmt* plan = nullptr;
  const std::string sql = "EXPLAIN QUERY PLAN DELETE FROM \"t_vision_descriptors\" WHERE " + filter->sql;
  ASSERT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &plan, nullptr), SQLITE_OK);
  std::string steps;
  while (sqlite3_step(plan) == SQLITE_ROW)
    steps += std::string(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3))) + "\n";
  sqlite3_finalize(plan);
  sqlite3_close(raw);
  EXPECT_EQ(steps.find("SCAN"), std::string::npos) << steps;
  EXPECT_NE(steps.find("USING INDEX"), std::string::npos) << steps;
  set_visual_work_root({});
}

PreparedVisualFile prepared(std::uint8_t drive, std::uint64_t key, std::uint64_t modified, std::size_t rows) {
  PreparedVisualFile f;
  f.drive_index = drive;
  f.object_key = key;
  f.modified = modified;
  for (std::size_t i = 0; i < rows; ++i) {
    VisionDescriptorRow r{drive, key, modified, kMediaImage, 0, 0, {}};
    r.vector[i % 128] = 1.0f;
    f.rows.push_back(r);
  }
  f.descriptor_count = static_cast<std::uint32_t>(rows);
  return f;
}

TEST(VisualCommitTest, BatchesReplaceVersionsAndKeepTheOldOneWhenAnAppendFails) {
  base::testing::TempDir dir;
  set_visual_work_root(dir.path());
  VisionStoreState& s = vision_store_state();
  ASSERT_TRUE(commit_visual_batch({}, false));
  EXPECT_FALSE(fs::exists(dir / "visual_index"));  // an empty commit opens nothing

  std::vector<PreparedVisualFile> files;
  for (std::uint64_t k = 0; k < 130; ++k) files.push_back(prepared(0, k, 10, k % 3));
  files.push_back(prepared(0, 7, 11, 5));  // the same file twice: the later one stands
  ASSERT_TRUE(commit_visual_batch(files, false));
  std::set<Version> want;
  for (std::uint64_t k = 0; k < 130; ++k) want.insert({0, k, k == 7 ? 11 : 10});
  EXPECT_EQ(ready_versions(), want);
  EXPECT_EQ(descriptor_rows_of(0, 7), 5u);
  EXPECT_EQ(descriptor_rows_of(0, 0), 0u);  // no descriptors, still indexed
  EXPECT_EQ(s.ready_modified({0, 0}), 10u);
  EXPECT_EQ(s.ready_files.load(), 130u);

  // A new version whose append fails leaves the old version indexed and current.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "visual_index/vision_store/store.sqlite3").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(raw,
                   "CREATE TRIGGER refuse BEFORE INSERT ON \"t_vision_ready\" WHEN NEW.\"c_modified\" = 12 "
                   "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  auto failed = commit_visual_batch({prepared(0, 7, 12, 4)}, false);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("disk full"), std::string::npos);
  EXPECT_EQ(s.ready_modified({0, 7}), 11u);
  EXPECT_TRUE(ready_versions().contains({0, 7, 11}));
  ASSERT_EQ(sqlite3_exec(raw, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  ASSERT_TRUE(commit_visual_batch({prepared(0, 7, 12, 4)}, false));
  EXPECT_EQ(descriptor_rows_of(0, 7), 4u);
  EXPECT_EQ(s.ready_modified({0, 7}), 12u);

  // 129 keys go in two chunks; every one is gone afterwards.
  std::vector<VisualKey> keys;
  for (std::uint64_t k = 0; k < 129; ++k) keys.push_back({0, k});
  ASSERT_TRUE(delete_visual_keys(keys));
  EXPECT_EQ(ready_versions(), (std::set<Version>{{0, 129, 10}}));
  EXPECT_EQ(s.ready_files.load(), 1u);
  set_visual_work_root({});
}

// A walked tree as drive 0, with a live index following it on request.
class VisualTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_visual_work_root(tmp_.path() / "work");
    fs::create_directories(tmp_.path() / "work");
    root_ = tmp_.path() / "drive";
    fs::create_directories(root_ / "pics" / "album.png");
    for (int i = 0; i < 6; ++i) draw(root_ / "pics" / ("p" + std::to_string(i) + ".png"), i);
    draw(root_ / "pics" / "photo.JPG", 50);
    std::ofstream(root_ / "pics" / "photo.jpg.txt") << "not a picture";
    draw(root_ / "pics" / ".png", 51);
    std::ofstream(root_ / "pics" / "still.heic") << "x";
    const std::string video = (root_ / "pics" / "clip.mp4").string();
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=240x180:rate=10 -t 3 -c:v libx264 "
                           "-pix_fmt yuv420p -force_key_frames 0 " +
                           video)
                              .c_str()),
              0);
    auto scan = ntfs_cache::scan_drive(root_.string(), [](std::string_view) {});
    ASSERT_TRUE(scan);
    data_.add_drive(std::move(*scan), root_.string(), "box", true);
    data_.build_views();
    {
      std::unique_lock lock(vision_store_state().ready_mu);
      vision_store_state().ready_set.clear();
    }
  }
  void TearDown() override { set_visual_work_root({}); }
  CoreRef core() { return {&lock_, &data_}; }
  std::uint64_t inode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }
  std::set<Version> selected(const VisualRules& rules) {
    std::set<Version> out;
    for (const auto& c : select_visual_index_files(core(), rules).candidates)
      out.insert({c.drive_index, c.object_key, c.modified});
    return out;
  }

  base::testing::TempDir tmp_{"vandrelle-visual-"};
  fs::path root_;
  std::shared_mutex lock_;
  ntfs_cache::CoreData data_;
};

TEST_F(VisualTreeTest, SelectionNeedsAMatchingRuleThatMapsTheExtension) {
  const std::string profiles =
      R"(],"ext_handler_profiles":[{"name":"Img","ext_handler_map":[{"ext":"png","handler":"vision_handler"},)"
      R"({"ext":"jpg","handler":"vision_handler"},{"ext":"heic","handler":"vision_handler"},{"ext":"mp4","handler":"vision_handler"}]},)"
      R"({"name":"None","ext_handler_map":[{"ext":"txt","handler":"vision_handler"}]}]})";
  // Two rules match the pictures; one maps nothing they have.
  const VisualRules rules =
      parse_rules(R"({"rules":[)" + rule("p*", R"(,"handler_profile":"None")") + "," +
                  rule("*", R"(,"handler_profile":"Img")") + "," + rule("p*") + profiles);
  const VisualSelection sel = select_visual_index_files(core(), rules);
  EXPECT_TRUE(sel.complete);
  std::set<std::string> names;
  for (const auto& c : sel.candidates) {
    EXPECT_TRUE(names.insert(fs::path(c.full_path).filename().string()).second)
        << "listed twice: " << c.full_path;
    EXPECT_EQ(c.media_kind, c.full_path.ends_with(".mp4") ? kMediaVideo : kMediaImage);
    EXPECT_EQ(c.object_key, inode(c.full_path));
  }
  EXPECT_EQ(names, (std::set<std::string>{"p0.png", "p1.png", "p2.png", "p3.png", "p4.png", "p5.png",
                                          "photo.JPG", "clip.mp4"}));
  // The single-entry check agrees, and a rule matching only through a profile that lacks the
  // extension admits nothing.
  const VisualRules txt_only =
      parse_rules(R"({"rules":[)" + rule("p*", R"(,"handler_profile":"None")") + profiles);
  const auto slot = ntfs_cache::inode_to_slot(data_, 0, inode(root_ / "pics" / "p1.png"));
  ASSERT_TRUE(slot);
  EXPECT_TRUE(collect_visual_candidates(core(), 0, *slot, rules));
  EXPECT_FALSE(collect_visual_candidates(core(), 0, *slot, txt_only));
  EXPECT_TRUE(select_visual_index_files(core(), txt_only).candidates.empty());
  EXPECT_TRUE(select_visual_index_files(core(), parse_rules("{}")).candidates.empty());
  struct Ext {
    const char* path;
    std::uint8_t kind;
    const char* ext;
  };
  for (const Ext& e : {Ext{"/a/photo.JPG", kMediaImage, "jpg"}, Ext{"/a/photo.jpg.txt", kMediaNone, "txt"},
                       Ext{"/a/.png", kMediaNone, ""}, Ext{"/a/x.M2TS", kMediaVideo, "m2ts"},
                       Ext{"/a.png/readme", kMediaNone, ""}, Ext{"/a/..", kMediaNone, ""}}) {
    EXPECT_EQ(media_kind_for_path(e.path), e.kind) << e.path;
    EXPECT_EQ(normalized_extension(e.path), e.ext) << e.path;
  }
}

TEST_F(VisualTreeTest, FullPassThenLiveChangesMatchTheSelection) {
  const VisualRules rules = parse_rules(
      R"({"rules":[)" + rule("*") +
      R"(],"ext_handler_profiles":[{"name":"All","ext_handler_map":[{"ext":"png","handler":"vision_handler"},)"
      R"({"ext":"jpg","handler":"vision_handler"},{"ext":"mp4","handler":"vision_handler"}]}]})");
  ASSERT_TRUE(save_visual_rules(rules));
  ASSERT_TRUE(run_visual_startup_index(core()));
  EXPECT_FALSE(vm::visual_run_state().indexing.load());
  EXPECT_EQ(ready_versions(), selected(rules));
  EXPECT_EQ(ready_versions().size(), 8u);
  const std::uint64_t video = inode(root_ / "pics" / "clip.mp4");
  const std::uint64_t video_rows = descriptor_rows_of(0, video);
  EXPECT_GT(video_rows, 0u);
  // A second pass finds everything current and describes nothing again.
  const std::uint64_t rows_before = vision_store_state().descriptor_rows.load();
  ASSERT_TRUE(run_visual_startup_index(core()));
  EXPECT_EQ(vm::visual_run_state().progress_total.load(), 0u);
  EXPECT_EQ(vision_store_state().descriptor_rows.load(), rows_before);

  // Live: the name index follows the disk and hands its batches to the change feed.
  VisualChangeFeed feed(core());
  ntfs_cache::live::LiveHooks hooks;
  auto [tx, rx] = ntfs_cache::live::Channel<ntfs_cache::live::OpBatch>::make();
  hooks.content = std::move(tx);
  hooks.log = [](std::string_view) {};
  auto live = std::make_unique<ntfs_cache::live::LiveIndex>(lock_, data_, std::move(hooks));
  const auto follower = visual_change_follower(feed);
  std::thread relay([&, rx = std::move(rx)]() mutable {
    while (auto batch = rx.recv()) follower(*batch);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fs::remove(root_ / "pics" / "p0.png");
  fs::rename(root_ / "pics" / "p1.png", root_ / "pics" / "renamed.png");
  fs::rename(root_ / "pics" / "p2.png", root_ / "pics" / "p2.txt");  // leaves the selection
  draw(root_ / "pics" / "new.png", 77);
  draw(root_ / "pics" / "p3.png", 78);  // rewritten in place
  fs::create_directories(root_ / "more");
  draw(root_ / "more" / "deep.jpg", 79);
  bool agreed = false;
  for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    feed.wait_idle();
    std::set<Version> want;
    { want = selected(rules); }
    if (ready_versions() == want && want.size() == 8) {
      agreed = true;
      break;
    }
  }
  EXPECT_TRUE(agreed) << "ready rows never matched the selection";
  EXPECT_EQ(vision_store_state().ready_files.load(), 8u);
  live.reset();  // its sender goes with it, which ends the relay
  relay.join();
}

TEST_F(VisualTreeTest, ChangedFilesAreCommittedThenTheIndexIsExaminedOnce) {
  const VisualRules rules = parse_rules(R"({"rules":[)" + rule("*") +
                                        R"(],"ext_handler_map":[{"ext":"png","handler":"vision_handler"}]})");
  ASSERT_TRUE(save_visual_rules(rules));
  VisionStoreState& s = vision_store_state();
  s.vector_index_check_at = kFirstVectorIndexCheck;
  std::vector<VisualChange> changes;
  for (int i = 0; i < 6; ++i)
    changes.push_back({inode(root_ / "pics" / ("p" + std::to_string(i) + ".png")), 1});
  {
    VisualChangeFeed feed(core());
    feed.push(0, changes);
    feed.wait_idle();
  }
  EXPECT_EQ(ready_versions(), selected(rules));
  const std::uint64_t rows = s.descriptor_rows.load();
  ASSERT_GE(rows, kFirstVectorIndexCheck) << "the fixture's pictures give too few rows to reach the check";
  // The run's commits left the index to its end, which built it over every committed row.
  EXPECT_EQ(s.vector_index_check_at.load(), rows + 16384);
  auto store = open_vision_store();
  ASSERT_TRUE(store);
  const auto indexes = store->descriptors.list_indexes();
  ASSERT_TRUE(indexes);
  EXPECT_TRUE(std::any_of(indexes->begin(), indexes->end(), [](const vstore::IndexInfo& i) {
    return i.columns == std::vector<std::string>{"vector"};
  }));
  const auto stats = store->descriptors.index_stats("vector_idx");
  ASSERT_TRUE(stats && *stats);
  EXPECT_EQ((*stats)->indexed_rows, rows);
  EXPECT_EQ((*stats)->unindexed_rows, 0u);
}

TEST_F(VisualTreeTest, AnInterruptedVideoIsIndexedOnceAndAStopKeepsTheCount) {
  const VisualRules rules = parse_rules(R"({"rules":[)" + rule("*") +
                                        R"(],"ext_handler_map":[{"ext":"png","handler":"vision_handler"},)"
                                        R"({"ext":"mp4","handler":"vision_handler"}]})");
  ASSERT_TRUE(save_visual_rules(rules));
  // Rows of the video's current version left without a ready row, as a killed daemon leaves them.
  const std::uint64_t video = inode(root_ / "pics" / "clip.mp4");
  std::uint64_t modified = 0;
  {
    const auto slot = ntfs_cache::inode_to_slot(data_, 0, video);
    modified = data_.slots[0][*slot].modified;
  }
  {
    auto store = open_vision_store();
    ASSERT_TRUE(store);
    std::vector<VisionDescriptorRow> left(40, VisionDescriptorRow{0, video, modified, kMediaVideo, 0, 0, {}});
    ASSERT_TRUE(store->descriptors.append(build_descriptor_batch(left)));
  }
  ASSERT_TRUE(run_visual_startup_index(core()));
  std::uint32_t count = 0;
  {
    auto store = open_vision_store();
    (void)store->ready.scan({{"descriptor_count"}, visual_object_filter(0, video), false, 16},
                            [&](const vstore::Batch& b) {
                              count = static_cast<std::uint32_t>(b.columns[0].ints.at(0));
                              return true;
                            });
  }
  EXPECT_GT(count, 0u);
  EXPECT_EQ(descriptor_rows_of(0, video), count);

  // A stop during a run: the pass ends, the progress keeps its count below the total.
  {
    std::unique_lock lock(vision_store_state().ready_mu);
    vision_store_state().ready_set.clear();
  }
  for (int i = 0; i < 40; ++i) draw(root_ / "pics" / ("more" + std::to_string(i) + ".png"), 100 + i);
  auto scan = ntfs_cache::scan_drive(root_.string(), [](std::string_view) {});
  ntfs_cache::CoreData fresh;
  fresh.add_drive(std::move(*scan), root_.string(), "box", true);
  fresh.build_views();
  std::shared_mutex fresh_lock;
  // Forget what is indexed so the pass has work to stop.
  ASSERT_TRUE(delete_visual_keys([&] {
    std::vector<VisualKey> all;
    for (const auto& [d, k, m] : ready_versions()) all.push_back({d, k});
    return all;
  }()));
  std::thread pass([&] { EXPECT_TRUE(run_visual_startup_index({&fresh_lock, &fresh})); });
  bool stopped = false;
  for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until && !stopped;) {
    if (vm::visual_run_state().progress_total.load() > 0 &&
        vm::visual_run_state().progress_current.load() > 0)
      stopped = vm::request_visual_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pass.join();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(vm::visual_run_state().indexing.load());
  EXPECT_LT(vm::visual_run_state().progress_current.load(), vm::visual_run_state().progress_total.load());
  EXPECT_FALSE(vm::request_visual_stop());  // idle
  // The next pass is not superseded and finishes the work.
  ASSERT_TRUE(run_visual_startup_index({&fresh_lock, &fresh}));
  EXPECT_EQ(vm::visual_run_state().progress_current.load(), vm::visual_run_state().progress_total.load());
  EXPECT_EQ(ready_versions().size(), 47u);  // six pictures, the video and the forty new ones
}

TEST(VisualStatusTest, MessagesAndKeyOrder) {
  VisualStatusInputs in;
  EXPECT_EQ(visual_status_message(in),
            "Visual image search is available. Video visual search requires ffmpeg; install ffmpeg and make "
            "sure it is "
            "available in PATH.");
  EXPECT_EQ(visual_status_message(in).size(), 124u);
  in.ffmpeg_available = true;
  EXPECT_EQ(visual_status_message(in),
            "Visual search backend is available. Video frame extraction uses ffmpeg when video files are "
            "indexed or "
            "queried.");
  in.indexing = true;
  EXPECT_EQ(visual_status_message(in), "Visual indexing is preparing candidate files.");
  in.current = 3;
  in.total = 40;
  EXPECT_EQ(visual_status_message(in), "Visual indexing: 3/40");
  in.cancel_requested = true;
  EXPECT_EQ(visual_status_message(in), "Visual indexing is stopping.");
  EXPECT_EQ(
      visual_status_json(in),
      R"({"enabled":true,"indexing":true,"rules":0,"query_cache_files":0,"ready_files":0,"descriptor_rows":0,)"
      R"("current_file_count":3,"total_file_count":40,"start_time":0,"message":"Visual indexing is stopping.",)"
      R"("cancel_requested":true,"ffmpeg_available":true})");
}

}  // namespace
}  // namespace vandrelle::com::visual_search
