#include "base/memory_release.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vandrelle::base {
namespace {

std::atomic<int> g_runs{0};
void count_run() { g_runs.fetch_add(1); }

// Without a releaser nothing runs; with one, calls inside the interval are dropped, also when many
// threads end a burst at the same moment, and the next call after the interval runs again.
TEST(MemoryReleaseTest, RunsAtMostOncePerInterval) {
  set_memory_releaser(nullptr);
  EXPECT_FALSE(release_free_memory());

  g_runs = 0;
  set_memory_releaser(count_run, std::chrono::milliseconds(300));
  EXPECT_TRUE(release_free_memory());
  EXPECT_FALSE(release_free_memory());
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { release_free_memory(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_runs.load(), 2);

  set_memory_releaser(count_run, std::chrono::milliseconds(0));
  EXPECT_TRUE(release_free_memory());
  EXPECT_TRUE(release_free_memory());
  set_memory_releaser(nullptr);
}

// Calls closer together than the quiet time join into one release, made on the background thread
// once the last call's quiet time has passed; a call after that starts a new wait.
TEST(MemoryReleaseTest, AQuietReleaseRunsOnceAfterTheLastCall) {
  using std::chrono::milliseconds;
  g_runs = 0;
  set_memory_releaser(count_run, milliseconds(0));
  const auto quiet = milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    release_free_memory_when_quiet(quiet);
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(g_runs.load(), 0) << "released while the calls went on";
  const auto wait_for_runs = [](int n) {
    for (int i = 0; i < 200 && g_runs.load() < n; ++i) std::this_thread::sleep_for(milliseconds(10));
  };
  wait_for_runs(1);
  EXPECT_EQ(g_runs.load(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(400) + quiet);
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(g_runs.load(), 1) << "one burst, one release";

  release_free_memory_when_quiet(quiet);
  wait_for_runs(2);
  EXPECT_EQ(g_runs.load(), 2);
  set_memory_releaser(nullptr);
}

}  // namespace
}  // namespace vandrelle::base
