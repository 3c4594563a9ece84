#include "core/ntfs_cache/live/live_index.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::ntfs_cache::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ChannelTest, DeliversInOrderAndEndsWithItsSenders) {
  auto [tx, rx] = Channel<int>::make();
  std::thread producer([s = tx] {
    for (int i = 0; i < 1000; ++i) s.send(i);
  });
  tx.reset();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rx.recv(), i);
  producer.join();
  EXPECT_EQ(rx.recv(), std::nullopt);  // every sender gone, queue empty

  auto [tx2, rx2] = Channel<int>::make();
  EXPECT_EQ(rx2.try_recv(), std::nullopt);
  rx2.close();
  EXPECT_FALSE(tx2.send(1));  // the receiver is gone
}

// A tree with a few entries; the index is built over it like the daemon builds it.
class LiveIndexTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"vandrelle-live-"};
  void SetUp() override {
    base_ = tmp_.path();
    fs::create_directories(root() / "a");
    std::ofstream(root() / "a" / "f") << "data";
    auto scan = scan_drive(root().string());
    ASSERT_TRUE(scan);
    core_.add_drive(std::move(*scan), root().string(), "local", true);
    core_.build_views();
  }
  fs::path root() const { return base_ / "root"; }

  bool indexed(const fs::path& p) {
    std::shared_lock read(lock_);
    const auto r = core_.unix_paths[0].resolve(core_.slots[0], path::normalize_path_owned(p.string()));
    return r && is_live_slot(core_, 0, r->slot);
  }
  // Bounded wait for the index to reach a state. The bound is generous: the sanitizer build on a
  // loaded machine takes seconds to notice a root that went and came back.
  bool eventually(const std::function<bool()>& ok) {
    for (int i = 0; i < 3000; ++i) {
      if (ok()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> log_lines() {
    std::lock_guard g(log_mu_);
    return log_;
  }
  LiveHooks hooks() {
    LiveHooks h;
    h.log = [this](std::string_view line) {
      std::lock_guard g(log_mu_);
      log_.emplace_back(line);
    };
    // What the bus carries, batch by batch, as a follower sees it.
    auto [tx, rx] = Channel<OpBatch>::make();
    content_follower_ = bus_.subscribe("test-content", [tx = std::move(tx)](const AppliedChanges& changes) {
      for (const auto& batch : changes.batches) tx.send(batch);
    });
    content_ = std::move(rx);
    h.changes = &bus_;
    return h;
  }

  fs::path base_;
  std::shared_mutex lock_;
  CoreData core_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  ChangeBus bus_;
  ChangeBus::Subscription content_follower_;
  Channel<OpBatch>::Receiver content_;
};

// Watchers opened before the walk hold what changed since, and the index applies it when it takes
// them over; the drive's status says how it is followed. A watcher nobody took is closed.
TEST_F(LiveIndexTest, ChangesBeforeTheIndexFollowsTheDiskAreApplied) {
  EarlyWatchers early({root().string(), (base_ / "never-walked").string()});
  fs::create_directories(base_ / "never-walked");
  std::ofstream(root() / "a" / "born") << "x";
  fs::remove(root() / "a" / "f");
  fs::rename(root() / "a", root() / "b");
  LiveHooks h = hooks();
  const auto status = std::make_shared<WatchStatus>();
  h.watch_status = status;
  LiveIndex live(lock_, core_, std::move(h), {}, &early);
  early.close_untaken();
  EXPECT_TRUE(eventually([&] { return indexed(root() / "b" / "born"); }));
  EXPECT_FALSE(indexed(root() / "a"));
  EXPECT_FALSE(indexed(root() / "b" / "f"));
  const auto drives = status->drives();
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].root, root().string());
  EXPECT_TRUE(drives[0].mode == "whole_file_system" || drives[0].mode == "per_folder") << drives[0].mode;
  EXPECT_FALSE(status->partial());
  live.stop();
}

TEST_F(LiveIndexTest, FollowsChangesAndHandsOnTheirRecords) {
  LiveIndex live(lock_, core_, hooks());
  std::this_thread::sleep_for(50ms);
  std::ofstream(root() / "a" / "new.txt") << "x";
  ASSERT_TRUE(eventually([&] { return indexed(root() / "a" / "new.txt"); }));
  fs::rename(root() / "a", root() / "b");
  ASSERT_TRUE(eventually([&] { return indexed(root() / "b" / "new.txt") && !indexed(root() / "a"); }));
  const auto first = content_.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.front().kind, IndexOpKind::kCreate);
  EXPECT_EQ(first->first.front().name, "new.txt");
  live.stop();
  EXPECT_EQ(log_lines().back(), "watcher event channel closed; consumer stopped");
}

