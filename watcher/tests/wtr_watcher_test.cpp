/*
 * Runs the C entry points against real temporary folders and checks what a C caller gets back. A
 * test passes a Context to wtr_watcher_open; the callback fills it on the watcher's thread while
 * the test changes files, then closes the watcher and compares. The list of events is guarded by a
 * mutex, while counters and flags are atomics, so a test can poll them without the lock. Two tests
 * aim at shutdown: closing under a steady stream of writes, and closing from within the callback.
 */
#include "watcher/wtr_watcher.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/wait.hpp"
#include "watch_fixture.hpp"
#include "watcher/status_text.hpp"

namespace vandrelle::watcher {
namespace {

using namespace vandrelle::watcher::testing;

// What a C caller sees, copied out of the callback (the texts die with it).
struct Seen {
  std::string path;
  bool has_associated;
  std::string associated;
  int effect;
  int type;
  std::int64_t time;
};

// Shared between the test's thread and the watcher's thread, so it must outlive the watcher it is
// passed to.
struct Context {
  std::mutex mu;
  std::vector<Seen> seen;
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};  // set after wtr_watcher_close returned
  std::atomic<int> calls_after_close{0};
  std::atomic<void*> self_close{nullptr};  // the handle the self-closing callback closes
};

// Usual callback: copies the event into `seen` under the lock. A missing associated text is stored
// as "" plus a false flag, because a std::string cannot be built from a null pointer.
void record(wtr_watcher_event e, void* raw) {
  auto* ctx = static_cast<Context*>(raw);
  if (ctx->returned.load()) ++ctx->calls_after_close;
  ++ctx->calls;
  std::lock_guard lock(ctx->mu);
  ctx->seen.push_back(Seen{e.path_name, e.associated_path_name != nullptr,
                           e.associated_path_name != nullptr ? e.associated_path_name : "", e.effect_type,
                           e.path_type, e.effect_time});
}

// Callback that closes its own watcher on the first event. A second call takes the else branch and
// counts as a call after close.
void close_self(wtr_watcher_event e, void* raw) {
  auto* ctx = static_cast<Context*>(raw);
  ++ctx->calls;
  if (ctx->calls.load() == 1) {
    // The handle is published by the test before the first event can arrive only if we wait.
    while (ctx->self_close.load() == nullptr) std::this_thread::yield();
    EXPECT_TRUE(wtr_watcher_close(ctx->self_close.load()));
    // Reached once close has come back inside the running callback; the test waits on this flag.
    ctx->returned = true;
  } else {
    ++ctx->calls_after_close;
  }
}

// The index reads a status text by its first letters ("s/self/live@" ignored, "w/" warning, "e/"
// error), so each text must keep its severity.
TEST(WtrWatcherTest, StatusTextsCarryTheirSeverity) {
  struct Case {
    std::string_view prefix;
    std::string_view expect;
  };
  const Case cases[] = {
      {status::kLive, "s/self/live@"}, {status::kDie, "s/self/die@"}, {status::kOverflow, "e/"},
      {status::kWatchLimit, "e/"},     {status::kNotWatched, "w/"},   {status::kRootGone, "w/"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.prefix.starts_with(c.expect)) << c.prefix;
    // The path follows the prefix directly, with no separator added.
    EXPECT_EQ(status::text(c.prefix, "/r"), std::string(c.prefix) + "/r");
  }
}

TEST(WtrWatcherTest, RejectsBadArguments) {
  Context ctx;
  struct Case {
    const char* path;
    wtr_watcher_callback callback;
  };
  const Case cases[] = {{nullptr, &record}, {"/tmp", nullptr}, {"", &record}};
  for (const auto& c : cases) {
    // Cleared per case, so an EINVAL left by the previous one cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(wtr_watcher_open(c.path, c.callback, &ctx), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  EXPECT_EQ(wtr_watcher_open("/nonexistent/vandrelle/watch", &record, &ctx), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(wtr_watcher_close(nullptr));
  // No rejected open may have run the callback, not even for a status event.
  EXPECT_EQ(ctx.calls.load(), 0);
}

TEST(WtrWatcherTest, EventRecordsCarryCodesTextsAndTime) {
  const TempDir tmp("vw-capi-");
  const std::string dir = tmp.path().string();
  // Written before the watch starts, so the first change seen is the rename of "a" and not its
  // creation.
  write_file(dir + "/a");
  Context ctx;
  // Taken before the open, as a lower bound for the event times checked below.
  auto start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  void* w = wtr_watcher_open(dir.c_str(), &record, &ctx);
  ASSERT_NE(w, nullptr);
  ::rename((dir + "/a").c_str(), (dir + "/b").c_str());
  write_file(dir + "/c");
  // Polls for up to 500 x 10 ms = 5 s until the last event names "c". The lock is released before
  // each sleep so that the callback can append.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(ctx.mu);
      if (!ctx.seen.empty() && ctx.seen.back().path == dir + "/c") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Close before taking the lock: close waits for the last callback, and that callback needs the
  // same mutex, so holding it here would deadlock.
  ASSERT_TRUE(wtr_watcher_close(w));
  std::lock_guard lock(ctx.mu);
  // The checks below reach index 3 of the list: the create at 3 moves to 2 after the erase.
  ASSERT_GE(ctx.seen.size(), 4u);
  const Seen& live = ctx.seen.front();
  EXPECT_EQ(live.path, "s/self/live@" + dir);
  EXPECT_EQ(live.effect, WTR_WATCHER_EFFECT_OTHER);
  EXPECT_EQ(live.type, WTR_WATCHER_PATH_WATCHER);
  EXPECT_FALSE(live.has_associated);
  // The backend's own status follows "live"; the changes come after it.
  ASSERT_EQ(ctx.seen[1].type, WTR_WATCHER_PATH_WATCHER);
  // Removing index 1 moves the rename from 2 to 1. `live` refers to the element before the erased
  // one, so it stays valid; the later references are taken after the erase.
  ctx.seen.erase(ctx.seen.begin() + 1);
  const Seen& rename = ctx.seen[1];
  EXPECT_EQ(rename.effect, WTR_WATCHER_EFFECT_RENAME);
  EXPECT_EQ(rename.type, WTR_WATCHER_PATH_FILE);
  EXPECT_EQ(rename.path, dir + "/a");
  ASSERT_TRUE(rename.has_associated);
  EXPECT_EQ(rename.associated, dir + "/b");
  const Seen& create = ctx.seen[2];
  EXPECT_EQ(create.effect, WTR_WATCHER_EFFECT_CREATE);
  EXPECT_EQ(create.path, dir + "/c");
  EXPECT_FALSE(create.has_associated);
  EXPECT_GE(create.time, start_ns);
  EXPECT_LT(create.time, start_ns + 60'000'000'000LL);
  EXPECT_EQ(ctx.seen.back().path, "s/self/die@" + dir);
}

TEST(WtrWatcherTest, CloseWhileEventsStreamJoinsAndSilences) {
  const TempDir tmp("vw-stream-");
  const std::string dir = tmp.path().string();
  Context ctx;
  void* w = wtr_watcher_open(dir.c_str(), &record, &ctx);
  ASSERT_NE(w, nullptr);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Cycles through 200 names, so after the first round the writes hit existing files.
      std::string path = dir + "/f" + std::to_string(i % 200);
      write_file(path, std::to_string(i));
    }
  });
  while (ctx.calls.load() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(wtr_watcher_close(w));
  // The writer keeps going for another 50 ms after this, so a callback that outlived close would
  // have changes to report and would be counted.
  ctx.returned = true;
  const int at_close = ctx.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  writer.join();
  EXPECT_EQ(ctx.calls.load(), at_close);
  EXPECT_EQ(ctx.calls_after_close.load(), 0);
  std::lock_guard lock(ctx.mu);
  EXPECT_EQ(ctx.seen.back().path, "s/self/die@" + dir);
}

TEST(WtrWatcherTest, CloseFromInsideTheCallback) {
  const TempDir tmp("vw-cself-");
  const std::string dir = tmp.path().string();
  Context ctx;
  void* w = wtr_watcher_open(dir.c_str(), &close_self, &ctx);
  ASSERT_NE(w, nullptr);
  // Releases the callback, which may already be spinning on this pointer because the first event
  // can arrive before open returns.
  ctx.self_close = w;
  base::testing::eventually([&] { return ctx.returned.load(); }, std::chrono::seconds(1),
                            std::chrono::milliseconds(2));
  ASSERT_TRUE(ctx.returned.load());
  write_file(dir + "/after");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The one call is the event that closed the watcher; neither the new file nor a final status may
  // add another.
  EXPECT_EQ(ctx.calls.load(), 1);
  EXPECT_EQ(ctx.calls_after_close.load(), 0);
}

}  // namespace
}  // namespace vandrelle::watcher
