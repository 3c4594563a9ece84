/*
 * Checks the two-way mapping between absolute paths and the slots of a drive. Most tests add
 * records to a synthetic drive, file them in a UnixPaths with set_root, link or add_link, then
 * compare what resolve, path_of and entry_paths answer. The two share state: a filed path is
 * spelled from the parent and name in the slot records, while other links are kept as text. So
 * when a primary path moves, the caller calls rename or remove_link first, then updates the
 * record, then calls refresh_entry. The last two tests work at scale, one with random removals and
 * one with a real folder tree compared against find.
 */
#include "core/ntfs_cache/unix_paths.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/tests/synthetic_drive.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::ntfs_cache {
namespace {

using testing::SyntheticDrive;
using R = std::optional<Resolved>;

// A primary result is the entry's own path, whether it is spelled through parent records or held
// as text: the fixture's r is text and still counts as primary. An alias result is an extra path
// given with add_link.
R primary(std::uint32_t s) { return Resolved{s, LinkKind::kPrimary}; }
R alias(std::uint32_t s) { return Resolved{s, LinkKind::kAlias}; }

// /data (slot 5) / a / b, a file /data/a/f, and a folder /data/a/q whose child r is held as text
// (as when the walk met it before its parent was filed).
struct Fixture {
  SyntheticDrive drive{"/", "data"};
  UnixPaths paths;
  std::uint32_t a, b, f, q, r;
  Fixture() {
    a = drive.add(kRootSlot, "a", true);
    b = drive.add(a, "b", true);
    f = drive.add(a, "f", false);
    q = drive.add(a, "q", true);
    r = drive.add(q, "r", false);
    paths.set_root("/data", kRootSlot);
    paths.link(s(), "/data/a", a, "/data");
    paths.link(s(), "/data/a/b", b, "/data/a");
    paths.link(s(), "/data/a/f", f, "/data/a");
    paths.link(s(), "/data/a/q", q, "/data/a");
    paths.link(s(), "/data/a/q/r", r, std::nullopt);
  }
  // UnixPaths is handed the slots on each call, so edits a test makes to a record through this
  // reference are seen by the next lookup.
  DriveSlots& s() { return drive.slots(); }
  R resolve(std::string_view p) { return paths.resolve(s(), p); }
  std::optional<std::string> path_of(std::uint32_t slot) { return paths.path_of(s(), slot); }
};

TEST(UnixPathsTest, ResolvesOnlyExactComponentPaths) {
  Fixture fx;
  const std::vector<std::pair<std::string, R>> cases = {
      {"/data", primary(kRootSlot)},  {"/data/a", primary(fx.a)}, {"/data/a/b", primary(fx.b)},
      {"/data/a/q/r", primary(fx.r)}, {"/data/a/", std::nullopt},  // trailing slash: an empty last component
      {"/data//a", std::nullopt},                                  // double slash: an empty component
      {"/data/a//b", std::nullopt},   {"/datax", std::nullopt},   {"/datax/a", std::nullopt},
      {"/other", std::nullopt},       {"", std::nullopt},         {"/", std::nullopt},
      {"/data/A", std::nullopt},  // no case folding
      {"/data/a/b/c", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(fx.resolve(path), want) << path;
  // Round trip: the path given for a slot must lead back to that slot. The list includes r, so
  // both the filed and the text form are covered.
  for (std::uint32_t s : {fx.a, fx.b, fx.f, fx.q, fx.r})
    EXPECT_EQ(fx.resolve(*fx.path_of(s)), primary(s)) << s;
}

TEST(UnixPathsTest, RootSlashAndRootWithTrailingSlash) {
  // With "/" as the root, joining must not double the separator: b has to come out as "/a/b", not
  // "//a/b".
  SyntheticDrive d("", "/");
  const std::uint32_t a = d.add(kRootSlot, "a", true);
  const std::uint32_t b = d.add(a, "b", false);
  UnixPaths p;
  p.set_root("/", kRootSlot);
  p.link(d.slots(), "/a", a, "/");
  p.link(d.slots(), "/a/b", b, "/a");
  EXPECT_EQ(p.resolve(d.slots(), "/a"), primary(a));
  EXPECT_EQ(p.resolve(d.slots(), "/a/b"), primary(b));
  EXPECT_EQ(p.path_of(d.slots(), b), "/a/b");

  // A root stored with a trailing "/" is not walked from.
  UnixPaths q;
  q.set_root("/data/", kRootSlot);
  EXPECT_EQ(q.resolve(d.slots(), "/data/a"), std::nullopt);
}

TEST(UnixPathsTest, NormalisedAndDecomposedNamesDoNotMatch) {
  SyntheticDrive d("/", "data");
  const std::uint32_t e = d.add(kRootSlot, "\xC3\xA9", false);  // precomposed
  UnixPaths p;
  p.set_root("/data", kRootSlot);
  p.link(d.slots(), "/data/\xC3\xA9", e, "/data");
  EXPECT_EQ(p.resolve(d.slots(), "/data/\xC3\xA9"), primary(e));
  // The same visible letter, here as "e" plus a combining accent: three bytes instead of the two
  // stored. Names are compared byte for byte, so the two spellings are different entries.
  EXPECT_EQ(p.resolve(d.slots(), "/data/e\xCC\x81"), std::nullopt);
}

TEST(UnixPathsTest, LinkStoresTextWhenNotFiledUnderItsParent) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/data/a/b", std::nullopt},  // no parent path
      {"/data/a/b", "/data/x"},     // another parent
      {"/data/a/c", "/data/a"},     // name differs from the FileInfo's
  };
  for (const auto& [path, parent] : cases) {
    Fixture fx;
    // The record always says parent a and name "b", as the fixture's own b does. In the first case
    // both claim /data/a/b and the newly linked text must answer. In the third, spelling the path
    // from the record would give /data/a/b, so path_of has to return the stored /data/a/c.
    const std::uint32_t n = fx.drive.add(fx.a, "b", false);
    std::optional<std::string_view> handed;
    if (parent) handed = *parent;
    fx.paths.link(fx.s(), path, n, handed);
    EXPECT_EQ(fx.resolve(path), primary(n)) << path;
    EXPECT_EQ(fx.path_of(n), path) << path;
  }
}

TEST(UnixPathsTest, AliasesOnlyAsLastComponent) {
  Fixture fx;
  fx.paths.add_link(fx.s(), "/data/c", fx.b);
  fx.paths.add_link(fx.s(), "/data/a/b", fx.b);  // already its primary path: nothing
  EXPECT_EQ(fx.resolve("/data/c"), alias(fx.b));
  EXPECT_EQ(fx.resolve("/data/c/x"), std::nullopt);
  // The primary path comes first, then the alias. Had the second add_link been stored, /data/a/b
  // would be listed twice.
  EXPECT_EQ(fx.paths.entry_paths(fx.s(), fx.b), (std::vector<std::string>{"/data/a/b", "/data/c"}));
}

TEST(UnixPathsTest, RemovingLinksKeepsPromotesOrDrops) {
  Fixture fx;
  fx.paths.add_link(fx.s(), "/data/h1", fx.f);
  fx.paths.add_link(fx.s(), "/data/h2", fx.f);
  fx.paths.add_link(fx.s(), "/data/h3", fx.f);

  // Paths that do not lead to the slot change nothing.
  EXPECT_EQ(fx.paths.remove_link(fx.s(), "/data/nowhere", fx.f).kind, LinkRemoval::Kind::kKept);
  // The path exists but belongs to b, while the slot given is f. Both must agree before anything
  // is removed, otherwise b would lose its only path.
  EXPECT_EQ(fx.paths.remove_link(fx.s(), "/data/a/b", fx.f).kind, LinkRemoval::Kind::kKept);
  EXPECT_EQ(fx.resolve("/data/a/b"), primary(fx.b));

  // Removing an alias keeps the primary link.
  EXPECT_EQ(fx.paths.remove_link(fx.s(), "/data/h3", fx.f).kind, LinkRemoval::Kind::kKept);
  EXPECT_EQ(fx.resolve("/data/h3"), std::nullopt);
  EXPECT_EQ(fx.resolve("/data/a/f"), primary(fx.f));

  // The primary path goes while h1 goes too: h2 is promoted, h1 released, the list emptied.
  const LinkRemoval got = fx.paths.remove_link(fx.s(), "/data/a/f", fx.f, {"/data/a/f", "/data/h1"});
  // With h3 already removed, h1 and h2 are left as candidates. The list of vanishing paths names
  // h1, so h2 is the one handed back for promotion.
  EXPECT_EQ(got, (LinkRemoval{LinkRemoval::Kind::kPromoted, "/data/h2"}));
  EXPECT_EQ(fx.resolve("/data/a/f"), std::nullopt);
  EXPECT_EQ(fx.resolve("/data/h1"), std::nullopt);
  // At this point f has no working path: h2 has left the aliases, but the record still carries its
  // old parent and name.
  EXPECT_EQ(fx.resolve("/data/h2"), std::nullopt);  // until the caller files it again
  EXPECT_TRUE(fx.paths.entry_paths(fx.s(), fx.f).size() <= 1);

  // The caller moves the record to the promoted path and refreshes it.
  fx.s()[fx.f].parent = kRootSlot;
  // Parent and name are both set before refresh_entry, so that the record spells /data/h2, the
  // same path that call is given.
  fx.s()[fx.f].name = name_arena::intern_name("h2");
  fx.paths.refresh_entry(fx.s(), "/data/h2", fx.f);
  EXPECT_EQ(fx.resolve("/data/h2"), primary(fx.f));
  EXPECT_EQ(fx.paths.entry_paths(fx.s(), fx.f), std::vector<std::string>{"/data/h2"});

  // Its last path: Gone.
  EXPECT_EQ(fx.paths.remove_link(fx.s(), "/data/h2", fx.f).kind, LinkRemoval::Kind::kGone);
  // The kGone result means no other path was left to promote, so the entry itself can be dropped.
  EXPECT_EQ(fx.resolve("/data/h2"), std::nullopt);
  // Siblings filed in the same set stay reachable after the removal shifted the set.
  for (std::uint32_t s : {fx.a, fx.b, fx.q, fx.r}) EXPECT_EQ(fx.resolve(*fx.path_of(s)), primary(s)) << s;
}

TEST(UnixPathsTest, RenamingAFolderMovesEverythingBelow) {
  Fixture fx;
  fx.paths.add_link(fx.s(), "/data/a/q/hl", fx.b);  // an absolute alias below the folder
  // Called while a's record still has its old name; the text links and aliases below the folder
  // are rewritten here, the filed children follow once the record is renamed.
  const RenameResult got = fx.paths.rename(fx.s(), "/data/a", "/data/z", true);
  EXPECT_TRUE(got.was_primary);
  // The folder itself is not in the list, only what lies below it. Slot b appears once although
  // both its primary path and its alias are below a, and r is included although it is held as
  // text.
  std::vector<std::uint32_t> want = {fx.b, fx.f, fx.q, fx.r};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got.affected, want);
  fx.s()[fx.a].name = name_arena::intern_name("z");
  fx.paths.refresh_entry(fx.s(), "/data/z", fx.a);
  EXPECT_EQ(fx.resolve("/data/a"), std::nullopt);
  EXPECT_EQ(fx.resolve("/data/a/b"), std::nullopt);
  EXPECT_EQ(fx.resolve("/data/z"), primary(fx.a));
  EXPECT_EQ(fx.resolve("/data/z/q/r"), primary(fx.r));
  EXPECT_EQ(fx.resolve("/data/z/q/hl"), alias(fx.b));
  // b gets its new path through a's renamed record, whereas the text of r, checked next, had to be
  // rewritten from /data/a/q/r to /data/z/q/r.
  EXPECT_EQ(fx.path_of(fx.b), "/data/z/b");
  EXPECT_EQ(fx.path_of(fx.r), "/data/z/q/r");
  EXPECT_EQ(fx.paths.entry_paths(fx.s(), fx.b), (std::vector<std::string>{"/data/z/b", "/data/z/q/hl"}));
}

