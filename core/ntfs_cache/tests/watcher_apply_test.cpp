#include "core/ntfs_cache/watcher_apply.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/index_batch.hpp"
#include "core/ntfs_cache/reconcile.hpp"
#include "core/ntfs_cache/view_order.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::ntfs_cache {
namespace {

namespace fs = std::filesystem;

constexpr ViewKind kKinds[] = {ViewKind::kModified, ViewKind::kFullPath, ViewKind::kName, ViewKind::kSize,
                               ViewKind::kExt};

void write_file(const fs::path& p, std::size_t bytes) {
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// Two sibling roots r0 and r1 in a fresh folder, indexed as drives 0 and 1.
class WatcherApplyTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"vandrelle-wa-"};
  void SetUp() override {
    base_ = tmp_.path();
    fs::create_directories(r(0) / "a" / "b");
    fs::create_directories(r(1));
    write_file(r(0) / "a" / "f", 100);
    write_file(r(0) / "a" / "b" / "g", 7);
    write_file(r(0) / "keep", 3);
  }

  fs::path r(int d) const { return base_ / ("r" + std::to_string(d)); }

  void index() {
    core_ = CoreData{};
    for (int d = 0; d < 2; ++d) {
      auto scan = scan_drive(r(d).string());
      ASSERT_TRUE(scan.has_value());
      core_.add_drive(std::move(*scan), r(d).string(), "local", true);
    }
    core_.build_views();
  }

  // Applies one event the way the consumer does (metadata read first, inside a batch).
  // `seen`, when given, stands for the metadata the consumer read (a file number the disk has since
  // given to another entry).
  WatcherBatchOutput apply(std::uint8_t effect, const fs::path& p, std::optional<fs::path> to = std::nullopt,
                           std::uint8_t drive = 0, std::optional<PathStat> seen = std::nullopt) {
    WatcherEvent e;
    e.path = p.string();
    if (to) e.associated_path = to->string();
    e.effect_type = effect;
    e.path_type = 1;
    e.drive = drive;
    std::optional<PathStat> pm, tm;
    if (effect == kEffectModify || effect == kEffectCreate) pm = seen ? seen : stat_path_entry(e.path);
    if (effect == kEffectRename && to) tm = stat_path_entry(to->string());
    WatcherBatchOutput out;
    auto guard = begin_index_batch(core_, 1);
    apply_watcher_event(core_, drive, e, pm, tm, out,
                        [&](std::string_view line) { status_.emplace_back(line); });
    guard.end();
    return out;
  }

  static std::vector<std::uint8_t> kinds(const WatcherBatchOutput& out, std::size_t group = 0) {
    std::vector<std::uint8_t> k;
    if (group < out.op_batches.size()) {
      for (const auto& op : out.op_batches[group].first) k.push_back(index_op_kind_byte(op.kind));
    }
    return k;
  }

  std::optional<std::uint32_t> slot_at(const fs::path& p, std::uint8_t drive = 0) const {
    const auto res =
        core_.unix_paths[drive].resolve(core_.slots[drive], path::normalize_path_owned(p.string()));
    if (!res) return std::nullopt;
    return res->slot;
  }

  // The index agrees with a fresh walk of the same roots: the same full paths with the same
  // records (folder times aside, and file numbers where `inodes` is false), views equal to views
  // built over the live records, folder sizes the totals below them.
  void expect_matches_disk(bool inodes = true) {
    CoreData fresh;
    for (int d = 0; d < 2; ++d) {
      auto scan = scan_drive(r(d).string());
      ASSERT_TRUE(scan.has_value());
      fresh.add_drive(std::move(*scan), r(d).string(), "local", true);
    }
    fresh.build_views();
    const auto listing = [inodes](const CoreData& c) {
      std::vector<std::string> rows;
      const IndexView& v = c.view(ViewKind::kFullPath);
      for (std::size_t i = 0; i < v.size(); ++i) {
        const ViewEntry e = v.at(i);
        const FileInfo& fi = c.slots[e.drive][e.slot];
        rows.push_back(
            std::to_string(e.drive) + " " + *entry_full_path(c.slots, e.drive, e.slot) +
            " size=" + std::to_string(fi.size) + " dir=" + std::to_string(fi.is_dir) +
            " x=" + std::to_string(fi.executable) + (fi.is_dir ? "" : " t=" + std::to_string(fi.modified)) +
            (inodes ? " ino=" + std::to_string(*c.inode_indexes[e.drive].inode_of(e.slot)) : std::string()));
      }
      return rows;
    };
    EXPECT_EQ(listing(core_), listing(fresh));
    for (ViewKind k : kKinds)
      EXPECT_EQ(core_.view(k).entries(), build_view(core_.slots, k).entries()) << static_cast<int>(k);
  }

