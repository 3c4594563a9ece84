#include "core/ntfs_cache/change_bus/change_bus.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/wait.hpp"

namespace vandrelle::ntfs_cache {
namespace {

using namespace std::chrono_literals;
using base::testing::eventually;

// A publication that says who sent it and its number in that sender's sequence (as the slot of
// its one record), on the drive named by the sender.
AppliedChanges numbered(std::uint8_t sender, std::uint32_t n) {
  IndexOp op;
  op.slot = n;
  return AppliedChanges{{{{op}, sender}}, {}, {}, {}};
}

// What one follower saw, as (sender, number) pairs, safe to read while it runs.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> list;
  ChangeBus::Handler handler() {
    return [this](const AppliedChanges& c) {
      std::lock_guard lock(mu);
      for (const auto& [ops, drive] : c.batches)
        for (const auto& op : ops) list.emplace_back(drive, op.slot);
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return list.size();
  }
  std::vector<std::pair<std::uint8_t, std::uint32_t>> copy() {
    std::lock_guard lock(mu);
    return list;
  }
};

// Two threads publish at once: every follower sees the same single order, and in it each
// sender's publications in the order that sender made them.
TEST(ChangeBus, EveryFollowerSeesOneOrderKeepingEachSendersOwn) {
  constexpr std::uint32_t kEach = 2000;
  ChangeBus bus;
  Seen seen[3];
  std::vector<ChangeBus::Subscription> subs;
  for (auto& s : seen) subs.push_back(bus.subscribe("order", s.handler()));
  std::thread a([&] {
    for (std::uint32_t i = 0; i < kEach; ++i) ASSERT_TRUE(bus.publish(numbered(0, i)));
  });
  std::thread b([&] {
    for (std::uint32_t i = 0; i < kEach; ++i) ASSERT_TRUE(bus.publish(numbered(1, i)));
  });
  a.join();
  b.join();
  bus.wait_idle();
  const auto first = seen[0].copy();
  ASSERT_EQ(first.size(), 2 * kEach);
  std::uint32_t next[2] = {0, 0};
  for (const auto& [sender, n] : first) {
    ASSERT_EQ(n, next[sender]) << "sender " << int(sender) << " out of order";
    ++next[sender];
  }
  EXPECT_EQ(seen[1].copy(), first);
  EXPECT_EQ(seen[2].copy(), first);
}

// A follower stuck in its handler holds up neither the publisher nor another follower; once it
// goes on it still gets everything, in order.
TEST(ChangeBus, ASlowFollowerHoldsUpNoOther) {
  ChangeBus bus;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stuck{false};
  Seen slow_seen;
  auto slow = bus.subscribe("slow", [&, released, h = slow_seen.handler()](const AppliedChanges& c) {
    stuck = true;
    released.wait();
    h(c);
  });
  // Lets the slow follower go however the test ends, so that its thread can be joined.
  struct Releaser {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Releaser() { now(); }
  } releaser{release};
  Seen fast_seen;
  auto fast = bus.subscribe("fast", fast_seen.handler());
  ASSERT_TRUE(bus.publish(numbered(0, 0)));
  ASSERT_TRUE(eventually(
      "the slow follower is in its handler", [&] { return stuck.load(); }, 5s));
  for (std::uint32_t i = 1; i < 100; ++i) ASSERT_TRUE(bus.publish(numbered(0, i)));
  EXPECT_TRUE(eventually(
      "the fast follower has all 100", [&] { return fast_seen.size() == 100; }, 5s));
  EXPECT_EQ(slow_seen.size(), 0u);
  releaser.now();
  bus.wait_idle();
  EXPECT_EQ(slow_seen.copy(), fast_seen.copy());
}

// Stopping, with followers still busy, drops nothing that was published: stop() returns once
// each has handled all of it. A follower that ends on its own also finishes its queue first, and
// the others go on without it. After the stop nothing more is taken.
TEST(ChangeBus, StoppingLosesNoPublishedBatch) {
  ChangeBus bus;
  std::atomic<int> slow_count{0};
  auto slow = bus.subscribe("slow", [&](const AppliedChanges&) {
    std::this_thread::sleep_for(1ms);  // the follower's own pace, not a wait for something
    ++slow_count;
  });
  Seen leaving_seen;
  auto leaving = bus.subscribe("leaving", [&, h = leaving_seen.handler()](const AppliedChanges& c) {
    std::this_thread::sleep_for(1ms);
    h(c);
  });
  Seen staying_seen;
  auto staying = bus.subscribe("staying", staying_seen.handler());
  for (std::uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(bus.publish(numbered(0, i)));
  leaving.end();
  EXPECT_EQ(leaving_seen.size(), 50u);
  for (std::uint32_t i = 50; i < 200; ++i) ASSERT_TRUE(bus.publish(numbered(0, i)));
  bus.stop();
  EXPECT_EQ(slow_count.load(), 200);
  EXPECT_EQ(staying_seen.size(), 200u);
  EXPECT_EQ(leaving_seen.size(), 50u);
  EXPECT_FALSE(bus.publish(numbered(0, 200)));
  // A follower that arrives after the stop is ended at once.
  Seen late_seen;
  auto late = bus.subscribe("late", late_seen.handler());
  late.end();
  EXPECT_EQ(late_seen.size(), 0u);
}

// A handler that throws loses that one publication; the follower goes on with the next.
TEST(ChangeBus, AThrowingHandlerLosesOnlyThatBatch) {
  ChangeBus bus;
  Seen seen;
  auto sub = bus.subscribe("throws", [h = seen.handler()](const AppliedChanges& c) {
    if (c.batches.front().first.front().slot == 1) throw std::runtime_error("bad batch");
    h(c);
  });
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(bus.publish(numbered(0, i)));
  bus.wait_idle();
  EXPECT_EQ(seen.copy(), (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{0, 0}, {0, 2}}));
}

}  // namespace
}  // namespace vandrelle::ntfs_cache