TEST(UnixPathsTest, RenameRefusalsAndNoOps) {
  Fixture fx;
  // Into itself: refused, nothing changes.
  for (const char* target : {"/data/a/sub", "/data/a/b/deeper"}) {
    // Moving a below itself would make it its own ancestor, and a parent chain that loops never
    // reaches the root.
    const RenameResult got = fx.paths.rename(fx.s(), "/data/a", target, true);
    // A false was_primary has several causes: a refused move as here, a path that resolves to
    // nothing, or a renamed alias. In none of them does the caller have a record to update.
    EXPECT_FALSE(got.was_primary) << target;
    EXPECT_TRUE(got.affected.empty()) << target;
    EXPECT_EQ(fx.resolve("/data/a/b"), primary(fx.b));
  }
  // A path that resolves to nothing.
  EXPECT_FALSE(fx.paths.rename(fx.s(), "/data/none", "/data/x", false).was_primary);
  // A file to its own path: reports the kind, changes nothing.
  const RenameResult same = fx.paths.rename(fx.s(), "/data/a/f", "/data/a/f", false);
  EXPECT_TRUE(same.was_primary);
  EXPECT_TRUE(same.affected.empty());
  EXPECT_EQ(fx.resolve("/data/a/f"), primary(fx.f));
  // A sibling whose name starts with the old one is an ordinary rename.
  EXPECT_TRUE(fx.paths.rename(fx.s(), "/data/a", "/data/ab", true).was_primary);
  fx.s()[fx.a].name = name_arena::intern_name("ab");
  fx.paths.refresh_entry(fx.s(), "/data/ab", fx.a);
  // "/data/ab" begins with the text "/data/a" but is not below it, so the refusal has to compare
  // whole components.
  EXPECT_EQ(fx.resolve("/data/ab/b"), primary(fx.b));
}

