#include "core/ntfs_cache/testing/fs_script.hpp"

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/ntfs_cache/testing/tests/temp_roots.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::ntfs_cache::testing {
namespace {

namespace fs = std::filesystem;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// One line per entry below `base`, sorted: relative path, type, mode, link count, size, and the
// content (a hash) or link target. Times are left out: creation times come from the clock.
std::vector<std::string> listing(const std::string& base) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    const std::string p = e.path().string();
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    std::ostringstream line;
    line << p.substr(base.size()) << " mode " << std::oct << (st.st_mode & 07777) << std::dec;
    if (S_ISDIR(st.st_mode)) {
      line << " dir";
    } else if (S_ISLNK(st.st_mode)) {
      line << " link -> " << fs::read_symlink(p).string();
    } else {
      std::ifstream in(p, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      line << " file links " << st.st_nlink << " size " << st.st_size << " hash "
           << std::hash<std::string>{}(bytes);
    }
    out.push_back(line.str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every descriptive verb a step can start with, mapped to whether it was seen.
std::set<std::string> verbs_of(const std::vector<std::string>& log) {
  std::set<std::string> verbs;
  for (const auto& line : log)
    verbs.insert(line.starts_with("rm -rf") ? "rm -rf" : line.substr(0, line.find(' ')));
  return verbs;
}

TEST(FsScriptTest, SameSeedSameOperationsSameTree) {
  const std::uint64_t seed = 77;
  FsScriptOptions opts;
  opts.burst_files = 30;
  opts.weight(FsOp::kBurst) = 15;
  TempRoots one(2), two(2);
  FsScript a(one.paths(), seed, opts), b(two.paths(), seed, opts);
  a.populate(400);
  b.populate(400);
  for (int i = 0; i < 400; ++i) {
    a.step();
    b.step();
  }
  ASSERT_EQ(a.log().size(), b.log().size());
  for (std::size_t i = 0; i < a.log().size(); ++i) {
    ASSERT_EQ(replace_all(a.log()[i], one.base(), "<base>"), replace_all(b.log()[i], two.base(), "<base>"))
        << "seed " << seed << " line " << i;
  }
  EXPECT_EQ(listing(one.base()), listing(two.base())) << "seed " << seed;

  // Another seed takes another course.
  TempRoots three(2);
  FsScript c(three.paths(), seed + 1, opts);
  c.populate(400);
  EXPECT_NE(listing(one.base()), listing(three.base()));
}

TEST(FsScriptTest, StaysInsideItsRootsAndKeepsItsModelTrue) {
  const std::uint64_t seed = 4242;
  TempRoots tmp(3);
  // A neighbour of the roots that must stay untouched.
  fs::create_directory(tmp.base() + "/outside");
  std::ofstream(tmp.base() + "/outside/keep") << "keep";
  struct stat st;
  std::vector<ino_t> inodes;
  std::vector<mode_t> modes;
  for (const auto& r : tmp.roots()) {
    ASSERT_EQ(::stat(r.c_str(), &st), 0);
    inodes.push_back(st.st_ino);
    modes.push_back(st.st_mode);
  }
  const auto outside_before = listing(tmp.base() + "/outside");

  FsScriptOptions opts;
  opts.burst_files = 25;
  opts.weight(FsOp::kBurst) = 10;
  FsScript script(tmp.paths(), seed, opts);
  script.populate(300);
  for (int i = 0; i < 1500; ++i) script.step();

  // The roots are the same folders with the same modes, nothing else appeared beside them.
  for (std::size_t i = 0; i < tmp.roots().size(); ++i) {
    ASSERT_EQ(::lstat(tmp.roots()[i].c_str(), &st), 0) << "seed " << seed;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_ino, inodes[i]) << tmp.roots()[i];
    EXPECT_EQ(st.st_mode, modes[i]) << tmp.roots()[i];
  }
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(tmp.base())) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"outside", "r0", "r1", "r2"}));
  EXPECT_EQ(listing(tmp.base() + "/outside"), outside_before);

  // Names are valid UTF-8 in NFC; no operation failed; the model counts what the disk holds.
  std::size_t on_disk = 0;
  for (const auto& r : tmp.roots()) {
    for (const auto& e : fs::recursive_directory_iterator(r)) {
      ++on_disk;
      const std::string name = e.path().filename().string();
      EXPECT_EQ(to_text_lossy(name), name) << e.path();
      EXPECT_EQ(path::normalize_path_owned(name), name) << e.path();
    }
  }
  EXPECT_EQ(script.entry_count(), on_disk) << "seed " << seed;
  for (const auto& line : script.log())
    EXPECT_EQ(line.find(" failed: "), std::string::npos) << "seed " << seed << ": " << line;

  // Every kind of operation took place.
  const std::set<std::string> expected = {
      "populate", "create",     "append",   "truncate", "rename", "move",  "atomic-save", "link", "delete",
      "mkdir",    "rename-dir", "move-dir", "rm -rf",   "chmod",  "touch", "symlink",     "burst"};
  const auto seen = verbs_of(script.log());
  for (const auto& v : expected) EXPECT_TRUE(seen.contains(v)) << v << " never ran (seed " << seed << ")";
  for (const auto& v : seen) EXPECT_TRUE(expected.contains(v)) << "unexpected description " << v;
}

TEST(FsScriptTest, BurstCreatesItsFilesInOneNewFolder) {
  TempRoots tmp(1);
  FsScriptOptions opts = FsScriptOptions::only(FsOp::kBurst);
  opts.burst_files = 50;
  FsScript script(tmp.paths(), 5, opts);
  const std::string desc = script.step();
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(tmp.roots()[0])) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u) << desc;
  EXPECT_EQ(desc, "burst " + folders[0].string() + " (50 files)");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(folders[0])) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 50u);
  EXPECT_EQ(script.entry_count(), 51u);
}

TEST(FsScriptTest, ModelRecoversFromChangesBehindItsBack) {
  // Someone else replaces the tree the script knows: the first operation trips over a vanished
  // entry, reports the failure, and the model is read again from disk.
  const std::uint64_t seed = 99;
  TempRoots tmp(1);
  FsScript script(tmp.paths(), seed, FsScriptOptions::only(FsOp::kDeleteFile));
  script.populate(200);
  for (const auto& e : fs::directory_iterator(tmp.roots()[0])) fs::remove_all(e.path());
  fs::create_directory(tmp.roots()[0] + "/stranger");
  std::ofstream(tmp.roots()[0] + "/stranger/one") << "1";
  std::ofstream(tmp.roots()[0] + "/stranger/two") << "2";
  const std::string first = script.step();
  EXPECT_NE(first.find(" failed: No such file or directory"), std::string::npos) << first;
  EXPECT_EQ(script.entry_count(), 3u) << "seed " << seed;
  // From then on the script works on what is really there.
  EXPECT_EQ(script.step().find(" failed"), std::string::npos);
  EXPECT_EQ(script.entry_count(), 2u);
}

}  // namespace
}  // namespace vandrelle::ntfs_cache::testing
