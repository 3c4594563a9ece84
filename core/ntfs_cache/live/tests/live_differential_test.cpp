// The live index against a fresh walk: a seeded random workload runs below three roots while
// the index follows the events; once the watchers are quiet, the live index must equal an index
// walked afresh from the same roots, view by view, path by path, inode by inode. Every workload runs
// with each watcher backend: the whole-file-system mark and one inotify watch per folder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/live/live_index.hpp"
#include "core/ntfs_cache/testing/fs_script.hpp"
#include "core/ntfs_cache/testing/index_compare.hpp"
#include "core/util/path/path.hpp"
#include "watcher/backend.hpp"

namespace vandrelle::ntfs_cache::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Workload {
  std::uint64_t seed;
  int steps;
  std::uint32_t burst_files;
  int bursts;  // forced bursts on top of the random ones
};

class LiveDifferentialTest : public ::testing::TestWithParam<std::tuple<Workload, watcher::Backend>> {
 protected:
  void SetUp() override {
    const watcher::Backend backend = std::get<1>(GetParam());
    if (backend == watcher::Backend::fanotify) {
      const int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET, O_RDONLY);
      const bool ok = fd >= 0 && ::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE, AT_FDCWD,
                                                 base_.c_str()) == 0;
      if (fd >= 0) ::close(fd);
      if (!ok) GTEST_SKIP() << "this process may not mark a whole file system";
    }
    watcher::set_backend(backend);
    for (int i = 0; i < 3; ++i) {
      roots_.push_back(base_ + "/r" + std::to_string(i));
      fs::create_directory(roots_.back());
    }
  }

  void TearDown() override { watcher::set_backend(watcher::Backend::automatic); }

  CoreData walk() const {
    CoreData core;
    for (const auto& root : roots_) {
      auto scan = scan_drive(root, [](std::string_view) {});
      EXPECT_TRUE(scan.has_value()) << root;
      if (scan) core.add_drive(std::move(*scan), root, "local", true);
    }
    core.build_views();
    return core;
  }

  bool indexed(std::shared_mutex& lock, const CoreData& core, std::size_t drive, const std::string& p) {
    std::shared_lock read(lock);
    const auto r = core.unix_paths[drive].resolve(core.slots[drive], path::normalize_path_owned(p));
    return r && is_live_slot(core, drive, r->slot);
  }

  // Every event a drive's watcher reported before a marker file's creation has been applied
  // once the marker is in the index (one watcher per drive, one consumer, both in order). The
  // marker's removal is waited for the same way.
  bool wait_quiet(std::shared_mutex& lock, const CoreData& core, int round) {
    for (std::size_t d = 0; d < roots_.size(); ++d) {
      const std::string marker = roots_[d] + "/.quiet-" + std::to_string(round);
      const int fd = ::open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      ::close(fd);
      if (!eventually([&] { return indexed(lock, core, d, marker); })) return false;
      ::unlink(marker.c_str());
      if (!eventually([&] { return !indexed(lock, core, d, marker); })) return false;
    }
    return true;
  }

  static bool eventually(const std::function<bool()>& ok) {
    for (int i = 0; i < 3000; ++i) {  // 30 s: a 10,000-file burst takes well under one
      if (ok()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  base::testing::TempDir dir_{"vandrelle-livediff-"};
  std::string base_ = dir_.path().string();
  std::vector<std::string> roots_;
};

TEST_P(LiveDifferentialTest, LiveIndexEqualsAFreshWalk) {
  const Workload w = std::get<0>(GetParam());
  testing::FsScriptOptions options;
  options.burst_files = w.burst_files;
  options.weight(testing::FsOp::kBurst) = 0;
  testing::FsScript script({roots_.begin(), roots_.end()}, w.seed, options);
  script.populate(1500);

  std::shared_mutex lock;
  CoreData core = walk();
  std::vector<std::string> lines;
  LiveHooks hooks;
  std::mutex lines_mu;
  hooks.log = [&](std::string_view line) {
    std::lock_guard g(lines_mu);
    lines.emplace_back(line);
  };
  // Every record the index hands on, kept for the failure report.
  auto [records_tx, records_rx] = Channel<OpBatch>::make();
  ChangeBus bus;
  auto records = bus.subscribe("test-records", [tx = std::move(records_tx)](const AppliedChanges& changes) {
    for (const auto& batch : changes.batches) tx.send(batch);
  });
  hooks.changes = &bus;
  LiveIndex live(lock, core, std::move(hooks));
  ASSERT_TRUE(wait_quiet(lock, core, 0)) << "the watchers never went live; applied " << live.applied() << "\n"
                                         << [&] {
                                              std::string all;
                                              for (const auto& l : lines) all += l + "\n";
                                              return all;
                                            }();

  const auto tail = [&] {
    std::string out = "seed " + std::to_string(w.seed) + ", last operations:\n";
    const auto& log = script.log();
    for (std::size_t i = log.size() > 40 ? log.size() - 40 : 0; i < log.size(); ++i)
      out += "  " + log[i] + "\n";
    std::lock_guard g(lines_mu);
    for (const auto& l : lines) out += "  index: " + l + "\n";
    return out;
  };

  // Two rounds: the second starts from whatever state the first one left the index in.
  for (int round = 1; round <= 2; ++round) {
    for (int i = 0; i < w.steps / 2; ++i) script.step();
    if (round <= w.bursts) {
      // A second writer: the main script does not know these files, the index must.
      testing::FsScript burst({roots_.begin(), roots_.end()}, w.seed * 31 + round,
                              testing::FsScriptOptions::only(testing::FsOp::kBurst));
      burst.step();
    }
    ASSERT_TRUE(wait_quiet(lock, core, round)) << tail();
    const CoreData fresh = walk();
    std::shared_lock read(lock);
    const auto diffs = testing::compare_index(core, fresh);
    std::string text;
    for (const auto& d : diffs) text += d + "\n";
    if (!diffs.empty()) {
      // The whole workload, for reproducing by hand.
      std::ofstream out(fs::temp_directory_path() /
                        ("vandrelle-livediff-seed" + std::to_string(w.seed) + ".log"));
      for (const auto& line : script.log()) out << line << "\n";
      while (auto batch = records_rx.try_recv()) {
        for (const auto& op : batch->first) {
          out << "record drive " << int(batch->second) << " kind " << int(op.kind) << " inode "
              << op.inode.value_or(0) << " slot " << op.slot << " parent " << op.parent << " name " << op.name
              << " size " << op.size << " dir " << int(op.is_dir) << "\n";
        }
      }
    }
    ASSERT_TRUE(diffs.empty()) << "round " << round << "\n" << text << tail();
  }
  live.stop();
}

// Seed 1 carries the 10,000-file bursts; the others vary the mix. VANDRELLE_LIVEDIFF_SEEDS=A-B
// runs seeds A to B instead (each with one 500-file burst every third seed), to explore.
std::vector<Workload> workloads() {
  if (const char* range = std::getenv("VANDRELLE_LIVEDIFF_SEEDS")) {
    std::uint64_t first = 0, last = 0;
    if (std::sscanf(range, "%lu-%lu", &first, &last) == 2 && first <= last) {
      std::vector<Workload> out;
      for (std::uint64_t s = first; s <= last; ++s) out.push_back({s, 600, 500, s % 3 == 0 ? 1 : 0});
      return out;
    }
  }
  return {{1, 400, 10000, 2}, {2, 600, 500, 0}, {3, 600, 500, 1}, {4, 600, 500, 0},
          {5, 600, 500, 0},   {6, 600, 500, 1}, {7, 600, 500, 0}, {8, 600, 500, 0}};
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, LiveDifferentialTest,
    ::testing::Combine(::testing::ValuesIn(workloads()),
                       ::testing::Values(watcher::Backend::fanotify, watcher::Backend::inotify)),
    [](const ::testing::TestParamInfo<std::tuple<Workload, watcher::Backend>>& param_info) {
      return "seed" + std::to_string(std::get<0>(param_info.param).seed) +
             (std::get<1>(param_info.param) == watcher::Backend::fanotify ? "_fanotify" : "_inotify");
    });

}  // namespace
}  // namespace vandrelle::ntfs_cache::live
