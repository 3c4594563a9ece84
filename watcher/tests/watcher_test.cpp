#include "watcher/watcher.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "watch_fixture.hpp"
#include "watcher/backend.hpp"
#include "watcher/status_text.hpp"

namespace vandrelle::watcher {
namespace {

using namespace vandrelle::watcher::testing;

bool has(const std::vector<Event>& es, EffectType effect, const std::string& path) {
  return Collector::find(es, effect, path).has_value();
}

std::string dump(const std::vector<Event>& es) {
  std::string out;
  for (const auto& e : es) out += "  " + describe(e) + "\n";
  return out;
}

bool can_mark_file_system(const std::string& path) {
  const int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET, O_RDONLY);
  if (fd < 0) return false;
  const bool ok =
      ::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE, AT_FDCWD, path.c_str()) == 0;
  ::close(fd);
  return ok;
}

std::string backend_name(Backend backend) { return backend == Backend::fanotify ? "fanotify" : "inotify"; }

// A case that runs on one backend, named by the test's parameter: the whole-file-system mark
// (where this process may place it) or one inotify watch per folder.
class BackendFixture : public WatchFixture {
 protected:
  void use_backend(Backend backend) {
    backend_ = backend;
    if (backend == Backend::fanotify && !can_mark_file_system(root_))
      GTEST_SKIP() << "this process may not mark a whole file system";
    set_backend(backend);
  }
  void TearDown() override {
    WatchFixture::TearDown();
    set_backend(Backend::automatic);
  }
  bool whole_file_system() const { return backend_ == Backend::fanotify; }

 private:
  Backend backend_ = Backend::automatic;
};

// Every case runs on both backends.
class WatcherTest : public BackendFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    use_backend(GetParam());
  }
};

TEST_P(WatcherTest, ReportsLiveFirstAndDieLastThenNothing) {
  open_watcher();
  ASSERT_TRUE(events_.wait_for([](const std::vector<Event>& es) { return es.size() >= 2; }));
  auto first = events_.snapshot().front();
  EXPECT_EQ(first.path_type, PathType::watcher);
  EXPECT_EQ(first.path, std::string(status::kLive) + root_);
  // Then which backend follows the tree; the per-folder one says why it had to.
  const Event mode = events_.snapshot()[1];
  EXPECT_EQ(mode.path_type, PathType::watcher);
  if (whole_file_system()) {
    EXPECT_EQ(mode.path, std::string(status::kFanotify) + root_);
  } else {
    EXPECT_EQ(mode.path, std::string(status::kInotify) + root_);
    EXPECT_FALSE(mode.associated_path.value_or("").empty());
  }

  watcher_->close();
  auto closed = events_.snapshot();
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed.back().path, std::string(status::kDie) + root_);
  EXPECT_EQ(closed.back().path_type, PathType::watcher);
  // Changes after close reach nobody.
  write_file(p("after-close"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events_.size(), closed.size());
}

// Each step changes one entry and must produce its event, with the right kinds.
TEST_P(WatcherTest, EntryLifecycleEvents) {
  ::mkdir(p("d").c_str(), 0755);
  write_file(p("d/exists"), "12345");
  open_watcher();
  struct Step {
    const char* what;
    std::function<void()> act;
    EffectType effect;
    std::string path;
    PathType type;
  };
  const Step steps[] = {
      {"create file", [&] { write_file(p("d/new")); }, EffectType::create, p("d/new"), PathType::file},
      {"append", [&] { std::ofstream(p("d/exists"), std::ios::app) << "more"; }, EffectType::modify,
       p("d/exists"), PathType::file},
      {"truncate", [&] { ::truncate(p("d/exists").c_str(), 0); }, EffectType::modify, p("d/exists"),
       PathType::file},
      {"chmod +x", [&] { ::chmod(p("d/exists").c_str(), 0755); }, EffectType::modify, p("d/exists"),
       PathType::file},
      {"folder mode", [&] { ::chmod(p("d").c_str(), 0700); }, EffectType::modify, p("d"), PathType::dir},
      {"mkdir", [&] { ::mkdir(p("d/sub").c_str(), 0755); }, EffectType::create, p("d/sub"), PathType::dir},
      {"symlink", [&] { ::symlink("exists", p("d/link").c_str()); }, EffectType::create, p("d/link"),
       PathType::sym_link},
      {"hard link", [&] { ::link(p("d/exists").c_str(), p("d/hard").c_str()); }, EffectType::create,
       p("d/hard"), PathType::hard_link},
      {"unlink", [&] { ::unlink(p("d/new").c_str()); }, EffectType::destroy, p("d/new"), PathType::file},
      {"rmdir", [&] { ::rmdir(p("d/sub").c_str()); }, EffectType::destroy, p("d/sub"), PathType::dir},
  };
  for (const auto& step : steps) {
    std::size_t before = settle().size();
    step.act();
    auto es = since(settle(), before);
    auto at = Collector::find(es, step.effect, step.path);
    ASSERT_TRUE(at.has_value()) << step.what << ": no "
                                << describe(Event{0, step.path, {}, step.effect, step.type}) << " in\n"
                                << dump(es);
    EXPECT_EQ(es[*at].path_type, step.type) << step.what;
    EXPECT_FALSE(es[*at].associated_path.has_value()) << step.what;
  }
}