  fs::path base_;
  CoreData core_;
  std::vector<std::string> status_;
};

TEST_F(WatcherApplyTest, AtomicSaveReplacesTheOldFile) {
  index();
  write_file(r(0) / "keep.tmp", 9);
  EXPECT_EQ(kinds(apply(kEffectCreate, r(0) / "keep.tmp")), std::vector<std::uint8_t>({1}));
  fs::rename(r(0) / "keep.tmp", r(0) / "keep");
  const auto out = apply(kEffectRename, r(0) / "keep.tmp", r(0) / "keep");
  EXPECT_EQ(kinds(out), std::vector<std::uint8_t>({2, 4, 5}));
  EXPECT_EQ(out.changed_paths,
            std::vector<std::string>({(r(0) / "keep.tmp").string(), (r(0) / "keep").string()}));
  ASSERT_EQ(out.renames.size(), 1u);
  EXPECT_TRUE(out.deleted_paths.empty());
  expect_matches_disk();
}

TEST_F(WatcherApplyTest, HardLinksAddPathsAndSurviveTheirFirstName) {
  index();
  fs::create_hard_link(r(0) / "a" / "f", r(0) / "a" / "b" / "f2");
  const auto linked = apply(kEffectCreate, r(0) / "a" / "b" / "f2");
  EXPECT_TRUE(linked.op_batches.empty());
  EXPECT_EQ(slot_at(r(0) / "a" / "b" / "f2"), slot_at(r(0) / "a" / "f"));
  fs::remove(r(0) / "a" / "f");
  const auto out = apply(kEffectDestroy, r(0) / "a" / "f");
  EXPECT_EQ(kinds(out), std::vector<std::uint8_t>({4, 5}));  // the entry moves to its surviving name
  EXPECT_EQ(out.deleted_paths, std::vector<std::string>({(r(0) / "a" / "f").string()}));
  const auto s = slot_at(r(0) / "a" / "b" / "f2");
  ASSERT_TRUE(s);
  EXPECT_EQ(entry_full_path(core_.slots, 0, *s), (r(0) / "a" / "b" / "f2").string());
  EXPECT_EQ(core_.slots[0][*slot_at(r(0) / "a" / "b")].size, 107u);  // the size moved with it
  expect_matches_disk();
}

