/*
 * Tests change notification from the bottom up: the registry that calls subscribers, the checksum
 * taken of a meta file, and the polling watcher reached through a directory. A callback stays
 * subscribed as long as its registration object is kept. The watcher tests write meta.json and
 * wait for counters, with a 20 ms polling interval so that a fixed sleep spans several polls.
 */
#include "textrix/src/directory/watch_event_router.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/wait.hpp"
#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/directory/tests/temp_dir.hpp"

namespace textrix {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;

using vandrelle::base::testing::eventually;

TEST(CallbackRegistryTest, BroadcastCallsLiveCallbacksAndPrunesDead) {
  CallbackRegistry reg;
  // Atomic because callbacks may run on a thread other than the test's.
  std::atomic<int> a{0}, b{0};
  auto keep = reg.subscribe([&] { ++a; });
  {
    auto dropped = reg.subscribe([&] { ++b; });
  }
  // The dropped entry still counts until a broadcast finds it dead and removes it, hence 2 here
  // and 1 below.
  EXPECT_EQ(reg.num_entries(), 2u);
  // wait() returns an error text, empty on success, and must come before the counters are read so
  // that the callbacks have finished.
  EXPECT_EQ(reg.broadcast().wait(), "");
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 0);
  EXPECT_EQ(reg.num_entries(), 1u);

  CallbackRegistry empty;
  EXPECT_EQ(empty.broadcast().wait(), "");
}

TEST(CallbackRegistryTest, ThrowingCallbackFailsTheBroadcastAndSkipsTheRest) {
  CallbackRegistry reg;
  std::atomic<int> after{0};
  // Callbacks run in order of subscription, so the throwing one goes first. Its exception does not
  // reach the test; wait() hands back a message instead.
  auto first = reg.subscribe([] { throw std::runtime_error("boom"); });
  auto second = reg.subscribe([&] { ++after; });
  EXPECT_EQ(reg.broadcast().wait(), "One of the callback panicked.");
  EXPECT_EQ(after.load(), 0);
}

TEST(MetaChecksumTest, IgnoresLineEndsOnly) {
  test::TempDir t;
  // The first two differ in LF against CRLF and in the final line end but hold the same three
  // lines; the third has one changed digit. The byte 0xFF is not valid UTF-8, so the fourth yields
  // a failed result instead of a checksum.
  t.write("a", "{\n  \"x\": 1\n}\n");
  t.write("b", "{\r\n  \"x\": 1\r\n}");
  t.write("c", "{\n  \"x\": 2\n}\n");
  t.write("bad", "\xff\n");
  const auto a = meta_file_checksum((t.path() / "a").string(), nullptr);
  const auto b = meta_file_checksum((t.path() / "b").string(), nullptr);
  const auto c = meta_file_checksum((t.path() / "c").string(), nullptr);
  ASSERT_TRUE(a.ok && b.ok && c.ok);
  EXPECT_EQ(a.crc, b.crc);
  EXPECT_NE(a.crc, c.crc);
  EXPECT_FALSE(meta_file_checksum((t.path() / "bad").string(), nullptr).ok);
  std::string err;
  EXPECT_FALSE(meta_file_checksum((t.path() / "missing").string(), &err).ok);
  EXPECT_FALSE(err.empty());
}

TEST(MetaFileWatcherTest, FiresOncePerChange) {
  test::TempDir t;
  auto dir = MmapDirectory::open(t.path(), {.meta_poll_interval_ms = 20}).value();
  ASSERT_TRUE(dir.write_atomic("meta.json", bytes_of("{\"opstamp\":1}")).has_value());
  std::atomic<int> calls{0}, other_calls{0};
  auto reg = dir.watch_meta([&] { ++calls; }).value();
  auto reg2 = dir.watch_meta([&] { ++other_calls; }).value();  // no second thread
  EXPECT_EQ(dir.watch_state(), 1u);

  // The first successful read broadcasts once, though nothing changed.
  ASSERT_TRUE(eventually(
      "the callback called once", [&] { return calls.load() == 1; }, 3s, 5ms));
  // Same content again: no call over several polling periods.
  ASSERT_TRUE(dir.write_atomic("meta.json", bytes_of("{\"opstamp\":1}")).has_value());
  // About seven polls. The file was written again, so a watcher that went by modification time
  // instead of content would have called once more.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(calls.load(), 1);
  // One changed character: every live callback exactly once. (The second registration may have come
  // after the first broadcast, so it is counted from here.)
  const int other_before = other_calls.load();
  ASSERT_TRUE(dir.write_atomic("meta.json", bytes_of("{\"opstamp\":2}")).has_value());
  ASSERT_TRUE(eventually(
      "the callback called twice", [&] { return calls.load() == 2; }, 3s, 5ms));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(other_calls.load(), other_before + 1);

  // A dropped registration is not called again.
  reg2 = WatchRegistration();
  ASSERT_TRUE(dir.write_atomic("meta.json", bytes_of("{\"opstamp\":3}")).has_value());
  ASSERT_TRUE(eventually(
      "the callback called three times", [&] { return calls.load() == 3; }, 3s, 5ms));
  EXPECT_EQ(other_calls.load(), other_before + 1);
}

TEST(MetaFileWatcherTest, MissingMetaCallsNothingUntilItAppears) {
  test::TempDir t;
  // Declared outside the block because the callback refers to it and it is read after the
  // directory is gone.
  std::atomic<int> calls{0};
  {
    auto dir = MmapDirectory::open(t.path(), {.meta_poll_interval_ms = 20}).value();
    auto reg = dir.watch_meta([&] { ++calls; }).value();
    // About five polls without a file: a failed read does not count as a change.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 0);
    t.write("meta.json", "{}");
    ASSERT_TRUE(eventually(
        "the callback called once", [&] { return calls.load() == 1; }, 3s, 5ms));
  }
  // Dropping the last directory handle stops the watcher: later changes call nothing.
  t.write("meta.json", "{\"changed\":true}");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace textrix