// The mend for a watcher that stops by itself: its root went away; once it is back the watcher
// is opened again and the drive reconciled, so nothing made meanwhile is missed.
TEST_F(LiveIndexTest, ReopensAndReconcilesAfterTheRootComesBack) {
  LiveOptions options;
  options.reopen_backoff = 20ms;
  options.max_backoff = 40ms;
  LiveIndex live(lock_, core_, hooks(), options);
  std::this_thread::sleep_for(50ms);
  fs::remove_all(root());
  ASSERT_TRUE(eventually([&] { return !indexed(root() / "a" / "f"); }));
  ASSERT_TRUE(eventually([&] {
    const auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), "watcher stopped for drive " + root().string()) !=
           lines.end();
  }));
  fs::create_directories(root() / "again");
  std::ofstream(root() / "again" / "g") << "back";
  ASSERT_TRUE(eventually([&] { return indexed(root() / "again" / "g"); }))
      << testing::PrintToString(log_lines());
  EXPECT_GE(live.reconciles(), 1u);
  // The reopened watcher is live: later changes arrive as events.
  std::ofstream(root() / "later") << "x";
  EXPECT_TRUE(eventually([&] { return indexed(root() / "later"); }));
}

TEST_F(LiveIndexTest, ARootThatCannotBeWatchedIsReportedOnce) {
  fs::remove_all(root());
  LiveOptions options;
  options.reopen_backoff = 5ms;
  options.max_backoff = 5ms;
  LiveIndex live(lock_, core_, hooks(), options);
  std::this_thread::sleep_for(100ms);
  live.stop();
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "watcher init failed for drive " + root().string() + ": wtr_watcher_open"),
            1);
}

// Records from another instance are applied like the watcher's own, handed on, and reported to
// folder sync by path (a rename as its old and new path).
TEST_F(LiveIndexTest, AppliesRecordsSentToIt) {
  std::vector<std::string> changed;
  std::vector<std::pair<std::string, std::string>> renamed;
  std::mutex mu;
  LiveHooks h = hooks();
  auto sync = bus_.subscribe("test-sync", [&](const AppliedChanges& applied) {
    std::lock_guard g(mu);
    changed.insert(changed.end(), applied.removed_paths.begin(), applied.removed_paths.end());
    renamed.insert(renamed.end(), applied.renamed_paths.begin(), applied.renamed_paths.end());
    changed.insert(changed.end(), applied.changed_paths.begin(), applied.changed_paths.end());
  });
  LiveIndex live(lock_, core_, std::move(h));
  std::uint32_t a = 0, f = 0;
  {
    std::shared_lock read(lock_);
    a = core_.unix_paths[0].resolve(core_.slots[0], (root() / "a").string())->slot;
    f = core_.unix_paths[0].resolve(core_.slots[0], (root() / "a" / "f").string())->slot;
  }
  const auto op = [](IndexOpKind kind, std::uint32_t slot, std::uint32_t parent, std::string name,
                     std::uint64_t size) {
    IndexOp o;
    o.kind = kind;
    o.slot = slot;
    o.parent = parent;
    o.name = std::move(name);
    o.size = size;
    return o;
  };
  const std::vector<IndexOp> ops = {
      op(IndexOpKind::kCreate, 40, a, "remote.txt", 12), op(IndexOpKind::kRenameOld, f, a, "f", 4),
      op(IndexOpKind::kRenameNew, f, kRootSlot, "g", 4), op(IndexOpKind::kDelete, 40, a, "remote.txt", 12)};
  ASSERT_TRUE(live.index_op_sender().send({ops, 0}));
  // Folder sync hears of a message last, once it is applied and handed on.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return !renamed.empty() && changed.size() >= 5;
  }));
  {
    std::shared_lock read(lock_);
    EXPECT_EQ(entry_full_path(core_.slots, 0, f), (root() / "g").string());
    EXPECT_TRUE(core_.slots[0][40].is_free());
    EXPECT_EQ(core_.slots[0][a].size, 0u);  // 12 came and went, 4 moved up to the root
  }
  const auto forwarded = content_.recv();
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->first, ops);
  std::lock_guard g(mu);
  const std::string r = root().string();
  // First the removed paths, then (after the renames) every changed path in order.
  EXPECT_EQ(changed, std::vector<std::string>({r + "/a/remote.txt", r + "/a/remote.txt", r + "/a/f", r + "/g",
                                               r + "/a/remote.txt"}));
  EXPECT_EQ(renamed, (std::vector<std::pair<std::string, std::string>>{{r + "/a/f", r + "/g"}}));
}

}  // namespace
}  // namespace vandrelle::ntfs_cache::live