// A file changed through one of its names, whose name is then removed: a follower that reads the
// disk after the removal finds neither the name nor which file it was, so the file is reported
// again under the name it keeps. Only the whole-file-system mark knows the file behind a name.
TEST_P(WatcherTest, AFileWrittenThroughARemovedNameIsReportedUnderTheNameItKeeps) {
  if (!whole_file_system()) GTEST_SKIP() << "a folder watch reports names, not the files behind them";
  ::mkdir(p("d").c_str(), 0755);
  ::mkdir(p("e").c_str(), 0755);
  write_file(p("d/kept"), "12345");
  write_file(p("d/alone"), "1");
  open_watcher();
  std::size_t before = settle().size();
  ASSERT_EQ(::link(p("d/kept").c_str(), p("e/second").c_str()), 0);
  std::ofstream(p("e/second"), std::ios::app) << "more";
  ASSERT_EQ(::unlink(p("e/second").c_str()), 0);
  ASSERT_EQ(::unlink(p("d/alone").c_str()), 0);
  auto es = since(settle(), before);
  const auto gone = Collector::find(es, EffectType::destroy, p("e/second"));
  ASSERT_TRUE(gone.has_value()) << dump(es);
  const auto kept =
      std::find_if(es.begin() + static_cast<std::ptrdiff_t>(*gone), es.end(),
                   [&](const Event& e) { return e.effect == EffectType::modify && e.path == p("d/kept"); });
  EXPECT_NE(kept, es.end()) << dump(es);
  // A file that had no other name is only reported removed.
  const auto alone = Collector::find(es, EffectType::destroy, p("d/alone"));
  ASSERT_TRUE(alone.has_value()) << dump(es);
  EXPECT_EQ(static_cast<std::size_t>(*alone) + 1, es.size()) << dump(es);
}

TEST_P(WatcherTest, MovesInsideTheTreeAreOneRename) {
  ::mkdir(p("a").c_str(), 0755);
  ::mkdir(p("b").c_str(), 0755);
  write_file(p("a/f"));
  write_file(p("a/doc"), "old");
  open_watcher();
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string from, to;
    PathType type;
  };
  const Step steps[] = {
      {"same folder", [&] { ::rename(p("a/f").c_str(), p("a/g").c_str()); }, p("a/f"), p("a/g"),
       PathType::file},
      {"across folders", [&] { ::rename(p("a/g").c_str(), p("b/g").c_str()); }, p("a/g"), p("b/g"),
       PathType::file},
      {"atomic save",
       [&] {
         write_file(p("a/.doc.tmp"), "new content");
         ::rename(p("a/.doc.tmp").c_str(), p("a/doc").c_str());
       },
       p("a/.doc.tmp"), p("a/doc"), PathType::file},
      {"folder", [&] { ::rename(p("b").c_str(), p("a/b2").c_str()); }, p("b"), p("a/b2"), PathType::dir},
  };
  for (const auto& step : steps) {
    std::size_t before = settle().size();
    step.act();
    auto es = since(settle(), before);
    auto it =
        std::find_if(es.begin(), es.end(), [](const Event& e) { return e.effect == EffectType::rename; });
    ASSERT_NE(it, es.end()) << step.what << "\n" << dump(es);
    EXPECT_EQ(it->path, step.from) << step.what;
    EXPECT_EQ(it->associated_path, step.to) << step.what;
    EXPECT_EQ(it->path_type, step.type) << step.what;
    // A paired move is neither a destroy nor a create.
    EXPECT_FALSE(has(es, EffectType::destroy, step.from)) << step.what << "\n" << dump(es);
    EXPECT_FALSE(has(es, EffectType::create, step.to)) << step.what << "\n" << dump(es);
  }
}