TEST(UnixPathsTest, MovingAFileOntoItsOwnAliasDropsTheAlias) {
  Fixture fx;
  fx.paths.add_link(fx.s(), "/data/a/q/f2", fx.f);
  // The target is already an alias of the same file. If it stayed one after the move, entry_paths
  // would list /data/a/q/f2 twice, as primary and as alias.
  const RenameResult got = fx.paths.rename(fx.s(), "/data/a/f", "/data/a/q/f2", false);
  EXPECT_TRUE(got.was_primary);
  EXPECT_TRUE(got.affected.empty());
  EXPECT_EQ(fx.resolve("/data/a/f"), std::nullopt);
  // The file changes folder as well as name, so both fields are updated before the refresh; with
  // the name alone the record would spell /data/a/f2.
  fx.s()[fx.f].parent = fx.q;
  fx.s()[fx.f].name = name_arena::intern_name("f2");
  fx.paths.refresh_entry(fx.s(), "/data/a/q/f2", fx.f);
  EXPECT_EQ(fx.resolve("/data/a/q/f2"), primary(fx.f));
  EXPECT_EQ(fx.paths.entry_paths(fx.s(), fx.f), std::vector<std::string>{"/data/a/q/f2"});
  // Its old folder's other children are untouched.
  EXPECT_EQ(fx.resolve("/data/a/b"), primary(fx.b));
}

