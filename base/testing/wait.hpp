// The one "wait until this holds" of the tests: a condition asked at a fixed pace within a bound
// that only ends a wait that will never succeed; a condition that holds ends it at once.
//
// Every bound a test names is a budget for a plain build on a quiet machine. Builds with
// sanitizers run several times slower, so the budget is stretched here, once, for every wait
// (wait_budget), instead of each test guessing its own margin.
#pragma once

#include <chrono>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace vandrelle::base::testing {

#if defined(VANDRELLE_SANITIZED) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kWaitScale = 4;
#else
inline constexpr int kWaitScale = 1;
#endif

// The time a wait named `limit` may really take in this build.
constexpr std::chrono::milliseconds wait_budget(std::chrono::milliseconds limit) {
  return limit * kWaitScale;
}

// True once `done()` holds, asked every `every` for at most the budget of `limit` (and once more
// at the end).
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
  const auto deadline = std::chrono::steady_clock::now() + wait_budget(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

// The same for an assertion: a failure says what was waited for and how long.
//   ASSERT_TRUE(eventually("the file is written", [&] { return fs::exists(path); }, 5s));
template <typename F>
::testing::AssertionResult eventually(std::string_view what, F done, std::chrono::milliseconds limit,
                                      std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
  if (eventually(done, limit, every)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << wait_budget(limit).count() << " ms for " << what;
}

}  // namespace vandrelle::base::testing
