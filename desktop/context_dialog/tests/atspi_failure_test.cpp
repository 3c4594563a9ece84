// An operation with a typed failure on a fresh accessibility loop: its own failure survives the
// trip through the loop's text-only deadline, and only a deadline that passed makes it a time-out.
#include "desktop/context_dialog/linux/atspi_failure.hpp"

#include <gtest/gtest.h>

namespace vandrelle::desktop::context_dialog {
namespace {

using namespace std::chrono_literals;

TEST(RunOnFreshLoopTest, OwnFailureKeptUnlessTheDeadlinePassed) {
  const DialogError closed{DialogFailure::gone, "The original file dialog has closed or changed."};
  const DialogError late{DialogFailure::timed_out, "File dialog operation timed out. Please try again."};
  struct Case {
    const char* what;
    std::chrono::milliseconds limit, wait;  // the loop's time, and how long the operation waits first
    bool fails;
    std::expected<int, DialogError> expect;
  };
  const Case cases[] = {
      {"answered in time", 5s, 0ms, false, 7},
      {"failed in time", 5s, 0ms, true, std::unexpected(closed)},
      {"failed after the deadline", 50ms, 200ms, true, std::unexpected(late)},
      {"answered after the deadline", 50ms, 200ms, false, std::unexpected(late)},
  };
  for (const Case& c : cases) {
    const auto got = run_on_fresh_loop<int>(c.limit, late.message,
                                            [&](atspi::Loop& loop) -> std::expected<int, DialogError> {
                                              if (c.wait > 0ms) (void)loop.pause(c.wait);
                                              if (c.fails) return std::unexpected(closed);
                                              return 7;
                                            });
    ASSERT_EQ(got.has_value(), c.expect.has_value()) << c.what;
    if (got)
      EXPECT_EQ(*got, *c.expect) << c.what;
    else
      EXPECT_TRUE(got.error() == c.expect.error()) << c.what << ": " << got.error().message;
  }
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
