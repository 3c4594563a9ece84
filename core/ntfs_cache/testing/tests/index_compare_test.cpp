#include "core/ntfs_cache/testing/index_compare.hpp"

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ntfs_cache/testing/fs_script.hpp"
#include "core/ntfs_cache/testing/tests/temp_roots.hpp"

namespace vandrelle::ntfs_cache::testing {
namespace {

namespace fs = std::filesystem;

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// True when one line holds every part.
bool has_line(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
  for (const auto& l : lines) {
    bool all = true;
    for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// root/a/x.txt (5 bytes), root/a/y.md (3 bytes), root/b/ (empty), root/top (1 byte).
void small_tree(const std::string& root) {
  fs::create_directories(root + "/a");
  fs::create_directories(root + "/b");
  write(root + "/a/x.txt", "hello");
  write(root + "/a/y.md", "abc");
  write(root + "/top", "t");
}

std::uint64_t inode_of(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST(IndexCompareTest, TwoWalksOfOneTreeAgree) {
  // A scripted tree with everything the walk has to get right: hard links, links to folders and
  // files, non-ASCII names, empty folders, two roots. Two walks must compare equal, and so must
  // two walks after further random changes.
  const std::uint64_t seed = 20261217;
  TempRoots tmp(2);
  FsScriptOptions opts;
  opts.burst_files = 40;
  opts.weight(FsOp::kBurst) = 20;
  FsScript script(tmp.paths(), seed, opts);
  script.populate(1500);
  for (int round = 0; round < 2; ++round) {
    const CoreData a = walk_roots(tmp.roots());
    const CoreData b = walk_roots(tmp.roots());
    const auto diff = compare_index(a, b);
    EXPECT_TRUE(diff.empty()) << "seed " << seed << " round " << round << "\n" << joined(diff);
    for (int i = 0; i < 150; ++i) script.step();
  }
}

TEST(IndexCompareTest, DetectsEachKindOfChangeWithAUsefulLine) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> change;
    // Parts that one difference line must hold; "{root}" is replaced by the root, "{ino}" by the
    // inode of the changed entry (read after the change, or before it when it was removed).
    std::vector<std::string> parts;
    const char* entry;  // the entry whose inode "{ino}" names, relative to the root
  };
  const Case cases[] = {
      {"rename",
       [](const std::string& r) { fs::rename(r + "/a/x.txt", r + "/a/z.txt"); },
       {"inode {ino}: live full path {root}/a/x.txt is not one of its paths on disk [{root}/a/z.txt]"},
       "a/z.txt"},
      {"move to another folder",
       [](const std::string& r) { fs::rename(r + "/a/x.txt", r + "/b/x.txt"); },
       {"path {root}/b/x.txt (inode {ino}) is not registered in the live index"},
       "b/x.txt"},
      {"size change",
       [](const std::string& r) { std::ofstream(r + "/a/x.txt", std::ios::app) << " world"; },
       {"{root}/a/x.txt (inode {ino}): size live 5 fresh 11"},
       "a/x.txt"},
      {"folder size follows",
       [](const std::string& r) { std::ofstream(r + "/a/x.txt", std::ios::app) << " world"; },
       {"folder {root}/a (inode", "size live 8 fresh 14"},
       "a"},
      {"hard link",
       [](const std::string& r) { fs::create_hard_link(r + "/a/x.txt", r + "/b/second"); },
       {"inode {ino}: live paths [{root}/a/x.txt] but on disk [{root}/a/x.txt, {root}/b/second]"},
       "a/x.txt"},
      {"chmod +x",
       [](const std::string& r) {
         fs::permissions(r + "/a/y.md", fs::perms::owner_exec, fs::perm_options::add);
       },
       {"{root}/a/y.md (inode {ino}): executable live 0 fresh 1"},
       "a/y.md"},
      {"touch",
       [](const std::string& r) {
         fs::last_write_time(r + "/top", fs::last_write_time(r + "/top") - std::chrono::hours(30));
       },
       {"{root}/top (inode {ino}): modified live"},
       "top"},
      {"new file",
       [](const std::string& r) { write(r + "/b/new", "n"); },
       {"{root}/b/new (inode {ino}) is missing from the live index"},
       "b/new"},
      {"new folder",
       [](const std::string& r) { fs::create_directory(r + "/a/sub"); },
       {"{root}/a/sub (inode {ino}) is missing from the live index"},
       "a/sub"},
      {"file replaced by a folder",
       [](const std::string& r) {
         fs::remove(r + "/top");
         fs::create_directory(r + "/top");
       },
       // The new folder may get the file's inode back at once: then it is the folder flag that differs.
       {"{root}/top (inode {ino})"},
       "top"},
  };
  for (const Case& c : cases) {
    TempRoots tmp(1);
    const std::string root = tmp.roots()[0];
    small_tree(root);
    const CoreData before = walk_roots(tmp.roots());
    c.change(root);
    const std::uint64_t ino = inode_of(root + "/" + c.entry);
    const CoreData after = walk_roots(tmp.roots());
    std::vector<std::string> parts;
    for (std::string p : c.parts) {
      for (std::size_t at; (at = p.find("{root}")) != std::string::npos;) p.replace(at, 6, root);
      for (std::size_t at; (at = p.find("{ino}")) != std::string::npos;)
        p.replace(at, 5, std::to_string(ino));
      parts.push_back(p);
    }
    const auto diff = compare_index(before, after);
    EXPECT_TRUE(has_line(diff, parts)) << c.name << ": no line holds " << joined(parts) << "lines:\n"
                                       << joined(diff);
    for (const auto& line : diff)
      EXPECT_TRUE(line.starts_with("drive 0: ") || line.starts_with("view ")) << c.name << ": " << line;
  }
}

TEST(IndexCompareTest, EveryScriptOperationShowsAsADifference) {
  // Each kind of step changes something the index records, so a live index that misses the
  // step's events cannot pass the comparison with a fresh walk.
  for (std::size_t k = 0; k < kFsOpCount; ++k) {
    const auto op = static_cast<FsOp>(k);
    const std::uint64_t seed = 500 + k;
    TempRoots tmp(2);
    FsScriptOptions opts = FsScriptOptions::only(op);
    opts.burst_files = 20;
    FsScript script(tmp.paths(), seed, opts);
    script.populate(60);
    const CoreData before = walk_roots(tmp.roots());
    const std::string desc = script.step();
    const CoreData after = walk_roots(tmp.roots());
    EXPECT_EQ(desc.find(" failed"), std::string::npos) << desc;
    // Cutting an empty file to 0 bytes may leave even its time unchanged (coarse clock).
    if (desc.find(" from 0 to 0 bytes") != std::string::npos) continue;
    EXPECT_FALSE(compare_index(before, after).empty()) << "op " << k << " seed " << seed << ": " << desc;
  }
}

TEST(IndexCompareTest, DetectsBrokenIndexStructures) {
  // Faults a live update could leave behind although every record matches the disk: each
  // corrupts a copy of a sound index, which is then compared with the original.
  TempRoots tmp(1);
  const std::string root = tmp.roots()[0];
  small_tree(root);
  fs::create_directories(root + "/a/deep/er");
  write(root + "/a/deep/er/f", "12345678");
  const CoreData fresh = walk_roots(tmp.roots());
  const DriveSlots& slots = fresh.slots[0];
  auto slot_named = [&](std::string_view name) {
    for (std::uint32_t s = kFirstEntrySlot; s < slots.size(); ++s) {
      if (name_arena::interned_name_bytes(slots[s].name) == name) return s;
    }
    ADD_FAILURE() << "no slot named " << name;
    return kRootSlot;
  };
  struct Case {
    const char* name;
    std::function<void(CoreData&)> corrupt;
    std::string expect;
  };
  const Case cases[] = {
      {"views out of order",
       [](CoreData& c) {
         auto e = c.view(ViewKind::kName).entries();
         std::swap(e[1], e[2]);
         c.view(ViewKind::kName) = IndexView::from_sorted(e);
       },
       "live: view name is out of order at position 2"},
      {"entry missing from a view", [](CoreData& c) { c.view(ViewKind::kSize).remove_at(0); },
       "live: view size is missing drive 0 slot"},
      {"entry twice in a view",
       [](CoreData& c) { c.view(ViewKind::kExt).insert_at(0, c.view(ViewKind::kExt).at(0)); }, "twice"},
      {"free slot left in a view",
       [&](CoreData& c) {
         const std::uint32_t s = static_cast<std::uint32_t>(c.slots[0].size());
         c.slots[0].push_back(FileInfo{});
         c.view(ViewKind::kModified).insert_at(c.view(ViewKind::kModified).size(), {0, s});
       },
       "which has no key"},
      {"folder size not updated", [&](CoreData& c) { c.slots[0][slot_named("deep")].size += 1; },
       "live: folder " + root + "/a/deep has size 9 but the files below it add up to 8"},
      {"parent freed under its children",
       [&](CoreData& c) { c.slots[0][slot_named("er")].executable = kFreeSlotMark; }, "has the free slot"},
      {"parent chain loop", [&](CoreData& c) { c.slots[0][slot_named("deep")].parent = slot_named("er"); },
       "loops"},
      {"live slot on the free list", [&](CoreData& c) { c.free_slots[0].push_back(slot_named("top")); },
       "live: slot " + std::to_string(slot_named("top")) + " (" + root +
           "/top) is on the free list but live"},
      {"inode map points elsewhere",
       [&](CoreData& c) { c.inode_indexes[0].insert(inode_of(root + "/top"), slot_named("y.md")); },
       "is missing from the live index"},
      {"path not filed",
       [&](CoreData& c) { c.unix_paths[0].unlink(c.slots[0], slot_named("f"), root + "/a/deep/er/f"); },
       "path " + root + "/a/deep/er/f (inode"},
  };
  for (const Case& c : cases) {
    CoreData live = fresh;
    c.corrupt(live);
    const auto diff = compare_index(live, fresh);
    EXPECT_TRUE(has_line(diff, {c.expect})) << c.name << ": no line holds \"" << c.expect << "\"; lines:\n"
                                            << joined(diff);
  }
}

TEST(IndexCompareTest, ListsAtMostFiftyLinesAndCountsTheRest) {
  TempRoots tmp(1);
  for (int i = 0; i < 120; ++i) write(tmp.roots()[0] + "/f" + std::to_string(i), "x");
  const CoreData fresh = walk_roots(tmp.roots());
  CoreData live = fresh;
  for (FileInfo& fi : live.slots[0]) fi.modified += 1;  // the 120 files (folder times are not compared)
  live.drive_roots[0] = "/elsewhere";
  const auto diff = compare_index(live, fresh);
  ASSERT_EQ(diff.size(), kMaxDifferenceLines + 1) << joined(diff);
  EXPECT_EQ(diff[0], fmt::format("drive 0: root live /elsewhere fresh {}", tmp.roots()[0]));
  // The views are still sorted (every time moved alike), so the count is exactly the files' and the root's.
  EXPECT_EQ(diff.back(), "... and 71 more differences (121 in all)");
}

TEST(IndexCompareTest, DriveCountDiffers) {
  TempRoots tmp(2);
  const CoreData both = walk_roots(tmp.roots());
  const CoreData first = walk_roots({tmp.roots()[0]});
  const auto diff = compare_index(first, both);
  EXPECT_TRUE(has_line(diff, {"drive count: live 1 fresh 2"})) << joined(diff);
  EXPECT_TRUE(has_line(diff, {"drive 1: root " + tmp.roots()[1] + " is missing from the live index"}))
      << joined(diff);
}

}  // namespace
}  // namespace vandrelle::ntfs_cache::testing
