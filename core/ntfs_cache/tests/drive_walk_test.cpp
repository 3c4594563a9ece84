#include "core/ntfs_cache/drive_walk.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::ntfs_cache {
namespace {

namespace fs = std::filesystem;

// The walks take roots as text.
class TempDir {
 public:
  const std::string& path() const { return path_; }

 private:
  base::testing::TempDir dir_{"drivewalk-"};
  std::string path_ = dir_.path().string();
};

void write_file(const fs::path& p, std::size_t bytes) { std::ofstream(p) << std::string(bytes, 'x'); }

// A tree with the names that matter to the orders (prefixes, ".", "-", " ", case, non-ASCII in
// both Unicode forms, trailing dots), executables, links and hard links.
void make_tree(const fs::path& root, unsigned seed, int folders, int files, int hard_links) {
  static const char* const kNames[] = {"a",       "a.txt",    "a b",        "a-b",
                                       "a0",      "B",        "README",     "x.TAR.gz",
                                       ".hidden", "\xC3\xA9", "e\xCC\x81x", "\xE4\xB8\xAD\xE6\x96\x87",
                                       "z.",      "Makefile"};
  std::mt19937 rng(seed);
  std::vector<fs::path> dirs = {root};
  for (int i = 0; i < folders; ++i) {
    fs::path d =
        dirs[rng() % dirs.size()] / (std::string(kNames[rng() % std::size(kNames)]) + std::to_string(i % 5));
    if (fs::create_directory(d)) dirs.push_back(d);
  }
  std::vector<fs::path> made;
  for (int i = 0; i < files; ++i) {
    fs::path f = dirs[rng() % dirs.size()] /
                 (std::string(kNames[rng() % std::size(kNames)]) + (rng() % 2 ? "" : std::to_string(i)));
    if (fs::exists(f)) continue;
    write_file(f, rng() % 300);
    if (rng() % 10 == 0) fs::permissions(f, fs::perms::owner_exec, fs::perm_options::add);
    made.push_back(f);
  }
  for (int i = 0; i < hard_links && !made.empty(); ++i) {
    const fs::path dst = dirs[rng() % dirs.size()] / ("hl" + std::to_string(i));
    if (!fs::exists(dst)) fs::create_hard_link(made[rng() % made.size()], dst);
  }
  fs::create_directory_symlink(root, root / "loop");
  fs::create_symlink("a.txt", dirs.back() / "rel-link");
}

struct FoundEntry {
  std::uint64_t size;
  std::uint64_t ticks;
  char type;
  std::string path;
};

// The independent oracle: find's own walk, one entry per inode (the first path in walk order,
// which is what an index with one slot per inode keeps).
std::vector<FoundEntry> run_find(const std::string& root) {
  const std::string cmd = "find '" + root + "' -printf '%i\\t%s\\t%T@\\t%y\\t%p\\0'";
  std::FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  std::vector<FoundEntry> entries;
  std::set<std::string> inodes;
  for (std::size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1) {
    const std::string rec = out.substr(at, end - at);
    std::size_t t[4];
    t[0] = rec.find('\t');
    for (int k = 1; k < 4; ++k) t[k] = rec.find('\t', t[k - 1] + 1);
    if (!inodes.insert(rec.substr(0, t[0])).second) continue;
    const std::string when = rec.substr(t[1] + 1, t[2] - t[1] - 1);  // seconds.fraction (10 digits)
    const std::size_t dot = when.find('.');
    const std::int64_t sec = std::stoll(when.substr(0, dot));
    const std::uint32_t nsec = static_cast<std::uint32_t>(std::stoul(when.substr(dot + 1, 9)));
    entries.push_back({std::stoull(rec.substr(t[0] + 1, t[1] - t[0] - 1)), ticks_from_unix(sec, nsec),
                       rec[t[2] + 1], rec.substr(t[3] + 1)});
  }
  return entries;
}

std::string base_name(const std::string& p) { return p.substr(p.rfind('/') + 1); }

std::string ext_key(const FoundEntry& e) {
  return std::string(name_extension(base_name(e.path), e.type == 'd'));
}

CoreData index_of(const std::vector<std::string>& roots) {
  CoreData core;
  for (const auto& root : roots) {
    auto scan = scan_drive(root, [](std::string_view) {});
    EXPECT_TRUE(scan.has_value());
    core.add_drive(std::move(*scan), root, "local", true);
  }
  core.build_views();
  return core;
}

// (key text, path) for every entry of a view, in view order.
std::vector<std::pair<std::string, std::string>> view_rows(const CoreData& core, ViewKind kind) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& e : core.view(kind).entries()) {
    const FileInfo& fi = core.slots[e.drive][e.slot];
    std::string key;
    switch (kind) {
      case ViewKind::kModified:
        key = fmt::format("{:020}", fi.modified);
        break;
      case ViewKind::kSize:
        key = fmt::format("{:020}", fi.size);
        break;
      case ViewKind::kName:
        key = std::string(name_arena::interned_name_bytes(fi.name));
        break;
      case ViewKind::kExt:
        key = std::string(name_extension(name_arena::interned_name_bytes(fi.name), fi.is_dir));
        break;
      case ViewKind::kFullPath:
        break;
    }
    rows.emplace_back(key, entry_full_path(core.slots, e.drive, e.slot).value_or(""));
  }
  return rows;
}