// Names are bytes: one that is not valid UTF-8 arrives unchanged, and a link to a folder is an
// entry, never a folder to watch (at set-up or later), so changes behind it are not reported.
TEST_P(WatcherTest, NamesAreBytesAndFolderLinksAreNotFollowed) {
  std::string out = outside_dir();
  ::symlink(out.c_str(), p("early-link").c_str());
  open_watcher();
  const std::string odd = p(std::string("caf\xe9-\xff\xfe"));
  write_file(odd);
  ::symlink(out.c_str(), p("late-link").c_str());
  auto es = settle();
  EXPECT_TRUE(has(es, EffectType::create, odd)) << dump(es);
  EXPECT_TRUE(has(es, EffectType::create, p("late-link"))) << dump(es);

  std::size_t before = es.size();
  write_file(out + "/behind-the-link");
  es = since(settle(), before);
  EXPECT_TRUE(es.empty()) << dump(es);
}

TEST_P(WatcherTest, PathsFollowFolderRenames) {
  ::mkdir(p("top").c_str(), 0755);
  ::mkdir(p("top/mid").c_str(), 0755);
  ::mkdir(p("top/mid/low").c_str(), 0755);
  open_watcher();
  ::rename(p("top").c_str(), p("moved").c_str());
  write_file(p("moved/mid/low/f"));
  ::rename(p("moved/mid").c_str(), p("mid2").c_str());  // out of the renamed folder, still inside
  write_file(p("mid2/low/g"));
  ::mkdir(p("mid2/low/new").c_str(), 0755);
  write_file(p("mid2/low/new/h"));
  auto es = settle();
  for (const auto& path : {p("moved/mid/low/f"), p("mid2/low/g"), p("mid2/low/new"), p("mid2/low/new/h")}) {
    EXPECT_TRUE(has(es, EffectType::create, path)) << path << "\n" << dump(es);
  }
  for (const auto& e : es) {
    EXPECT_EQ(e.path.find(p("top/")), std::string::npos) << "stale path: " << describe(e);
  }
}

TEST_P(WatcherTest, MovesAcrossTheTreeBorder) {
  std::string out = outside_dir();
  ::mkdir((out + "/pack").c_str(), 0755);
  ::mkdir((out + "/pack/inner").c_str(), 0755);
  write_file(out + "/pack/inner/file");
  write_file(out + "/loose");
  ::mkdir(p("x").c_str(), 0755);
  write_file(p("x/leaving"));
  open_watcher();

  // In: a create for the folder and for everything it brought along, then it is watched.
  ::rename((out + "/pack").c_str(), p("pack").c_str());
  ::rename((out + "/loose").c_str(), p("loose").c_str());
  auto es = settle();
  for (const auto& path : {p("pack"), p("pack/inner"), p("pack/inner/file"), p("loose")}) {
    EXPECT_TRUE(has(es, EffectType::create, path)) << path << "\n" << dump(es);
  }
  write_file(p("pack/inner/later"));
  EXPECT_TRUE(has(settle(), EffectType::create, p("pack/inner/later")));

  // Out: a destroy, ordered before a create of the same name that follows at once.
  std::size_t before = settle().size();
  ::rename(p("x/leaving").c_str(), (out + "/left").c_str());
  write_file(p("x/leaving"));
  ::rename(p("pack").c_str(), (out + "/pack-out").c_str());
  es = since(settle(), before);
  auto gone = Collector::find(es, EffectType::destroy, p("x/leaving"));
  auto back = Collector::find(es, EffectType::create, p("x/leaving"));
  ASSERT_TRUE(gone && back) << dump(es);
  EXPECT_LT(*gone, *back);
  EXPECT_TRUE(has(es, EffectType::destroy, p("pack"))) << dump(es);
  EXPECT_EQ(es[*Collector::find(es, EffectType::destroy, p("pack"))].path_type, PathType::dir);

  // The folder that left is no longer watched: its changes produce nothing.
  before = settle().size();
  write_file(out + "/pack-out/inner/after");
  es = since(settle(), before);
  EXPECT_TRUE(es.empty()) << dump(es);
}

