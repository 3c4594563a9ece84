#include "desktop/window_inspection/atspi_call.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace vandrelle::desktop::atspi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RunWithDeadline, OwnResultBeforeTheDeadlineAndTheTimeoutTextAfter) {
  auto value = run_with_deadline<int>(350ms, kRequestTimedOut,
                                      [](Loop&) -> std::expected<int, DesktopError> { return 7; });
  EXPECT_EQ(value, 7);

  // A quick failure keeps its own text.
  auto failed =
      run_with_deadline<int>(350ms, kRequestTimedOut, [](Loop&) -> std::expected<int, DesktopError> {
        return desktop_failure(DesktopError::Kind::failed, std::string("Window coordinates unavailable"));
      });
  EXPECT_EQ(failed.error().message, "Window coordinates unavailable");

  // An operation that never gets its answer ends at its deadline with the time-out text, whatever
  // it answers itself afterwards.
  auto start = Clock::now();
  auto stalled =
      run_with_deadline<int>(200ms, kConnectionTimedOut, [](Loop& loop) -> std::expected<int, DesktopError> {
        EXPECT_FALSE(loop.wait_until([] { return false; }));
        return 1;
      });
  auto took = Clock::now() - start;
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message, kConnectionTimedOut);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);  // liveness only

  // A failure seen only once the deadline has passed (a call's own limit, met by a thread that woke
  // late) is the deadline's time-out; a success that late keeps its answer.
  auto late_failure =
      run_with_deadline<int>(50ms, kRequestTimedOut, [](Loop& loop) -> std::expected<int, DesktopError> {
        while (Clock::now() < loop.deadline()) std::this_thread::yield();
        return desktop_failure(DesktopError::Kind::timed_out, std::string(kCallLimitPassed));
      });
  EXPECT_EQ(late_failure.error().message, kRequestTimedOut);
  auto late_success =
      run_with_deadline<int>(50ms, kRequestTimedOut, [](Loop& loop) -> std::expected<int, DesktopError> {
        while (Clock::now() < loop.deadline()) std::this_thread::yield();
        return 3;
      });
  EXPECT_EQ(late_success, 3);

  // A limit too large to add to the clock means no deadline at all.
  EXPECT_EQ(detail::deadline_after(Clock::duration::max()), Clock::time_point::max());
}

TEST(RunWithDeadline, CallWithoutBusOrWithBadNamesFailsAtOnce) {
  auto r = run_with_deadline<std::string>(
      350ms, kRequestTimedOut, [](Loop& loop) -> std::expected<std::string, DesktopError> {
        auto a = loop.call(nullptr, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
        EXPECT_TRUE(loop.wait());
        EXPECT_FALSE(*a);
        return a->error().message;
      });
  EXPECT_EQ(r, "No accessibility bus connection");
}

}  // namespace
}  // namespace vandrelle::desktop::atspi
