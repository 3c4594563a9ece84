#include "core/ntfs_cache/index_ops.hpp"

#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/index_batch.hpp"
#include "core/ntfs_cache/tests/synthetic_drive.hpp"
#include "core/ntfs_cache/view_maintenance.hpp"
#include "core/ntfs_cache/view_order.hpp"

namespace vandrelle::ntfs_cache {
namespace {

using testing::SyntheticDrive;

constexpr ViewKind kKinds[] = {ViewKind::kModified, ViewKind::kFullPath, ViewKind::kName, ViewKind::kSize,
                               ViewKind::kExt};

// Every view equals the view built from scratch over the same records, and every folder's size
// is the total of the files below it.
void expect_consistent(const CoreData& core, const std::string& context) {
  for (ViewKind k : kKinds) {
    const IndexView fresh = build_view(core.slots, k);
    ASSERT_EQ(core.view(k).entries(), fresh.entries()) << context << " view " << view_kind_name(k);
  }
  for (std::size_t d = 0; d < core.slots.size(); ++d) {
    DriveSlots sums = core.slots[d];
    for (auto& fi : sums) {
      if (fi.is_live() && fi.is_dir != 0) fi.size = 0;
    }
    aggregate_directory_sizes(sums);
    for (std::uint32_t s = 1; s < sums.size(); ++s) {
      if (sums[s].is_live() && sums[s].is_dir != 0) {
        ASSERT_EQ(core.slots[d][s].size, sums[s].size) << context << " folder size of slot " << s;
      }
    }
  }
}

// A drive "/r" with folders a, a/b and the file a/b/f (100 bytes).
struct SmallTree {
  CoreData core;
  std::uint32_t a, b, f;
  SmallTree() {
    SyntheticDrive d("/", "r");
    a = d.add(kRootSlot, "a", true, 0, 10);
    b = d.add(a, "b", true, 0, 20);
    f = d.add(b, "f.TXT", false, 100, 30);
    aggregate_directory_sizes(d.slots());
    core.slots.push_back(d.slots());
    core.build_views();
  }
  const FileInfo& at(std::uint32_t s) const { return core.slots[0][s]; }
};

TEST(IndexOpsTest, SizesAndTimesFollowCreateDeleteModifyAndMove) {
  SmallTree t;
  const std::uint32_t g = 40;  // beyond the vector: it grows by doubling
  apply_create(t.core, 0, g, t.b, "g", 50, 99, 0, 1);
  EXPECT_EQ(t.core.slots[0].size(), 72u);  // 9 records: 18, 36, 72
  EXPECT_EQ(t.at(t.b).size, 150u);
  EXPECT_EQ(t.at(t.a).size, 150u);
  EXPECT_EQ(t.at(kRootSlot).size, 150u);
  EXPECT_EQ(t.at(t.b).modified, 99u);  // the parent takes the child's time ...
  EXPECT_EQ(t.at(t.a).modified, 10u);  // ... the grandparent does not
  expect_consistent(t.core, "create");

  apply_modify(t.core, 0, g, 60, 120, 0);
  EXPECT_EQ(t.at(kRootSlot).size, 160u);
  EXPECT_EQ(t.at(g).executable, 0);
  apply_modify(t.core, 0, t.a, 5000, 7, 0);  // a folder's size is the sum, never a stat value
  EXPECT_EQ(t.at(t.a).size, 160u);
  EXPECT_EQ(t.at(kRootSlot).modified, 7u);
  expect_consistent(t.core, "modify");

  apply_rename(t.core, 0, g, t.a, "g.md", 130);  // move up one folder, new name
  EXPECT_EQ(t.at(t.b).size, 100u);
  EXPECT_EQ(t.at(t.a).size, 160u);
  EXPECT_EQ(entry_full_path(t.core.slots, 0, g), "/r/a/g.md");
  expect_consistent(t.core, "rename");

  apply_delete(t.core, 0, g);
  EXPECT_EQ(t.at(t.a).size, 100u);
  EXPECT_EQ(t.at(t.a).modified % 10000000, 0u);  // the wall clock in whole seconds
  EXPECT_GT(t.at(t.a).modified, kUnixEpochTicks);
  EXPECT_TRUE(t.at(g).is_free());
  expect_consistent(t.core, "delete");
}

TEST(IndexOpsTest, AncestorSizesClampInsteadOfWrapping) {
  SmallTree t;
  t.core.slots[0][t.a].size = 30;  // smaller than what lies below it
  apply_delete(t.core, 0, t.f);
  EXPECT_EQ(t.at(t.b).size, 0u);
  EXPECT_EQ(t.at(t.a).size, 0u);
  EXPECT_EQ(t.at(kRootSlot).size, 0u);
  propagate_size_to_ancestors(t.core, 0, t.b, INT64_MAX, "T");
  propagate_size_to_ancestors(t.core, 0, t.b, INT64_MAX, "T");
  propagate_size_to_ancestors(t.core, 0, t.b, INT64_MAX, "T");
  EXPECT_EQ(t.at(t.b).size, UINT64_MAX);
}

TEST(IndexOpsTest, FolderRenameMovesOnlyTheFullPathsBelowIt) {
  SmallTree t;
  const auto name_view = t.core.view(ViewKind::kName).entries();
  save_subtree_entries(t.core, 0, t.a);
  apply_rename(t.core, 0, t.a, kRootSlot, "z", 10);
  EXPECT_EQ(entry_full_path(t.core.slots, 0, t.f), "/r/z/b/f.TXT");
  EXPECT_TRUE(t.core.saved_subtrees.empty());
  auto names = t.core.view(ViewKind::kName).entries();
  EXPECT_NE(names, name_view);  // a's own name moved
  expect_consistent(t.core, "folder rename");
}

TEST(IndexOpsTest, ReplacingAFolderSlotKeepsItsChildrenUnderTheNewFolder) {
  SmallTree t;
  apply_create(t.core, 0, t.a, kRootSlot, "n", 0, 5, 1, 0);
  EXPECT_EQ(t.at(t.a).size, 0u);  // the old children still point at it, but a new folder starts empty
  EXPECT_EQ(t.at(kRootSlot).size, 0u);
  EXPECT_EQ(entry_full_path(t.core.slots, 0, t.f), "/r/n/b/f.TXT");
  // The views hold what the records say (the size pass is what sets folders, not this check).
  for (ViewKind k : kKinds) EXPECT_EQ(t.core.view(k).entries(), build_view(t.core.slots, k).entries());
}

TEST(IndexOpsTest, UnknownKindsAndDeadSlotsChangeNothing) {
  SmallTree t;
  const auto before = t.core.slots[0];
  for (std::uint8_t kind : {0, 6, 200}) {
    IndexOp op;
    op.kind = static_cast<IndexOpKind>(kind);
    op.slot = t.f;
    apply_index_op(t.core, 0, op);
  }
  apply_delete(t.core, 0, 33);
  apply_modify(t.core, 0, 33, 1, 1, 0);
  apply_rename(t.core, 3, t.f, 5, "x", 1);
  for (std::size_t s = 0; s < before.size(); ++s) EXPECT_EQ(t.core.slots[0][s].size, before[s].size);
  expect_consistent(t.core, "no-ops");
}

TEST(IndexBatchTest, SmallGroupsApplyAtOnceAndLargeOnesAtTheEnd) {
  SmallTree t;
  {
    auto guard = begin_index_batch(t.core, 7);
    EXPECT_FALSE(t.core.pending_views);
    apply_create(t.core, 0, 10, t.b, "seven", 1, 1, 0, 0);
    EXPECT_EQ(t.core.view(ViewKind::kName).size(), 5u);
  }
  {
    auto guard = begin_index_batch(t.core, 8);
    EXPECT_THROW(begin_index_batch(t.core, 8), std::logic_error);
    for (std::uint32_t s = 11; s < 19; ++s)
      apply_create(t.core, 0, s, t.b, "e" + std::to_string(s), s, s, 0, 0);
    apply_modify(t.core, 0, 11, 500, 2, 0);
    apply_modify(t.core, 0, 11, 7, 3, 0);  // twice in one batch: stands once, at its final size
    apply_create(t.core, 0, 19, t.b, "gone", 1, 1, 0, 0);
    apply_delete(t.core, 0, 19);                         // created and deleted: leaves no trace
    EXPECT_EQ(t.core.view(ViewKind::kName).size(), 5u);  // views wait for the end
    // A folder operation flushes and reopens the batch.
    apply_create(t.core, 0, 20, t.a, "dir", 0, 1, 1, 0);
    EXPECT_TRUE(t.core.pending_views);
    EXPECT_EQ(t.core.view(ViewKind::kName).size(), 14u);
    guard.end();
    EXPECT_FALSE(t.core.pending_views);
  }
  expect_consistent(t.core, "batches");
}

TEST(ViewMaintenanceTest, RemovalFallsBackToALinearPassAndLogsIt) {
  SmallTree t;
  std::vector<std::string> lines;
  base::set_log_hook([&](const base::LogLine& line) { lines.emplace_back(line.text); },
                     base::LogLevel::debug);
  // The key changed without the view being told: the search misses, the pass removes it.
  t.core.slots[0][t.f].size = 1;
  remove_from_view(t.core, ViewKind::kSize, 0, t.f, "MODIFY_SIZE_DELETE");
  // Three copies in a row go with one removal.
  IndexView& names = t.core.view(ViewKind::kName);
  const std::size_t at =
      view_search(t.core.slots, names, *view_key_of(t.core.slots, ViewKind::kName, 0, t.b));
  names.insert_at(at, {0, t.b});
  names.insert_at(at, {0, t.b});
  remove_from_view(t.core, ViewKind::kName, 0, t.b, "X");
  // A dead slot: a line for Modified only.
  t.core.slots[0][t.a].executable = kFreeSlotMark;
  remove_from_view(t.core, ViewKind::kModified, 0, t.a, "DELETE");
  remove_from_view(t.core, ViewKind::kName, 0, t.a, "DELETE");
  base::reset_log_hook();
  const std::vector<std::string> expected = {
      "[bs:Size] DELETE: Binary search failed for (0, 8). Op: MODIFY_SIZE_DELETE",
      "[bs:Size] DELETE: Linear fallback removed 1 item(s) for (0, 8). Op: MODIFY_SIZE_DELETE",
      "[bs:Modified] DELETE: File not found in object_vec for (0, 6). Op: DELETE",
  };
  EXPECT_EQ(lines, expected);
  for (std::size_t p = 0; p < names.size(); ++p) EXPECT_NE(names.at(p), (ViewEntry{0, t.b}));
}

TEST(ViewMaintenanceTest, SubtreeRangeStopsAtSiblingsSharingAPrefix) {
  CoreData core;
  SyntheticDrive d("", "/");  // the root "/" itself: prefix "/"
  const auto a = d.add(kRootSlot, "a", true);
  const auto ab = d.add(kRootSlot, "ab", true);
  const auto x = d.add(a, "x", false);
  const auto y = d.add(a, "y", true);
  const auto z = d.add(y, "z", false);
  d.add(ab, "q", false);
  core.slots.push_back(d.slots());
  core.slots.push_back(d.slots());  // a second drive with the same paths
  core.build_views();
  const std::vector<ViewEntry> want = {{0, a}, {0, x}, {0, y}, {0, z}};
  EXPECT_EQ(collect_subtree_entries(core, 0, a, true), want);
  EXPECT_EQ(collect_subtree_entries(core, 0, x, true), (std::vector<ViewEntry>{{0, x}}));
  EXPECT_EQ(collect_subtree_entries(core, 0, kRootSlot, true).size(), 7u);
  EXPECT_TRUE(collect_subtree_entries(core, 0, 3, true).empty());  // a free slot: no path
}

// Random operations in random batch sizes keep every view equal to a fresh build, below a "/"
// root and a drive-designator root (joined with "\\"), with names that begin with bytes above
// every UTF-8 character.
TEST(IndexOpsTest, RandomOperationsKeepViewsAndSizesExact) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    CoreData core;
    SyntheticDrive d(seed % 2 ? "/" : "C:", "r");
    core.slots.push_back(d.slots());
    core.build_views();
    std::vector<std::uint32_t> folders = {kRootSlot};
    std::vector<std::uint32_t> files;
    std::uint32_t next = kFirstEntrySlot;
    const auto has_children = [&](std::uint32_t f) {
      for (std::uint32_t s = kFirstEntrySlot; s < core.slots[0].size(); ++s) {
        if (core.slots[0][s].is_live() && core.slots[0][s].parent == f) return true;
      }
      return false;
    };
    const auto below = [&](std::uint32_t s, std::uint32_t folder) {
      for (std::uint32_t c = s; c != kRootParentSlot; c = core.slots[0][c].parent) {
        if (c == folder) return true;
      }
      return false;
    };
    for (int round = 0; round < 25; ++round) {
      const std::size_t n = rng() % 20;
      auto guard = begin_index_batch(core, n);
      for (std::size_t i = 0; i < n; ++i) {
        // Names repeat across folders but never within one: two entries never share a path.
        const std::string name = (rng() % 4 ? "n" : "\xFFn") + std::to_string(rng() % 9) + "_" +
                                 std::to_string(next + i) + (rng() % 2 ? ".Txt" : "");
        switch (rng() % 6) {
          case 0:
          case 1: {
            const bool dir = rng() % 3 == 0;
            const std::uint32_t s = next++;
            apply_create(core, 0, s, folders[rng() % folders.size()], name, rng() % 1000, rng() % 50,
                         dir ? 1 : 0, 0);
            (dir ? folders : files).push_back(s);
            break;
          }
          case 2:
            if (!files.empty())
              apply_modify(core, 0, files[rng() % files.size()], rng() % 1000, rng() % 50, rng() % 2);
            break;
          case 3: {
            const bool dir = rng() % 3 == 0 && folders.size() > 1;
            if (!dir && files.empty()) break;
            const std::uint32_t s =
                dir ? folders[1 + rng() % (folders.size() - 1)] : files[rng() % files.size()];
            const std::uint32_t to = folders[rng() % folders.size()];
            if (dir && below(to, s)) break;  // never into itself
            if (rng() % 2) save_subtree_entries(core, 0, s);
            apply_rename(core, 0, s, to, name, rng() % 50);
            break;
          }
          case 4:
            if (!files.empty()) {
              const std::size_t k = rng() % files.size();
              apply_delete(core, 0, files[k]);
              files.erase(files.begin() + static_cast<std::ptrdiff_t>(k));
            }
            break;
          case 5:
            for (std::size_t k = 1; k < folders.size(); ++k) {
              if (!has_children(folders[k])) {
                apply_delete(core, 0, folders[k]);
                folders.erase(folders.begin() + static_cast<std::ptrdiff_t>(k));
                break;
              }
            }
            break;
        }
      }
      guard.end();
      expect_consistent(core, "seed " + std::to_string(seed) + " round " + std::to_string(round));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vandrelle::ntfs_cache