// A folder made and filled faster than the watcher can watch it: everything is still reported.
TEST_P(WatcherTest, NewFolderContentsAreNotLost) {
  open_watcher();
  std::set<std::string> made;
  for (int i = 0; i < 20; ++i) {
    std::string dir = p("burst" + std::to_string(i));
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((dir + "/a").c_str(), 0755);
    ::mkdir((dir + "/a/b").c_str(), 0755);
    write_file(dir + "/a/b/leaf");
    write_file(dir + "/top");
    for (const auto& s : {dir, dir + "/a", dir + "/a/b", dir + "/a/b/leaf", dir + "/top"}) made.insert(s);
  }
  auto es = settle();
  for (const auto& path : made) EXPECT_TRUE(has(es, EffectType::create, path)) << path;
  // And every one of those folders is watched now.
  write_file(p("burst7/a/b/after"));
  EXPECT_TRUE(has(settle(), EffectType::create, p("burst7/a/b/after")));
}

TEST_P(WatcherTest, RemovingADeepTreeReportsEveryEntry) {
  std::set<std::string> entries;
  std::string dir = p("deep");
  for (int depth = 0; depth < 40; ++depth) {
    dir += "/d" + std::to_string(depth);
    entries.insert(dir);
    for (int f = 0; f < 3; ++f) entries.insert(dir + "/f" + std::to_string(f));
  }
  fs::create_directories(dir);
  for (const auto& e : entries) {
    if (e.find("/f") != std::string::npos && e.rfind("/f") > e.rfind("/d")) write_file(e);
  }
  entries.insert(p("deep"));
  open_watcher();
  fs::remove_all(p("deep"));
  auto es = settle();
  for (const auto& path : entries) EXPECT_TRUE(has(es, EffectType::destroy, path)) << path;
  // The same names made again are watched afresh.
  fs::create_directories(p("deep/d0/d1"));
  write_file(p("deep/d0/d1/again"));
  EXPECT_TRUE(has(settle(), EffectType::create, p("deep/d0/d1/again")));
}

TEST_P(WatcherTest, BurstOfTenThousandCreatesLosesNone) {
  open_watcher();
  constexpr int kFolders = 10;
  constexpr int kFiles = 10'000;
  for (int d = 0; d < kFolders; ++d) ::mkdir(p("f" + std::to_string(d)).c_str(), 0755);
  for (int i = 0; i < kFiles; ++i) {
    std::string path = p("f" + std::to_string(i % kFolders) + "/n" + std::to_string(i));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto es = settle(60s);
  std::set<std::string> created;
  for (const auto& e : es) {
    if (e.effect == EffectType::create) created.insert(e.path);
    EXPECT_NE(e.path, std::string(status::kOverflow) + root_);  // the reader keeps up at this size
  }
  int missing = 0;
  for (int i = 0; i < kFiles; ++i) {
    missing += created.contains(p("f" + std::to_string(i % kFolders) + "/n" + std::to_string(i))) ? 0 : 1;
  }
  EXPECT_EQ(missing, 0);
}

TEST_P(WatcherTest, DeletedRootIsReported) {
  write_file(p("f"));
  open_watcher();
  fs::remove_all(root_);
  ASSERT_TRUE(events_.wait_event(EffectType::other, std::string(status::kRootGone) + root_))
      << events_.dump();
  auto es = events_.snapshot();
  EXPECT_TRUE(has(es, EffectType::destroy, p("f")));
  EXPECT_TRUE(has(es, EffectType::destroy, root_));
}

// Replays the events onto the starting listing and compares with a fresh walk of the disk:
// whatever random mix of changes ran, the events must describe the final tree exactly.
class ReplayModel {
 public:
  explicit ReplayModel(std::set<std::string> start) : paths_(std::move(start)) {}

  void apply(const Event& e) {
    switch (e.effect) {
      case EffectType::create:
        paths_.insert(e.path);
        break;
      case EffectType::destroy:
        erase_tree(e.path);
        break;
      case EffectType::rename: {
        if (!e.associated_path) break;
        // A rename from a path never reported (it moved before its new folder was listed): the
        // index then takes the new path as created, and a folder's contents come as creates.
        if (!paths_.contains(e.path)) {
          paths_.insert(*e.associated_path);
          break;
        }
        std::vector<std::string> moved;
        for (auto it = paths_.lower_bound(e.path); it != paths_.end() && under(*it, e.path); ++it) {
          moved.push_back(*it);
        }
        erase_tree(e.path);
        erase_tree(*e.associated_path);  // a rename replaces what was at the target
        for (const auto& m : moved) paths_.insert(*e.associated_path + m.substr(e.path.size()));
        break;
      }
      default:
        break;
    }
  }

  const std::set<std::string>& paths() const { return paths_; }

 private:
  static bool under(const std::string& path, const std::string& top) {
    return path.compare(0, top.size(), top) == 0 && (path.size() == top.size() || path[top.size()] == '/');
  }
  void erase_tree(const std::string& top) {
    for (auto it = paths_.lower_bound(top); it != paths_.end() && under(*it, top);) it = paths_.erase(it);
  }
  std::set<std::string> paths_;
};

std::set<std::string> walk(const std::string& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".sentinel-")) continue;
    out.insert(entry.path().string());
  }
  return out;
}

