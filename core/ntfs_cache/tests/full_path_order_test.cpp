/*
 * Checks the full-path view against the order that plain sorting of finished path strings would
 * give. Each test shapes one or more drives by hand, copies their slots into a vector of drives
 * and builds the view from that vector. The result is compared either with literal paths or with a
 * slow reference sort over the same records. Some tests also look at the plan made for a single
 * drive, which tells the separator and the folders that need the fallback. Drives must be complete
 * before they are copied, because later edits to the builder do not reach the copy.
 */
#include "core/ntfs_cache/full_path_order.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "core/ntfs_cache/full_path.hpp"
#include "core/ntfs_cache/tests/synthetic_drive.hpp"
#include "core/ntfs_cache/view_order.hpp"

namespace vandrelle::ntfs_cache {
namespace {

using testing::SyntheticDrive;

// The order by definition: built full paths sorted bytewise, then drive, then slot; slot 0 and
// entries whose path does not resolve are left out.
std::vector<ViewEntry> brute_force(const std::vector<DriveSlots>& drives) {
  struct Item {
    std::string path;
    ViewEntry e;
  };
  std::vector<Item> items;
  for (std::size_t d = 0; d < drives.size(); ++d) {
    // Starting at 1 leaves out slot 0, which holds the text in front of the root name and is no
    // entry of its own.
    for (std::uint32_t s = 1; s < drives[d].size(); ++s) {
      if (drives[d][s].is_free()) continue;
      // A live record can still lack a path, for example when a folder above it is free, so the
      // result is tested before use.
      if (auto p = entry_full_path(drives, d, s)) items.push_back({*p, {static_cast<std::uint8_t>(d), s}});
    }
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.path != b.path) return a.path < b.path;  // std::string compares bytes as unsigned char
    if (a.e.drive != b.e.drive) return a.e.drive < b.e.drive;
    return a.e.slot < b.e.slot;
  });
  std::vector<ViewEntry> out;
  for (const auto& i : items) out.push_back(i.e);
  return out;
}

std::vector<std::string> paths_of(const std::vector<DriveSlots>& drives,
                                  const std::vector<ViewEntry>& order) {
  std::vector<std::string> out;
  // The placeholder keeps the list as long as the view, so an entry without a path shows up as a
  // mismatch instead of vanishing.
  for (const auto& e : order) out.push_back(entry_full_path(drives, e.drive, e.slot).value_or("<none>"));
  return out;
}

// A folder's children do not directly follow it when a sibling's next byte is below the separator.
// Space (0x20), '-' (0x2D) and '.' (0x2E) sort before '/' (0x2F), and '0' (0x30) after it, so
// "/r/a.txt" comes before "/r/a/x" and "/r/a0" after it.
TEST(FullPathOrderTest, SiblingsSortAsTheirFullPaths) {
  SyntheticDrive d("/", "r");
  const auto a = d.add(kRootSlot, "a", true);
  d.add(kRootSlot, "b", false);
  d.add(kRootSlot, "a0", false);
  d.add(a, "x", false);
  d.add(kRootSlot, "a-b", false);
  d.add(kRootSlot, "a.txt", false);
  d.add(kRootSlot, "a b", false);
  std::vector<DriveSlots> drives = {d.slots()};
  const IndexView v = build_full_path_view(drives);
  const std::vector<std::string> want = {"/r",       "/r/a",   "/r/a b", "/r/a-b",
                                         "/r/a.txt", "/r/a/x", "/r/a0",  "/r/b"};
  EXPECT_EQ(paths_of(drives, v.entries()), want);
  const auto plan = plan_full_path_order(drives[0]);
  ASSERT_TRUE(plan && plan->usable);
  EXPECT_TRUE(plan->fallback_roots.empty());
}

TEST(FullPathOrderTest, RootSlashAndEmptyRoot) {
  SyntheticDrive slash("", "/");
  const auto etc = slash.add(kRootSlot, "etc", true);
  slash.add(etc, "hosts", false);
  slash.add(kRootSlot, "bin", true);
  SyntheticDrive lonely("/x", "empty");
  std::vector<DriveSlots> drives = {slash.slots(), lonely.slots()};
  const IndexView v = build_full_path_view(drives);
  EXPECT_EQ(paths_of(drives, v.entries()),
            (std::vector<std::string>{"/", "/bin", "/etc", "/etc/hosts", "/x/empty"}));
}

