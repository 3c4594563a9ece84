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

}  // namespace
}  // namespace vandrelle::base
