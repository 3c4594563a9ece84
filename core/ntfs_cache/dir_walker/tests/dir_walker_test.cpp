/*
 * Builds real folder trees in temporary directories, walks them with start_walk and checks which
 * items come out and in what order. Most tests pass the walk through drain, which flattens each
 * item to one text line, so whole walks compare as string lists and a serial walk can serve as the
 * reference for a pooled one. Two tests block a one-thread pool with a promise to fix which thread
 * is free to read. The unreadable-folder test walks in a forked child and gets its lines back
 * through a pipe.
 */
#include "core/ntfs_cache/dir_walker/dir_walker.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::ntfs_cache::dir_walker {
namespace {

namespace fs = std::filesystem;

// The walks take roots as text.
class TempDir {
 public:
  const std::string& path() const { return path_; }

 private:
  // Must stay declared before path_, whose initialiser reads dir_; members are initialised in
  // declaration order.
  base::testing::TempDir dir_{"dirwalk-"};
  std::string path_ = dir_.path().string();
};

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// A random tree of nested folders and files; the seed is printed by the callers on failure.
void make_tree(const fs::path& root, unsigned seed, int folders, int files) {
  std::mt19937 rng(seed);
  std::vector<fs::path> dirs = {root};
  for (int i = 0; i < folders; ++i) {
    // The parent is drawn from folders already created, so it exists, and the running number keeps
    // every name unique within its folder.
    fs::path d = dirs[rng() % dirs.size()] / ("d" + std::to_string(i));
    fs::create_directory(d);
    dirs.push_back(d);
  }
  for (int i = 0; i < files; ++i) touch(dirs[rng() % dirs.size()] / ("f" + std::to_string(i) + ".txt"));
}

// One line per item: depth, path or error text. Comparing these compares walks item by item.
std::vector<std::string> drain(DirWalk walk) {
  std::vector<std::string> out;
  while (auto item = walk.next()) {
    if (const auto* e = std::get_if<WalkEntry>(&*item)) {
      // A folder gets a trailing "/" and a symbolic link a trailing "@", so a wrong type flag
      // shows up as a text difference too.
      out.push_back(std::to_string(e->depth) + " " + e->path() + (e->is_dir ? "/" : "") +
                    (e->is_symlink ? "@" : ""));
    } else {
      out.push_back("E " + std::get<WalkError>(*item).text());
    }
  }
  return out;
}

WalkOptions options_for(const std::string& root, Parallelism p) {
  WalkOptions o;
  o.root = root;
  o.parallelism = std::move(p);
  return o;
}

TEST(DirWalkerTest, SerialAndParallelWalksYieldTheSameItemsInPreOrder) {
  const unsigned seed = 4242;
  TempDir tmp;
  make_tree(tmp.path(), seed, 300, 1500);
  const auto serial = drain(start_walk(options_for(tmp.path(), Parallelism::serial())));
  // 1 root + 300 folders + 1500 files = 1801 lines; an Io error line would push the count above
  // that.
  ASSERT_EQ(serial.size(), 1801u) << "seed " << seed;
  for (int threads : {1, 3, 8}) {
    const auto parallel = drain(start_walk(options_for(tmp.path(), Parallelism::new_pool(threads))));
    ASSERT_EQ(parallel, serial) << "seed " << seed << " threads " << threads;
  }
  // Pre-order: every item lies below the nearest folder above it in the list whose depth is
  // one less (its folder), and a folder's items follow it directly.
  std::vector<std::string> open_folders;
  // open_folders[d] holds the folder currently open at depth d. After "0 r/", "1 r/d0/" and "2
  // r/d0/f1.txt" it is {r, r/d0}; a following "1 r/f2.txt" cuts it to {r}, and r must be that
  // file's parent.
  for (const auto& line : serial) {
    const auto sp = line.find(' ');
    const std::size_t depth = std::stoul(line.substr(0, sp));
    std::string path = line.substr(sp + 1);
    const bool dir = path.ends_with('/');
    if (dir) path.pop_back();
    // Without this check a line that skips a level would make resize grow the list with empty
    // strings instead of cutting it.
    ASSERT_EQ(open_folders.size() >= depth, true) << line;
    open_folders.resize(depth);
    if (depth > 0) {
      ASSERT_EQ(fs::path(path).parent_path().string(), open_folders.back()) << line;
    }
    if (dir) open_folders.push_back(path);
  }
}

TEST(DirWalkerTest, LinksHiddenNamesAndEmptyFolders) {
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directory(root / "real");
  touch(root / "real" / "inside");
  fs::create_directory_symlink(root / "real", root / "link");
  touch(root / ".hidden");
  fs::create_directory(root / "empty");
  WalkOptions o = options_for(tmp.path(), Parallelism::serial());
  // Listing order depends on the file system; sorting by name bytes makes the expected list fixed,
  // with ".hidden" ahead of the letters.
  o.sort = true;
  const auto items = drain(start_walk(o));
  const std::string r = tmp.path();
  const std::vector<std::string> want = {"0 " + r + "/",       "1 " + r + "/.hidden",
                                         "1 " + r + "/empty/", "1 " + r + "/link@",
                                         "1 " + r + "/real/",  "2 " + r + "/real/inside"};
  EXPECT_EQ(items, want);

  o.skip_hidden = true;
  o.follow_links = true;
  // The link keeps its "@" line without a "/", yet is descended into, so the one file "inside"
  // appears twice: under link/ and under real/.
  const auto followed = drain(start_walk(o));
  const std::vector<std::string> want_followed = {"0 " + r + "/",      "1 " + r + "/empty/",
                                                  "1 " + r + "/link@", "2 " + r + "/link/inside",
                                                  "1 " + r + "/real/", "2 " + r + "/real/inside"};
  EXPECT_EQ(followed, want_followed);
}

TEST(DirWalkerTest, FollowedLinkToAnAncestorIsALoopError) {
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directory(root / "a");
  fs::create_directory_symlink(root, root / "a" / "up");
  WalkOptions o = options_for(tmp.path(), Parallelism::serial());
  o.follow_links = true;
  const auto items = drain(start_walk(o));
  // The root, "a" and the loop error: the error stands in place of an entry for "up", and nothing
  // below the link is listed.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2], "E File system loop found: " + (root / "a" / "up").string() +
                          " points to an ancestor " + tmp.path());
}