std::string replay_difference(const std::set<std::string>& start, const std::vector<Event>& events,
                              const std::string& root) {
  ReplayModel model(start);
  for (const auto& e : events) model.apply(e);
  auto disk = walk(root);
  std::vector<std::string> only_disk, only_model;
  std::set_difference(disk.begin(), disk.end(), model.paths().begin(), model.paths().end(),
                      std::back_inserter(only_disk));
  std::set_difference(model.paths().begin(), model.paths().end(), disk.begin(), disk.end(),
                      std::back_inserter(only_model));
  if (only_disk.empty() && only_model.empty()) return {};
  return std::to_string(only_disk.size()) +
         " on disk only (first: " + (only_disk.empty() ? "" : only_disk[0]) + "), " +
         std::to_string(only_model.size()) +
         " in events only (first: " + (only_model.empty() ? "" : only_model[0]) + ")";
}

class WatcherRandomTest : public BackendFixture,
                          public ::testing::WithParamInterface<std::tuple<Backend, unsigned>> {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    use_backend(std::get<0>(GetParam()));
  }
};

TEST_P(WatcherRandomTest, RandomChangesReplayToTheFinalTree) {
  const unsigned seed = std::get<1>(GetParam());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::string out = outside_dir();
  fs::create_directories(p("s/t"));
  write_file(p("s/t/one"));
  write_file(p("two"));
  auto start = walk(root_);
  open_watcher();

  int counter = 0;
  auto pick = [&](bool want_dir) -> std::optional<std::string> {
    std::vector<std::string> found;
    for (const auto& path : walk(root_)) {
      if (fs::is_directory(fs::symlink_status(path)) == want_dir) found.push_back(path);
    }
    if (found.empty()) return std::nullopt;
    return found[rng() % found.size()];
  };
  auto any_dir = [&]() -> std::string { return rng() % 4 == 0 ? root_ : pick(true).value_or(root_); };
  auto fresh = [&] { return "e" + std::to_string(++counter); };
  for (int step = 0; step < 300; ++step) {
    std::error_code ec;
    switch (rng() % 9) {
      case 0:
        write_file(any_dir() + "/" + fresh());
        break;
      case 1:
        fs::create_directory(any_dir() + "/" + fresh(), ec);
        break;
      case 2:
        if (auto f = pick(false)) std::ofstream(*f, std::ios::app) << "more";
        break;
      case 3:
        if (auto f = pick(false)) fs::remove(*f, ec);
        break;
      case 4:
        if (auto d = pick(true)) fs::remove_all(*d, ec);
        break;
      case 5:
      case 6: {  // rename inside the tree; a folder cannot go below itself (the call then fails)
        auto from = pick(rng() % 2 == 0);
        if (from) fs::rename(*from, any_dir() + "/" + fresh(), ec);
        break;
      }
      case 7:
        if (auto from = pick(rng() % 2 == 0)) fs::rename(*from, out + "/" + fresh(), ec);
        break;
      case 8: {  // bring a small tree in
        std::string made = out + "/" + fresh();
        fs::create_directories(made + "/in");
        write_file(made + "/in/x");
        fs::rename(made, any_dir() + "/" + fresh(), ec);
        break;
      }
    }
  }
  EXPECT_EQ(replay_difference(start, settle(), root_), "");
}

