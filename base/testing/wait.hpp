// The one "wait until this holds" of the tests: a condition asked at a fixed pace within a bound
// that only ends a wait that will never succeed; a condition that holds ends it at once.
#pragma once

#include <chrono>
#include <thread>

namespace vandrelle::base::testing {

// True once `done()` holds, asked every `every` for at most `limit` (and once more at the end).
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace vandrelle::base::testing
