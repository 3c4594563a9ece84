#include "core/ntfs_cache/core_data.hpp"

#include <random>

#include <gtest/gtest.h>

#include "core/ntfs_cache/index_batch.hpp"
#include "core/ntfs_cache/tests/synthetic_drive.hpp"
#include "core/ntfs_cache/view_order.hpp"

namespace vandrelle::ntfs_cache {
namespace {

using testing::SyntheticDrive;

constexpr ViewKind kKinds[] = {ViewKind::kModified, ViewKind::kFullPath, ViewKind::kName, ViewKind::kSize,
                               ViewKind::kExt};

CoreData make_core(std::mt19937& rng) {
  CoreData core;
  for (const char* root : {"alpha", "beta"}) {
    SyntheticDrive d("/data", root);
    std::vector<std::uint32_t> folders = {kRootSlot};
    for (int i = 0; i < 200; ++i) {
      const bool dir = rng() % 4 == 0;
      const std::string name =
          (rng() % 2 ? "n" : "N") + std::to_string(rng() % 50) + (rng() % 3 ? ".txt" : ".Md");
      const auto s = d.add(folders[rng() % folders.size()], name, dir, rng() % 20, rng() % 20);
      if (dir) folders.push_back(s);
    }
    core.slots.push_back(d.slots());
  }
  core.build_views();
  return core;
}

// Removes an entry from every view (recorded), changes it, inserts it again: the order the
// batch callers follow.
void change_entry(CoreData& core, std::mt19937& rng, std::uint8_t drive, std::uint32_t slot) {
  for (ViewKind k : kKinds) record_batched_view_change(core, k, drive, slot, false);
  FileInfo& fi = core.slots[drive][slot];
  switch (rng() % 4) {
    case 0:
      fi.size = rng() % 20;
      break;
    case 1:
      fi.modified = rng() % 20;
      break;
    case 2:
      fi.name = name_arena::intern_name("renamed" + std::to_string(rng() % 30) + (rng() % 2 ? ".TXT" : ""));
      break;
    case 3:
      fi.executable = kFreeSlotMark;
      return;  // deleted: stays out
  }
  for (ViewKind k : kKinds) record_batched_view_change(core, k, drive, slot, true);
}

TEST(CoreDataTest, FlushedBatchesEqualFreshlyBuiltViews) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    CoreData core = make_core(rng);
    // Batches of 5 changes insert one by one, of 40 through one merge pass.
    const int changes = seed % 2 ? 5 : 40;
    for (int round = 0; round < 3; ++round) {
      core.pending_views.emplace();
      for (int i = 0; i < changes; ++i) {
        const auto drive = static_cast<std::uint8_t>(rng() % 2);
        // Leaf files only, so a full path never stops resolving under an entry still in a view.
        std::uint32_t slot;
        do {
          slot = kFirstEntrySlot + rng() % (core.slots[drive].size() - kFirstEntrySlot);
        } while (core.slots[drive][slot].is_dir || core.slots[drive][slot].is_free());
        change_entry(core, rng, drive, slot);
        if (i % 7 == 0) {
          // A new entry created inside the batch.
          const auto fresh = static_cast<std::uint32_t>(core.slots[drive].size());
          core.slots[drive].push_back({rng() % 20, rng() % 20,
                                       name_arena::intern_name("fresh" + std::to_string(fresh)), kRootSlot, 0,
                                       0});
          for (ViewKind k : kKinds) record_batched_view_change(core, k, drive, fresh, true);
        }
      }
      for (ViewKind k : kKinds) flush_pending_view(core, k);
      core.pending_views.reset();
      for (ViewKind k : kKinds) {
        ASSERT_EQ(core.view(k).entries(), build_view(core.slots, k).entries())
            << "seed " << seed << " kind " << static_cast<int>(k);
      }
    }
  }
}