TEST(DirWalkerTest, CallbackRemovesEntriesBeforeTheyAreWalked) {
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directory(root / "keep");
  fs::create_directory(root / "drop");
  touch(root / "drop" / "never");
  touch(root / "keep" / "seen");
  WalkOptions o = options_for(tmp.path(), Parallelism::new_pool(2));
  o.sort = true;
  o.callback = [](std::uint32_t, const std::string&, std::vector<WalkItem>& items) {
    // std::get throws if the item is a WalkError, so this filter suits only trees whose folders
    // can all be read.
    std::erase_if(items, [](const WalkItem& it) { return std::get<WalkEntry>(it).file_name == "drop"; });
  };
  const auto items = drain(start_walk(o));
  const std::vector<std::string> want = {"0 " + tmp.path() + "/", "1 " + tmp.path() + "/keep/",
                                         "2 " + tmp.path() + "/keep/seen"};
  EXPECT_EQ(items, want);
}

TEST(DirWalkerTest, MaxDepthAndMinDepth) {
  TempDir tmp;
  fs::create_directories(fs::path(tmp.path()) / "a" / "b" / "c");
  WalkOptions o = options_for(tmp.path(), Parallelism::serial());
  // "b" at depth 2 is still yielded, but reading it would need 2 + 1 <= 2, so "c" never appears.
  // The minimum of 1 hides the root's line while its items are still walked.
  o.max_depth = 2;
  o.min_depth = 1;
  const auto items = drain(start_walk(o));
  const std::vector<std::string> want = {"1 " + tmp.path() + "/a/", "2 " + tmp.path() + "/a/b/"};
  EXPECT_EQ(items, want);
}