TEST(DriveWalkTest, ViewsEqualTheSortedOutputOfFind) {
  const unsigned seed = 9001;
  TempDir tmp;
  make_tree(tmp.path(), seed, 250, 2500, 40);
  const CoreData core = index_of({tmp.path()});
  const auto found = run_find(tmp.path());

  // Full-path view: exactly find's paths in C-locale byte order.
  std::vector<std::string> want_paths;
  for (const auto& f : found) want_paths.push_back(f.path);
  std::sort(want_paths.begin(), want_paths.end());
  std::vector<std::string> got_paths;
  for (const auto& [k, p] : view_rows(core, ViewKind::kFullPath)) got_paths.push_back(p);
  ASSERT_EQ(got_paths, want_paths) << "seed " << seed;

  // Folder sizes are the totals of the files below them (each inode counted once).
  std::map<std::string, std::uint64_t> total;
  for (const auto& f : found) {
    if (f.type == 'd') continue;
    for (std::string p = f.path; p.size() > tmp.path().size();) {
      p = p.substr(0, p.rfind('/'));
      total[p] += f.size;
    }
  }
  // The other views: same (key, path) rows, keys non-decreasing. Ties are by slot, which is
  // walk order; the slot test below covers that, so rows are compared as sets within a key.
  for (ViewKind kind : {ViewKind::kModified, ViewKind::kSize, ViewKind::kName, ViewKind::kExt}) {
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& f : found) {
      std::string key;
      switch (kind) {
        case ViewKind::kModified:
          key = fmt::format("{:020}", f.ticks);
          break;
        case ViewKind::kSize:
          key = fmt::format("{:020}", f.type == 'd' ? total[f.path] : f.size);
          break;
        case ViewKind::kName:
          key = base_name(f.path);
          break;
        case ViewKind::kExt:
          key = ext_key(f);
          break;
        case ViewKind::kFullPath:
          break;
      }
      want.emplace_back(key, f.path);
    }
    auto got = view_rows(core, kind);
    for (std::size_t i = 1; i < got.size(); ++i)
      ASSERT_LE(got[i - 1].first, got[i].first) << "seed " << seed << " kind " << int(kind);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got, want) << "seed " << seed << " kind " << int(kind);
  }
}

TEST(DriveWalkTest, SerialAndParallelWalksGiveIdenticalSlots) {
  const unsigned seed = 31337;
  TempDir tmp;
  make_tree(tmp.path(), seed, 300, 3000, 30);
  auto serial =
      walk_drive(tmp.path(), ntfs_cache::dir_walker::Parallelism::serial(), [](std::string_view) {});
  auto parallel =
      walk_drive(tmp.path(), ntfs_cache::dir_walker::Parallelism::new_pool(8), [](std::string_view) {});
  ASSERT_TRUE(serial && parallel);
  ASSERT_EQ(serial->next_id, parallel->next_id);
  ASSERT_EQ(serial->slots.size(), parallel->slots.size());
  for (std::size_t s = 0; s < serial->slots.size(); ++s) {
    const FileInfo& a = serial->slots[s];
    const FileInfo& b = parallel->slots[s];
    ASSERT_TRUE(a.name == b.name && a.parent == b.parent && a.size == b.size && a.modified == b.modified &&
                a.is_dir == b.is_dir && a.executable == b.executable)
        << "seed " << seed << " slot " << s;
    if (a.is_live() && s > kRootSlot) {
      ASSERT_LT(a.parent, s) << "a folder's slot is below its children's";
    }
  }
}

