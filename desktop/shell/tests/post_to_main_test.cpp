// Jobs handed to the main loop from other threads.
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "desktop/shell/shell_internal.hpp"

namespace {

using vandrelle::desktop::post_to_main;

// Runs what the default context holds, a bounded number of rounds.
void run_pending() {
  for (int round = 0; round < 100 && g_main_context_iteration(nullptr, FALSE); ++round) {
  }
}

TEST(PostToMainTest, AJobFromAnotherThreadRunsOnTheMainThreadOnly) {
  // No loop runs, as once the program's loop has ended while a capture thread still finishes.
  const std::thread::id main_thread = std::this_thread::get_id();
  bool ran = false;
  std::thread::id ran_on;
  std::thread worker([&] {
    post_to_main([&] {
      ran = true;
      ran_on = std::this_thread::get_id();
    });
  });
  worker.join();
  EXPECT_FALSE(ran) << "ran on the posting thread";

  run_pending();
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, main_thread);
}

TEST(PostToMainTest, TheMainThreadInsideItsLoopRunsTheJobAtOnce) {
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  bool ran = false;
  post_to_main([&] { ran = true; });
  EXPECT_TRUE(ran);
  g_main_context_release(nullptr);
}

}  // namespace