TEST(CoreDataTest, BatchRecordsOnlyWhileOpenAndKeepsFirstPosition) {
  std::mt19937 rng(5);
  CoreData core = make_core(rng);
  EXPECT_FALSE(record_batched_view_change(core, ViewKind::kSize, 0, kRootSlot, false));
  core.pending_views.emplace();
  const auto before = core.view(ViewKind::kName).entries();
  // Created and deleted within one batch: no old position, nothing inserted.
  const auto fresh = static_cast<std::uint32_t>(core.slots[0].size());
  core.slots[0].push_back({1, 1, name_arena::intern_name("temp"), kRootSlot, 0, 0});
  EXPECT_TRUE(record_batched_view_change(core, ViewKind::kName, 0, fresh, true));
  core.slots[0][fresh].executable = kFreeSlotMark;
  EXPECT_TRUE(record_batched_view_change(core, ViewKind::kName, 0, fresh, false));
  const auto& rec = (*core.pending_views)[static_cast<int>(ViewKind::kName)].at(std::uint64_t{fresh});
  EXPECT_FALSE(rec.found);
  flush_pending_view(core, ViewKind::kName);
  EXPECT_EQ(core.view(ViewKind::kName).entries(), before);
}

TEST(CoreDataTest, TextViewsFollowByteOrderWhereTheFirstEightBytesTie) {
  // Names that tie on their first eight bytes, prefixes of each other, bytes above 0x7F (which
  // must not sort as negative) and a NUL byte, which a zero-padded prefix cannot tell from the end.
  const std::string names[] = {"abcdefgh",
                               "abcdefghi",
                               "abcdefgg.z",
                               "abcdefgh.b",
                               "abcdefgh.a",
                               "abc",
                               "ab",
                               "",
                               "\xC3\xA9t\xC3\xA9.txt",
                               "\x7F",
                               std::string("ab\0c", 4),
                               "ab.a",
                               "ab.ab",
                               "ab.\xFF",
                               "abcdefgh"};
  SyntheticDrive d("/data", "root");
  for (const std::string& n : names) d.add(kRootSlot, n, false);
  CoreData core;
  core.slots.push_back(d.slots());
  core.build_views();
  for (ViewKind k : {ViewKind::kName, ViewKind::kExt}) {
    const auto& view = core.view(k);
    ASSERT_EQ(view.size(), std::size(names) + 1);  // and the root
    for (std::size_t i = 0; i < view.size(); ++i) {
      const ViewEntry e = view.at(i);
      const auto key = view_key_of(core.slots, k, e.drive, e.slot);
      ASSERT_TRUE(key);
      // The search a live change makes finds every entry where the sort put it...
      EXPECT_EQ(view_search(core.slots, view, *key), i) << "kind " << static_cast<int>(k) << " at " << i;
      // ...and neighbours are in byte order.
      if (i == 0) continue;
      const auto prev = view_key_of(core.slots, k, view.at(i - 1).drive, view.at(i - 1).slot);
      EXPECT_TRUE(prev->text < key->text || (prev->text == key->text && view.at(i - 1).slot < e.slot))
          << "kind " << static_cast<int>(k) << " at " << i;
    }
  }
}

TEST(CoreDataTest, DriveRootText) {
  CoreData core;
  SyntheticDrive a("/home", "ann");
  core.slots.push_back(a.slots());
  SyntheticDrive b("", "");
  core.slots.push_back(b.slots());
  core.slots[1][kRootSlot].executable = kFreeSlotMark;
  core.drive_roots[0] = "/configured/root";
  EXPECT_EQ(drive_root_text(core, 0), "/configured/root");
  core.drive_roots.clear();
  EXPECT_EQ(drive_root_text(core, 0), "/home/ann");
  EXPECT_EQ(drive_root_text(core, 1), "#1");
  EXPECT_EQ(drive_root_text(core, 7), "#7");
}

}  // namespace
}  // namespace vandrelle::ntfs_cache