TEST(DriveWalkTest, RecordsOfFilesLinksAndFolders) {
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directory(root / "dir");
  fs::permissions(root / "dir", fs::perms::all);  // execute bits on a folder do not count
  write_file(root / "dir" / "script.sh", 12);
  fs::permissions(root / "dir" / "script.sh", fs::perms::owner_all);
  fs::create_symlink("script.sh", root / "dir" / "to-script");
  fs::create_directory_symlink(root / "dir", root / "dirlink");
  write_file(root / "one", 3);
  fs::create_hard_link(root / "one", root / "dir" / "two");
  std::vector<std::string> lines;
  auto scan = scan_drive(tmp.path(), [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(scan);
  EXPECT_TRUE(lines.empty());
  const DriveSlots& s = scan->slots;
  std::map<std::string, const FileInfo*> by_name;
  for (std::uint32_t i = kFirstEntrySlot; i < s.size(); ++i)
    by_name[std::string(name_arena::interned_name_bytes(s[i].name))] = &s[i];
  EXPECT_EQ(by_name.size(), 5u);  // "one" and "two" share one slot
  EXPECT_EQ(by_name["dir"]->is_dir, 1);
  EXPECT_EQ(by_name["dir"]->executable, 0);
  EXPECT_EQ(by_name["script.sh"]->executable, 1);
  EXPECT_EQ(by_name["to-script"]->executable, 0);
  EXPECT_EQ(by_name["to-script"]->size, 9u);  // length of "script.sh"
  EXPECT_EQ(by_name["dirlink"]->is_dir, 0);
  EXPECT_EQ(by_name["dirlink"]->size, (root / "dir").string().size());

  // Slot 0 holds the root's parent path, slot 5 the root's own name.
  const fs::path rp(tmp.path());
  EXPECT_EQ(name_arena::interned_name_bytes(s[0].name), rp.parent_path().string());
  EXPECT_EQ(name_arena::interned_name_bytes(s[kRootSlot].name), rp.filename().string());
  for (std::uint32_t i = 1; i < kRootSlot; ++i) EXPECT_TRUE(s[i].is_free());

  // Both names of the hard link resolve to its one slot.
  const std::string one = tmp.path() + "/one";
  const std::string two = tmp.path() + "/dir/two";
  const auto r1 = scan->unix_paths.resolve(s, one);
  const auto r2 = scan->unix_paths.resolve(s, two);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->slot, r2->slot);
  EXPECT_NE(r1->kind, r2->kind);
  const auto paths = scan->unix_paths.slot_paths(s, r1->slot);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), (std::set<std::string>{one, two}));
  struct stat st;
  ASSERT_EQ(::lstat(one.c_str(), &st), 0);
  EXPECT_EQ(scan->inode_index.slot_of(st.st_ino), r1->slot);
}

// Every path find lists, hard links and names that change under normalisation included, leads
// to its inode's one slot once the walk is over, and that slot knows exactly those paths.
TEST(DriveWalkTest, EveryPathOfEveryInodeResolvesToItsSlot) {
  const unsigned seed = 4242;
  TempDir tmp;
  const fs::path root = tmp.path();
  make_tree(root, seed, 120, 900, 60);
  // A file linked from three folders, one of them below a second link's folder.
  fs::create_directories(root / "x" / "y");
  write_file(root / "x" / "three", 5);
  fs::create_hard_link(root / "x" / "three", root / "x" / "y" / "e\xCC\x81-three");
  fs::create_hard_link(root / "x" / "three", root / "three-again");
  auto scan = scan_drive(tmp.path(), [](std::string_view) {});
  ASSERT_TRUE(scan);

  const std::string cmd = "find '" + tmp.path() + "' -printf '%i\\t%p\\0'";
  std::FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  std::map<std::uint64_t, std::set<std::string>> paths_of_inode;
  for (std::size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1) {
    const std::string rec = out.substr(at, end - at);
    const std::size_t tab = rec.find('\t');
    paths_of_inode[std::stoull(rec.substr(0, tab))].insert(path::normalize_path_owned(rec.substr(tab + 1)));
  }
  std::size_t linked = 0;
  for (const auto& [inode, paths] : paths_of_inode) {
    const auto slot = scan->inode_index.slot_of(inode);
    ASSERT_TRUE(slot) << "seed " << seed << " inode " << inode << " of " << *paths.begin();
    for (const std::string& p : paths) {
      const auto r = scan->unix_paths.resolve(scan->slots, p);
      ASSERT_TRUE(r) << "seed " << seed << " " << p << " does not resolve";
      EXPECT_EQ(r->slot, *slot) << "seed " << seed << " " << p;
    }
    std::set<std::string> known;
    for (const std::string& p : scan->unix_paths.slot_paths(scan->slots, *slot))
      known.insert(path::normalize_path_owned(p));
    EXPECT_EQ(known, paths) << "seed " << seed << " inode " << inode;
    if (paths.size() > 1) ++linked;
  }
  EXPECT_GE(linked, 20u) << "the tree should hold hard links";
}