TEST(UnixPathsTest, RenamingAnAliasMovesOnlyTheAlias) {
  Fixture fx;
  fx.paths.add_link(fx.s(), "/data/h1", fx.f);
  // False tells the caller to leave the record alone: its parent and name describe /data/a/f,
  // which has not moved. No refresh_entry is needed, and the alias resolves at its new path at
  // once.
  EXPECT_FALSE(fx.paths.rename(fx.s(), "/data/h1", "/data/h9", false).was_primary);
  EXPECT_EQ(fx.resolve("/data/h1"), std::nullopt);
  EXPECT_EQ(fx.resolve("/data/h9"), alias(fx.f));
  EXPECT_EQ(fx.paths.entry_paths(fx.s(), fx.f), (std::vector<std::string>{"/data/a/f", "/data/h9"}));
  // Onto its own primary path: the alias is dropped.
  fx.paths.rename(fx.s(), "/data/h9", "/data/a/f", false);
  EXPECT_EQ(fx.paths.entry_paths(fx.s(), fx.f), std::vector<std::string>{"/data/a/f"});
}

TEST(UnixPathsTest, UnlinkKeepsChildrenResolvable) {
  Fixture fx;
  fx.paths.add_link(fx.s(), "/data/ha", fx.a);
  // Unlinking takes away a's primary path and its aliases, but not the entries below it, which
  // must keep their paths without a's record.
  fx.paths.unlink(fx.s(), fx.a, "/data/a");
  EXPECT_EQ(fx.resolve("/data/ha"), std::nullopt);
  // The slot of a is now free to be reused: its children no longer hang off it.
  fx.s()[fx.a].executable = kFreeSlotMark;
  EXPECT_EQ(fx.resolve("/data/a"), std::nullopt);
  // If b were still looked up through slot a, it would vanish with the freed slot, or turn up
  // under whatever entry took the slot next.
  EXPECT_EQ(fx.resolve("/data/a/b"), primary(fx.b));
  EXPECT_EQ(fx.resolve("/data/a/f"), primary(fx.f));
  EXPECT_EQ(fx.resolve("/data/a/q/r"), primary(fx.r));
  EXPECT_EQ(fx.path_of(fx.b), "/data/a/b");
  EXPECT_EQ(fx.path_of(fx.r), "/data/a/q/r");
}