// Joining the drives one after the other would be wrong here. '.' is below '/', so all of "/a.b"
// belongs between the root "/a" and that root's own children.
TEST(FullPathOrderTest, NestedRootsOfTwoDrivesMerge) {
  SyntheticDrive a("/", "a");
  a.add(kRootSlot, "x", false);
  a.add(kRootSlot, "a", false);
  SyntheticDrive ab("/", "a.b");
  ab.add(kRootSlot, "y", false);
  std::vector<DriveSlots> drives = {a.slots(), ab.slots()};
  const IndexView v = build_full_path_view(drives);
  EXPECT_EQ(paths_of(drives, v.entries()),
            (std::vector<std::string>{"/a", "/a.b", "/a.b/y", "/a/a", "/a/x"}));
  EXPECT_EQ(v.entries(), brute_force(drives));
}

// With a backslash the expected order is a, a[, a\z, a]. Comparing with '/' (0x2F) instead would
// put a\z ahead of a[.
TEST(FullPathOrderTest, BackslashDriveUsesItsSeparator) {
  SyntheticDrive c("C:", "data");
  const auto a = c.add(kRootSlot, "a", true);
  c.add(a, "z", false);
  c.add(kRootSlot, "a[", false);  // '[' (0x5B) sorts below '\' (0x5C)
  c.add(kRootSlot, "a]", false);
  std::vector<DriveSlots> drives = {c.slots()};
  EXPECT_EQ(build_full_path_view(drives).entries(), brute_force(drives));
  EXPECT_EQ(plan_full_path_order(drives[0])->separator, '\\');
}

// Two folders share the path "/r/dup", so their children interleave: "/r/dup/a" from the second
// folder precedes "/r/dup/z" from the first. The three entries named dup have equal paths and are
// ordered by slot. The empty name and the one with a leading separator disturb the usual join of
// folder, separator and name.
TEST(FullPathOrderTest, NamesThatDefeatTheKeyFallBackToPathsAndStayExact) {
  SyntheticDrive d("/", "r");
  const auto f1 = d.add(kRootSlot, "dup", true);
  const auto f2 = d.add(kRootSlot, "dup", true);
  d.add(f1, "z", false);
  d.add(f2, "a", false);
  d.add(kRootSlot, "dup", false);
  const auto odd = d.add(kRootSlot, "odd", true);
  d.add(odd, "", false);
  d.add(odd, "/lead", false);
  std::vector<DriveSlots> drives = {d.slots()};
  const auto plan = plan_full_path_order(drives[0]);
  ASSERT_TRUE(plan);
  // One fallback root is enough, since both troublesome folders lie below the drive's root.
  EXPECT_EQ(plan->fallback_roots, std::vector<std::uint32_t>{kRootSlot});
  EXPECT_EQ(build_full_path_view(drives).entries(), brute_force(drives));
}

TEST(FullPathOrderTest, RandomTreesMatchSortedPaths) {
  const std::vector<std::string> alphabet = {"a", "a b", "a-b", "a.txt",    "a0", "b",
                                             "B", "ab",  "a!",  "\xC3\xA9", "z.", "a~"};
  for (unsigned seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    std::vector<DriveSlots> drives;
    // The first three roots share a prefix, so their trees can interleave. Two drives may also
    // draw the same root, and then equal paths are decided by the drive number.
    const std::vector<std::pair<std::string, std::string>> roots = {
        {"/", "a"}, {"/", "a b"}, {"/", "a.b"}, {"/x", "y"}};
    const int ndrives = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < ndrives; ++k) {
      const auto& r = roots[rng() % roots.size()];
      SyntheticDrive d(r.first, r.second);
      std::vector<std::uint32_t> folders = {kRootSlot};
      for (int i = 0; i < 300; ++i) {
        const bool dir = rng() % 3 == 0;
        // Mostly unique names per folder; a few repeats make duplicate-name folders.
        const std::string name =
            alphabet[rng() % alphabet.size()] + (rng() % 8 == 0 ? "" : std::to_string(i));
        const auto s = d.add(folders[rng() % folders.size()], name, dir, rng() % 100);
        if (dir) folders.push_back(s);
      }
      // Freeing a folder after the tree is built leaves its descendants live but without a path.
      // The draw can hit the root, and then the drive contributes no entries at all.
      if (rng() % 4 == 0) d.slots()[folders[rng() % folders.size()]].executable = kFreeSlotMark;
      drives.push_back(d.slots());
    }
    ASSERT_EQ(build_full_path_view(drives).entries(), brute_force(drives)) << "seed " << seed;
  }
}

}  // namespace
}  // namespace vandrelle::ntfs_cache