TEST_F(WatcherApplyTest, FolderMoveRecordsTheFolderAndTheFoldersBelowIt) {
  index();
  const auto a = *slot_at(r(0) / "a");
  const auto b = *slot_at(r(0) / "a" / "b");
  fs::rename(r(0) / "a", r(0) / "z");
  const auto out = apply(kEffectRename, r(0) / "a", r(0) / "z");
  ASSERT_EQ(out.op_batches.size(), 1u);
  std::vector<std::pair<std::uint8_t, std::uint32_t>> got;
  for (const auto& op : out.op_batches[0].first) got.emplace_back(index_op_kind_byte(op.kind), op.slot);
  const std::vector<std::pair<std::uint8_t, std::uint32_t>> want = {{4, a}, {5, a}, {5, a}, {5, b}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(slot_at(r(0) / "z" / "f"));
  EXPECT_FALSE(slot_at(r(0) / "a" / "f"));
  expect_matches_disk();
}

// Folder sync's work folder (its trash, unfinished transfers) is never indexed: not by the walk,
// not when sync moves a deleted file into its trash (the old path goes), not when a transfer
// appears in it; a file a person takes back out of the trash is indexed again.
TEST_F(WatcherApplyTest, FolderSyncWorkFoldersStayOutOfTheIndex) {
  const fs::path synced = r(0) / "synced", work = synced / ".vandrelle-sync";
  fs::create_directories(work / "trash");
  fs::create_directories(work / "tmp");
  write_file(work / "trash" / "1-aa-old.txt", 4);
  write_file(synced / "doc.txt", 5);
  index();
  EXPECT_TRUE(slot_at(synced / "doc.txt"));
  EXPECT_FALSE(slot_at(work));
  EXPECT_FALSE(slot_at(work / "trash" / "1-aa-old.txt"));

  const fs::path trashed = work / "trash" / "2-bb-doc.txt";
  fs::rename(synced / "doc.txt", trashed);
  const auto moved = apply(kEffectRename, synced / "doc.txt", trashed);
  EXPECT_EQ(moved.deleted_paths, std::vector<std::string>({(synced / "doc.txt").string()}));
  EXPECT_FALSE(slot_at(synced / "doc.txt"));
  EXPECT_FALSE(slot_at(trashed));
  write_file(work / "tmp" / "0011-download-x.tmp", 6);
  EXPECT_TRUE(apply(kEffectCreate, work / "tmp" / "0011-download-x.tmp").op_batches.empty());
  expect_matches_disk();

  fs::rename(trashed, synced / "doc.txt");
  apply(kEffectRename, trashed, synced / "doc.txt");
  EXPECT_TRUE(slot_at(synced / "doc.txt"));
  expect_matches_disk();
}

// A folder's entries move through the path view as one block: past names that sort between a
// folder and its contents ("a-2", "a.txt" sort between "a" and "a/"), to earlier and later places,
// deeper and back; every view stays as a fresh build orders it.
TEST_F(WatcherApplyTest, FolderMovesKeepEveryViewInOrder) {
  for (int i = 0; i < 40; ++i) write_file(r(0) / "a" / ("n" + std::to_string(i)), i);
  fs::create_directories(r(0) / "a-2");
  write_file(r(0) / "a-2" / "x", 1);
  write_file(r(0) / "a.txt", 2);
  fs::create_directories(r(0) / "m" / "deep");
  index();
  const struct {
    const char* from;
    const char* to;
  } moves[] = {{"a", "zz"},       {"zz", "0first"}, {"0first", "m/deep/a"},
               {"m/deep/a", "a"}, {"a", "a-1"},     {"a-1", "a-2/inner"}};
  for (const auto& m : moves) {
    fs::rename(r(0) / m.from, r(0) / m.to);
    apply(kEffectRename, r(0) / m.from, r(0) / m.to);
    EXPECT_TRUE(slot_at(r(0) / m.to / "n39")) << m.from << " -> " << m.to;
    EXPECT_FALSE(slot_at(r(0) / m.from / "n39")) << m.from << " -> " << m.to;
    expect_matches_disk();
  }
}

TEST_F(WatcherApplyTest, RenameToAnotherDriveMovesTheEntryThere) {
  index();
  fs::rename(r(0) / "a", r(1) / "a");
  const auto out = apply(kEffectRename, r(0) / "a", r(1) / "a");
  ASSERT_EQ(out.op_batches.size(), 2u);
  EXPECT_EQ(out.op_batches[0].second, 0);
  EXPECT_EQ(out.op_batches[1].second, 1);
  EXPECT_EQ(kinds(out, 1).size(), 4u);  // a, a/b, a/f, a/b/g created on drive 1
  expect_matches_disk();
}

TEST_F(WatcherApplyTest, ModifyCreateDestroyAndSlotReuse) {
  index();
  const auto a = *slot_at(r(0) / "a");
  const std::uint64_t root_before = core_.slots[0][kRootSlot].size;
  write_file(r(0) / "a" / "f", 110);
  const auto out = apply(kEffectModify, r(0) / "a" / "f");
  EXPECT_EQ(kinds(out), std::vector<std::uint8_t>({3}));
  EXPECT_EQ(core_.slots[0][kRootSlot].size, root_before + 10);
  EXPECT_EQ(core_.slots[0][a].size, 117u);

  const auto g = *slot_at(r(0) / "a" / "b" / "g");
  fs::remove(r(0) / "a" / "b" / "g");
  EXPECT_EQ(kinds(apply(kEffectDestroy, r(0) / "a" / "b" / "g")), std::vector<std::uint8_t>({2}));
  write_file(r(0) / "new", 1);
  apply(kEffectCreate, r(0) / "new");
  EXPECT_EQ(slot_at(r(0) / "new"), g);  // the freed slot is used first

  // Nothing happens for paths that are gone or were never indexed.
  EXPECT_TRUE(apply(kEffectCreate, r(0) / "vanished").op_batches.empty());
  EXPECT_TRUE(apply(kEffectDestroy, r(0) / "never").op_batches.empty());
  EXPECT_TRUE(apply(kEffectModify, r(0) / "vanished").op_batches.empty());
  expect_matches_disk();
}

TEST_F(WatcherApplyTest, DeletingAFolderTreeTakesEverythingBelowIt) {
  index();
  fs::remove_all(r(0) / "a");
  const auto out = apply(kEffectDestroy, r(0) / "a");
  EXPECT_EQ(kinds(out), std::vector<std::uint8_t>({2, 2, 2, 2}));
  EXPECT_EQ(out.op_batches[0].first.back().name, "a");  // deepest first, the folder last
  EXPECT_EQ(core_.slots[0][kRootSlot].size, 3u);
  expect_matches_disk();
}

// A folder made and moved before the watcher listed it: its contents were reported under the
// old path, which no longer exists, so the move must bring the whole tree in.
TEST_F(WatcherApplyTest, MoveOfAnUnindexedFolderIndexesItsContents) {
  index();
  fs::create_directories(r(0) / "tmpdir" / "inner");
  write_file(r(0) / "tmpdir" / "inner" / "x", 5);
  fs::rename(r(0) / "tmpdir", r(0) / "final");
  apply(kEffectCreate, r(0) / "tmpdir");
  apply(kEffectCreate, r(0) / "tmpdir" / "inner" / "x");
  apply(kEffectRename, r(0) / "tmpdir", r(0) / "final");
  EXPECT_TRUE(slot_at(r(0) / "final" / "inner" / "x"));
  expect_matches_disk();
}

// The disk runs ahead of the events: a folder is first seen at its new path (a listing reported it
// there) while its move, and the changes made inside it before the move, are still on their way
// under the old paths. Whatever it held does not go there ahead of its move: a removal reported
// afterwards under the old path would find nothing, and the entry would stay for good.
TEST_F(WatcherApplyTest, AFolderSeenAtItsNewPathIsFilledByItsMove) {
  index();
  write_file(r(0) / "a" / "b" / "h", 5);
  index();
  fs::remove(r(0) / "a" / "b" / "g");
  fs::rename(r(0) / "a" / "b", r(0) / "c");
  apply(kEffectCreate, r(0) / "c");
  EXPECT_TRUE(slot_at(r(0) / "c"));
  apply(kEffectDestroy, r(0) / "a" / "b" / "g");
  apply(kEffectRename, r(0) / "a" / "b", r(0) / "c");
  EXPECT_FALSE(slot_at(r(0) / "c" / "g"));
  EXPECT_TRUE(slot_at(r(0) / "c" / "h"));
  expect_matches_disk();
}

// A removed folder's number given to a new folder before the removal is reported: the new folder
// is not the old one moved, and the old one's entries must not come along, or the removals
// reported later (by their old paths) find nothing and the entries stay for good under the new
// folder.
TEST_F(WatcherApplyTest, ANewFolderWithARemovedFoldersNumberStartsEmpty) {
  index();
  const auto old_number = stat_path_entry((r(0) / "a" / "b").string())->inode;
  fs::create_directories(r(0) / "c");
  write_file(r(0) / "c" / "h", 4);  // made first, so that it cannot take g's number
  fs::remove_all(r(0) / "a" / "b");
  PathStat reused = *stat_path_entry((r(0) / "c").string());
  reused.inode = old_number;
  apply(kEffectCreate, r(0) / "c", std::nullopt, 0, reused);
  apply(kEffectCreate, r(0) / "c" / "h");
  EXPECT_FALSE(slot_at(r(0) / "c" / "g"));
  // What the watcher reports of the removal afterwards.
  apply(kEffectDestroy, r(0) / "a" / "b" / "g");
  apply(kEffectDestroy, r(0) / "a" / "b");
  EXPECT_TRUE(slot_at(r(0) / "c" / "h"));
  expect_matches_disk(/*inodes=*/false);
}

TEST_F(WatcherApplyTest, StatusMessagesAreReportedOrDropped) {
  index();
  WatcherBatchOutput out;
  for (const std::string text :
       {"s/self/live@/r", "s/self/die@/r", "w/sys/not_watched@/r/x", "e/self/overflow@/r"}) {
    WatcherEvent e;
    e.path = text;
    e.path_type = kPathTypeWatcher;
    apply_watcher_event(core_, 0, e, std::nullopt, std::nullopt, out,
                        [&](std::string_view line) { status_.emplace_back(line); });
  }
  const std::string root = r(0).string();
  EXPECT_EQ(status_, std::vector<std::string>(
                         {"watcher warning: drive=0 root=\"" + root + "\" status=\"w/sys/not_watched@/r/x\"",
                          "watcher error: drive=0 root=\"" + root + "\" status=\"e/self/overflow@/r\""}));
  EXPECT_TRUE(out.op_batches.empty());
}

TEST_F(WatcherApplyTest, ReconcileFindsWhatNoEventReported) {
  index();
  // Changes made behind the index's back: a moved folder, a replaced file, a new tree, a
  // deletion, a size and mode change.
  fs::rename(r(0) / "a", r(0) / "moved");
  fs::remove(r(0) / "keep");
  write_file(r(0) / "keep", 50);
  fs::create_directories(r(0) / "n" / "m");
  write_file(r(0) / "n" / "m" / "y", 4);
  write_file(r(0) / "moved" / "f", 1);
  fs::permissions(r(0) / "moved" / "b" / "g", fs::perms::owner_exec, fs::perm_options::add);
  auto snap = read_drive_snapshot(r(0).string());
  ASSERT_TRUE(snap);
  EXPECT_FALSE(reconcile_drive(core_, 0, *snap).empty());
  expect_matches_disk();
  // Once it matches, a second reconcile changes nothing.
  EXPECT_TRUE(reconcile_drive(core_, 0, *read_drive_snapshot(r(0).string())).empty());
}

TEST(WatcherApplyPathsTest, PathRules) {
  CoreData core;
  core.drive_roots = {{0, "/data"}, {1, "/data/photos"}, {2, "/"}};
  EXPECT_EQ(drive_for_path(core, "/data/photos/x"), 1);
  EXPECT_EQ(drive_for_path(core, "/data/photosx"), 0);
  EXPECT_EQ(drive_for_path(core, "/etc"), 2);
  EXPECT_TRUE(path_within_drive_root(core, 0, "/data"));
  EXPECT_FALSE(path_within_drive_root(core, 0, "/database"));
  EXPECT_FALSE(path_within_drive_root(core, 7, "/data"));
  EXPECT_EQ(entry_name_from_path("/a/b.txt"), "b.txt");
  EXPECT_EQ(entry_name_from_path("/a/b/"), "b");
  EXPECT_EQ(entry_name_from_path("/"), "/");
  const auto& folders = path::index_folder_paths();
  EXPECT_TRUE(is_ignored_path(folders.index));
  EXPECT_TRUE(is_ignored_path(folders.visual_index + "/x/y"));
  EXPECT_FALSE(is_ignored_path(folders.index + "x"));
  EXPECT_FALSE(is_ignored_path(""));
  const std::pair<const char*, bool> sync_work[] = {
      {"/home/u/sync/.vandrelle-sync", true},
      {"/home/u/sync/.vandrelle-sync/trash/x", true},
      {"/.vandrelle-sync/tmp", true},
      {"/home/u/sync/.vandrelle-sync-notes", false},
      {"/home/u/sync/my.vandrelle-sync/x", false},
      {"/home/u/.vandrelle-syncs/x", false},
  };
  for (const auto& [path, ignored] : sync_work) EXPECT_EQ(is_ignored_path(path), ignored) << path;
  std::vector<SubtreeSlot> list;
  for (const char* p : {"/a", "/a/bb/c", "/a/b", "/a/bbb", "/a/b/c/d"})
    list.push_back({p, 0, static_cast<std::uint32_t>(std::count(p, p + std::strlen(p), '/'))});
  sort_subtree_deepest_first(list);
  std::vector<std::string> order;
  for (const auto& s : list) order.push_back(s.path);
  EXPECT_EQ(order, std::vector<std::string>({"/a/b/c/d", "/a/bb/c", "/a/bbb", "/a/b", "/a"}));
}

}  // namespace
}  // namespace vandrelle::ntfs_cache