// 28 and 194 once caught folders that moved before the watcher could list them.
INSTANTIATE_TEST_SUITE_P(Seeds, WatcherRandomTest,
                         ::testing::Combine(::testing::Values(Backend::fanotify, Backend::inotify),
                                            ::testing::Values(28u, 194u, 20261217u)),
                         [](const ::testing::TestParamInfo<std::tuple<Backend, unsigned>>& param_info) {
                           return backend_name(std::get<0>(param_info.param)) + "_" +
                                  std::to_string(std::get<1>(param_info.param));
                         });

// Holds the watcher's thread inside its callback when it reports the next of a list of paths as
// created, until the test lets it go on: the test changes the disk between two steps of the
// watcher, as a busy machine does now and then.
class Gate {
 public:
  explicit Gate(std::vector<std::string> stops) : stops_(std::move(stops)) {}

  // On the watcher's thread.
  void pass(const Event& e) {
    std::unique_lock lock(mu_);
    if (held_ >= stops_.size() || e.effect != EffectType::create || e.path != stops_[held_]) return;
    reached_ = held_ + 1;
    cv_.wait(lock, [&] { return opened_ > held_; });
    ++held_;
  }
  // Whether the watcher stands at stop `n`.
  ::testing::AssertionResult reached(std::size_t n) {
    return base::testing::eventually(
        "the watcher to report " + stops_[n],
        [&] {
          std::lock_guard lock(mu_);
          return reached_ > n;
        },
        10s);
  }
  void open(std::size_t n) {
    {
      std::lock_guard lock(mu_);
      opened_ = std::max(opened_, n + 1);
    }
    cv_.notify_all();
  }
  void open_all() { open(stops_.size()); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> stops_;
  std::size_t held_ = 0;     // the stop the watcher waits for next
  std::size_t reached_ = 0;  // stops reached
  std::size_t opened_ = 0;   // stops the test let go
};

// A tree brought in from outside is listed where it stands when the watcher gets to it; the disk
// then changes inside it before the watcher has read the move that brought it. The queued records
// must still land on what was reported: the removed file is gone and the renamed folder holds
// nothing.
TEST_P(WatcherTest, ChangesInsideATreeListedBeforeItsMoveWasReadReplayToTheDisk) {
  auto gate = std::make_shared<Gate>(std::vector<std::string>{p("trigger"), p("t/in/x")});
  auto w = Watcher::open(root_, [this, gate](const Event& e) {
    events_.push(e);
    gate->pass(e);
  });
  ASSERT_TRUE(w.has_value()) << w.error().message();
  struct LetGo {
    Gate& gate;
    Watcher& watcher;
    ~LetGo() {
      gate.open_all();
      watcher.close();
    }
  } let_go{*gate, *w};
  const std::string out = outside_dir();
  write_file(p("trigger"));
  ASSERT_TRUE(gate->reached(0));
  fs::create_directories(out + "/t/in");
  write_file(out + "/t/in/x");
  fs::rename(out + "/t", p("t"));
  gate->open(0);
  ASSERT_TRUE(gate->reached(1));  // the listing of t has found in/x
  fs::remove(p("t/in/x"));
  fs::rename(p("t/in"), p("t/b"));
  gate->open(1);
  EXPECT_EQ(replay_difference({}, settle(), root_), "") << dump(events_.snapshot());
}

// Stalls the reader until the kernel queue overflows, then checks the overflow is reported and
// that a folder whose create was lost in it is watched all the same.
TEST_P(WatcherTest, QueueOverflowIsReportedAndWatchesResynchronised) {
  if (whole_file_system()) GTEST_SKIP() << "the whole-file-system queue has no limit";
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 200'000) GTEST_SKIP() << "max_queued_events " << limit;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ::mkdir(p("flood").c_str(), 0755);  // watched from the start, so its creates are queued
  auto w = Watcher::open(root_, [&](const Event& e) {
    events_.push(e);
    if (e.path_type == PathType::watcher) return;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(w.has_value());
  write_file(p("trigger"));  // the reader now sits in the callback
  ASSERT_TRUE(events_.wait_event(EffectType::create, p("trigger")));
  for (long i = 0; i < limit + 2000; ++i) {
    int fd = ::open(p("flood/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ::mkdir(p("late").c_str(), 0755);  // beyond the full queue: its create is lost
  write_file(p("late/early"));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(events_.wait_event(EffectType::other, std::string(status::kOverflow) + root_, 60s))
      << "no overflow in " << events_.size() << " events, last " << describe(events_.snapshot().back());
  // The resynchronising walk found the folder and reported it with its contents.
  EXPECT_TRUE(events_.wait_event(EffectType::create, p("late"), 60s));
  EXPECT_TRUE(events_.wait_event(EffectType::create, p("late/early"), 60s));
  write_file(p("late/after"));
  EXPECT_TRUE(events_.wait_event(EffectType::create, p("late/after")));
  w->close();
}

// More folders than the watch cap allows: the whole-file-system mark needs no watch per folder, so
// a change in the last folder is reported; one watch per folder stops at the cap and says so.
TEST_P(WatcherTest, FoldersBeyondTheWatchCap) {
  constexpr int kFolders = 40;
  for (int i = 0; i < kFolders; ++i) ::mkdir(p("d" + std::to_string(i)).c_str(), 0755);
  set_inotify_watch_cap(10);
  open_watcher();
  set_inotify_watch_cap(0);
  const std::string last = p("d" + std::to_string(kFolders - 1) + "/late");
  const std::string first = p("d0/early");
  write_file(first);
  write_file(last);
  auto es = settle();
  const bool limit = has(es, EffectType::other, std::string(status::kWatchLimit) + root_ + "/d10") ||
                     std::any_of(es.begin(), es.end(),
                                 [](const Event& e) { return e.path.starts_with(status::kWatchLimit); });
  if (whole_file_system()) {
    EXPECT_TRUE(has(es, EffectType::create, first)) << dump(es);
    EXPECT_TRUE(has(es, EffectType::create, last)) << dump(es);
    EXPECT_FALSE(limit) << dump(es);
  } else {
    EXPECT_TRUE(limit) << dump(es);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, WatcherTest, ::testing::Values(Backend::fanotify, Backend::inotify),
                         [](const ::testing::TestParamInfo<Backend>& param_info) {
                           return param_info.param == Backend::fanotify ? "fanotify" : "inotify";
                         });

TEST(WatcherOpenTest, RefusesRootsItCannotWatch) {
  const TempDir tmp("vw-open-");
  const std::string dir = tmp.path().string();
  write_file(dir + "/file");
  struct Case {
    std::string root;
    Error::Code code;
  };
  const Case cases[] = {
      {"", Error::Code::invalid_argument},
      {dir + "/missing", Error::Code::not_found},
      {dir + "/file", Error::Code::not_found},
  };
  for (const auto& c : cases) {
    auto w = Watcher::open(c.root, [](const Event&) {});
    ASSERT_FALSE(w.has_value()) << c.root;
    EXPECT_EQ(w.error().code(), c.code) << c.root << ": " << w.error().message();
  }
  EXPECT_FALSE(Watcher::open(dir, nullptr).has_value());
}

TEST(WatcherOpenTest, RootGivenWithTrailingSlashOrThroughALink) {
  const TempDir tmp("vw-link-");
  const std::string dir = tmp.path().string();
  ::mkdir((dir + "/real").c_str(), 0755);
  ::symlink("real", (dir + "/via").c_str());
  for (const std::string& root : {dir + "/real/", dir + "/via"}) {
    Collector events;
    auto w = Watcher::open(root, [&](const Event& e) { events.push(e); });
    ASSERT_TRUE(w.has_value()) << w.error().message();
    std::string base = root.back() == '/' ? root.substr(0, root.size() - 1) : root;
    write_file(dir + "/real/f");
    EXPECT_TRUE(events.wait_event(EffectType::create, base + "/f")) << events.dump();
    fs::remove(dir + "/real/f");
  }
}

TEST(WatcherCloseTest, CloseFromInsideTheCallbackEndsDelivery) {
  const TempDir tmp("vw-selfclose-");
  const std::string dir = tmp.path().string();
  std::atomic<int> calls{0};
  std::optional<Watcher> w;
  std::mutex mu;
  std::unique_lock hold(mu);  // the callback waits until `w` is assigned
  auto opened = Watcher::open(dir, [&](const Event&) {
    ++calls;
    std::lock_guard lock(mu);
    w->close();
  });
  ASSERT_TRUE(opened.has_value());
  w.emplace(std::move(*opened));
  hold.unlock();
  for (int i = 0; i < 50 && calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), 1);
  write_file(dir + "/f");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1);  // the live event was the last
  std::lock_guard lock(mu);
  EXPECT_FALSE(w->is_open());
}

}  // namespace
}  // namespace vandrelle::watcher