TEST(DirWalkerTest, BusyPoolWithStartWaitYieldsOneBusyError) {
  TempDir tmp;
  touch(fs::path(tmp.path()) / "x");
  auto pool = std::make_shared<WalkPool>(1, nullptr);
  // Declared after pool, so it is destroyed first: if an ASSERT returns early, the abandoned
  // promise makes the gate ready and the blocked task can finish.
  std::promise<void> release;
  std::promise<void> busy;
  std::shared_future<void> gate = release.get_future().share();
  pool->submit([gate, &busy] {
    busy.set_value();
    gate.wait();
  });
  // Waits until the task really occupies the only thread; otherwise the root's read could start in
  // time and no Busy error would come.
  busy.get_future().wait();
  WalkOptions o = options_for(tmp.path(), Parallelism::on(pool, std::chrono::milliseconds(0)));
  DirWalk walk = start_walk(o);
  auto first = walk.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<WalkError>(*first));
  EXPECT_TRUE(std::get<WalkError>(*first).is_busy());
  EXPECT_FALSE(walk.next().has_value());
  release.set_value();
}

TEST(DirWalkerTest, ConsumerReadsFoldersNoPoolThreadHasStarted) {
  // The pool's one thread is held for the whole walk, so without a start wait every folder
  // (the root included) must be read on the consumer's thread, in the same order as serially;
  // the tasks queued meanwhile find their folders taken once the thread is free again.
  const unsigned seed = 99;
  TempDir tmp;
  make_tree(tmp.path(), seed, 40, 200);
  const auto serial = drain(start_walk(options_for(tmp.path(), Parallelism::serial())));
  auto pool = std::make_shared<WalkPool>(1, nullptr);
  std::promise<void> release;
  std::promise<void> busy;
  std::shared_future<void> gate = release.get_future().share();
  pool->submit([gate, &busy] {
    busy.set_value();
    gate.wait();
  });
  busy.get_future().wait();
  const std::thread::id consumer = std::this_thread::get_id();
  std::atomic<int> reads_elsewhere{0};
  WalkOptions o = options_for(tmp.path(), Parallelism::on(pool));
  o.callback = [&](std::uint32_t, const std::string&, std::vector<WalkItem>&) {
    if (std::this_thread::get_id() != consumer) ++reads_elsewhere;
  };
  const auto parallel = drain(start_walk(o));
  // Comes only after drain has returned; released earlier, the pool thread could read some folders
  // itself and raise reads_elsewhere.
  release.set_value();
  EXPECT_EQ(parallel, serial) << "seed " << seed;
  EXPECT_EQ(reads_elsewhere.load(), 0);
}

// Root ignores permissions, so the unreadable-folder case runs in a child that drops to an
// unprivileged user; the child reports its walk through a pipe.
std::vector<std::string> walk_unprivileged(const std::string& root) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group is dropped first, because after setuid the process no longer has the right to
    // change it. A failure exits with no output, which the caller sees as an empty list.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    WalkOptions o = options_for(root, Parallelism::serial());
    o.sort = true;
    std::string text;
    for (const auto& line : drain(start_walk(o))) text += line + "\n";
    const ssize_t ignored = write(fds[1], text.data(), text.size());
    (void)ignored;
    // Ends the child here, so it neither returns into the test body nor runs exit handlers and
    // destructors inherited from the parent.
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or the read loop below would never see end
  // of file.
  close(fds[1]);
  std::string text;
  char buf[4096];
  // Reads to the end before waitpid; waiting first could hang both processes if the child filled
  // the pipe.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  return lines;
}

TEST(DirWalkerTest, UnreadableFolderIsYieldedWithAnIoErrorAndTheWalkGoesOn) {
  TempDir tmp;
  const fs::path root = tmp.path();
  // Opens the root to everyone, so the unprivileged child can list it and only "a_locked" fails.
  fs::permissions(root, fs::perms::all);
  fs::create_directory(root / "a_locked");
  touch(root / "a_locked" / "secret");
  touch(root / "b_after");
  // Permissions go last, since creating "secret" needs access to the folder when the test itself
  // is not run as root.
  fs::permissions(root / "a_locked", fs::perms::none);
  const auto items = walk_unprivileged(tmp.path());
  const std::string r = tmp.path();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1], "1 " + r + "/a_locked/");
  // Only the prefix is compared, as the rest is the system's error text.
  EXPECT_TRUE(items[2].starts_with("E IO error for operation on " + r + "/a_locked: ")) << items[2];
  EXPECT_EQ(items[3], "1 " + r + "/b_after");
}

}  // namespace
}  // namespace vandrelle::ntfs_cache::dir_walker