TEST(DriveWalkTest, SlotNumbersAndVectorTrim) {
  TempDir tmp;
  auto empty = scan_drive(tmp.path(), [](std::string_view) {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->next_id, 6u);
  EXPECT_EQ(empty->slots.size(), 6u);
  EXPECT_EQ(empty->walk_errors + empty->busy_errors + empty->skipped_entries, 0u);
  for (int i = 0; i < 7; ++i) write_file(fs::path(tmp.path()) / ("f" + std::to_string(i)), 1);
  auto seven = scan_drive(tmp.path(), [](std::string_view) {});
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->next_id, 13u);
  EXPECT_EQ(seven->slots.size(), 13u);
  EXPECT_TRUE(seven->free_slots.empty());
}

// Root ignores permissions, so the permission cases run as an unprivileged user, in a fresh
// copy of the test program (a forked child of a process that already runs the scan pool would
// have the pool without its threads). The child prints the diagnostic lines and the counters.
// The copy's own temporary folder (`cleanup`) is removed before it exits, since it never
// returns to the test's destructors.
[[noreturn]] void scan_unprivileged_and_exit(const std::string& root, const std::string& cleanup) {
  const pid_t pid = fork();  // no threads run yet in this fresh copy, so forking is safe
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(3);
    auto r = scan_drive(root, [](std::string_view l) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(l.size()), l.data());
    });
    if (r) {
      std::fprintf(stderr, "walk_errors=%llu skipped=%llu next_id=%u\n",
                   static_cast<unsigned long long>(r->walk_errors),
                   static_cast<unsigned long long>(r->skipped_entries), r->next_id);
    }
    std::fflush(stderr);
    std::_Exit(0);
  }
  int status = 1;
  waitpid(pid, &status, 0);
  std::error_code ec;
  for (const auto& e :
       fs::recursive_directory_iterator(cleanup, fs::directory_options::skip_permission_denied, ec)) {
    if (e.is_directory(ec)) fs::permissions(e.path(), fs::perms::owner_all, ec);
  }
  fs::remove_all(cleanup, ec);
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
}

TEST(DriveWalkTest, UnreadableFolderIsCountedAndReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::permissions(root, fs::perms::all);
  fs::create_directory(root / "locked");
  write_file(root / "locked" / "inside", 1);
  write_file(root / "open", 1);
  fs::permissions(root / "locked", fs::perms::none);
  // The folder keeps its slot: 6 and 7 are given, next_id is 8.
  EXPECT_EXIT(scan_unprivileged_and_exit(tmp.path(), tmp.path()), ::testing::ExitedWithCode(0),
              "scan error: IO error for operation on [^\n]*/locked: Permission denied\nwalk_errors=1 "
              "skipped=0 next_id=8");
  fs::permissions(root / "locked", fs::perms::owner_all);
}

TEST(DriveWalkTest, NothingIndexableRetriesSerially) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A root that can be listed but not searched: every entry's metadata read fails, so the first
  // pass indexes nothing although the root lists records.
  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "r";
  fs::create_directory(root);
  write_file(root / "a", 1);
  write_file(root / "b", 1);
  fs::permissions(tmp.path(), fs::perms::all);
  fs::permissions(root, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EXIT(scan_unprivileged_and_exit(root.string(), tmp.path()), ::testing::ExitedWithCode(0),
              "scan produced incomplete result, retrying serial: drive=[^\n]*/r busy_errors=0 walk_errors=0 "
              "next_id=6\n"
              "walk_errors=0 skipped=2 next_id=6");
  fs::permissions(root, fs::perms::owner_all);
}

TEST(DriveWalkTest, MissingRootIsAnError) {
  auto r = scan_drive("/definitely/not/a/root", [](std::string_view) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err, ENOENT);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

TEST(DriveWalkTest, TextLossyReplacesInvalidSequences) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {{"plain", "plain"},
                        {"caf\xC3\xA9", "caf\xC3\xA9"},
                        {"a\xFF"
                         "b",
                         "a\xEF\xBF\xBD"
                         "b"},
                        {"\xC3", "\xEF\xBF\xBD"},
                        {"\xED\xA0\x80", "\xEF\xBF\xBD"}};
  for (const Case& c : cases) EXPECT_EQ(to_text_lossy(c.in), c.want);
}

}  // namespace
}  // namespace vandrelle::ntfs_cache
