// Waiting in tests for something another thread does: `wait_until` asks `done` every 10 ms until it
// holds or `limit` has passed, and says which. The limit is the test's bound on a loaded machine,
// not a pause the behaviour needs.
#pragma once

#include <chrono>
#include <thread>

namespace vandrelle::base::testing {

template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vandrelle::base::testing