TEST(UnixPathsTest, RootRenameAndUnlink) {
  Fixture fx;
  // The root's path is kept in UnixPaths itself, so no record is edited and no refresh_entry
  // follows: everything filed below moves at once.
  EXPECT_TRUE(fx.paths.rename(fx.s(), "/data", "/srv", true).was_primary);
  EXPECT_EQ(fx.paths.root_path(), "/srv");
  EXPECT_EQ(fx.resolve("/srv/a/b"), primary(fx.b));
  EXPECT_EQ(fx.resolve("/data/a/b"), std::nullopt);
  EXPECT_EQ(fx.resolve("/srv/a/q/r"), primary(fx.r));  // the text link moved too
  EXPECT_EQ(fx.paths.remove_link(fx.s(), "/srv", kRootSlot).kind, LinkRemoval::Kind::kGone);
  EXPECT_EQ(fx.resolve("/srv"), std::nullopt);
  // b's path is spelled from the root down, so without a root path it has none, unlike r below,
  // whose whole path is stored.
  EXPECT_EQ(fx.resolve("/srv/a/b"), std::nullopt);
  EXPECT_EQ(fx.resolve("/srv/a/q/r"), primary(fx.r));  // an absolute link still resolves
}

TEST(UnixPathsTest, ParentCycleHasNoPath) {
  SyntheticDrive d("/", "data");
  const std::uint32_t x = d.add(kRootSlot, "x", true);
  const std::uint32_t y = d.add(x, "y", true);
  // Climbing from y gives x, y, x and so on without meeting the root slot. path_of has to notice
  // this and give up rather than loop.
  d.slots()[x].parent = y;  // a broken chain: x -> y -> x
  UnixPaths p;
  p.set_root("/data", kRootSlot);
  EXPECT_EQ(p.path_of(d.slots(), y), std::nullopt);
  EXPECT_TRUE(p.entry_paths(d.slots(), x).empty());
}

TEST(UnixPathsTest, SubtreeListsPrimaryTextAndAliasLinks) {
  Fixture fx;
  fx.paths.add_link(fx.s(), "/data/a/q/hl", fx.f);
  auto got = fx.paths.subtree_slots(fx.s(), "/data/a");
  // Sorted by path so that the comparison does not depend on the order in which subtree_slots
  // reports.
  std::sort(got.begin(), got.end(), [](const auto& l, const auto& r) { return l.path < r.path; });
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> rows;
  // Depth equals the number of slashes: /data/a has 2 and /data/a/q/r has 4. Rows are per path,
  // not per slot, so f shows up twice, at depth 3 and as the alias at depth 4.
  for (const auto& e : got) rows.emplace_back(e.path, e.slot, e.depth);
  EXPECT_EQ(rows, (std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>>{
                      {"/data/a", fx.a, 2},
                      {"/data/a/b", fx.b, 3},
                      {"/data/a/f", fx.f, 3},
                      {"/data/a/q", fx.q, 3},
                      {"/data/a/q/hl", fx.f, 4},
                      {"/data/a/q/r", fx.r, 4},
                  }));
  EXPECT_TRUE(fx.paths.subtree_slots(fx.s(), "/data/none").empty());
}

