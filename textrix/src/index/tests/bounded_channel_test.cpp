#include "textrix/src/index/bounded_channel.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace textrix {
namespace {

using Channel = BoundedChannel<std::string>;

// Sends `item` on its own thread; `sent` turns true once `send` returns.
struct BackgroundSend {
  BackgroundSend(Channel::Sender& tx, std::string item, std::size_t bytes)
      : thread([&tx, this, item = std::move(item), bytes]() mutable {
          ok = tx.send(std::move(item), bytes);
          sent = true;
        }) {}
  ~BackgroundSend() {
    if (thread.joinable()) thread.join();
  }
  std::atomic<bool> sent{false};
  bool ok = false;
  std::thread thread;
};

// Waits (bounded) for `flag`; a liveness bound, not a timing assertion.
bool eventually(const std::atomic<bool>& flag) {
  for (int i = 0; i < 2000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return flag;
}

TEST(BoundedChannelTest, QueuedBytesStayUnderTheByteCapacity) {
  auto [tx, rx] = Channel::create(100, 100);
  ASSERT_TRUE(tx.send("a", 60));
  // 60 + 60 would pass the 100 bytes: the second sender waits for the first item to leave.
  BackgroundSend second(tx, "b", 60);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second.sent);
  EXPECT_EQ(rx.recv(), "a");
  ASSERT_TRUE(eventually(second.sent));
  EXPECT_TRUE(second.ok);
  // Items that fit beside it go straight in, unsized items count only against the item capacity.
  EXPECT_TRUE(tx.send("c", 40));
  EXPECT_TRUE(tx.send("d"));
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_EQ(rx.recv(), "c");
  EXPECT_EQ(rx.recv(), "d");
}

TEST(BoundedChannelTest, AnItemLargerThanTheByteCapacityPassesAlone) {
  auto [tx, rx] = Channel::create(100, 100);
  ASSERT_TRUE(tx.send("huge", 1000));  // an empty queue takes it: a large document never blocks forever
  BackgroundSend next(tx, "small", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(next.sent);
  EXPECT_EQ(rx.recv(), "huge");
  ASSERT_TRUE(eventually(next.sent));
  EXPECT_EQ(rx.recv(), "small");
}

TEST(BoundedChannelTest, AWaitingSenderFailsOnceTheReceiversAreGone) {
  auto [tx, rx] = Channel::create(1, 10);
  ASSERT_TRUE(tx.send("a", 10));
  BackgroundSend blocked(tx, "b", 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rx.reset();
  ASSERT_TRUE(eventually(blocked.sent));
  EXPECT_FALSE(blocked.ok);
}

}  // namespace
}  // namespace textrix
