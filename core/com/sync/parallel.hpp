// Work spread over a few threads: hashing files, sending and fetching contents.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace vandrelle::com::sync {

// Runs work(i) for every i below n on up to `width` threads (the calling one among them), the
// indexes taken in order; returns when all are done.
template <class Work>
void run_in_parallel(std::size_t n, std::size_t width, Work&& work) {
  std::atomic<std::size_t> next{0};
  const auto loop = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) work(i);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < std::min(width, n); ++t) helpers.emplace_back(loop);
  loop();
}

}  // namespace vandrelle::com::sync