// Randomised: files are filed, removed and re-filed under many parents; every live one must stay
// reachable while the set shifts elements on removal.
TEST(UnixPathsTest, RandomRemovalsKeepTheRestReachable) {
  // A fixed seed repeats the same sequence on every run, and the trace prints it with a failure.
  const unsigned seed = 20261217;
  SCOPED_TRACE(::testing::Message() << "seed=" << seed);
  std::mt19937 rng(seed);
  SyntheticDrive d("/", "data");
  UnixPaths p;
  p.set_root("/data", kRootSlot);
  std::vector<std::uint32_t> dirs = {kRootSlot};
  std::vector<std::pair<std::uint32_t, std::string>> live;
  for (int i = 0; i < 3000; ++i) {
    const std::uint32_t parent = dirs[rng() % dirs.size()];
    const bool dir = rng() % 4 == 0;
    const std::uint32_t s = d.add(parent, "n" + std::to_string(i), dir);
    // Folders are never removed in this test, so a chosen parent always has a path and the
    // dereference holds.
    const std::string parent_path = *p.path_of(d.slots(), parent);
    const std::string path = parent_path + "/n" + std::to_string(i);
    // Passing the parent's path, with a name equal to the record's, files the entry under its
    // parent instead of as text, which is the storage this test strains.
    p.link(d.slots(), path, s, parent_path);
    if (dir) dirs.push_back(s);
    live.emplace_back(s, path);
    if (rng() % 3 == 0) {
      const std::size_t k = rng() % live.size();
      if (!d.slots()[live[k].first].is_dir) {
        // Names are unique through i and no aliases are added, so each file has one path and
        // removing it must report kGone.
        ASSERT_EQ(p.remove_link(d.slots(), live[k].second, live[k].first).kind, LinkRemoval::Kind::kGone);
        ASSERT_EQ(p.resolve(d.slots(), live[k].second), std::nullopt);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
  }
  for (const auto& [s, path] : live) ASSERT_EQ(p.resolve(d.slots(), path), primary(s)) << path;
}

// Every path find prints of a walked tree (hard links and symbolic links included) resolves to
// a slot whose known paths contain it.
TEST(UnixPathsTest, EveryPathFindPrintsResolves) {
  namespace fs = std::filesystem;
  const base::testing::TempDir tmp("unixpaths-");
  const std::string root = tmp.path().string();
  const unsigned seed = 7;
  SCOPED_TRACE(::testing::Message() << "seed=" << seed);
  std::mt19937 rng(seed);
  std::vector<fs::path> dirs = {root};
  // Names that are easy to mangle: a space, a leading dot, upper case, and the accented letter in
  // both byte spellings. The number appended later keeps every name unique, and the "f" before it
  // keeps files apart from folders, so no creation collides and the final count is exact.
  static const char* const kNames[] = {"a", "a b", "a.txt", "B", ".hidden", "\xC3\xA9", "e\xCC\x81", "z."};
  for (int i = 0; i < 60; ++i) {
    const fs::path dir =
        dirs[rng() % dirs.size()] / (std::string(kNames[rng() % std::size(kNames)]) + std::to_string(i));
    fs::create_directory(dir);
    dirs.push_back(dir);
  }
  std::vector<fs::path> files;
  for (int i = 0; i < 300; ++i) {
    const fs::path f = dirs[rng() % dirs.size()] /
                       (std::string(kNames[rng() % std::size(kNames)]) + "f" + std::to_string(i));
    std::ofstream(f) << i;
    files.push_back(f);
  }
  for (int i = 0; i < 60; ++i)
    fs::create_hard_link(files[rng() % files.size()], dirs[rng() % dirs.size()] / ("hl" + std::to_string(i)));
  // A link may point to a folder above itself, so following links could loop. Both the walk and
  // find have to treat each one as a single entry.
  for (int i = 0; i < 20; ++i)
    fs::create_symlink(dirs[rng() % dirs.size()], dirs[rng() % dirs.size()] / ("sl" + std::to_string(i)));

  auto scan = walk_drive(root, ntfs_cache::dir_walker::Parallelism::new_pool(4), [](std::string_view) {});
  ASSERT_TRUE(scan.has_value());
  // Paths are separated by NUL bytes, the one byte a path cannot contain.
  std::FILE* out = popen(("find '" + root + "' -print0").c_str(), "r");
  std::string text;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  pclose(out);
  std::size_t count = 0;
  // Each path runs up to its NUL: for "x\0y\0" the pairs of at and end are 0,1 and 2,3, and the
  // search from 4 finds nothing and stops.
  for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1, ++count) {
    const std::string path = path::normalize_path_owned(text.substr(at, end - at));
    const auto r = scan->unix_paths.resolve(scan->slots, path);
    ASSERT_TRUE(r.has_value()) << path;
    // A hard link may resolve to a slot whose primary path is another name, so the printed path is
    // looked for among all known paths.
    const auto known = scan->unix_paths.entry_paths(scan->slots, r->slot);
    EXPECT_NE(std::find(known.begin(), known.end(), path), known.end()) << path;
    struct stat st {};
    // Uses the raw bytes find printed, not the normalised path, and lstat so that a symbolic link
    // yields its own inode rather than its target's.
    ASSERT_EQ(lstat(text.substr(at, end - at).c_str(), &st), 0);
    EXPECT_EQ(scan->inode_index.slot_of(st.st_ino), r->slot) << path;
  }
  // The root, 60 folders, 300 files, 60 hard links and 20 symbolic links make 441. Without this
  // check, empty output from find would skip the loop and the test would pass having compared
  // nothing.
  EXPECT_EQ(count, 1u + 60 + 300 + 60 + 20);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vandrelle::ntfs_cache
