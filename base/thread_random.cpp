/*
 * Builds each thread's engine on its first call; the returned reference dies with that thread.
 */
#include "base/thread_random.hpp"

#include <memory>

namespace vandrelle::base {

std::mt19937_64& thread_random() {
  thread_local std::unique_ptr<std::mt19937_64> engine;
  if (!engine) engine = std::make_unique<std::mt19937_64>(std::random_device{}());
  return *engine;
}

}  // namespace vandrelle::base
