#include "core/server/growing_pool.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/testing/wait.hpp"

namespace vandrelle::server {
namespace {

using namespace std::chrono_literals;
using base::testing::eventually;

// A pool holds no thread until work comes, runs as many jobs at once as its size (each job here
// waits until all of them are running, so a pool that did not grow would never let them finish),
// never starts more than its size, and lets queued work finish when joined.
TEST(GrowingPoolTest, GrowsToItsSizeAsJobsArriveAndFinishesQueuedWorkOnJoin) {
  GrowingPool pool(3);
  EXPECT_EQ(pool.started_threads(), 0u);

  std::atomic<int> running{0};
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    boost::asio::post(pool.context(), [&, job = pool.begin_job()] {
      ++running;
      EXPECT_TRUE(eventually([&] { return release.load(); }, 10s, 1ms));
      ++done;
    });
  }
  ASSERT_TRUE(eventually(
      "three jobs running at once", [&] { return running.load() == 3; }, 10s, 1ms));
  // A fourth job queues behind them: the pool is at its size.
  boost::asio::post(pool.context(), [&, job = pool.begin_job()] { ++done; });
  EXPECT_EQ(pool.started_threads(), 3u);
  release = true;
  pool.join();
  EXPECT_EQ(done.load(), 4);
}

// Finished jobs give their claim back: later jobs reuse the started thread instead of adding one.
TEST(GrowingPoolTest, SequentialJobsShareOneThread) {
  GrowingPool pool(8);
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    boost::asio::post(pool.context(), [&ran, job = pool.begin_job()] { ran = true; });
    ASSERT_TRUE(eventually(
        "the job ran", [&] { return ran.load(); }, 10s, 1ms));
    // The claim ends when the handler is destroyed, just after it ran.
    ASSERT_TRUE(eventually(
        "the claim is released", [&] { return pool.claimed_jobs() == 0; }, 10s, 1ms));
  }
  EXPECT_EQ(pool.started_threads(), 1u);
}

}  // namespace
}  // namespace vandrelle::server
