/*
 * Exercises the logger through its process-wide hook: first the console default, by capturing
 * stdout and stderr, then hooks installed by the tests. The threaded tests count lines, so a lost,
 * doubled or torn line shows up as a wrong number or a failed parse.
 */
#include "base/log.hpp"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vandrelle::base {
namespace {

class LogTest : public ::testing::Test {
 protected:
  // The tests' hooks capture locals by reference; one left installed would write to dead objects
  // at the next log call.
  void TearDown() override { reset_log_hook(); }
};

TEST_F(LogTest, ConsoleHookSplitsByLevel) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  log(LogLevel::debug, "t", "hidden");
  log(LogLevel::info, "t", "Time Cost: 1ms");
  log(LogLevel::notice, "t", "notice line");
  log(LogLevel::warning, "t", "warning line");
  log(LogLevel::error, "t", "error line");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Info goes to stdout, notice and above to stderr, and the debug line to neither. The target "t"
  // is not printed.
  EXPECT_EQ(out, "Time Cost: 1ms\n");
  EXPECT_EQ(err, "notice line\nwarning line\nerror line\n");
  EXPECT_FALSE(log_enabled(LogLevel::debug));
  EXPECT_TRUE(log_enabled(LogLevel::info));
}

TEST_F(LogTest, InstalledHookReceivesLinesFromItsLevelOn) {
  std::vector<std::string> seen;
  set_log_hook(
      [&](const LogLine& line) {
        seen.push_back(std::to_string(static_cast<int>(line.level)) + " " + std::string(line.target) + " " +
                       std::string(line.text));
      },
      LogLevel::debug);
  EXPECT_TRUE(log_enabled(LogLevel::debug));
  log(LogLevel::debug, "index", "[bs:3] DELETE");
  log(LogLevel::error, "textrix::directory", "failed");
  // The expected text also pins the numeric levels: debug is 0 and error is 4.
  EXPECT_EQ(seen, (std::vector<std::string>{"0 index [bs:3] DELETE", "4 textrix::directory failed"}));

  // The level still applies with an empty hook, and a line that passes it goes nowhere, so `seen`
  // stays at two.
  set_log_hook({}, LogLevel::warning);
  EXPECT_FALSE(log_enabled(LogLevel::info));
  log(LogLevel::error, "x", "dropped by the empty hook");
  EXPECT_EQ(seen.size(), 2u);
}

// Lines of many threads at once, which the console joins into shared writes: each arrives once,
// whole, and each thread's lines keep their order.
TEST_F(LogTest, ConsoleLinesOfManyThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 8, kLines = 500;
  ::testing::internal::CaptureStdout();
  {
    // The jthreads join at the end of this block, so all lines are logged before the capture is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          log(LogLevel::info, "t", "thread " + std::to_string(t) + " line " + std::to_string(i) + " end");
      });
    }
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<int> next(kThreads, 0);
  std::size_t at = 0, lines = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    const std::string line = out.substr(at, end - at);
    int t = -1, i = -1;
    char tail[8] = {};
    // The width 7 leaves room in `tail` for the terminating NUL.
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %7s", &t, &i, tail), 3) << line;
    ASSERT_STREQ(tail, "end") << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Each thread must show 0, 1, 2 and so on, so a gap, repeat or swap fails here; lines missing
    // at a thread's end are caught only by the total, 8 * 500 = 4000.
    EXPECT_EQ(i, next[t]++) << line;
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, std::size_t{kThreads} * kLines);
}

// Lines logged while another thread replaces the hook reach one hook or the other whole.
TEST_F(LogTest, ReplacingTheHookWhileLogging) {
  std::atomic<int> counted{0};
  set_log_hook([&](const LogLine&) { counted.fetch_add(1); });
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) log(LogLevel::info, "t", "line");
  });
  for (int i = 0; i < 200; ++i) set_log_hook([&](const LogLine&) { counted.fetch_add(1); });
  writer.join();
  // Each line adds one whichever hook gets it, so the sum holds however the replacements
  // interleave.
  EXPECT_EQ(counted.load(), 2000);
}

}  // namespace
}  // namespace vandrelle::base
